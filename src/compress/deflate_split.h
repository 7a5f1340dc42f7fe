#pragma once
// Compression of long stretches of input on helper threads.
//
// A stretch is the input between two sync flushes of one stream.  Its first
// SPLIT_FIRST_PIECE bytes go through the caller's own stream as they would
// without helpers (a short stretch gives the same bytes as deflate).  Past
// that, the stream is ended on a byte boundary with a sync flush, and the
// rest is cut into pieces of SPLIT_PIECE bytes that helpers compress at
// once, each with a stream of its own primed with the 32 KiB of input
// before the piece (the decoder's window at that point), each ending with a
// sync flush of its own.  Joined in order they are one valid DEFLATE stream:
// every block is non-final, starts on a byte boundary, and refers back no
// further than the 32 KiB the decoder already holds.  When the stretch ends,
// its last 32 KiB enter the caller's stream as history, so that the stream
// goes on as if it had compressed the stretch itself.  While the caller's
// stream stores what it is given (the data does not compress), the stretch
// stays on that stream, a first piece at a time: stored data costs a copy,
// and pieces would add their history and hand-overs to it.

#include <cstddef>
#include <cstdint>

#include "compress/deflate.h"

namespace kavit {

constexpr uint32_t SPLIT_FIRST_PIECE = 128 * 1024;
constexpr uint32_t SPLIT_PIECE = 256 * 1024;

struct split_deflater;

// The helpers for streams made with these deflate_init parameters (a raw
// stream: window_bits -15), with at most `helpers` threads; null when the
// threads or their memory cannot be had, which deflate_split accepts and
// then compresses on the caller's thread alone.  Lives as long as the process.
split_deflater* split_deflater_create(int level, int window_bits, int mem_level, int strategy,
                                      int helpers);
// Drops a stretch in progress; for a stream that deflate_reset started anew.
void split_deflater_reset(split_deflater* sd);
// As deflate(strm, flush) for FLUSH_NONE and FLUSH_SYNC, on a stream whose
// input is only ever given through this call (FLUSH_INSERT_ONLY may be given
// to deflate directly between stretches).  Returns COMP_OK on progress or a
// result of deflate; the caller loops as it does around deflate: all output
// of a FLUSH_SYNC is delivered once a call returns with output space left.
int deflate_split(compress_stream* strm, split_deflater* sd, int flush);

}  // namespace kavit
