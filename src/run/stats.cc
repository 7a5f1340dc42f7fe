#include "run/stats.h"

namespace kavit {

transfer_stats stats;

}  // namespace kavit
