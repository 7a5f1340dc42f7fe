#pragma once
// The compressed form of the token stream, used under --compress: literal
// data as one raw DEFLATE stream cut into flagged pieces, block references as
// flag bytes with runs and near references.

#include <cstdint>

namespace kavit {

struct map_window;

// As send_token: literal bytes [offset, offset + len) of the window, then the
// token (block index, -1 end of file, -2 none); block_len is the length of
// the referenced block at offset + len.
void send_deflated_token(int fd, int32_t token, map_window* window, int64_t offset, int32_t len,
                         int32_t block_len);
// As recv_token: a literal count (data valid until the next call), 0 at the
// end, -(b + 1) for block b.  Any malformed stream ends the process.
int32_t recv_deflated_token(int fd, char** data);
// Adds a block the receiver copied from its basis to the decompressor's history.
void see_deflated_block(const char* buf, int32_t len);

}  // namespace kavit
