// The daemon's start and stop, its line handshake as a raw client sees it,
// and the client facing peers that are not well-behaved daemons.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

// Runs the built binary as a real process on loopback ports, with its configuration, log and lock
// file in a temporary folder, and checks exit codes, log text and the bytes on the wire. Most
// daemon tests take the configuration made here, which also creates the folder its one module
// serves, and either run the binary directly or hand the text to test_daemon. Handshake tests then
// talk to the port as a bare socket client, and some rewrite the configuration under a running
// daemon. The client tests mostly turn the roles round: fake_daemon plays the server and the
// binary connects to it.
std::string plain_config(const temp_dir& dir) {
  // One test builds this text twice for the same dir, so the folder may already exist here.
  make_dir(dir / "pub", 0755, 0);
  return "log file = " + (dir / "kavitd.log") + "\n" + "lock file = " + (dir / "kavitd.lock") +
         "\n" +
         "[pub]\n"
         "  path = " +
         (dir / "pub") +
         "\n"
         "  comment = files\n";
}

// The process whose descriptors hold the socket listening on the port.
pid_t listener_pid(int port) {
  // The kernel's tables print a port as four upper-case hex digits after the address: port 8080
  // becomes ":1F90", five characters and a NUL.
  char hex_port[8];
  snprintf(hex_port, sizeof hex_port, ":%04X", port);
  std::set<std::string> inodes;
  // A dual-stack listener appears only in the tcp6 table, so both are read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth field. The two queue sizes are joined by a colon, as are the timer
      // and its expiry, so each pair is read as one word.
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      // State 0A is LISTEN; without this test, established connections on the same port would
      // match too. Only the end of the local address is compared, so the address listened on does
      // not matter, and the size check keeps the subtraction from wrapping.
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex_port) {
        inodes.insert("socket:[" + inode + "]");
      }
    }
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    // Process folders have numeric names; this skips entries such as "self" and "net".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    // The process may have ended since the listing, or belong to another user; either way the
    // search goes on.
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      char target[128];
      // readlink adds no terminator, so one byte is kept back for it. The entries "." and ".." are
      // not links and fail here.
      ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      // The scan does not stop at a match: if several processes hold the socket, the last one
      // listed wins. This is why callers look before they open any connection.
      if (inodes.count(target)) found = atoi(e->d_name);
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// Polls, because a detached daemon is not a child of the test and waitpid cannot be used on it.
// Only the sleeps are counted, so the real bound is a little over timeout_ms, and a timeout of 0
// returns false without looking.
bool process_gone(pid_t pid, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, hence
    // the look at its state below.
    if (kill(pid, 0) != 0) return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.find(") Z ") != std::string::npos) return true;  // ended, not yet reaped
    usleep(10000);
  }
  return false;
}

