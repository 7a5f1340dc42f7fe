// The daemon's system log, caught by the test itself: the daemon runs in a
// private mount namespace whose /dev is a fresh tmpfs, and the datagram
// socket at /dev/log in there belongs to this test.  The machine's own /dev
// is never touched (the namespace's mounts do not propagate back).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/un.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

struct log_line {
  int priority = -1;
  pid_t pid = 0;
  std::string ident;
  std::string text;  // without the trailing newline
};

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT" as the C library sends it.
bool parse_datagram(const std::string& d, log_line* out) {
  if (d.empty() || d[0] != '<') return false;
  size_t gt = d.find('>');
  if (gt == std::string::npos) return false;
  out->priority = atoi(d.c_str() + 1);
  size_t colon = d.find("]: ");
  if (colon == std::string::npos) return false;
  size_t open = d.rfind('[', colon);
  size_t space = d.rfind(' ', open);
  if (open == std::string::npos || space == std::string::npos || space < gt) return false;
  out->ident = d.substr(space + 1, open - space - 1);
  out->pid = atoi(d.c_str() + open + 1);
  out->text = d.substr(colon + 3);
  while (!out->text.empty() && (out->text.back() == '\n' || out->text.back() == '\0'))
    out->text.pop_back();
  return true;
}

// The test's end of /dev/log and the namespace set-up the daemon runs in.
struct private_dev_log {
  int fd = -1;
  std::vector<log_line> lines;
  std::vector<std::string> unparsed;

  private_dev_log() { fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  ~private_dev_log() {
    if (fd >= 0) close(fd);
  }

  // Runs in the forked child before the exec: the mount namespace, a tmpfs
  // on /dev with the device nodes the daemon opens, and the socket bound at
  // /dev/log.  Any failure stops the child before the daemon runs.
  std::function<bool()> setup() const {
    int sock = fd;
    return [sock]() {
      if (unshare(CLONE_NEWNS) != 0) return false;
      // Nothing mounted from here on may reach the machine's namespace.
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
      if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "size=1m,mode=0755") != 0) return false;
      if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
      chmod("/dev/null", 0666);
      mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9));
      chmod("/dev/urandom", 0666);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strcpy(a.sun_path, "/dev/log");
      if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      chmod("/dev/log", 0666);
      return true;
    };
  }

  // Collects datagrams until pred holds for the lines so far, or timeout.
  bool wait_for(const std::function<bool(const std::vector<log_line>&)>& pred, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
      if (pred(lines)) return true;
      int left = static_cast<int>(deadline - now_ms());
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) != 1) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      log_line l;
      if (parse_datagram(std::string(buf, n), &l))
        lines.push_back(l);
      else
        unparsed.push_back(std::string(buf, n));
    }
  }

  std::string dump() const {
    std::string s;
    for (auto& l : lines)
      s += "<" + std::to_string(l.priority) + "> " + l.ident + "[" + std::to_string(l.pid) + "] " +
           l.text + "\n";
    for (auto& u : unparsed) s += "unparsed: " + u + "\n";
    return s;
  }
};

const log_line* find_line(const std::vector<log_line>& lines, const std::string& part) {
  for (auto& l : lines)
    if (contains(l.text, part)) return &l;
  return nullptr;
}

constexpr int kInfo = 6, kWarning = 4;

