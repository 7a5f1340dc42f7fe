#pragma once
// For tests that change the working directory.

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

namespace kavit_test {

// Runs fn and returns to the working directory the test started in.
template <typename F>
void in_own_cwd(F fn) {
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  fn();
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace kavit_test
