// Races against the destination tree: another user with write access to the
// destination swaps names while a transfer runs.  Whatever the timing, a
// change that the transfer makes must land on what it examined, never on a
// file outside the destination that a swapped-in symlink points to.

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

// Exchanges two names in a loop until told to stop.
struct swapper {
  std::atomic<bool> stop{false};
  std::thread thread;

  void start(const std::string& a, const std::string& b) {
    stop = false;
    thread = std::thread([this, a, b] {
      while (!stop.load(std::memory_order_relaxed)) {
        syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~swapper() { finish(); }
};

mode_t mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The destination file differs from the source only in its permissions, so
// every run changes them; meanwhile dst/x and dst/lnk (a symlink to a file
// outside) keep trading places.  The file outside keeps its mode, under both
// path resolvers.  Bounded by time: a few seconds of runs.
class ModeRace : public testing::TestWithParam<bool> {};

TEST_P(ModeRace, PermissionsNeverChangeOutside) {
  bool fallback = GetParam();
  temp_dir tmp;
  std::string src = tmp / "src", dst = tmp / "dst", target = tmp / "outside/target";
  write_file(src + "/x", "data\n", 0644, kBaseTime);
  write_file(target, "outside\n", 0600, kBaseTime);
  make_dir(dst);
  std::vector<std::string> env;
  if (fallback) env.push_back("KAVIT_NO_OPENAT2=1");
  int runs = 0;
  int64_t deadline = now_ms() + 3000;
  while (now_ms() < deadline) {
    unlink((dst + "/x").c_str());
    unlink((dst + "/lnk").c_str());
    write_file(dst + "/x", "data\n", 0600, kBaseTime);
    ASSERT_TRUE(make_symlink(target, dst + "/lnk"));
    swapper s;
    s.start(dst + "/x", dst + "/lnk");
    run_result r =
        run({kavit_binary(), "-rpt", src + "/", dst + "/"}, run_options{tmp.path, 30, "", env});
    s.finish();
    runs++;
    ASSERT_NE(-1, r.exit_code) << r.err;
    ASSERT_EQ(0600u, mode_of(target)) << "after " << runs << " runs\n" << r.err;
    ASSERT_EQ("outside\n", read_file(target));
  }
  EXPECT_GT(runs, 3);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ModeRace, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "fallback" : "openat2");
                         });

}  // namespace
}  // namespace e2e
