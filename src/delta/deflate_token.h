#pragma once
// The compressed form of the token stream, used under --compress: literal
// data as one raw DEFLATE stream cut into flagged pieces, block references as
// flag bytes with runs and near references.

#include <cstddef>
#include <cstdint>

#include "compress/deflate.h"

namespace kavit {

struct map_window;

// Flag bytes of the compressed token stream.
enum : uint8_t {
  FLAG_END = 0x00,
  FLAG_BLOCK = 0x20,       // block index, 4 bytes
  FLAG_BLOCK_RUN = 0x21,   // block index, 4 bytes; count, 2 bytes
  FLAG_DATA = 0x40,        // + high 6 bits of the length; low byte; the bytes
  FLAG_NEAR_BLOCK = 0x80,  // + distance from the previous block (0..63)
  FLAG_NEAR_RUN = 0xC0,    // + distance; count, 2 bytes
};

// Largest piece of compressed data behind one FLAG_DATA.
constexpr int32_t MAX_DATA_PIECE = 16383;

// The sending side of one compressed token stream: its compressor, the run
// of block references not yet written and the matched data not yet given to
// the compressor.  Zero-initialised, it is at the start of a file.
struct split_deflater;

struct deflate_sender {
  compress_stream z{};
  bool ready = false;       // z and area are set up
  uint8_t* area = nullptr;  // 2 header bytes + MAX_DATA_PIECE
  int32_t last_token = -1;  // -1: the next token begins a file
  int32_t run_start = 0;
  int32_t previous = 0;  // last block of the last run written
  bool flush_pending = false;
  // Matched data not yet given to the compressor: the file range
  // [history_start, history_end) of consecutive matched blocks.  Only its
  // last 32768 bytes enter the history, and only once literal data follows;
  // the receiver still sees every block, so both windows end alike.
  int64_t history_start = 0;
  int64_t history_end = 0;
  // The process's helpers for long literal stretches (not owned), or none.
  split_deflater* split = nullptr;
};

// The receiving side of one compressed token stream: its decompressor and
// where the decoder stands.  Zero-initialised, it is at the start of a file.
struct deflate_receiver {
  compress_stream z{};
  bool ready = false;      // z, in and out are set up
  uint8_t* in = nullptr;   // MAX_DATA_PIECE bytes
  uint8_t* out = nullptr;  // 32768 bytes of decompressed data
  int state = 0;           // 0: the next token begins a file
  int64_t block = 0;
  int32_t run = 0;
  int32_t saved_flag = 0;  // flag + 0x10000, so that a saved FLAG_END differs from none
};

// Frees what a stream set up and puts it back at its start.
void release_deflate_sender(deflate_sender* s);
void release_deflate_receiver(deflate_receiver* r);

// As send_token: literal bytes [offset, offset + len) of the window, then the
// token (block index, -1 end of file, -2 none); block_len is the length of
// the referenced block at offset + len.
void send_deflated_token(deflate_sender* s, int fd, int32_t token, map_window* window,
                         int64_t offset, int32_t len, int32_t block_len);
// As send_deflated_token for a file without block references (token -2 or
// -1), the n literal bytes taken from data; they may be reused once it
// returns.
void send_deflated_literals(deflate_sender* s, int fd, int32_t token, const char* data, int32_t n);
// As recv_token: a literal count (data valid until the next call), 0 at the
// end, -(b + 1) for block b.  Any malformed stream ends the process.
int32_t recv_deflated_token(deflate_receiver* r, int fd, char** data);
// Adds a block the receiver copied from its basis to the decompressor's history.
void see_deflated_block(deflate_receiver* r, const char* buf, int32_t len);

// The receiving side without the wire, for tests and fuzzing: the same
// decoder, reading through a byte source and reporting faults instead of
// ending the process.

// Delivers exactly len bytes into buf, or false when the input has ended.
struct token_source {
  void* arg;
  bool (*read)(void* arg, void* buf, size_t len);
};

enum token_fault_kind : int {
  FAULT_NONE = 0,
  FAULT_INPUT_END,      // the source ended
  FAULT_INFLATE_INIT,   // "inflate init failed"
  FAULT_INFLATE,        // "inflate returned %d (%d bytes)"
  FAULT_INFLATE_FLUSH,  // "inflate flush returned %d (%d bytes)"
  FAULT_LOST_SYNC,      // "decompressor lost sync!"
  FAULT_SEE,            // "inflate (token) returned %d"
  FAULT_RUN_COUNT,      // a run of 0 blocks
  FAULT_BLOCK_INDEX,    // a block index below 0 or too large to return
};

struct token_fault {
  int kind = FAULT_NONE;
  int result = 0;  // the engine's result, where one is involved
  int count = 0;   // bytes produced, or the offending value
};

// recv_deflated_token over src; on a fault returns 0 with fault->kind set,
// and the receiver must be released (or replaced) before further use.
int32_t decode_deflated_token(deflate_receiver* r, token_source* src, char** data,
                              token_fault* fault);
// see_deflated_block; 0, or -1 with fault set.
int see_deflated_data(deflate_receiver* r, const char* buf, int32_t len, token_fault* fault);

}  // namespace kavit
