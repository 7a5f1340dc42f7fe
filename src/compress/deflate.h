#pragma once
// The DEFLATE compressor (RFC 1951 raw streams, or with the RFC 1950 wrapper):
// a 32 KiB sliding window with hash chains and lazy matching, driven
// incrementally through a compress_stream.  Besides the usual flush modes it
// has FLUSH_INSERT_ONLY, which adds its input to the history without output.

#include <cstddef>
#include <cstdint>

namespace kavit {

// How the engine gets and frees memory; empty hooks mean calloc and free.
using alloc_hook_fn = void* (*)(void* arg, size_t items, size_t size);
using release_hook_fn = void (*)(void* arg, void* block);

// The record through which a caller drives the compressor or the decompressor.
// The caller sets in_next/in_avail and out_next/out_avail before each call; the
// engine advances them.
struct compress_stream {
  const uint8_t* in_next = nullptr;
  uint32_t in_avail = 0;
  uint64_t in_total = 0;  // consumed since the last reset
  uint8_t* out_next = nullptr;
  uint32_t out_avail = 0;
  uint64_t out_total = 0;         // produced since the last reset
  const char* message = nullptr;  // text of the last error, or none
  void* state = nullptr;          // owned by the engine
  alloc_hook_fn alloc_hook = nullptr;
  release_hook_fn release_hook = nullptr;
  void* hook_arg = nullptr;
  int data_kind = 2;      // DATA_BINARY, DATA_TEXT or DATA_UNKNOWN
  uint32_t checksum = 1;  // Adler-32 of the data when the wrapper is in use
};

// Allocation for both engines: through the stream's hooks when it has them,
// zero-filled from the heap otherwise.  Freeing null does nothing.
void* engine_alloc(compress_stream* strm, size_t items, size_t size);
void engine_free(compress_stream* strm, void* block);

constexpr const char* COMP_ENGINE_VERSION = "1.1.2";

enum : int {
  FLUSH_NONE = 0,
  FLUSH_PARTIAL = 1,
  FLUSH_SYNC = 2,
  FLUSH_FULL = 3,
  FLUSH_FINISH = 4,
  FLUSH_INSERT_ONLY = 5,
};

enum : int {
  COMP_OK = 0,
  COMP_STREAM_END = 1,
  COMP_NEED_DICT = 2,
  COMP_ERRNO = -1,
  COMP_STREAM_ERROR = -2,
  COMP_DATA_ERROR = -3,
  COMP_MEM_ERROR = -4,
  COMP_BUF_ERROR = -5,
  COMP_VERSION_ERROR = -6,
};

enum : int {
  DATA_BINARY = 0,
  DATA_TEXT = 1,
  DATA_UNKNOWN = 2,
};

enum : int {
  STRATEGY_DEFAULT = 0,
  STRATEGY_FILTERED = 1,
  STRATEGY_HUFFMAN_ONLY = 2,
};

constexpr int COMP_DEFAULT_LEVEL = -1;  // means 6
constexpr int COMP_DEFLATED = 8;        // the only method

// The message text of a result ("stream error", ...); "" for COMP_OK.
const char* comp_result_text(int result);

// Creates the compressor.  window_bits -8..-15 gives a raw stream, 8..15 one
// with the RFC 1950 wrapper; version must start like COMP_ENGINE_VERSION and
// record_size be sizeof(compress_stream) (else COMP_VERSION_ERROR).  All memory
// is allocated here.
int deflate_init(compress_stream* strm, int level, int method, int window_bits, int mem_level,
                 int strategy, const char* version, int record_size);
// Starts a new stream with the same parameters; keeps the memory.
int deflate_reset(compress_stream* strm);
// Compresses as much as input and output space allow, ending as the flush
// mode asks.  COMP_OK on progress, COMP_STREAM_END once FLUSH_FINISH has
// written everything, COMP_BUF_ERROR when there was nothing to do.
int deflate(compress_stream* strm, int flush);
// Frees everything; COMP_DATA_ERROR when the stream was left unfinished.
int deflate_end(compress_stream* strm);
// Whether the stream's last stretches went out stored because they did not
// compress (the input is, so far, data that searching would not shrink).
bool deflate_storing(const compress_stream* strm);

}  // namespace kavit
