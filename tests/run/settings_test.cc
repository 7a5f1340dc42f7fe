#include "run/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/cleanup.h"
#include "support/process_state.h"
#include "transfer/phase.h"

namespace kavit {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override { kavit_test::reset_process_state(); }
  void TearDown() override { kavit_test::reset_process_state(); }
};

// A write nobody lists, made after the settings were frozen, stops the
// process where it forks or ends: the check runs in builds without NDEBUG.
TEST_F(SettingsTest, WriteAfterFreezingIsCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the frozen settings are checked only in builds without NDEBUG";
#else
  EXPECT_DEATH(
      {
        settings_freeze();
        opt.verbose = 2;
        cleanup_and_exit(0);
      },
      "settings were written after they were frozen");
  EXPECT_DEATH(
      {
        settings_freeze();
        opt.temp_dir = "/elsewhere";
        pid_t pid = fork_child();
        if (pid == 0) _exit(0);
        _exit(0);
      },
      "settings were written after they were frozen");
#endif
}

// The listed later writers thaw around their write and leave the settings
// as frozen as they found them; so does a write with the frozen copy updated.
TEST_F(SettingsTest, ListedLateWritersKeepTheFreeze) {
  settings_freeze();
  begin_generator_phase2();
  EXPECT_TRUE(settings_frozen());
  EXPECT_EQ(opt.ignore_times, 1);
  EXPECT_EXIT(
      {
        settings_check_frozen();
        bool was_frozen = settings_thaw();
        opt.verbose = 3;
        if (was_frozen) settings_freeze();
        cleanup_and_exit(was_frozen ? 7 : 8);
      },
      testing::ExitedWithCode(7), "");

  EXPECT_TRUE(settings_thaw());
  begin_generator_phase2();
  EXPECT_FALSE(settings_frozen());  // unfrozen stays unfrozen
}

}  // namespace
}  // namespace kavit
