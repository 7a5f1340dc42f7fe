#pragma once
// The DEFLATE decompressor: decodes a raw RFC 1951 stream (or one with the
// RFC 1950 wrapper) incrementally, from any amount of input into any amount of
// output space, resumable at every bit.  Uses compress_stream and the results
// of compress/deflate.h.

#include "compress/deflate.h"

namespace kavit {

// window_bits -8..-15: a raw stream; 8..15: a wrapped one.  version and
// record_size are checked as in deflate_init.
int inflate_init(compress_stream* strm, int window_bits, const char* version, int record_size);
// Starts a new stream: empty window and bit buffer, totals 0.
int inflate_reset(compress_stream* strm);
// Decodes as much as input and output space allow.  COMP_OK on progress,
// COMP_BUF_ERROR when nothing could be done, COMP_STREAM_END once the final
// block has been delivered, COMP_DATA_ERROR (message set) on a corrupt stream
// and at every later call.  With FLUSH_FINISH, progress short of the end gives
// COMP_BUF_ERROR.
int inflate(compress_stream* strm, int flush);
// 1 when the decoder has read the header of a stored block up to the byte
// boundary and waits for its lengths (a sync flush ends there); else 0.
int inflate_sync_point(compress_stream* strm);
int inflate_end(compress_stream* strm);

// The fast decoding loop is built twice, for plain x86-64 and for processors
// with BMI2, and the one this processor runs best is picked at start-up.
// Tests force the plain one (true) to cover it on a machine that would pick
// the other, and go back (false).  Returns whether the two differ here.
bool inflate_use_plain_fast_loop(bool plain);

}  // namespace kavit
