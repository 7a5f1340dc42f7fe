#include "run/protocol.h"

namespace kavit {

int32_t remote_version = 0;
int32_t checksum_seed = 0;
int32_t strong_sum_length = 16;  // the whole MD4 sum until set_strong_sum_length
int32_t io_error = 0;

}  // namespace kavit
