/*
 * Checks how two exit codes merge into one and how a child's end becomes an exit code.
 */
#include "run/outcome.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace kavit {
namespace {

TEST(OutcomeTest, ExitCodesCombineBySeverity) {
  EXPECT_EQ(combine_exit_codes(0, 0), 0);
  EXPECT_EQ(combine_exit_codes(0, 23), 23);
  EXPECT_EQ(combine_exit_codes(23, 0), 23);
  // Code 1 wins over 23 in either order, so the result is not simply the larger number.
  EXPECT_EQ(combine_exit_codes(23, 1), 1);
  EXPECT_EQ(combine_exit_codes(1, 23), 1);
  EXPECT_EQ(combine_exit_codes(12, 0), 12);
  pid_t pid = fork();
  if (pid == 0) _exit(23);
  EXPECT_EQ(wait_for_child(pid), 23);
  pid = fork();
  if (pid == 0) {
    // Death by a signal leaves no exit status and is reported as 1.
    raise(SIGKILL);
    _exit(0);
  }
  EXPECT_EQ(wait_for_child(pid), 1);
}

}  // namespace
}  // namespace kavit
