// The command line as a user meets it: the built binary, its streams and its
// exit codes, and the remote-shell vector as the stand-in shell receives it.

#include <gtest/gtest.h>
#include <utime.h>

#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using kavit_test::fake_rsh_path;
using kavit_test::read_file;
using kavit_test::run_kavit;
using kavit_test::run_options;
using kavit_test::run_result;
using kavit_test::temp_dir;
using strings = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char HELP_HEAD[] = "Usage: kavit [OPTION]... SRC [USER@]HOST:DEST\n";

TEST(CommandLine, HelpGoesToStdoutWithZero) {
  for (const char* flag : {"--help", "-h", "--he"}) {
    SCOPED_TRACE(flag);
    run_result r = run_kavit({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("kavit version 2.1.1", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, HELP_HEAD));
    EXPECT_TRUE(
        has(r.out, " -T  --temp-dir=DIR          create temporary files in directory DIR\n"));
    EXPECT_TRUE(has(r.out, "\nthe backup suffix defaults to ~\nthe block size defaults to 700\n"));
    EXPECT_FALSE(has(r.out, "--server"));
  }
}

TEST(CommandLine, VersionText) {
  run_result r = run_kavit({"--version", "--no-such-option"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("kavit version 2.1.1  protocol version 19\n\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, WrongCommandLinesExitOne) {
  const struct {
    const char* name;
    strings args;
    bool help;  // the help text on standard error
    const char* stderr_part;
  } cases[] = {
      {"no arguments", {}, true, HELP_HEAD},
      {"options but no path", {"-v"}, true, HELP_HEAD},
      {"unknown option", {"--bogus", "a", "b"}, false, "bogus"},
      {"missing argument", {"a", "b", "-B"}, false, "requires an argument"},
      {"ambiguous --time", {"--time=3", "a", "b"}, false, "ambiguous"},
      {"--sender before --server", {"--sender", "--server", "."}, true, HELP_HEAD},
      {"receiving client with two destinations", {"host:a", "host:b", "dst"}, true, HELP_HEAD},
      {"one remote source and nothing else", {"host:a"}, true, HELP_HEAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_kavit(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, c.stderr_part)) << r.err;
    EXPECT_EQ(has(r.err, HELP_HEAD), c.help) << r.err;
  }
}

// The stand-in shell records the words it receives in FAKE_RSH_LOG, then
// runs the far end: here "true", so the client meets the end of its input
// and fails, which is all these tests need.
class RemoteShellTest : public testing::Test {
 protected:
  strings recorded() {
    strings words;
    std::string text = read_file(log);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string w = text.substr(start, nl - start);
      if (w.empty()) break;  // end of the first call
      words.push_back(w);
    }
    return words;
  }
  run_result run(const strings& args, strings env = {}) {
    run_options o;
    env.push_back("FAKE_RSH_LOG=" + log);
    o.env = env;
    o.cwd = tmp.path();
    o.timeout_seconds = 10;
    return run_kavit(args, o);
  }
  temp_dir tmp;
  std::string log = tmp / "rsh.log";
};

TEST_F(RemoteShellTest, SendingVectorReachesTheShell) {
  kavit_test::write_file(tmp / "src/a", "a");
  run_result r =
      run({"-rlptgv", "-e", fake_rsh_path(), "--kavit-path=true", "src/", "USER@HOST:/dst"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(recorded(), (strings{"-l", "USER", "HOST", "true", "--server", "-vlgtpr", ".", "/dst"}))
      << r.err;
}

TEST_F(RemoteShellTest, ReceivingVectorAndDryRunLevel) {
  run_result r = run({"-n", "--rsh", fake_rsh_path(), "--kavit-path", "true", "HOST:", "dst"});
  EXPECT_NE(r.exit_code, 0);
  // -n raises the level to 1 before the vector is built; "host:" ends with ".".
  EXPECT_EQ(recorded(), (strings{"HOST", "true", "--server", "--sender", "-vn", "."})) << r.err;
}

TEST_F(RemoteShellTest, KavitRshWordsAreSplit) {
  run_result r =
      run({"--kavit-path=true", "src", "h:d"}, {"KAVIT_RSH=" + fake_rsh_path() + "  -x"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(recorded(), (strings{"-x", "h", "true", "--server", ".", "d"})) << r.err;
}

TEST_F(RemoteShellTest, RshOptionWinsOverEnvironment) {
  run_result r = run({"-e", fake_rsh_path(), "--kavit-path=true", "src", "h:d"},
                     {"KAVIT_RSH=/nonexistent/shell"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(recorded(), (strings{"h", "true", "--server", ".", "d"})) << r.err;
}

TEST_F(RemoteShellTest, MissingShellIsReported) {
  run_result r = run({"-e", "/nonexistent/kavit-shell", "src", "h:d"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(has(r.err, "Failed to exec /nonexistent/kavit-shell : No such file or directory\n"))
      << r.err;
}

TEST_F(RemoteShellTest, HostLookingLikeAnOptionIsRefused) {
  run_result r = run({"-e", fake_rsh_path(), "--", "src", "-oProxyCommand=touch pwned:d"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "invalid host name")) << r.err;
  EXPECT_FALSE(kavit_test::path_exists(log));
  EXPECT_FALSE(kavit_test::path_exists(tmp / "pwned"));
}

}  // namespace

namespace {

std::string int32_bytes(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A scripted client: only the version word, then the end of the stream.
TEST(VersionExchange, PeerVersionBounds) {
  const struct {
    int32_t peer;
    bool accepted;
  } cases[] = {{10, false}, {11, true}, {19, true}, {30, true}, {31, false}};
  temp_dir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    run_options o;
    o.input = int32_bytes(c.peer);
    o.cwd = tmp.path();
    o.timeout_seconds = 10;
    run_result r = run_kavit({"--server", "--sender", "-r", ".", "."}, o);
    EXPECT_EQ(r.exit_code, 1);  // the stream ends either way
    EXPECT_EQ(r.out.substr(0, 4), int32_bytes(19));
    EXPECT_EQ(has(r.err, "protocol version mismatch - is your shell clean?\n"), !c.accepted)
        << r.err;
    // From 12 on the server sends its checksum seed after its version.
    if (c.accepted) {
      EXPECT_EQ(r.out.size() >= 8, c.peer > 11) << r.out.size();
    }
  }
}

// The exit code of a child is seen by the parent that waits for it: the far
// end's "some files could not be transferred" reaches the user.
// Also when the program is started with SIGCHLD ignored: that disposition
// survives exec and would let the system reap the children unseen.
TEST(ExitCodes, ChildFailureReachesTheClient) {
  for (int run = 0; run < 4; run++) {
    bool remote = run & 1;
    bool sigchld_ignored = run & 2;
    SCOPED_TRACE(testing::Message() << (remote ? "over the stand-in shell" : "local child")
                                    << (sigchld_ignored ? ", SIGCHLD ignored" : ""));
    temp_dir tmp;
    kavit_test::write_file(tmp / "src/a", "new file\n");
    kavit_test::write_file(tmp / "src/b", "fine\n");
    kavit_test::write_file(tmp / "dst/a/sub/f", "a non-empty folder where a file should go\n");
    run_options o;
    o.cwd = tmp.path();
    o.timeout_seconds = 10;
    o.ignore_sigchld = sigchld_ignored;
    strings args = {"-r", "src/", remote ? "host:dst" : "dst"};
    if (remote) {
      args.insert(args.begin(), {"-e", fake_rsh_path(), "--kavit-path=" KAVIT_BINARY});
    }
    run_result r = run_kavit(args, o);
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_EQ(read_file(tmp / "dst/b"), "fine\n");
  }
}

}  // namespace

namespace {

// Both directions over the stand-in shell: the two pipes carry a whole
// archive-mode transfer, and the trees come out equal.
TEST(RemoteShell, PushAndPullCopyTheTree) {
  for (bool push : {true, false}) {
    SCOPED_TRACE(push ? "push" : "pull");
    temp_dir tmp;
    kavit_test::write_file(tmp / "src/top.txt", "top\n");
    kavit_test::write_file(tmp / "src/dir/inner.bin", std::string(70000, 'x') + "end", 0600);
    kavit_test::write_file(tmp / "dst/dir/inner.bin", std::string(70000, 'x') + "old");
    // Same size as the source: an older time keeps the quick check from
    // skipping it, so the file really travels as a delta.
    struct utimbuf old_time = {1000000000, 1000000000};
    ASSERT_EQ(utime((tmp / "dst/dir/inner.bin").c_str(), &old_time), 0);
    run_options o;
    o.cwd = tmp.path();
    o.timeout_seconds = 10;
    strings args = {"-a", "-e", fake_rsh_path(), "--kavit-path=" KAVIT_BINARY};
    if (push) {
      args.insert(args.end(), {"src/", "somehost:" + (tmp / "dst")});
    } else {
      args.insert(args.end(), {"somehost:" + (tmp / "src/"), "dst"});
    }
    run_result r = run_kavit(args, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kavit_test::tree_diff(tmp / "src", tmp / "dst", true, true), "");
  }
}

}  // namespace

namespace {

// Started with a standard descriptor closed (as from cron with 2>&-): the
// transfer still works, and no message ends up inside the channel or a file.
TEST(StandardDescriptors, ClosedAtStartDoNotBreakATransfer) {
  for (const char* redirect : {"2>&-", ">&-", "<&-"}) {
    SCOPED_TRACE(redirect);
    temp_dir tmp;
    kavit_test::write_file(tmp / "src/a.txt", "alpha\n");
    kavit_test::write_file(tmp / "src/sub/b.bin", std::string(50000, 'b'));
    run_options o;
    o.cwd = tmp.path();
    o.timeout_seconds = 10;
    std::string script = std::string("exec \"$0\" -av src/ dst ") + redirect;
    run_result r = kavit_test::run_program("/bin/sh", {"-c", script, KAVIT_BINARY}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kavit_test::tree_diff(tmp / "src", tmp / "dst"), "");
  }
}

}  // namespace
