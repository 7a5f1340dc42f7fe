// The daemon under load: a hundred real downloads at once, each in its own
// client process, all served at the same time.

#include <gtest/gtest.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

// Temporary files of the receiver are dot files next to their destination.
std::vector<std::string> dot_files(const tree& t) {
  std::vector<std::string> v;
  for (auto& [path, n] : t) {
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last path component counts: "d0/.f0.tmp" is collected for its base ".f0.tmp",
    // "d0/f0" is not. The length check leaves out a bare ".".
    if (base.size() > 1 && base[0] == '.' && base != "..") v.push_back(path);
  }
  return v;
}

// Takes a baseline of the listener after one warm-up download, runs the clients in parallel with a
// few listings, then checks the trees, the listener's descriptors and its memory against the state
// before the load.
TEST(DaemonLoad, HundredConcurrentDownloads) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  constexpr int kClients = 100;
  temp_dir tmp;
  std::string mod = tmp / "mod";
  make_module_dir(mod);
  // Files go in turn into d0 to d3. Each third one, from i = 0, holds random bytes: f0 gets 40000
  // of them, while f1 gets 1900 bytes of text.
  for (int i = 0; i < 24; i++) {
    std::string dir = mod + "/d" + std::to_string(i % 4);
    make_dir(dir);
    write_file(dir + "/f" + std::to_string(i),
               i % 3 ? text_bytes(1000 + i * 900, i) : random_bytes(40000 + i * 500, i));
  }
  make_symlink("d0/f0", mod + "/link");
  make_dir(mod + "/empty");
  daemon_runner d(tmp.path);
  std::string why;
  // The limit equals kClients, so a slot still held by an earlier connection would make one of the
  // clients fail.
  ASSERT_TRUE(d.start(d.base_globals() + "max connections = 100\n[mod]\n  path = " + mod +
                          "\n  comment = under load\n",
                      &why))
      << why;
  {
    // One whole transfer first, so that what the listener sets up once is already in the counts
    // taken below.
    run_result warm = run(d.client({"-rlt", "127.0.0.1::mod/", tmp / "warm/"}));
    ASSERT_EQ(warm.exit_code, 0) << warm.err;
  }
  ASSERT_TRUE(wait_no_descendants(d.pid, 5000));
  int fds_before = fd_count(d.pid);
  long rss_before = proc_status_kb(d.pid, "VmRSS");
  tree source = snapshot(mod);

  std::vector<pid_t> pids(kClients);
  for (int i = 0; i < kClients; i++) {
    pids[i] = spawn(d.client({"-rlt", "127.0.0.1::mod/", tmp / ("out" + std::to_string(i)) + "/"}),
                    tmp / ("client" + std::to_string(i) + ".out"));
    ASSERT_GT(pids[i], 0);
  }

  // Listings while the downloads run: each answers within a second.
  int64_t worst = 0;
  int listings = 0;
  // -1 marks a client not yet reaped; the status waitpid stores for an ended process is never
  // negative.
  std::vector<int> status(kClients, -1);
  int done = 0;
  int64_t deadline = now_ms() + 120000;
  while (done < kClients && now_ms() < deadline) {
    if (listings < 5) {
      int64_t ms = -1;
      std::vector<std::string> lines = raw_listing(d.port, &ms, 5000);
      EXPECT_EQ(lines.size(), 2u) << join(lines, "\n");
      if (lines.size() == 2) {
        EXPECT_EQ(lines[1], "mod            \tunder load");
      }
      // A listing without a measured time counts as 5000 ms and so breaks the bound of 1000 ms
      // below.
      worst = std::max(worst, ms < 0 ? 5000 : ms);
      listings++;
    }
    for (int i = 0; i < kClients; i++) {
      if (status[i] != -1) continue;
      int st;
      // WNOHANG keeps one slow client from holding up the listings and the reaping of the others.
      if (waitpid(pids[i], &st, WNOHANG) == pids[i]) {
        status[i] = st;
        done++;
      }
    }
    usleep(10000);
  }
  EXPECT_LT(worst, 1000) << "a listing during the load took " << worst << " ms";
  for (int i = 0; i < kClients; i++) {
    if (status[i] == -1) {
      stop_pid(pids[i], 100);
      ADD_FAILURE() << "client " << i << " did not end within 120 s";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status[i]) && WEXITSTATUS(status[i]) == 0)
        << "client " << i << " status " << status[i] << ": "
        << read_file(tmp / ("client" + std::to_string(i) + ".out"));
  }
  for (int i = 0; i < kClients; i++) {
    tree got = snapshot(tmp / ("out" + std::to_string(i)));
    EXPECT_EQ(compare_trees(source, got, CMP_TIMES), "") << "client " << i;
    EXPECT_TRUE(dot_files(got).empty()) << "client " << i << ": " << join(dot_files(got));
  }
  EXPECT_EQ(compare_trees(source, snapshot(mod), CMP_ARCHIVE), "") << "the module changed";

  EXPECT_TRUE(wait_no_descendants(d.pid, 10000)) << describe_processes(descendants(d.pid));
  EXPECT_EQ(fd_count(d.pid), fds_before);
  long rss_after = proc_status_kb(d.pid, "VmRSS");
  // The slack of 512 KiB covers the load as a whole: a leak of 6 KiB per download would add 600
  // KiB and fail.
  EXPECT_LE(rss_after, rss_before + 512)
      << "listener RSS " << rss_before << " -> " << rss_after << " KiB";
  struct stat st;
  ASSERT_EQ(stat(d.lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace e2e
