#pragma once
// The token stream between matcher and receiver (literal runs, block
// references, end of file), its plain wire form, and rebuild_file, which
// turns one reply into the new file on the receiving side.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "delta/deflate_token.h"

namespace kavit {

struct map_window;

// Largest literal run of one plain token, and the receiver's literal buffer.
constexpr int32_t LITERAL_CHUNK = 32768;

// Rebuilt data reaches the file in batches of up to this many bytes.
constexpr size_t OUTPUT_BATCH = 256 * 1024;

struct output_sink;

// The sparse writer of one received file: the last byte handed to it and
// whether a hole was left.
struct sparse_writer {
  char last_byte = 0;
  bool hole = false;
};

// The sending side of one token stream (the role that sends file data owns
// it); zero-initialised, the next token begins a file.
struct token_sender {
  deflate_sender deflated;
};

// The receiving side of one token stream, owned by the receiver role:
// zero-initialised, the next token begins a file.
struct token_receiver {
  char* literal_buffer = nullptr;  // the plain reader's LITERAL_CHUNK bytes
  // Rebuilt bytes gather here and reach the file in writes of up to
  // OUTPUT_BATCH bytes: a run of matched blocks or literal pieces costs one
  // system call per batch instead of one per block or piece.
  char* output_batch = nullptr;
  size_t output_fill = 0;
  // Where full batches go while a reply is rebuilt.  While the sender is
  // slow, what has arrived goes there instead of waiting for the batch to
  // fill (except while a literal run is being read into the batch itself).
  const output_sink* current_sink = nullptr;
  bool reading_into_batch = false;
  // Whole literal runs are read ahead straight into the batch (a long file
  // sent whole).
  bool guess_runs = false;
  sparse_writer sparse;
  deflate_receiver deflated;
};

// Frees what a stream holds and puts it back at its start.
void release_token_receiver(token_receiver* t);
void release_token_sender(token_sender* s);

// Sends the literal bytes [offset, offset + len) of window, then token: a
// block index b >= 0, -1 for the end of the file, -2 for none.  block_len is
// the length of block b (used by the compressed form only).  Compressed under
// --compress, else plain.
void send_token(token_sender* s, int fd, int32_t token, map_window* window, int64_t offset,
                int64_t len, int32_t block_len);

// Next token: c > 0 literal bytes at *data (valid until the next call), 0 at
// the end of the file, -(b + 1) for a reference to block b.  A malformed
// stream ends the process with exit code 1.
int32_t recv_token(token_receiver* t, int fd, char** data);

// The receiver copied these bytes of a block from its basis (compressed form:
// they join the decompressor's history; plain form: nothing).
void see_token(token_receiver* t, const char* buf, int32_t len);

// Plain form of send_token: literal pieces of at most 32768 bytes, each as a
// 4-byte length and its bytes, then -(token + 1) unless token is -2.
void plain_send_token(int fd, int32_t token, map_window* window, int64_t offset, int64_t len);

// Plain form of recv_token.  A literal length above 32768 ends the process
// (exit code 1): no sender of this system makes one.
int32_t simple_recv_token(token_receiver* t, int fd, char** data);

// Reads one reply after its index: the echoed layout (count, n, rem), the
// tokens and, from a peer of protocol 14 or later, the file checksum; writes
// the file to out_fd (or only reads the reply when out_fd is -1).  Blocks come
// from window; bytes past the basis's end (it shrank since it was opened) read
// as zeros.  1 when the checksums agree (or none came, or out_fd is -1), 0
// when they differ, -1 when the layout is not the one window's size gives
// (logged; the reply was read, nothing written).  Ends the process (exit 1) on
// a failed write, a layout check_sum_layout refuses, a block index outside the
// layout, or a block reference with no window while out_fd is open.
int rebuild_file(token_receiver* t, int in_fd, map_window* window, int out_fd, const char* name,
                 int64_t expected_length);

// Where the rebuilt data goes: take() receives a batch buffer (malloc'd,
// OUTPUT_BATCH bytes) holding len bytes and returns an empty buffer of the
// same size (the same one once it is written; null only when memory is
// exhausted).  end(), when set, runs after the last batch of a reply that
// had data.  rebuild_file writes to a descriptor through one of these.
struct output_sink {
  char* (*take)(void* ctx, char* buf, size_t len);
  void* ctx;
  void (*end)(void* ctx);
};

// rebuild_file with the data handed to sink in batches.
// The data is not summed here: whoever takes the batches sums them in order
// (stream_init with checksum_seed) and compares with the sender's checksum,
// copied to sender_sum (SUM_LENGTH bytes) with *has_sum set when the peer
// sent one.  -1 when the layout was refused (nothing reached the sink), else 1.
int rebuild_file_into(token_receiver* t, int in_fd, map_window* window, const output_sink* sink,
                      const char* name, int64_t expected_length, char* sender_sum, bool* has_sum);

// Writes len bytes (through write_sparse_chunk under --sparse, leaving holes
// for zero runs).  Returns len, or what a failing write returned (errno set).
ssize_t write_output(sparse_writer* sp, int fd, const char* buf, size_t len);

// One piece (at most 1024 bytes in practice) of a sparse write: leading and
// trailing zeros become seeks.  Returns len, or the failing write's result.
ssize_t write_sparse_chunk(sparse_writer* sp, int fd, const char* buf, size_t len);

// After a sparse file's last piece: rewrites the last byte so that a file
// ending in a hole gets its full length.  0, or -1 on failure (errno set).
int finish_sparse(sparse_writer* sp, int fd);

// Writes what rebuild_file has gathered but not yet written to fd (the file
// being received, kept under --partial when the run ends part-way).
void flush_partial_output(token_receiver* t, int fd);

}  // namespace kavit
