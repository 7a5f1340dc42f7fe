#pragma once
// Process-wide transfer counters.  The report and the progress line that
// show them are report/report.h; the byte totals of the channel are
// io_totals (io/channel.h).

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

}  // namespace kavit