TEST(DaemonSyslog, IdentityPrioritiesAndLinesAfterTheRootChange) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  struct facility_case {
    const char* setting;  // "" for the default
    int facility;         // the code times 8
  };
  for (const facility_case& fc : {facility_case{"", 3 << 3}, facility_case{"LOCAL3", 19 << 3}}) {
    SCOPED_TRACE(*fc.setting ? fc.setting : "default facility");
    temp_dir tmp;
    std::string mod = tmp / "pub";
    make_module_dir(mod);
    write_file(mod + "/a.txt", text_bytes(20000, 1));
    write_file(mod + "/sub/b.txt", text_bytes(3000, 2));
    private_dev_log sink;
    ASSERT_GE(sink.fd, 0);
    daemon_runner d(tmp.path);
    std::string facility = *fc.setting ? std::string("syslog facility = ") + fc.setting + "\n" : "";
    std::string why;
    // No "log file": everything goes to the system log.
    ASSERT_TRUE(d.start("lock file = " + d.lock + "\n" + facility + "[pub]\n  path = " + mod +
                            "\n[closed]\n  path = " + mod + "\n  hosts deny = 127.0.0.1\n",
                        &why, {}, {}, sink.setup()))
        << why;

    ASSERT_TRUE(sink.wait_for(
        [](const std::vector<log_line>& l) { return find_line(l, "starting") != nullptr; }, 5000))
        << sink.dump();
    const log_line* start = find_line(sink.lines, "starting");
    EXPECT_EQ(start->text, "kavitd version 2.1.1 starting");
    EXPECT_EQ(start->ident, "kavitd");
    EXPECT_EQ(start->pid, d.pid);
    EXPECT_EQ(start->priority, fc.facility + kInfo);

    // A download: its connection process logs the request and the totals
    // after it has changed its root to the module.
    std::string out = tmp / "out";
    run_result r = run(d.client({"-r", "127.0.0.1::pub/", out + "/"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(compare_trees(snapshot(mod), snapshot(out), 0), "");
    ASSERT_TRUE(sink.wait_for(
        [](const std::vector<log_line>& l) {
          return find_line(l, "kavit on pub/") && find_line(l, "total size");
        },
        5000))
        << sink.dump();
    const log_line* request = find_line(sink.lines, "kavit on pub/");
    EXPECT_TRUE(contains(request->text, "(127.0.0.1)")) << request->text;
    EXPECT_EQ(request->ident, "kavitd");
    EXPECT_NE(request->pid, d.pid) << "the request is logged by the connection's process";
    EXPECT_EQ(request->priority, fc.facility + kInfo);
    const log_line* totals = find_line(sink.lines, "total size");
    EXPECT_EQ(totals->text.rfind("wrote ", 0), 0u) << totals->text;
    EXPECT_TRUE(contains(totals->text, " bytes  read ")) << totals->text;
    EXPECT_EQ(totals->priority, fc.facility + kInfo);
    EXPECT_EQ(totals->ident, "kavitd");

    // A client's control bytes arrive escaped.
    raw_client evil;
    ASSERT_EQ(first_reply(evil, d.port, "pub"), "@KAVITD: OK");
    evil.send_all("--server\n--sender\n.\npub/a\x1b[2J.txt\n\n" + le32(0));
    ASSERT_TRUE(sink.wait_for(
        [](const std::vector<log_line>& l) { return find_line(l, "kavit on pub/a") != nullptr; },
        5000))
        << sink.dump();
    EXPECT_TRUE(contains(find_line(sink.lines, "kavit on pub/a")->text, "pub/a\\#033[2J.txt"))
        << sink.dump();
    evil.disconnect();

    // A refusal is a warning.
    raw_client c;
    std::string refusal = first_reply(c, d.port, "closed");
    EXPECT_EQ(refusal.rfind("@ERROR: access denied to closed from ", 0), 0u) << refusal;
    ASSERT_TRUE(sink.wait_for(
        [](const std::vector<log_line>& l) {
          return find_line(l, "kavit denied on module closed") != nullptr;
        },
        5000))
        << sink.dump();
    const log_line* denied = find_line(sink.lines, "kavit denied on module closed");
    EXPECT_EQ(denied->priority, fc.facility + kWarning);
    EXPECT_TRUE(contains(denied->text, "(127.0.0.1)")) << denied->text;
    c.disconnect();
    EXPECT_TRUE(wait_no_descendants(d.pid, 5000));
    d.stop();
  }
}

}  // namespace
}  // namespace e2e
