#pragma once
// Process-wide transfer counters, the end-of-run report and the progress line.
// The byte totals of the channel are io_totals (io/channel.h).

#include <cstdint>

namespace kavit {

struct transfer_stats {
  int64_t size_total = 0;
  int64_t size_transferred = 0;
  int64_t literal_bytes = 0;
  int64_t matched_bytes = 0;
  int32_t file_list_bytes = 0;
  int32_t file_count = 0;
  int32_t transferred_count = 0;
};

extern transfer_stats stats;

// Adds a file's size (never negative) to size_total, which stops at the
// largest value rather than overflowing: a peer's list can claim any sizes.
inline void add_size_total(int64_t size) {
  stats.size_total = size > INT64_MAX - stats.size_total ? INT64_MAX : stats.size_total + size;
}

// Prints the report, or passes (sending server) or fetches (receiving
// client) the byte totals on fd, depending on the role.
void report_stats(int fd);
void progress_update(int64_t offset, int64_t size);
void progress_end();
// A process that ends while its progress line is open ends the line first,
// so that the shell's prompt or the next message starts a line of its own.
void progress_interrupted();

}  // namespace kavit