TEST(daemon_start, detaching_start_returns_once_the_port_listens) {
  temp_dir dir;
  write_file(dir / "kavitd.conf", plain_config(dir), 0644, 0);
  int port = free_port();
  run_result r = run({kavit_binary(), "--daemon", "--config=" + (dir / "kavitd.conf"),
                      "--port=" + std::to_string(port)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Find the listener before connecting: a connection process holds the
  // listening socket for a moment after its fork, and may be gone by the kill.
  pid_t pid = listener_pid(port);
  ASSERT_GT(pid, 0);
  // No waiting: the parent ended only after the socket was listening.
  int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(process_gone(pid, 5000));
  // Read only after the process has ended, so whatever it was going to log is already in the file.
  EXPECT_NE(read_file(dir / "kavitd.log").find("kavitd version 2.1.1 starting\n"),
            std::string::npos);
}

TEST(daemon_start, startup_failures_are_reported_before_detaching) {
  temp_dir dir;
  int port = free_port();
  // A missing configuration file.
  run_result r =
      run({kavit_binary(), "--daemon", "--config=missing.conf", "--port=" + std::to_string(port)},
          run_options{dir.path, 10, "", {}});
  EXPECT_EQ(r.exit_code, 1);
  // The relative name was made absolute against the starting directory.
  EXPECT_NE(r.err.find("failed to load config file " + (dir / "missing.conf") + "\n"),
            std::string::npos)
      << r.err;

  // A NUL byte fails the whole file, whatever comes before it.
  write_file(dir / "nul.conf", std::string("motd file = /x\n\0[pub]\n", 23), 0644, 0);
  r = run({kavit_binary(), "--daemon", "--config=" + (dir / "nul.conf"),
           "--port=" + std::to_string(port)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("failed to load config file"), std::string::npos) << r.err;

  // A port in use.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero: the kernel picks a free one at bind, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  int busy_port = ntohs(a.sin_port);
  write_file(dir / "kavitd.conf", plain_config(dir), 0644, 0);
  r = run({kavit_binary(), "--daemon", "--config=" + (dir / "kavitd.conf"),
           "--port=" + std::to_string(busy_port)});
  // The socket has to stay open until the run is over, or the port would be free for the daemon to
  // take.
  close(busy);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("bind failed on port " + std::to_string(busy_port) + "\n"),
            std::string::npos)
      << r.err;
}

TEST(daemon_start, relative_config_and_sigterm_ends_the_listener) {
  temp_dir dir;
  // start() is never called on this object; pid and port are filled in by hand below so that
  // stop() can end the process.
  test_daemon d;
  std::string why;
  // The helper passes an absolute name; this one starts by hand from dir.
  write_file(dir / "kavitd.conf", plain_config(dir), 0644, 0);
  int port = free_port();
  pid_t pid = fork();
  if (pid == 0) {
    // Puts the child in a process group of its own, apart from the test runner's.
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process. The codes tell a failed chdir (126) from a failed exec (127).
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    execl(kavit_binary().c_str(), kavit_binary().c_str(), "--daemon", "--no-detach",
          "--config=kavitd.conf", ("--port=" + std::to_string(port)).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  d.pid = pid;
  d.port = port;
  int fd = -1;
  // Tries for about 3 s, since the daemon opens its port some time after the fork.
  for (int i = 0; i < 300 && fd < 0; i++) {
    fd = connect_loopback(port);
    if (fd < 0) usleep(10000);
  }
  ASSERT_GE(fd, 0);
  close(fd);
  // The daemon runs in "/", yet each connection reads the same file again.
  EXPECT_NE(raw_session(port, {"@KAVITD: 19", "#list"}).find("pub            \tfiles\n"),
            std::string::npos);
  EXPECT_EQ(d.stop(), 0);
}

TEST(daemon_handshake, raw_client_lines) {
  temp_dir dir;
  test_daemon d;
  std::string why;
  ASSERT_TRUE(d.start(dir.path, plain_config(dir), {}, &why)) << why;
  const std::string greeting = "@KAVITD: 19\n";
  // The rows pin the accepted versions from both sides: 19 and 30 get a listing, 10 and 31 are
  // refused. The twenty-digit number does not fit in 64 bits, so a parser that wrapped or cut it
  // could take it for a valid version. In a listing the module name is padded to 15 columns before
  // the tab.
  struct row {
    std::vector<std::string> lines;
    std::string reply;  // everything after the daemon's greeting
  } rows[] = {
      {{"@KAVITD: 19", ""}, "pub            \tfiles\n"},
      {{"@KAVITD: 19", "#list"}, "pub            \tfiles\n"},
      {{"@KAVITD: 30", "#list"}, "pub            \tfiles\n"},
      {{"@KAVITD: 19", "#help"}, "@ERROR: Unknown command '#help'\n"},
      {{"@KAVITD: 19", "nothere"}, "@ERROR: Unknown module 'nothere'\n"},
      {{"@KAVITD: 10", "#list"}, "@ERROR: protocol startup error\n"},
      {{"@KAVITD: 31", "#list"}, "@ERROR: protocol startup error\n"},
      {{"@KAVITD: 99999999999999999999", "#list"}, "@ERROR: protocol startup error\n"},
      {{"@KAVITD: -19", "#list"}, "@ERROR: protocol startup error\n"},
      {{"SSH-2.0-OpenSSH_9.2", "#list"}, "@ERROR: protocol startup error\n"},
      {{std::string(300, 'x')}, ""},  // overlong first line: closed
  };
  // All rows go to the same daemon, so a connection that ends badly must not disturb the next one.
  // The whole session is compared, and stray extra bytes fail a row as well.
  for (const row& c : rows) {
    std::string got = raw_session(d.port, c.lines);
    EXPECT_EQ(got, greeting + c.reply) << c.lines[0];
  }
  EXPECT_EQ(d.stop(), 0);
}

TEST(daemon_handshake, every_connection_reads_the_configuration_afresh) {
  temp_dir dir;
  test_daemon d;
  std::string why;
  write_file(dir / "motd", "hello there\n");
  ASSERT_TRUE(
      d.start(dir.path, "motd file = " + (dir / "motd") + "\n" + plain_config(dir), {}, &why))
      << why;
  EXPECT_EQ(raw_session(d.port, {"@KAVITD: 19", "#list"}),
            "@KAVITD: 19\nhello there\n\npub            \tfiles\n");
  // The parameter removed from the global section stops applying at once.
  write_file(d.conf, plain_config(dir), 0644, 0);
  EXPECT_EQ(raw_session(d.port, {"@KAVITD: 19", "#list"}), "@KAVITD: 19\npub            \tfiles\n");
}

TEST(daemon_handshake, motd_that_is_not_a_regular_file_is_skipped_and_a_long_one_cut) {
  temp_dir dir;
  test_daemon d;
  std::string why;
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would not
  // return.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // 100 KiB without a newline, of which the first 64 KiB (65536 bytes) are expected back. The
  // newline after them in the expected text is therefore the daemon's own closing one.
  write_file(dir / "big", std::string(100 * 1024, 'm'));
  std::string conf = plain_config(dir);
  ASSERT_TRUE(d.start(dir.path, "motd file = " + (dir / "fifo") + "\n" + conf, {}, &why)) << why;
  // A FIFO would hold the connection until a writer came: only the
  // closing empty line is sent.
  EXPECT_EQ(raw_session(d.port, {"@KAVITD: 19", "#list"}),
            "@KAVITD: 19\n\npub            \tfiles\n");
  write_file(d.conf, "motd file = " + (dir / "big") + "\n" + conf, 0644, 0);
  EXPECT_EQ(raw_session(d.port, {"@KAVITD: 19", "#list"}),
            "@KAVITD: 19\n" + std::string(64 * 1024, 'm') + "\npub            \tfiles\n");
}

TEST(daemon_handshake, configuration_broken_after_start_is_reported_to_the_client) {
  temp_dir dir;
  test_daemon d;
  std::string why;
  ASSERT_TRUE(d.start(dir.path, plain_config(dir), {}, &why)) << why;
  // The explicit length carries the string past the embedded NUL. Without it the text would end
  // after "[pub]\n" and the file would hold no NUL at all.
  write_file(d.conf, std::string("[pub]\n\0path = /\n", 17), 0644, 0);
  EXPECT_EQ(raw_session(d.port, {"@KAVITD: 19", "#list"}),
            "@KAVITD: 19\n@ERROR: configuration error\n");
}

TEST(daemon_handshake, messages_above_the_log_file_line_reach_the_log_file) {
  temp_dir dir;
  test_daemon d;
  std::string why;
  // The unknown parameter comes before the "log file" line, so it is met when the name of the log
  // is not yet known.
  ASSERT_TRUE(d.start(dir.path, "no such parameter = 1\n" + plain_config(dir), {}, &why)) << why;
  std::string log;
  // The port can answer before the start line is in the log, so this waits up to about 1 s for it.
  for (int i = 0; i < 100; i++) {
    log = read_file(dir / "kavitd.log");
    if (log.find("starting") != std::string::npos) break;
    usleep(10000);
  }
  EXPECT_NE(log.find("no such parameter"), std::string::npos) << log;
  // Log-file lines: "YYYY/MM/DD HH:MM:SS  text".
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  kavitd version 2\\.1\\.1 starting\n")))
      << log;
  // Held messages also went to standard error at the start.
  EXPECT_NE(read_file(d.err_path).find("no such parameter"), std::string::npos);
}

TEST(daemon_handshake, log_file_that_cannot_be_opened_falls_back_to_the_system_log) {
  temp_dir dir;
  test_daemon d;
  std::string why;
  std::string conf = plain_config(dir);
  // The new path lies under folders that do not exist, so opening it must fail, even for root. The
  // lock file line is left alone, as its path does not contain the log's.
  conf.replace(conf.find(dir / "kavitd.log"), (dir / "kavitd.log").size(), dir / "no/such/dir/log");
  // The system log it falls back to is a private, empty /dev: nothing
  // reaches the machine's own log.
  if (geteuid() != 0 || sh("unshare -m true").exit_code != 0) GTEST_SKIP() << "needs unshare -m";
  // The daemon's command line follows these words, so the shell sees the binary as $0 and its
  // options as $@. Both unshare and the shell replace themselves by exec, which keeps the pid the
  // same from the wrapper to the daemon.
  d.wrapper = {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /dev && exec \"$0\" \"$@\""};
  ASSERT_TRUE(d.start(dir.path, conf, {}, &why)) << why;
  // The port listens a moment before the log is opened: wait for the word.
  std::string expected = "failed to open log file " + (dir / "no/such/dir/log");
  for (int i = 0; i < 200 && read_file(d.err_path).find(expected) == std::string::npos; i++) {
    usleep(10000);
  }
  EXPECT_NE(read_file(d.err_path).find(expected), std::string::npos) << read_file(d.err_path);
  EXPECT_NE(raw_session(d.port, {"@KAVITD: 19", "#list"}).find("pub"), std::string::npos);
}

TEST(daemon_handshake, handshake_has_one_total_deadline) {
  temp_dir dir;
  test_daemon d;
  std::string why;
  ASSERT_TRUE(d.start(dir.path, plain_config(dir), {"--timeout=2"}, &why)) << why;
  int fd = connect_loopback(d.port);
  ASSERT_GE(fd, 0);
  std::string line;
  ASSERT_TRUE(read_line_from(fd, &line));
  EXPECT_EQ(line, "@KAVITD: 19");
  // A byte every 300 ms keeps an idle timer happy, never the deadline.
  int64_t start = now_ms();
  bool closed = false;
  // At most 30 rounds of 300 ms, about 9 s. A daemon that restarted its 2 s timer at every byte
  // would still be connected at the end, and closed would stay false.
  for (int i = 0; i < 30 && !closed; i++) {
    send_all(fd, "@");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 300) > 0) {
      char c;
      // End of file (0) and a reset (-1) both count as closed; a byte of data, such as part of a
      // last message, does not.
      closed = read(fd, &c, 1) <= 0;
    }
  }
  int64_t elapsed = now_ms() - start;
  close(fd);
  EXPECT_TRUE(closed);
  // Well above the 2 s limit to allow for a slow machine, yet below the 9 s the loop can last.
  EXPECT_LT(elapsed, 6000);
  EXPECT_NE(read_file(dir / "kavitd.log").find("handshake timed out"), std::string::npos);
}

// A peer on a loopback port that answers every connection with canned bytes.
struct fake_daemon {
  int fd = -1;
  int port = -1;
  pid_t pid = -1;
  explicit fake_daemon(const std::string& reply) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening starts before the fork, so a client may connect as soon as the constructor
    // returns; it waits in the backlog until the child accepts.
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    pid = fork();
    if (pid == 0) {
      // Ends the child by SIGALRM if no client ever connects and accept would wait for good.
      alarm(20);
      // The child serves a single connection and then exits, so each run of the client needs a
      // fake_daemon of its own.
      int c = accept(fd, nullptr, nullptr);
      send_all(c, reply);
      // Closing only the sending side lets the client read the whole reply and then end of file.
      // The child goes on reading for up to 2 s, because closing a socket with unread input sends
      // a reset, which could cost the client the end of the reply.
      shutdown(c, SHUT_WR);
      read_until_close(c, 2000);
      _exit(0);
    }
  }
  ~fake_daemon() {
    // A child that has already exited keeps its pid until the waitpid below, so the kill has to
    // come first.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
  }
};

TEST(daemon_client, peers_that_are_not_well_behaved_daemons) {
  // An empty out or err matches any output, since find("") returns 0: such a row leaves that
  // stream unchecked. The row with an empty path asks for a listing, and the text after the
  // greeting is then the expected output, with exit code 0.
  struct row {
    const char* name;
    std::string reply;
    std::string path;
    int exit_code;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  } rows[] = {
      {"not a daemon", "SSH-2.0-OpenSSH_9.2\r\n", "pub/", 1, "", "is not a kavit daemon"},
      {"silent close", "", "pub/", 1, "", "is not a kavit daemon"},
      {"old version", "@KAVITD: 5\n", "pub/", 1, "", "speaks protocol version 5"},
      {"overlong line in pieces", "@KAVITD: 19\n" + std::string(3000, 'x') + "\n", "", 0,
       std::string(3000, 'x') + "\n", ""},
      {"error then close", "@KAVITD: 19\n@ERROR: go away\n", "pub/", 1, "", "@ERROR: go away\n"},
      {"close without a word", "@KAVITD: 19\nmotd\n", "pub/", 1, "motd\n",
       "the daemon closed the connection"},
  };
  for (const row& c : rows) {
    fake_daemon f(c.reply);
    temp_dir dir;
    run_result r = run({kavit_binary(), "--port=" + std::to_string(f.port), "--timeout=10",
                        "127.0.0.1::" + c.path, dir / "dst"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(daemon_client, every_address_of_the_name_is_tried) {
  // A name with an IPv6 and an IPv4 address, in a private /etc/hosts; only
  // the IPv4 one answers.
  if (geteuid() != 0 || sh("unshare -m true").exit_code != 0) GTEST_SKIP() << "needs unshare -m";
  temp_dir dir;
  write_file(dir / "hosts", "::1 twofold.test\n127.0.0.1 twofold.test\n");
  fake_daemon f("@KAVITD: 19\nonly here\n");
  // The bind mount lives in the mount namespace made by unshare and goes away with it; the
  // machine's own /etc/hosts stays as it was.
  std::string cmd = "mount --bind " + shell_quote(dir / "hosts") + " /etc/hosts && exec " +
                    shell_quote(kavit_binary()) + " --port=" + std::to_string(f.port) +
                    " --timeout=5 twofold.test::";
  run_result r = run({"unshare", "-m", "sh", "-c", cmd});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An exact match: the greeting line must not show up in the client's output.
  EXPECT_EQ(r.out, "only here\n");
}

TEST(daemon_client, ipv6_and_bracketed_addresses) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating the socket can succeed where ::1 is not configured, so only a successful bind to it
  // counts as having IPv6.
  bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback";
  temp_dir dir;
  test_daemon d;
  std::string why;
  ASSERT_TRUE(d.start(dir.path, plain_config(dir), {}, &why)) << why;
  // One dual-stack socket answers both families.
  int fd = connect_loopback(d.port, true);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // The brackets keep the colons of the address apart from the "::" that ends the host part. No
  // module follows it, so each form must print the same listing.
  for (const char* host : {"[::1]::", "nobody@[::1]::", "127.0.0.1::"}) {
    run_result r = run({kavit_binary(), d.port_arg(), host});
    EXPECT_EQ(r.exit_code, 0) << host << ": " << r.err;
    EXPECT_EQ(r.out, "pub            \tfiles\n") << host;
  }
}

}  // namespace
}  // namespace e2e
