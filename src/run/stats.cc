#include "run/stats.h"

namespace kavit {

// Process-wide: the run's counters for the end-of-run report.
transfer_stats stats;

}  // namespace kavit
