#pragma once
// The end-of-run report of the transfer counters (run/stats.h) and the
// progress line.

#include <cstdint>

namespace kavit {

// Prints the report, or passes (sending server) or fetches (receiving
// client) the byte totals on fd, depending on the role.
void report_stats(int fd);
void progress_update(int64_t offset, int64_t size);
void progress_end();
// A process that ends while its progress line is open ends the line first,
// so that the shell's prompt or the next message starts a line of its own.
void progress_interrupted();

}  // namespace kavit
