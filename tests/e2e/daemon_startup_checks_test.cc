// What a stand-alone daemon checks and says at its start (the command line,
// the whole configuration file, the modules it cannot serve), its log file
// opened again after a rotation, and the client's words where a connection
// cannot start.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

std::string base_config(const temp_dir& dir) {
  make_dir(dir / "pub", 0755, 0);
  return "log file = " + (dir / "kavitd.log") + "\n" + "lock file = " + (dir / "kavitd.lock") +
         "\n" +
         "uid = 0\n"
         "gid = 0\n"
         "[pub]\n"
         "  path = " +
         (dir / "pub") + "\n";
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Each start that cannot go on ends with exit code 1 and its cause on
// standard error; none of them leaves a daemon running (--no-detach: a
// daemon that started would run until the bound kills it).
TEST(daemon_start, every_startup_failure_is_told_on_standard_error) {
  temp_dir dir;
  std::string good = base_config(dir);
  struct row {
    std::string port;
    std::string config_tail;  // appended to a good configuration
    std::string message;
  } rows[] = {
      {"0", "", "invalid port: 0\n"},
      {"70000", "", "invalid port: 70000\n"},
      {"abc", "", "invalid port: abc\n"},
      {"4294967297", "", "invalid port: 4294967297\n"},
      {"", "[]\n", "Empty section name"},
      {"", "[other\n  path = /\n", "Badly formed line in configuration file: other"},
      {"", "[other]\n= x\n", "Invalid parameter name"},
  };
  for (const row& c : rows) {
    write_file(dir / "kavitd.conf", good + c.config_tail, 0644, 0);
    std::string port = c.port.empty() ? std::to_string(free_port()) : c.port;
    run_result r = run({kavit_binary(), "--daemon", "--no-detach",
                        "--config=" + (dir / "kavitd.conf"), "--port=" + port},
                       run_options{dir.path, 10, "", {}});
    EXPECT_FALSE(r.timed_out) << c.config_tail << c.port << ": the daemon started";
    EXPECT_EQ(r.exit_code, 1) << c.config_tail << c.port;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.config_tail << c.port << ": " << r.err;
    if (!c.config_tail.empty()) {
      EXPECT_NE(r.err.find("failed to load config file " + (dir / "kavitd.conf") + "\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// Modules that would refuse every client are named at the start, on
// standard error and in the log, and the daemon still starts; an unknown
// parameter is reported once, not again by every connection.
TEST(daemon_start, modules_that_cannot_be_served_are_warned_about_once) {
  temp_dir dir;
  write_file(dir / "open-secrets", "alice:x\n", 0644, 0);
  std::string conf = "no such parameter = 1\n" + base_config(dir) +
                     "[gone]\n"
                     "  path = " +
                     (dir / "missing") +
                     "\n"
                     "[who]\n"
                     "  path = " +
                     (dir / "pub") +
                     "\n"
                     "  uid = kavit-no-such-user\n"
                     "[which]\n"
                     "  path = " +
                     (dir / "pub") +
                     "\n"
                     "  gid = kavit-no-such-group\n"
                     "[locked]\n"
                     "  path = " +
                     (dir / "pub") +
                     "\n"
                     "  auth users = alice\n"
                     "  secrets file = " +
                     (dir / "open-secrets") +
                     "\n"
                     "[nofile]\n"
                     "  path = " +
                     (dir / "pub") +
                     "\n"
                     "  auth users = alice\n";
  test_daemon d;
  std::string why;
  ASSERT_TRUE(d.start(dir.path, conf, {}, &why)) << why;
  const std::string warnings[] = {
      "WARNING: module gone: path " + (dir / "missing") + " : No such file or directory\n",
      "WARNING: module who: uid kavit-no-such-user does not resolve\n",
      "WARNING: module which: gid kavit-no-such-group does not resolve\n",
      "WARNING: module locked: secrets file " + (dir / "open-secrets") +
          " must not be readable or writable by others - nobody can log in\n",
      "WARNING: module nofile: no secrets file set for module nofile - nobody can log in\n",
  };
  std::string err = read_file(d.err_path);
  for (const std::string& w : warnings) EXPECT_NE(err.find(w), std::string::npos) << w << err;
  EXPECT_EQ(count_of(err, "WARNING: module pub"), 0u) << err;

  // Each connection reads the file again; its messages are the ones the
  // start has reported already.  The listing is sent only after they are
  // logged, so the log is complete once the sessions have ended.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(contains(raw_session(d.port, {"@KAVITD: 19", "#list"}), "pub"));
  }
  std::string log = read_file(dir / "kavitd.log");
  for (const std::string& w : warnings) EXPECT_EQ(count_of(log, w), 1u) << w << log;
  EXPECT_EQ(count_of(log, "Unknown parameter encountered: \"no such parameter\"\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "Ignoring unknown parameter \"no such parameter\"\n"), 1u) << log;
}

// logrotate's way: move the file, then SIGHUP the listener, which opens the
// log by its name again; later connections write into the new file.
TEST(daemon_log, sighup_opens_the_moved_log_file_again) {
  if (geteuid() != 0) GTEST_SKIP() << "a module's root change needs the superuser";
  temp_dir dir;
  write_file(dir / "pub/a.txt", "alpha\n");
  test_daemon d;
  std::string why;
  ASSERT_TRUE(d.start(dir.path, base_config(dir), {}, &why)) << why;
  std::string log_path = dir / "kavitd.log";
  std::string old_path = dir / "kavitd.log.1";
  for (int i = 0; i < 500 && !contains(read_file(log_path), "starting\n"); i++) usleep(10000);
  ASSERT_EQ(rename(log_path.c_str(), old_path.c_str()), 0);
  ASSERT_EQ(kill(d.pid, SIGHUP), 0);
  for (int i = 0; i < 500 && !exists(log_path); i++) usleep(10000);
  ASSERT_TRUE(exists(log_path)) << "the log file was not opened again";
  EXPECT_EQ(kill(d.pid, 0), 0) << "the listener ended on SIGHUP";

  run_result r = kavit_client(d, {d.addr("pub/a.txt"), dir / "got.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(read_file(log_path), "kavit on pub/a.txt from ")) << read_file(log_path);
  EXPECT_FALSE(contains(read_file(old_path), "kavit on pub/a.txt from ")) << read_file(old_path);
  EXPECT_TRUE(contains(read_file(old_path), "kavitd version 2.1.1 starting\n"));

  // A name that cannot be opened (a directory has taken it): the daemon says
  // so in the file it has and goes on writing there.
  std::string second = dir / "kavitd.log.2";
  ASSERT_EQ(rename(log_path.c_str(), second.c_str()), 0);
  make_dir(log_path, 0755, 0);
  ASSERT_EQ(kill(d.pid, SIGHUP), 0);
  std::string want = "failed to reopen log file " + log_path + " : Is a directory";
  for (int i = 0; i < 500 && !contains(read_file(second), want); i++) usleep(10000);
  EXPECT_TRUE(contains(read_file(second), want)) << read_file(second);
  r = kavit_client(d, {d.addr("pub/a.txt"), dir / "again.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(read_file(second), "kavit on pub/a.txt from "), 2u) << read_file(second);
}

// A signal that comes while the daemon is still starting (here: while its
// first log line waits, its log file a FIFO that the test keeps full) is
// only recorded then; the listener must still obey it once it runs.
TEST(daemon_start, sigterm_during_the_start_ends_the_listener) {
  temp_dir dir;
  std::string fifo = dir / "log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::string page(4096, 'x');
  while (write(filler, page.data(), page.size()) > 0) {
  }
  while (write(filler, "x", 1) > 0) {
  }
  close(filler);
  make_dir(dir / "pub", 0755, 0);
  write_file(dir / "kavitd.conf",
             "log file = " + fifo + "\nlock file = " + (dir / "kavitd.lock") +
                 "\n[pub]\n  path = " + (dir / "pub") + "\n",
             0644, 0);
  int port = free_port();
  pid_t pid = fork();
  if (pid == 0) {
    exec_test_server({kavit_binary(), "--daemon", "--no-detach",
                      "--config=" + (dir / "kavitd.conf"), "--port=" + std::to_string(port)},
                     dir / "err");
  }
  ASSERT_GT(pid, 0);
  // Blocked in the write of its start line, before its listening loop.
  std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
  std::string blocked = std::to_string(SYS_write) + " ";
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; i++) {
    waiting = read_file(syscall_file).compare(0, blocked.size(), blocked) == 0;
    if (!waiting) usleep(10000);
  }
  ASSERT_TRUE(waiting) << read_file(syscall_file) << read_file(dir / "err");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // The log is drained from now on, so that no later line can hold it.
  int status = 0;
  bool ended = false;
  char buf[65536];
  for (int i = 0; i < 1000 && !ended; i++) {
    while (read(reader, buf, sizeof buf) > 0) {
    }
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(reader);
  EXPECT_TRUE(ended) << "the listener went on after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(daemon_client, a_refused_connection_names_the_host_and_port) {
  // A port bound but not listening refuses connections, and no other
  // program can take it meanwhile.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  run_result r =
      run({kavit_binary(), "--port=" + std::to_string(port), "127.0.0.1::pub/x", "/tmp/x"});
  close(held);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("failed to connect to 127.0.0.1 port " + std::to_string(port) +
                       " - Connection refused\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace e2e
