#pragma once
// What the two ends of one run have agreed on, or learned, about the
// protocol: set once by the exchange at the start (io/channel.h,
// delta/checksum.h) or by the file list's trailer, read everywhere.

#include <cstdint>

namespace kavit {

extern int32_t remote_version;  // 0 until learned
extern int32_t checksum_seed;

// Strong-checksum bytes that travel and are compared per block: 2 or 16.
extern int32_t strong_sum_length;

// Set to 1 when the sending side fails to examine a path; travels after the
// list (protocol 17+) and makes the receiver skip deletion.
extern int32_t io_error;

}  // namespace kavit
