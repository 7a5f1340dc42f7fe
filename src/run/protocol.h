#pragma once
// What the two ends of one run have agreed on, or learned, about the
// protocol: set once by the exchange at the start (io/channel.h,
// delta/checksum.h) or by the file list's trailer, read everywhere.

#include <cstdint>

namespace kavit {

struct protocol_facts {
  int32_t remote_version = 0;  // 0 until learned
  int32_t checksum_seed = 0;
  // Strong-checksum bytes that travel and are compared per block: 2 or 16
  // (the whole MD4 sum until set_strong_sum_length).
  int32_t strong_sum_length = 16;
  // Set to 1 when the sending side fails to examine a path; travels after
  // the list (protocol 17+) and makes the receiver skip deletion.
  int32_t io_error = 0;
};

// Process-wide: one run per process, and its facts are read at every layer.
extern protocol_facts proto;

}  // namespace kavit
