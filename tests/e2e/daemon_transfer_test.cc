// The built client against a real daemon on a loopback port: the listing,
// downloads and uploads with the trees compared, authentication by
// KAVIT_PASSWORD and at the terminal, refusals, and the daemon's log.

#include <gtest/gtest.h>

#include <regex>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

// Modules served as root: the tests compare owners and write into the temp
// folder, which needs the daemon's own identity.
struct daemon_fixture : ::testing::Test {
  // Members are destroyed in reverse order, so daemon, whose destructor stops the process, goes
  // before the folder that holds its modules, configuration and log.
  temp_dir dir;
  test_daemon daemon;
  std::string log_path;

  void SetUp() override {
    // A skip returns from SetUp and the test body does not run. The daemon's pid is still -1 then,
    // so its destructor has nothing to stop.
    if (geteuid() != 0) GTEST_SKIP() << "a module's root change needs the superuser";
    log_path = dir / "kavitd.log";
    make_dir(dir / "pub", 0755, 0);
    make_dir(dir / "up", 0755, 0);
    make_dir(dir / "secret", 0755, 0);
    write_file(dir / "pub/a.txt", "alpha\n");
    write_file(dir / "pub/sub/b.bin", random_bytes(200000, 1));
    write_file(dir / "pub/keep.secret", "not for clients\n");
    make_symlink("a.txt", dir / "pub/link");
    write_file(dir / "secret/s.txt", "only for alice\n");
    // alice stands behind a comment line and another user, so a lookup that stops at the first
    // entry would fail the password tests.
    write_file(dir / "secrets", "# users\nbob:other\nalice:wonderland\n", 0600, 0);
    // The lines before the first [name] are global. pub, nobody and hidden share one folder and
    // differ in their settings: just pub has the exclude pattern, so keep.secret is visible
    // through the other two.
    std::string conf = "log file = " + log_path + "\n" + "lock file = " + (dir / "kavitd.lock") +
                       "\n" +
                       "max connections = 10\n"
                       "motd file = " +
                       (dir / "motd") +
                       "\n"
                       "uid = 0\n"
                       "gid = 0\n"
                       "[pub]\n"
                       "  path = " +
                       (dir / "pub") +
                       "\n"
                       "  comment = public files\n"
                       "  exclude = *.secret\n"
                       "[up]\n"
                       "  path = " +
                       (dir / "up") +
                       "\n"
                       "  read only = no\n"
                       "[nobody]\n"
                       "  path = " +
                       (dir / "pub") +
                       "\n"
                       "  uid = nobody\n"
                       "[hidden]\n"
                       "  path = " +
                       (dir / "pub") +
                       "\n"
                       "  list = no\n"
                       "[secret]\n"
                       "  path = " +
                       (dir / "secret") +
                       "\n"
                       "  auth users = alice\n"
                       "  secrets file = " +
                       (dir / "secrets") + "\n";
    // Two of the three lines imitate the daemon's own replies, to show that a motd can neither
    // grant nor refuse a module.
    write_file(dir / "motd", "Welcome\n@KAVITD: OK\n@ERROR: not a refusal\n");
    std::string why;
    // start() returns true once the port has accepted a connection, so a test can connect at once.
    // A failed assertion here keeps the test body from running.
    ASSERT_TRUE(daemon.start(dir.path, conf, {}, &why)) << why;
  }

  // Reads the file anew on each call, so a test sees what the daemon has written up to that
  // moment.
  std::string log() { return read_file(log_path); }
};

