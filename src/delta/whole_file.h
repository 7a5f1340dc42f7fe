#pragma once
// A reply without signatures: all literal data, in the chunks of one loop
// (for_each_whole_chunk) whatever feeds it.  A large file is sent from pieces
// that helper threads read and sum ahead of the channel; the file checksum is
// left in the running sum (sum_update).

#include <cstdint>

#include "delta/token.h"

namespace kavit {

struct map_window;

// Replies of at least this many bytes are worth the helper threads.
constexpr int64_t READ_AHEAD_MIN = int64_t{4} << 20;

// The chunks of a reply without signatures: LITERAL_CHUNK bytes each up to
// length - LITERAL_CHUNK, then the rest, after which the end token follows.
// emit(from, to, last) sends the bytes [from, to); only the last chunk of an
// empty file is empty.
template <typename Emit>
void for_each_whole_chunk(int64_t length, Emit emit) {
  int64_t from = 0;
  for (int64_t j = 0; j < length - LITERAL_CHUNK; j += LITERAL_CHUNK) {
    int64_t to =
        j + LITERAL_CHUNK < length - LITERAL_CHUNK ? j + LITERAL_CHUNK : length - LITERAL_CHUNK;
    emit(from, to, false);
    from = to;
  }
  emit(from, length, true);
}

// One chunk of n bytes at data on the token stream tokens (plain, or
// compressed under --compress); after the last, the end token.
void send_whole_chunk(token_sender* tokens, int fd, const char* data, int64_t n, bool last);

// The tokens of window's whole file (length bytes; window is nullptr only
// for an empty file), each byte added to the file checksum, with the
// progress line: from the helpers' pieces for a file of READ_AHEAD_MIN bytes
// or more when threads are allowed, else read by this thread.  Sets
// window->short_read when the file ended early (the rest went out as zeros).
void send_whole_file(token_sender* tokens, int fd, map_window* window, int64_t length);

}  // namespace kavit
