// The connection limit against a real daemon: the exact refusal line, a slot
// that frees as soon as its connection ends, an empty lock file, and a burst
// of raw clients far above the limit that leaves the listener as it was.

#include <gtest/gtest.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

// A daemon whose modules hold a connection at the challenge for as long as
// the client wants (up to the handshake deadline).
struct limited_daemon {
  temp_dir tmp;
  daemon_runner d{tmp.path};
  bool started = false;

  explicit limited_daemon(int max_connections) {
    std::string mod = tmp / "mod";
    make_module_dir(mod);
    write_file(tmp / "secrets", "alice:secret\n", 0600);
    std::string why;
    started =
        d.start(d.base_globals() + "max connections = " + std::to_string(max_connections) +
                    "\n[auth]\n  path = " + mod + "\n  auth users = alice\n" +
                    "  secrets file = " + tmp / "secrets" + "\n" + "[pub]\n  path = " + mod + "\n",
                &why);
    EXPECT_TRUE(started) << why;
  }
};

TEST(DaemonLimit, ThirdClientIsRefusedAndAFreedSlotIsReusedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  limited_daemon l(2);
  ASSERT_TRUE(l.started);
  const std::string refusal = "@ERROR: max connections (2) reached - try again later";

  raw_client a, b, c, other;
  ASSERT_EQ(first_reply(a, l.d.port, "auth").rfind(kAuthLeader, 0), 0u);
  ASSERT_EQ(first_reply(b, l.d.port, "auth").rfind(kAuthLeader, 0), 0u);
  EXPECT_EQ(first_reply(c, l.d.port, "auth"), refusal);
  EXPECT_TRUE(c.wait_closed(5000)) << "the refused connection stays open";
  // The limit counts every module together.
  EXPECT_EQ(first_reply(other, l.d.port, "pub"), refusal);
  // A listing takes no slot.
  std::vector<std::string> listing = raw_listing(l.d.port);
  EXPECT_EQ(listing.size(), 3u) << join(listing, "\n");  // greeting and two modules

  a.disconnect();
  int64_t closed_at = now_ms();
  std::string reply;
  int64_t waited = -1;
  while (now_ms() - closed_at < 3000) {
    raw_client next;
    reply = first_reply(next, l.d.port, "auth");
    if (reply.rfind(kAuthLeader, 0) == 0) {
      waited = now_ms() - closed_at;
      break;
    }
    EXPECT_EQ(reply, refusal);
    usleep(20000);
  }
  ASSERT_GE(waited, 0) << "the slot was not freed within 3 s; last reply: " << reply;
  EXPECT_LE(waited, 1000) << "the slot freed only after " << waited << " ms";

  // The lock file is only ever locked, never written.
  struct stat st;
  ASSERT_EQ(stat(l.d.lock.c_str(), &st), 0) << l.d.lock;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A module whose own folder holds the lock file: the connection process
// opens, reads and closes that file when a client asks for it, which must not
// drop its claim on the slot (a plain record lock would vanish with that
// close).  The raw client asks for the lock file itself, then holds on.
TEST(DaemonLimit, ReadingTheLockFileInsideTheModuleKeepsTheSlot) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  temp_dir tmp;
  daemon_runner d(tmp.path);
  std::string mod = tmp / "mod";
  make_module_dir(mod);
  std::string why;
  ASSERT_TRUE(d.start("log file = " + d.log + "\nlock file = " + mod + "/0.lock\n" +
                          "max connections = 1\n[mod]\n  path = " + mod +
                          "\n  uid = 0\n  gid = 0\n",
                      &why))
      << why;
  raw_client c;
  ASSERT_EQ(first_reply(c, d.port, "mod"), "@KAVITD: OK");
  // A download of the one file, then a request for index 0 with no block
  // signatures (count, block length, remainder): the sender opens the file.
  ASSERT_TRUE(c.send_all("--server\n--sender\n.\nmod/0.lock\n\n"));
  ASSERT_TRUE(c.send_all(le32(0) + le32(0) + le32(0) + le32(700) + le32(0)));
  // The reply: seed, file list, then index, layout, end token and checksum.
  int64_t deadline = now_ms() + 5000;
  while (c.pending.size() < 4 + 4 + 16 + 4 + 16 && now_ms() < deadline && !c.closed) c.fill(100);
  c.fill(200);
  ASSERT_FALSE(c.closed) << "the daemon ended the transfer: " << hex(c.pending);
  ASSERT_TRUE(d.alive());
  raw_client probe;
  EXPECT_EQ(first_reply(probe, d.port, "mod"),
            "@ERROR: max connections (1) reached - try again later")
      << "the slot was lost when the connection closed its copy of the lock file";
  probe.disconnect();
  c.disconnect();
  EXPECT_TRUE(wait_no_descendants(d.pid, 5000));
  struct stat st;
  ASSERT_EQ(stat((mod + "/0.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(DaemonLimit, BurstOf200AgainstFifty) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  limited_daemon l(50);
  ASSERT_TRUE(l.started);
  const std::string refusal = "@ERROR: max connections (50) reached - try again later";

  // One connection first, so that the listener has done everything it does
  // once (its log, its name lookups) before the baseline is taken.
  {
    raw_client warm;
    ASSERT_EQ(first_reply(warm, l.d.port, "auth").rfind(kAuthLeader, 0), 0u);
  }
  ASSERT_TRUE(wait_no_descendants(l.d.pid, 5000));
  int fds_before = fd_count(l.d.pid);
  long rss_before = proc_status_kb(l.d.pid, "VmRSS");

  // The connects complete in the kernel whether or not the listener has got
  // round to accepting them, as long as its backlog holds the burst: a
  // backlog of 5 drops SYNs, and those clients retry only after a second or
  // more, so all 200 connects share one bound of 3 s.
  constexpr int kClients = 200;
  std::vector<raw_client> clients(kClients);
  int64_t connect_deadline = now_ms() + 3000;
  for (auto& c : clients) {
    int left = static_cast<int>(std::max<int64_t>(1, connect_deadline - now_ms()));
    ASSERT_TRUE(c.connect_to(l.d.port, left)) << "a connect of the burst took over 3 s";
  }
  for (auto& c : clients) c.send_all("@KAVITD: 19\nauth\n");
  int challenges = 0, refusals = 0, other = 0;
  std::string odd;
  int64_t deadline = now_ms() + 30000;
  for (auto& c : clients) {
    std::string greeting, line;
    int left = static_cast<int>(std::max<int64_t>(1, deadline - now_ms()));
    if (c.read_line(&greeting, left) && c.read_line(&line, left)) {
      if (line.rfind(kAuthLeader, 0) == 0) {
        challenges++;
        continue;
      }
      if (line == refusal) {
        refusals++;
        continue;
      }
    }
    other++;
    if (odd.empty()) odd = greeting + " | " + line;
  }
  EXPECT_EQ(challenges, 50);
  EXPECT_EQ(refusals, 150);
  EXPECT_EQ(other, 0) << "first odd reply: " << odd;
  for (auto& c : clients) c.disconnect();

  EXPECT_TRUE(wait_no_descendants(l.d.pid, 10000)) << describe_processes(descendants(l.d.pid));
  EXPECT_EQ(fd_count(l.d.pid), fds_before);
  long rss_after = proc_status_kb(l.d.pid, "VmRSS");
  EXPECT_LE(rss_after, rss_before + 512)
      << "listener RSS " << rss_before << " -> " << rss_after << " KiB";
  struct stat st;
  ASSERT_EQ(stat(l.d.lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace e2e
