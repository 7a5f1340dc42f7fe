// What a user meets at the edges of a transfer: a push cut off over a real
// OpenSSH server, a remote shell that is a wrapper, a daemon that never
// answers, a destination that cannot hold the files, and a daemon that
// cannot store what it is sent.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <sstream>

#include "e2e/daemon_util.h"
#include "e2e/e2e_util.h"

namespace e2e {
namespace {

// The session a process belongs to (field 6 of /proc/PID/stat), or -1.
pid_t session_of(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(s.substr(close_paren + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  rest >> state >> ppid >> pgrp >> session;
  return static_cast<pid_t>(session);
}

// Ends every process of the far end's session: once ssh is gone, the far
// program and what it started belong to init, not to the sshd.
void end_far_session(const std::string& pid_file) {
  pid_t far = static_cast<pid_t>(atoi(read_file(pid_file).c_str()));
  if (far <= 1) return;
  pid_t session = session_of(far);
  if (session <= 1 || session == getsid(0)) return;
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid > 1 && session_of(pid) == session) kill(pid, SIGKILL);
  }
  closedir(d);
}

// The temporary files in dir (".name.XXXXXX"), with their sizes.
std::vector<std::pair<std::string, int64_t>> temp_files(const std::string& dir) {
  std::vector<std::pair<std::string, int64_t>> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 8 && n[0] == '.' && n[n.size() - 7] == '.') {
      struct stat st;
      if (stat((dir + "/" + n).c_str(), &st) == 0) out.push_back({n, st.st_size});
    }
  }
  closedir(d);
  return out;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms * kDeadlineScale;
  while (now_ms() < deadline) {
    if (done()) return true;
    usleep(5000);
  }
  return done();
}

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ---------------------------------------------------------------------------
// A push over ssh cut off while a large file arrives: the far end's
// receiver removes its temporary file (or, under --partial, keeps what came
// as the file), whatever its standard error is.

enum class far_stderr { ssh, gone, full };

struct cut_case {
  const char* name;
  far_stderr err;
  bool partial;
  int64_t cut_at;  // the temporary file's size when the shell is killed
};

class CutPush : public testing::TestWithParam<cut_case> {};