TEST_F(daemon_fixture, listing_shows_listable_modules_and_the_motd_and_succeeds) {
  // Nothing follows the "::", which asks for the listing. The rows come in configuration order,
  // each name filled up to 15 columns before the tab (pub plus 12 blanks), and hidden is absent
  // because of its "list = no".
  run_result r = kavit_client(daemon, {"127.0.0.1::"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The motd's "@KAVITD:" and "@ERROR:" lines arrive with a leading blank: no
  // client obeys them.
  EXPECT_EQ(r.out,
            "Welcome\n @KAVITD: OK\n @ERROR: not a refusal\n\n"
            "pub            \tpublic files\n"
            "up             \t\n"
            "nobody         \t\n"
            "secret         \t\n");
}

TEST_F(daemon_fixture, download_copies_the_tree_without_the_module_excludes) {
  // "!" from the client must not clear the module's own patterns.
  run_result r = kavit_client(daemon, {"-a", "--exclude=!", daemon.addr("pub/"), dir / "got"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With the excluded file gone from the source, the two trees must match, so a copy of it in got
  // would show up as a difference. The removal also changes the time of pub itself, one reason to
  // leave folder times out of the comparison.
  remove_tree(dir / "pub/keep.secret");
  EXPECT_EQ(
      compare_trees(snapshot(dir / "pub"), snapshot(dir / "got"), CMP_ARCHIVE & ~CMP_DIR_TIMES),
      "");
  std::string text = log();
  EXPECT_NE(text.find("kavit on pub/ from "), std::string::npos) << text;
  EXPECT_NE(text.find("(127.0.0.1)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  wrote "), std::string::npos) << text;  // the totals line
}

TEST_F(daemon_fixture, module_name_in_another_case_serves_the_module) {
  run_result r = kavit_client(daemon, {daemon.addr("PUB/a.txt"), dir / "one.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "one.txt"), "alpha\n");
}

TEST_F(daemon_fixture, upload_into_a_writable_module_and_the_delta_on_a_second_run) {
  make_dir(dir / "src", 0755, 0);
  write_file(dir / "src/big", random_bytes(300000, 7));
  write_file(dir / "src/d/small", "small\n");
  run_result r = kavit_client(daemon, {"-a", dir / "src/", daemon.addr("up/")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      compare_trees(snapshot(dir / "src"), snapshot(dir / "up"), CMP_ARCHIVE & ~CMP_DIR_TIMES), "");

  // The same length and seed as in the first upload give the same bytes, so the next line makes
  // the one difference: a single bit in byte 1000.
  std::string changed = random_bytes(300000, 7);
  changed[1000] ^= 1;
  // The length is still 300000, so the later time is the sign of a change that shows without
  // reading the contents.
  write_file(dir / "src/big", changed, 0644, kBaseTime + 10);
  r = kavit_client(daemon, {"-a", "--stats", "-v", dir / "src/", daemon.addr("up/")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "up/big"), changed);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Literal data: (\\d+) bytes"))) << r.out;
  // Sending the whole file again would count 300000 literal bytes. A limit of 10000 leaves room
  // for the block around the changed byte, but not for a full copy.
  EXPECT_LT(std::stol(m[1]), 10000);
  EXPECT_NE(log().find("kavit to up/ from "), std::string::npos);
}

TEST_F(daemon_fixture, upload_to_a_read_only_module_fails_before_any_change) {
  make_dir(dir / "src", 0755, 0);
  write_file(dir / "src/new.txt", "new\n");
  tree before = snapshot(dir / "pub");
  run_result r = kavit_client(daemon, {"-a", dir / "src/", daemon.addr("pub/")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("@ERROR: module pub is read only"), std::string::npos) << r.err;
  // Folder times are compared here, unlike in the download and upload tests, so even a file
  // created in pub and removed again would be noticed.
  EXPECT_EQ(compare_trees(before, snapshot(dir / "pub"), CMP_ARCHIVE), "");
}

TEST_F(daemon_fixture, refusals_reach_the_client_and_end_with_exit_code_1) {
  struct row {
    std::string path;
    std::string error;
  } rows[] = {
      {"nothere/x", "@ERROR: Unknown module 'nothere'"},
      {"secret/", "@ERROR: auth failed on module secret"},  // no password at all
  };
  for (const row& c : rows) {
    // Both rows run with the same user and a wrong password. The first must still be refused for
    // its unknown name and not for the password.
    run_result r = kavit_client(daemon, {"-a", daemon.addr(c.path), dir / "x"},
                                run_options{"", 30, "", {"KAVIT_PASSWORD=wrong", "USER=alice"}});
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.path << ": " << r.err;
    EXPECT_FALSE(exists(dir / "x/s.txt"));
  }
  EXPECT_NE(log().find("auth failed on module secret from "), std::string::npos) << log();
}

// No KAVIT_PASSWORD and no terminal to ask on (setsid: no controlling
// terminal): the client says so instead of answering with an empty password.
TEST_F(daemon_fixture, a_challenge_without_a_password_or_a_terminal_says_how_to_give_one) {
  if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "setsid(1) is not installed";
  // A KAVIT_PASSWORD set by whoever runs the tests would answer the challenge. This changes the
  // test process itself, so the variable stays unset for later tests in it.
  unsetenv("KAVIT_PASSWORD");
  // With --wait, setsid stays until the client ends and passes on its exit code, even when it has
  // to fork to get a new session.
  run_result r = run({"/usr/bin/setsid", "--wait", kavit_binary(), daemon.port_arg(),
                      daemon.addr("secret/"), dir / "x"},
                     run_options{"", 30, "", {"USER=alice"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("ERROR: the daemon asks for the password of alice and none was given: "
                       "there is no terminal to ask on; set KAVIT_PASSWORD\n"),
            std::string::npos)
      << r.err;
  // The daemon's refusal must not appear: it would mean that the client had sent some answer
  // instead of giving up by itself.
  EXPECT_EQ(r.err.find("auth failed"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(dir / "x/s.txt"));
}

TEST_F(daemon_fixture, a_file_the_module_user_cannot_read_makes_the_download_partial) {
  // Served as nobody, with the daemon's root groups dropped: a root-only
  // file stays unread, and the client's exit code says the copy is partial.
  write_file(dir / "pub/root-only", "root\n", 0600);
  run_result r = kavit_client(daemon, {"-r", daemon.addr("nobody/"), dir / "got"});
  EXPECT_EQ(r.exit_code, 23) << r.err;
  EXPECT_NE(r.err.find("root-only"), std::string::npos) << r.err;
  // One unreadable file must not cost the client the rest of the module.
  EXPECT_EQ(read_file(dir / "got/a.txt"), "alpha\n");
  EXPECT_FALSE(exists(dir / "got/root-only"));
}

TEST_F(daemon_fixture, unlisted_module_is_served_by_name) {
  run_result r = kavit_client(daemon, {daemon.addr("hidden/a.txt"), dir / "h.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "h.txt"), "alpha\n");
}

TEST_F(daemon_fixture, password_from_the_environment_and_the_user_in_the_host) {
  run_result r = kavit_client(daemon, {"-r", "alice@127.0.0.1::secret/", dir / "got"},
                              run_options{"", 30, "", {"KAVIT_PASSWORD=wonderland"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "got/s.txt"), "only for alice\n");
  // The name before the @ shows that the log records the user who logged in, not just the host.
  EXPECT_NE(log().find("kavit on secret/ from alice@"), std::string::npos) << log();
}

TEST_F(daemon_fixture, password_typed_at_the_terminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  // script hands this string to a shell, hence the quoting. env removes an inherited password,
  // which would keep the prompt from appearing.
  std::string cmd = "env -u KAVIT_PASSWORD " + shell_quote(kavit_binary()) + " " +
                    daemon.port_arg() + " -r alice@127.0.0.1::secret/ " +
                    shell_quote(dir / "typed");
  // script gives the client a terminal; the password is typed once the
  // prompt shows (typing ahead is flushed, as a password prompt should).
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    dup2(from_child[1], 2);
    // Closes the child's spare copies of the pipe ends, leaving the ones on 0, 1 and 2. A leftover
    // write end would keep a reader from ever seeing the end of the data.
    for (int fd = 3; fd < 256; fd++) close(fd);
    // -q drops script's own messages, -e makes it return the command's exit code, which the status
    // check below relies on, and -c names the command. The typescript goes to /dev/null.
    execl("/usr/bin/script", "script", "-qec", cmd.c_str(), "/dev/null",
          static_cast<char*>(nullptr));
    // Reached when the exec fails. _exit skips the cleanup of the test process that the child was
    // copied from.
    _exit(127);
  }
  close(to_child[0]);
  // While the parent held this write end, read() could not report the end of the output and the
  // loop would run to its 20 second deadline.
  close(from_child[1]);
  std::string seen;
  bool typed = false;
  int64_t deadline = now_ms() + 20000;
  while (now_ms() < deadline) {
    pollfd p{from_child[0], POLLIN, 0};
    // The short wait brings the loop back to its deadline check at least every 200 ms, even when
    // the client is silent.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read(from_child[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    // The search covers everything received so far because the prompt may arrive split over two
    // reads. typed keeps the password from being sent twice.
    if (!typed && seen.find("Password: ") != std::string::npos) {
      usleep(100000);  // the prompt is written just before the echo goes off
      EXPECT_EQ(write(to_child[1], "wonderland\n", 11), 11);
      typed = true;
    }
  }
  close(to_child[1]);
  close(from_child[0]);
  bool timed_out = false;
  int status = bounded_wait(pid, 10, &timed_out);
  EXPECT_TRUE(typed) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(read_file(dir / "typed/s.txt"), "only for alice\n") << seen;
  // seen holds all that the terminal showed, so a password typed with the echo still on would be
  // found in it.
  EXPECT_EQ(seen.find("wonderland"), std::string::npos) << "the password was echoed: " << seen;
}

TEST_F(daemon_fixture, challenge_without_a_user_name_ends_the_client) {
  // The password is supplied and the host has no user part, so the missing name is the one thing
  // that can stop the client.
  run_result r = run({"env", "-u", "USER", "-u", "LOGNAME", "KAVIT_PASSWORD=wonderland",
                      kavit_binary(), daemon.port_arg(), "-r", "127.0.0.1::secret/", dir / "got"},
                     run_options{"", 20, "", {}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("give USER@HOST or set USER"), std::string::npos) << r.err;
  EXPECT_FALSE(r.timed_out);
}

TEST_F(daemon_fixture, wrong_password_is_refused) {
  run_result r = kavit_client(daemon, {"-r", "alice@127.0.0.1::secret/", dir / "got"},
                              run_options{"", 30, "", {"KAVIT_PASSWORD=rabbit"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("@ERROR: auth failed on module secret"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(dir / "got/s.txt"));
}

TEST_F(daemon_fixture, overlong_request_is_cut_in_the_log_line) {
  // The request is 1004 characters long. The checks below look at both ends of the log line: the
  // start of the name is kept, and after the "..." the host and the newline are still there.
  std::string name = "pub/" + std::string(1000, 'n');
  run_result r = kavit_client(daemon, {daemon.addr(name), dir / "x"});
  EXPECT_NE(r.exit_code, 0);  // no such file, but the connection was served
  std::string text = log();
  EXPECT_NE(text.find("kavit on pub/nnnn"), std::string::npos) << text;
  EXPECT_NE(text.find("n... from localhost (127.0.0.1)\n"), std::string::npos) << text;
}

TEST_F(daemon_fixture, option_lines_without_server_still_run_as_the_server) {
  int fd = connect_loopback(daemon.port);
  ASSERT_GE(fd, 0);
  // Greeting and module name go out together, without waiting for the daemon's greeting.
  send_all(fd, "@KAVITD: 19\npub\n");
  std::string line;
  // Skips the daemon's greeting and the motd. The motd's own "@KAVITD: OK" arrives with a leading
  // blank, so the exact comparison does not take it for the real one.
  bool ok = false;
  while (!ok && read_line_from(fd, &line)) ok = line == "@KAVITD: OK";
  ASSERT_TRUE(ok);
  // The empty line ends the option list; "--server" is left out on purpose.
  send_all(fd, "--sender\n-r\n.\npub/\n\n");
  // A sending daemon multiplexes: the seed comes in a data frame (tag 7).
  std::string head;
  char c;
  // Eight bytes are one frame header of four and the four-byte seed. Reading stops early on
  // silence or a close, and the size check then fails before head is indexed.
  while (head.size() < 8) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || read(fd, &c, 1) != 1) break;
    head += c;
  }
  close(fd);
  ASSERT_EQ(head.size(), 8u);
  // The header is little-endian with the tag in its top byte and the length below it: 04 00 00 07
  // is tag 7 with 4 bytes of data.
  EXPECT_EQ(static_cast<unsigned char>(head[3]), 7u);
  EXPECT_EQ(static_cast<unsigned char>(head[0]), 4u);
  EXPECT_NE(log().find("kavit on pub/ from "), std::string::npos) << log();
}

TEST_F(daemon_fixture, killed_upload_leaves_no_temporary_file) {
  // A client that stalls in the middle of a file: the connection process
  // gets SIGTERM and must remove its temporary file on the way out.
  make_dir(dir / "src", 0755, 0);
  // 64 MiB, so that the upload is still under way when the loop below notices its temporary file.
  write_file(dir / "src/huge", random_bytes(64 << 20, 3));
  pid_t client = fork();
  if (client == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execl(kavit_binary().c_str(), kavit_binary().c_str(), daemon.port_arg().c_str(), "-r",
          (dir / "src/").c_str(), daemon.addr("up/").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for the temporary file to appear, then stop every connection process.
  bool seen = false;
  // Looks every 10 ms, for about 5 seconds at most, for a name that starts with ".huge.".
  for (int i = 0; i < 500 && !seen; i++) {
    usleep(10000);
    if (DIR* d = opendir((dir / "up").c_str())) {
      while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, ".huge.", 6) == 0) seen = true;
      }
      closedir(d);
    }
  }
  // A stopped client keeps its connection open but sends nothing more, so the file cannot be
  // completed before the signal reaches the daemon's side.
  kill(client, SIGSTOP);
  // The signal goes to the daemon's children; the listener itself keeps running.
  for (pid_t connection : children_of(daemon.pid)) kill(connection, SIGTERM);
  usleep(300000);
  // Killed after the pause, so the connection process had 300 ms to act on SIGTERM before the
  // client's end of the connection closed. SIGKILL also ends a stopped process.
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  // Allows about 2 more seconds for the cleanup and leaves as soon as no hidden entry but "." and
  // ".." remains.
  for (int i = 0; i < 200; i++) {
    bool left = false;
    if (DIR* d = opendir((dir / "up").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) left = true;
      }
      closedir(d);
    }
    if (!left) break;
    usleep(10000);
  }
  // Without this check the test would pass on an empty folder even if no upload had ever begun.
  EXPECT_TRUE(seen) << "the upload never started";
  EXPECT_FALSE(exists(dir / "up/huge"));
  run_result ls = sh("ls -a " + shell_quote(dir / "up"));
  EXPECT_EQ(ls.out, ".\n..\n");
}

// Every option that takes a value, given an empty one, in an upload and in
// a download: the empty value travels joined to its option ("--suffix="),
// never as an empty line, which would end the daemon's option list.
TEST_F(daemon_fixture, options_with_an_empty_value_reach_the_daemon) {
  const struct {
    std::vector<std::string> options;
    int exit_code;
    const char* message;  // in the client's standard error, when not empty
  } rows[] = {
      {{"-b", "--suffix="}, 0, ""}, {{"--temp-dir="}, 0, ""},
      {{"--timeout="}, 0, ""},      {{"--exclude="}, 0, ""},
      {{"--include="}, 0, ""},      {{"--exclude-from="}, 0, ""},
      {{"--include-from="}, 0, ""}, {{"--rsh="}, 0, ""},
      {{"--kavit-path="}, 0, ""},   {{"--block-size="}, 1, "invalid block size"},
  };
  make_dir(dir / "src", 0755, 0);
  // Numbers the rounds from 1; the file's text, its time and the download folder are derived from
  // it.
  int n = 0;
  for (const auto& row : rows) {
    std::string what;
    for (const std::string& o : row.options) what += o + " ";
    SCOPED_TRACE(what);
    n++;
    // "version 1" to "version 9" have the same length, so the time, one second later in each
    // round, is what marks the file as changed.
    write_file(dir / "src/f.txt", "version " + std::to_string(n) + "\n", 0644, kBaseTime + n);
    std::vector<std::string> up = {"-a"};
    up.insert(up.end(), row.options.begin(), row.options.end());
    up.insert(up.end(), {dir / "src/", daemon.addr("up/")});
    run_result r = kavit_client(daemon, up);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    if (row.message[0] != '\0') {
      EXPECT_TRUE(contains(r.err, row.message)) << r.err;
      // The row that must fail uploads nothing new, so there is no download to compare.
      continue;
    }
    EXPECT_EQ(read_file(dir / "up/f.txt"), "version " + std::to_string(n) + "\n");

    // A fresh folder for each round, so files from an earlier download cannot hide a failed one.
    std::string out = dir / ("down" + std::to_string(n));
    std::vector<std::string> down = {"-a"};
    down.insert(down.end(), row.options.begin(), row.options.end());
    down.insert(down.end(), {daemon.addr("up/"), out + "/"});
    r = kavit_client(daemon, down);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(compare_trees(snapshot(dir / "up"), snapshot(out), CMP_ARCHIVE & ~CMP_DIR_TIMES), "");
  }
  // Checked once after the loop, as the log gathers the connections of all rounds.
  EXPECT_FALSE(contains(log(), "Error parsing options")) << log();
}

}  // namespace
}  // namespace e2e
