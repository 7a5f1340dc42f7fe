#include "run/outcome.h"

#include <errno.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>

#include "run/cleanup.h"
#include "run/protocol.h"

namespace kavit {

namespace {
// Receiver workers count their files' failures too.  Process-wide: the
// run's exit code is made of it at the end.
std::atomic<int> failures{0};
}  // namespace

void note_file_failure() { failures++; }
int file_failures() { return failures; }
void reset_file_failures() { failures = 0; }

int transfer_exit_code() { return failures > 0 || proto.io_error ? EXIT_PARTIAL_TRANSFER : 0; }

int combine_exit_codes(int a, int b) {
  auto rank = [](int code) { return code == 0 ? 0 : code == EXIT_PARTIAL_TRANSFER ? 1 : 2; };
  if (rank(a) != rank(b)) return rank(a) > rank(b) ? a : b;
  return a != 0 ? a : b;
}

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1;
  return 0;
}

int wait_for_child(int pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return exit_code_from_status(status);
    if (r < 0 && errno == EINTR) {
      check_pending_signal();
      continue;
    }
    return 0;
  }
}

}  // namespace kavit
