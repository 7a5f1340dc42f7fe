#pragma once
// Block signatures of a basis file: the set's layout, one weak and one strong
// checksum per block, how a set is built, sent and read back.

#include <cstdint>

#include "delta/checksum.h"

namespace kavit {

struct map_window;

// Longest block a signature set may have (16 MiB).  Every --block-size fits
// (the option refuses more), so a longer one can only come from a faulty or
// hostile peer; with it the sender's search window and the receiver's block
// copies stay bounded whatever the peer claims.
constexpr int32_t MAX_BLOCK_LENGTH = 16 * 1048576;

struct block_sum {
  int64_t offset;               // offset of the block in the basis file (index * n)
  int32_t len;                  // n, or rem for a short last block
  int32_t index;                // position of the block in the set
  uint32_t sum1;                // weak checksum
  char strong_sum[SUM_LENGTH];  // only the first strong_sum_length bytes count
};

struct sum_set {
  int64_t flength;    // length of the basis file: the sum of the block lengths
  int32_t count;      // number of blocks
  int32_t rem;        // flength mod n; 0 when the last block is full or there are none
  int32_t n;          // block length
  block_sum* blocks;  // count blocks in file order; nullptr when count is 0
};

// The block length for a file of file_length bytes (the sender's length, as
// the file list gives it): a block_size setting other than 700 is used as it
// is; otherwise length / 10000 rounded down to a multiple of 16, within
// 700..16384.
int32_t choose_block_length(int64_t file_length, int block_size_setting);

// The set of the first length bytes of window (nullptr allowed when length is
// 0), cut into blocks of n.  Ends the process (exit 1) when n < 1 with a
// non-zero length, or when the file needs more than 2^31 - 1 blocks.
sum_set* generate_sums(map_window* window, int64_t length, int32_t n);

// Writes count, n, rem, then per block the weak checksum and strong_sum_length
// strong bytes.  With no set: 0, the --block-size setting, 0.
void send_sum_set(const sum_set* set, int fd);

// Reads a set from the wire.  Never returns nullptr: a header that
// check_sum_layout refuses ends the process with exit code 1.  The array grows with the data
// actually received, so a huge count costs nothing until its blocks arrive.
sum_set* receive_sums(int fd);

// Frees the block array and the set.  Accepts nullptr.
void free_sum_set(sum_set* set);

// Checks a layout (count, n, rem) read from the peer, as receive_sums does;
// ends the process with exit code 1 naming what when it cannot be a set
// (negative count or rem, n outside 1..MAX_BLOCK_LENGTH with blocks, rem >= n).
void check_sum_layout(int32_t count, int32_t n, int32_t rem, const char* what);

}  // namespace kavit
