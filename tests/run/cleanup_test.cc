#include "run/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "delta/map_window.h"
#include "flist/flist.h"
#include "run/settings.h"
#include "support/temp_dir.h"
#include "transfer/partial.h"

namespace kavit {
namespace {

using kavit_test::path_exists;
using kavit_test::read_file;
using kavit_test::temp_dir;
using kavit_test::write_file;

class CleanupTest : public testing::Test {
 protected:
  void SetUp() override {
    opt = settings{};
    cleanup_clear();
  }
  void TearDown() override {
    opt = settings{};
    cleanup_clear();
  }
};

// A partial file is kept only with --partial and after literal data arrived;
// in every other case the temporary file is removed.
TEST_F(CleanupTest, PartialFileRule) {
  const struct {
    int partial;
    int got_literal;
    bool kept;
  } cases[] = {{1, 1, true}, {0, 1, false}, {1, 0, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "partial=" << c.partial << " literal=" << c.got_literal);
    temp_dir tmp;
    std::string final_name = tmp / "file";
    std::string temp_name = tmp / ".file.XXXXXX";
    write_file(final_name, "old");
    write_file(temp_name, "partly received");
    file_entry entry{};
    entry.mode = S_IFREG | 0640;
    entry.length = 100;
    EXPECT_EXIT(
        {
          opt.partial = c.partial;
          int basis_fd = open(final_name.c_str(), O_RDONLY);
          int temp_fd = open(temp_name.c_str(), O_RDWR);
          cleanup_register(temp_name.c_str(), final_name.c_str(), &entry, map_file(basis_fd, 3),
                           basis_fd, temp_fd, nullptr);
          cleanup.got_literal = c.got_literal;
          cleanup_and_exit(1);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_FALSE(path_exists(temp_name));
    EXPECT_EQ(read_file(final_name), c.kept ? "partly received" : "old");
  }
}

TEST_F(CleanupTest, ClearedStateLeavesFilesAlone) {
  temp_dir tmp;
  std::string temp_name = tmp / ".file.tmp";
  write_file(temp_name, "finished");
  EXPECT_EXIT(
      {
        cleanup_register(temp_name.c_str(), "file", nullptr, nullptr, -1, -1, nullptr);
        cleanup_clear();  // the file was renamed into place
        cleanup_and_exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(path_exists(temp_name));
}

TEST_F(CleanupTest, SignalDuringEndingDoesNotRecurse) {
  // A handler that ends the process, as the program installs, firing while
  // the ending is under way: the process ends once, with the failure's code.
  temp_dir tmp;
  std::string temp_name = tmp / ".t";
  write_file(temp_name, "x");
  EXPECT_EXIT(
      {
        signal(SIGTERM, [](int) { cleanup_and_exit(1); });
        atexit([] { raise(SIGTERM); });
        cleanup_register(temp_name.c_str(), "t", nullptr, nullptr, -1, -1, nullptr);
        cleanup_and_exit(0);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_FALSE(path_exists(temp_name));
}

// A recorded signal ends the process at the next check through the
// cleanup (the temporary file goes), but not inside a held stretch: there it
// waits for the first check after it.
TEST_F(CleanupTest, RecordedSignalEndsAtTheFirstCheckOutsideAHeldStretch) {
  temp_dir tmp;
  std::string temp_name = tmp / ".t";
  write_file(temp_name, "x");
  EXPECT_EXIT(
      {
        defer_signals(true);
        cleanup_register(temp_name.c_str(), "t", nullptr, nullptr, -1, -1, nullptr);
        hold_signals();
        raise(SIGINT);
        check_pending_signal();
        hold_signals();  // holds nest
        check_pending_signal();
        release_signals();
        check_pending_signal();
        release_signals();
        write_file(tmp / "held", "");  // the stretch was not cut
        check_pending_signal();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_TRUE(path_exists(tmp / "held"));
  EXPECT_FALSE(path_exists(temp_name));
}

TEST_F(CleanupTest, NonZeroCodeSignalsRecordedChildren) {
  // Runs in a freshly started copy of the test program, so the child table
  // holds only the child started here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pid_t child = fork_child();
        if (child == 0) {
          for (;;) pause();
        }
        pid_t watcher = fork();
        if (watcher == 0) {
          // Ends the test program's copy with code 1; its child gets SIGUSR1.
          cleanup_and_exit(1);
        }
        int status = 0;
        waitpid(watcher, &status, 0);
        // The watcher was a fork of this process and held the same table.
        int child_status = 0;
        waitpid(child, &child_status, 0);
        _exit(WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGUSR1 ? 7 : 8);
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(CleanupTest, ZeroCodeLeavesChildrenAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pid_t child = fork_child();
        if (child == 0) {
          sleep(1);
          _exit(5);
        }
        pid_t ender = fork();
        if (ender == 0) cleanup_and_exit(0);
        int status = 0;
        waitpid(ender, &status, 0);
        waitpid(child, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 9);
      },
      testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace kavit
