#include "delta/deflate_token.h"

#include "driver/cleanup.h"
#include "support/log.h"

namespace kavit {

void send_deflated_token(int, int32_t, map_window*, int64_t, int32_t, int32_t) {
  log_message(MSG_ERROR, "compression is not available yet\n");
  cleanup_and_exit(1);
}

int32_t recv_deflated_token(int, char**) {
  log_message(MSG_ERROR, "compression is not available yet\n");
  cleanup_and_exit(1);
}

void see_deflated_block(const char*, int32_t) {
  log_message(MSG_ERROR, "compression is not available yet\n");
  cleanup_and_exit(1);
}

}  // namespace kavit