TEST_P(CutPush, FarEndSettlesItsFile) {
  KAVIT_NEED_SSHD();
  const cut_case& c = GetParam();
  std::string why;
  sshd_server* server = shared_sshd(&why);
  ASSERT_NE(nullptr, server) << why;
  temp_dir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  mkdirs(src);
  mkdirs(dst);
  constexpr size_t kSize = 48 << 20;
  ASSERT_TRUE(write_file(src + "/big", random_bytes(kSize, 17)));

  // The far program, with its standard error as the case wants: a pipe
  // whose reader is gone, or one that is full and never read.
  std::string far = kavit_binary();
  if (c.err != far_stderr::ssh) {
    far = tmp / "far-kavit";
    std::string inner = c.err == far_stderr::gone
                            ? "exec " + kavit_binary() + " \"$@\""
                            : "head -c 65536 /dev/zero >&2; exec " + kavit_binary() + " \"$@\"";
    std::string reader = c.err == far_stderr::gone ? "true" : "sleep 600";
    ASSERT_TRUE(write_file(far,
                           "#!/bin/sh\necho $$ >" + tmp / "far.pid" + "\n{ { " + inner +
                               "; } 2>&1 >&3 3>&- | " + reader + "; } 3>&1\n",
                           0755, 0));
  }
  std::vector<std::string> argv = {kavit_binary(), "-e", server->rsh(), "--kavit-path", far};
  if (c.partial) argv.push_back("--partial");
  argv.insert(argv.end(), {src + "/big", "root@127.0.0.1:" + dst + "/"});
  pid_t client = spawn(argv, tmp / "client.out");
  ASSERT_GT(client, 0);

  bool grown = wait_until(
      [&] {
        auto t = temp_files(dst);
        return !t.empty() && t[0].second >= c.cut_at;
      },
      30000);
  // Nothing more is sent from here on; then the connection goes.
  kill(client, SIGSTOP);
  std::vector<pid_t> shells = children_of(client);
  for (pid_t p : shells) kill(p, SIGKILL);
  ASSERT_TRUE(grown) << read_file(tmp / "client.out");
  ASSERT_FALSE(shells.empty());

  bool settled = wait_until(
      [&] { return temp_files(dst).empty() && (!c.partial || exists(dst + "/big")); }, 20000);
  auto left = temp_files(dst);
  // End what is left of the far end: its processes below the sshd (a
  // reader that never reads keeps a receiver waiting on its message).
  for (auto& p : descendants(server->pid)) {
    if (p.pid != server->pid && p.ppid != server->pid) kill(p.pid, SIGKILL);
  }
  if (c.err != far_stderr::ssh) end_far_session(tmp / "far.pid");
  kill(client, SIGKILL);
  kill(client, SIGCONT);
  int status;
  waitpid(client, &status, 0);
  EXPECT_TRUE(settled) << "temporary files left: " << left.size()
                       << (left.empty() ? "" : " " + left[0].first);
  if (c.partial) {
    int64_t kept = file_size(dst + "/big");
    EXPECT_GE(kept, c.cut_at);
    EXPECT_LT(kept, static_cast<int64_t>(kSize));
  } else {
    EXPECT_FALSE(exists(dst + "/big"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutPush,
    testing::Values(cut_case{"early", far_stderr::ssh, false, 1},
                    cut_case{"midway", far_stderr::ssh, false, 16 << 20},
                    cut_case{"early_partial", far_stderr::ssh, true, 1},
                    cut_case{"midway_partial", far_stderr::ssh, true, 16 << 20},
                    cut_case{"stderr_gone", far_stderr::gone, false, 1 << 20},
                    cut_case{"stderr_gone_partial", far_stderr::gone, true, 1 << 20},
                    cut_case{"stderr_full", far_stderr::full, false, 1 << 20},
                    cut_case{"stderr_full_partial", far_stderr::full, true, 1 << 20}),
    [](const testing::TestParamInfo<cut_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A remote-shell command that is a wrapper reading its input to the end (a
// pipe through cat in front of ssh): the client closes its end before it
// waits, so the wrapper, and the client, end.

TEST(WrappedShell, ClientEndsWhenTheWrapperReadsToTheEnd) {
  KAVIT_NEED_SSHD();
  std::string why;
  sshd_server* server = shared_sshd(&why);
  ASSERT_NE(nullptr, server) << why;
  temp_dir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  mkdirs(src);
  mkdirs(dst);
  ASSERT_TRUE(write_file(src + "/a", "alpha\n"));
  std::string wrapper = tmp / "slow-ssh";
  ASSERT_TRUE(write_file(wrapper, "#!/bin/sh\ncat | " + server->rsh() + " \"$@\"\n", 0755, 0));
  for (bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "client sends" : "client receives");
    remove_tree(dst);
    mkdirs(dst);
    std::vector<std::string> argv = {kavit_binary(), "-a",           "-e",
                                     wrapper,        "--kavit-path", kavit_binary()};
    if (sending) {
      argv.insert(argv.end(), {src + "/", "root@127.0.0.1:" + dst + "/"});
    } else {
      argv.insert(argv.end(), {"root@127.0.0.1:" + src + "/", dst + "/"});
    }
    run_result r = run(argv, run_options{"", 20, "", {}});
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("alpha\n", read_file(dst + "/a"));
  }
}

// ---------------------------------------------------------------------------
// A daemon that accepts the connection and never answers: the client gives
// up after its handshake deadline (shortened here) and names host and port.

TEST(DaemonHandshake, SilentDaemonEndsTheClientWithHostAndPort) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
  int port = ntohs(a.sin_port);
  temp_dir tmp;
  // The kernel completes the connection from the backlog; nobody accepts.
  for (std::string target : {"127.0.0.1::mod/x", "127.0.0.1::"}) {
    SCOPED_TRACE(target);
    run_result r = run({kavit_binary(), "--port=" + std::to_string(port), target, tmp.path},
                       run_options{"", 20, "", {"KAVIT_HANDSHAKE_TIMEOUT=1"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("127.0.0.1:" + std::to_string(port))) << r.err;
  }
  close(listener);
}

// ---------------------------------------------------------------------------
// A destination that cannot hold the files: said once, naming the
// directory and the cause, and no data is asked for.

// The "Literal data" figure of --stats output.
int64_t literal_data(const std::string& out) {
  size_t at = out.find("Literal data: ");
  if (at == std::string::npos) return -1;
  return atoll(out.c_str() + at + strlen("Literal data: "));
}

size_t count_lines(const std::string& text) {
  size_t n = 0;
  for (char ch : text) n += ch == '\n';
  return n;
}

TEST(UnfitDestination, MissingParentOfASingleFileIsSaidOnceAndNothingIsSent) {
  temp_dir tmp;
  ASSERT_TRUE(write_file(tmp / "big.bin", random_bytes(3 << 20, 5)));
  ASSERT_TRUE(write_file(tmp / "file", "x"));
  struct row {
    const char* dest;
    const char* dir;
    const char* cause;
  };
  for (const row& w :
       {row{"dst/", "dst", "No such file or directory"},
        row{"file/big.bin", "file", "Not a directory"},
        row{"missing/deeper/big.bin", "missing/deeper", "No such file or directory"}}) {
    SCOPED_TRACE(w.dest);
    run_result r = run({kavit_binary(), "-v", "--stats", tmp / "big.bin", w.dest},
                       run_options{tmp.path, 30, "", {}});
    EXPECT_EQ(23, r.exit_code) << r.err;
    EXPECT_EQ(1u, count_lines(r.err)) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find(std::string("cannot create files in ") + w.dir + " : " + w.cause))
        << r.err;
    EXPECT_EQ(0, literal_data(r.out)) << r.out;
  }
}

// A read-only destination (a read-only tmpfs) and a tree of many
// directories: one line for the destination, nothing sent, exit 23; a
// re-sync of a tree that is already there in full is still a success.
TEST(UnfitDestination, ReadOnlyTreeIsSaidOnce) {
  temp_dir tmp;
  std::string src = tmp / "src", ro = tmp / "ro";
  mkdirs(ro);
  for (int d = 0; d < 20; d++) {
    for (int s = 0; s < 3; s++) {
      std::string dir = src + "/d" + std::to_string(d) + "/s" + std::to_string(s);
      mkdirs(dir);
      for (int f = 0; f < 5; f++) write_file(dir + "/f" + std::to_string(f), random_bytes(1000, f));
    }
  }
  write_file(src + "/top", random_bytes(5000, 1));
  if (sh("mount -t tmpfs -o ro,size=4m tmpfs " + shell_quote(ro)).exit_code != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  struct unmount {
    std::string at;
    ~unmount() { umount2(at.c_str(), MNT_DETACH); }
  } um{ro};

  run_result r =
      run({kavit_binary(), "-av", "--stats", src + "/", ro + "/"}, run_options{"", 30, "", {}});
  EXPECT_EQ(23, r.exit_code) << r.err;
  EXPECT_EQ(0, literal_data(r.out)) << r.out;
  // The root's attributes cannot be set either (two lines, each once).
  EXPECT_LE(count_lines(r.err), 3u) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cannot create files in . : Read-only file system"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("mkdir")) << r.err;

  // With the tree in place, the same copy changes nothing and succeeds.
  umount2(ro.c_str(), MNT_DETACH);
  ASSERT_EQ(0, run({kavit_binary(), "-a", src + "/", ro + "/"}).exit_code);
  ASSERT_EQ(0, sh("mount -t tmpfs -o size=8m tmpfs " + shell_quote(ro)).exit_code);
  ASSERT_EQ(0, run({kavit_binary(), "-a", src + "/", ro + "/"}).exit_code);
  ASSERT_EQ(0, sh("mount -o remount,ro " + shell_quote(ro)).exit_code);
  r = run({kavit_binary(), "-a", src + "/", ro + "/"}, run_options{"", 30, "", {}});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.err);
}

// A directory that cannot be made (a file of that name is in the way and
// cannot be removed: its directory is read-only) is said once, and nothing
// below it is asked for or made.
TEST(UnfitDestination, UncreatableDirectoryHidesWhatIsBelow) {
  temp_dir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  for (int s = 0; s < 4; s++) {
    std::string dir = src + "/sub/s" + std::to_string(s);
    mkdirs(dir);
    for (int f = 0; f < 5; f++) write_file(dir + "/f" + std::to_string(f), random_bytes(2000, f));
  }
  write_file(src + "/ok", "fine\n");
  mkdirs(dst);
  // "sub" exists as an immutable regular file: it can be neither removed nor
  // replaced, even by the superuser.
  write_file(dst + "/sub", "in the way\n");
  if (run({"chattr", "+i", dst + "/sub"}).exit_code != 0)
    GTEST_SKIP() << "chattr +i is refused here";
  struct thaw {
    std::string p;
    ~thaw() { run({"chattr", "-i", p}); }
  } t{dst + "/sub"};
  run_result r = run({kavit_binary(), "-r", "-v", "--stats", src + "/", dst + "/"},
                     run_options{"", 30, "", {}});
  EXPECT_EQ(23, r.exit_code) << r.err;
  EXPECT_EQ(1u, count_lines(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("sub")) << r.err;
  EXPECT_EQ(5, literal_data(r.out)) << r.out;
  EXPECT_EQ("fine\n", read_file(dst + "/ok"));
}

// ---------------------------------------------------------------------------
// A push that the daemon cannot store: the client ends with 23 and prints the
// daemon's reason.

struct storing_daemon : ::testing::Test {
  temp_dir dir;
  test_daemon daemon;
  std::string full;  // a small tmpfs module, or "" when none could be mounted

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a module's root change needs the superuser";
    make_dir(dir / "src", 0755, 0);
    make_dir(dir / "closed", 0755, 0);  // root's: its user nobody cannot write
    make_dir(dir / "open", 0755, 0);
    make_dir(dir / "full", 0755, 0);
    write_file(dir / "src/a.txt", "alpha\n");
    write_file(dir / "src/b.bin", random_bytes(300000, 3));
    write_file(dir / "big.bin", random_bytes(3 << 20, 4));
    if (sh("mount -t tmpfs -o size=1m tmpfs " + shell_quote(dir / "full")).exit_code == 0)
      full = dir / "full";
    std::string conf = "log file = " + (dir / "kavitd.log") + "\n" +
                       "lock file = " + (dir / "kavitd.lock") + "\n" +
                       "uid = 0\ngid = 0\n"
                       "[closed]\n  path = " +
                       (dir / "closed") +
                       "\n  read only = no\n  uid = nobody\n"
                       "[open]\n  path = " +
                       (dir / "open") +
                       "\n  read only = no\n"
                       "[full]\n  path = " +
                       (dir / "full") + "\n  read only = no\n";
    std::string why;
    ASSERT_TRUE(daemon.start(dir.path, conf, {}, &why)) << why;
  }
  void TearDown() override {
    daemon.stop();
    if (!full.empty()) umount2(full.c_str(), MNT_DETACH);
  }
  run_result push(const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    return kavit_client(daemon, a, run_options{"", 60, "", {}});
  }
};

TEST_F(storing_daemon, UnwritableModuleIsAFailureWithTheDaemonsReason) {
  run_result r = push({"-r", dir / "src/", daemon.addr("closed/")});
  EXPECT_EQ(23, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cannot create files in . : Permission denied")) << r.err;
  EXPECT_FALSE(exists(dir / "closed/a.txt"));
  // The same push where it can be stored is a quiet success.
  r = push({"-r", dir / "src/", daemon.addr("open/")});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ("alpha\n", read_file(dir / "open/a.txt"));
}

TEST_F(storing_daemon, MissingTargetDirectoryIsAFailureWithTheDaemonsReason) {
  // One file into a missing folder: the daemon's generator says so and asks
  // for nothing.
  run_result r = push({dir / "src/a.txt", daemon.addr("open/missing/a.txt")});
  EXPECT_EQ(23, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("missing : No such file or directory")) << r.err;
  // A tree into a folder whose parent is missing: the daemon cannot even
  // start receiving, and says why instead of only closing.
  r = push({"-r", dir / "src/", daemon.addr("open/missing/deeper/")});
  EXPECT_EQ(23, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("mkdir /missing/deeper")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("No such file or directory")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("unexpected EOF")) << r.err;
}

TEST_F(storing_daemon, FullModuleFileSystemIsAFailureWithTheDaemonsReason) {
  if (full.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: not tested";
  run_result r = push({dir / "big.bin", daemon.addr("full/")});
  EXPECT_EQ(23, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("write failed on big.bin : No space left on device"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("unexpected EOF")) << r.err;
  EXPECT_TRUE(temp_files(full).empty());
}

// The client's side, against a scripted receiving daemon: message frames
// where an index is due and after the last end marker are printed and make
// the run end with 23; a daemon that sends none (an older one, or one that
// stored everything) ends in success as before.
TEST(DaemonReports, SendingClientReadsTheDaemonsMessages) {
  auto frame = [](const std::string& text) {
    return le32(static_cast<int32_t>((8u << 24) | static_cast<uint32_t>(text.size()))) + text;
  };
  const std::string start = le32(4242);  // the seed, unframed
  struct row {
    const char* name;
    std::string bytes;  // after the handshake
    int exit_code;
    std::vector<std::string> err;  // each on standard error
    bool no_eof_message;
  };
  const row rows[] = {
      {"nothing to report", start + le32(-1) + le32(-1), 0, {}, true},
      {"a failure and the reason after the end",
       start + le32(-1) + le32(-1) + frame("cannot create files in . : Permission denied\n"),
       23,
       {"cannot create files in . : Permission denied"},
       true},
      {"the reason where an index is due, then the end",
       start + frame("mkdir /x : No such file or directory (1)\n"),
       23,
       {"mkdir /x : No such file or directory (1)"},
       true},
      {"an end in mid-stream without a reason", start, 1, {"unexpected EOF"}, false},
  };
  temp_dir tmp;
  ASSERT_TRUE(write_file(tmp / "a.txt", "alpha\n"));
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(30);
      raw_client c;
      c.fd = accept(listener, nullptr, nullptr);
      std::string line;
      if (c.fd >= 0 && c.send_all("@KAVITD: 19\n") && c.read_line(&line) && c.read_line(&line) &&
          c.send_all("@KAVITD: OK\n")) {
        while (c.read_line(&line) && !line.empty()) {
        }
        c.send_all(w.bytes);
        shutdown(c.fd, SHUT_WR);
        c.wait_closed(10000);
      }
      _exit(0);
    }
    close(listener);
    run_result r = run({kavit_binary(), "--port=" + std::to_string(ntohs(a.sin_port)),
                        tmp / "a.txt", "127.0.0.1::up/"},
                       run_options{"", 20, "", {}});
    stop_pid(pid, 100);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(w.exit_code, r.exit_code) << r.err;
    for (const std::string& e : w.err) EXPECT_NE(std::string::npos, r.err.find(e)) << r.err;
    if (w.no_eof_message) {
      EXPECT_EQ(std::string::npos, r.err.find("unexpected EOF")) << r.err;
    }
  }
}

}  // namespace
}  // namespace e2e
