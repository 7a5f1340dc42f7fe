#include "daemon/daemon.h"

#include "driver/cleanup.h"
#include "support/log.h"

namespace kavit {

// The daemon service is not built yet: both entries refuse clearly.
int daemon_main() {
  log_message(MSG_ERROR, "kavit: daemon mode is not available in this build\n");
  return 1;
}

int daemon_client(char* host, char* /*path*/, int /*argc*/, char** /*argv*/) {
  log_message(MSG_ERROR, "kavit: transfers with a daemon (%s::) are not available in this build\n",
              host);
  return 1;
}

}  // namespace kavit
