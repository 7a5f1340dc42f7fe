#pragma once
// A large reply without signatures, sent from pieces that helper threads read
// and sum ahead of the channel: the same tokens on the wire as the matcher's
// literal loop, the file checksum left in the running sum (sum_update).

#include <cstdint>

namespace kavit {

struct deflate_sender;
struct map_window;

// Replies of at least this many bytes are worth the helper threads.
constexpr int64_t READ_AHEAD_MIN = int64_t{4} << 20;

// Writes the literal tokens of window's whole file (length bytes) and the
// end token on the plain token stream, adding every byte to the file
// checksum.  Sets window->short_read when the file ended early (the rest
// went out as zeros).
bool send_whole_file_ahead(int fd, map_window* window, int64_t length);

// The same under --compress, through the deflated token stream tokens.
bool send_whole_file_deflated(deflate_sender* tokens, int fd, map_window* window, int64_t length);

}  // namespace kavit
