/*
 * Checks the command-line parser and the builder of the server's argument vector, which both work
 * through the global settings in opt, with exclude patterns going to the global exclude_list. A
 * test wraps its arguments in an arg_vector, has the fixture parse them, then looks at opt, at the
 * paths left over, or at the vector built from opt for the server. Since these globals and
 * getopt's optind outlive a parse, the fixture clears them around each test, and a test that
 * parses several independent vectors resets opt itself. Command lines that end the process run as
 * death tests.
 */
#include "cli/options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exclude/exclude.h"

namespace kavit {
namespace {

// An argument vector the parser may permute; argv[0] is the program name.
struct arg_vector {
  // Each argument is copied to the heap because getopt takes writable char pointers. The closing
  // null is the argv[argc] that C promises, and argc() leaves it out of the count.
  explicit arg_vector(const std::vector<std::string>& args) {
    texts.push_back(strdup("kavit"));
    for (const std::string& a : args) texts.push_back(strdup(a.c_str()));
    texts.push_back(nullptr);
  }
  // Permuting only reorders the pointers, so each copy is still here once and is freed once; free
  // ignores the closing null.
  ~arg_vector() {
    for (char* t : texts) free(t);
  }
  int argc() const { return static_cast<int>(texts.size()) - 1; }
  char** argv() { return texts.data(); }
  std::vector<char*> texts;
};

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    opt = settings{};
    free_exclude_list(&exclude_list);
  }
  void TearDown() override {
    opt = settings{};
    free_exclude_list(&exclude_list);
    optind = 0;
  }

  // Returns the parser's result, 1 for accepted and 0 for refused. The paths are read from v after
  // the parse, since getopt has by then moved them behind the options and optind is the index of
  // the first one.
  int parse(arg_vector& v) {
    int ok = parse_command_line(v.argc(), v.argv());
    rest.clear();
    for (int i = optind; i < v.argc(); i++) rest.push_back(v.texts[static_cast<size_t>(i)]);
    // Zero makes glibc's getopt reset its scan state, so the next vector is read from its start.
    // It must come after the loop above, which still needs the old value.
    optind = 0;
    return ok;
  }

  // The caller owns the strings build_server_args returns, so they are copied before being freed.
  // Call this while opt still holds the client's settings.
  std::vector<std::string> server_args() {
    std::vector<char*> args = build_server_args();
    std::vector<std::string> texts(args.begin(), args.end());
    for (char* arg : args) free(arg);
    return texts;
  }

  std::vector<std::string> rest;
};

using strings = std::vector<std::string>;

// The letters come out in one fixed order however they were given: -avz from a user becomes
// -vlgtprz, with -a spelled out as l, g, t, p and r. --sender appears when client_sends is 0,
// because the server is then the sending side.
TEST_F(OptionsTest, ServerVectorTable) {
  const struct {
    const char* name;
    int is_root;
    int client_sends;
    strings options;
    strings expected;
  } cases[] = {
      {"receive -avz --delete -B 4096",
       0,
       0,
       {"-avz", "--delete", "-B", "4096"},
       {"--server", "--sender", "-vlgtprz", "-B4096", "--delete"}},
      {"send with nothing", 0, 1, {}, {"--server"}},
      {"receive -vvv", 0, 0, {"-v", "-v", "-v"}, {"--server", "--sender", "-vvv"}},
      {"-a as root", 1, 1, {"-a"}, {"--server", "-logDtpr"}},
      {"-a as a user", 0, 1, {"-a"}, {"--server", "-lgtpr"}},
      {"explicit defaults are not sent",
       0,
       1,
       {"-B", "700", "--suffix", "~", "--timeout=0"},
       {"--server"}},
      {"suffix and timeout",
       0,
       1,
       {"--suffix=.bak", "--timeout", "30"},
       {"--server", "--timeout=30", "--suffix", ".bak"}},
      {"timeout that is not a number", 0, 1, {"--timeout=abc"}, {"--server"}},
      {"empty values joined to their options",
       0,
       1,
       {"--suffix", "", "--temp-dir="},
       {"--server", "--suffix=", "--temp-dir="}},
      {"every letter in order",
       0,
       1,
       {"-zSxRICcrptDgoHWLlnub", "-vv"},
       {"--server", "-vvbunlLWHogDtprcCIRxSz"}},
      {"long-only flags in order",
       0,
       1,
       {"--temp-dir=/t", "--numeric-ids", "--safe-links", "--force", "--partial", "--delete",
        "-B1024"},
       {"--server", "-B1024", "--delete", "--partial", "--force", "--safe-links", "--numeric-ids",
        "--temp-dir", "/t"}},
      {"client-only settings stay home",
       0,
       1,
       {"--rsh=ssh", "--kavit-path=/opt/kavit", "--stats", "--progress", "--config=/x", "--port=99",
        "--exclude=*.o", "--include=*.c"},
       {"--server"}},
      {"long names and abbreviations",
       0,
       0,
       {"--verb", "--recursive", "--compress", "--block-size=2048", "--hard-links"},
       {"--server", "--sender", "-vHrz", "-B2048"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt = settings{};
    // Must precede the parse: -a adds the letters o and D only if is_root is already set.
    opt.is_root = c.is_root;
    arg_vector v(c.options);
    ASSERT_EQ(parse(v), 1);
    opt.is_sender = c.client_sends;
    EXPECT_EQ(server_args(), c.expected);
  }
}

TEST_F(OptionsTest, ServerVectorReadsBackToTheSameSettings) {
  arg_vector v({"-avvczH", "--delete", "--partial", "--suffix=.old", "-B", "1234", "--timeout=9",
                "-T", "/tmp", "--safe-links", "--numeric-ids", "--force"});
  ASSERT_EQ(parse(v), 1);
  // Kept for the comparison below, because opt is about to be cleared and filled again from the
  // server's vector.
  settings client = opt;
  strings sent = server_args();

  opt = settings{};
  arg_vector back(sent);
  ASSERT_EQ(parse(back), 1);
  EXPECT_EQ(opt.is_server, 1);
  // The client's is_sender stayed 0, so its vector carried --sender, which sets the flag on the
  // server's side.
  EXPECT_EQ(opt.is_sender, 1);
  EXPECT_EQ(opt.verbose, client.verbose);
  EXPECT_EQ(opt.block_size, 1234);
  EXPECT_EQ(opt.timeout, 9);
  EXPECT_STREQ(opt.suffix, ".old");
  EXPECT_STREQ(opt.temp_dir, "/tmp");
  for (auto field : {&settings::recursive, &settings::links, &settings::perms, &settings::times,
                     &settings::group, &settings::checksum, &settings::compress,
                     &settings::hard_links, &settings::delete_mode, &settings::partial,
                     &settings::safe_links, &settings::numeric_ids, &settings::force}) {
    EXPECT_EQ(opt.*field, 1);
  }
}

TEST_F(OptionsTest, PathsMoveBehindOptionsAndParserRunsAgain) {
  arg_vector v({"src", "-v", "dst", "--times"});
  ASSERT_EQ(parse(v), 1);
  EXPECT_EQ(rest, (strings{"src", "dst"}));
  EXPECT_EQ(opt.verbose, 1);
  EXPECT_EQ(opt.times, 1);

  arg_vector again({"-vr", "a", "b", "c"});
  ASSERT_EQ(parse(again), 1);
  EXPECT_EQ(rest, (strings{"a", "b", "c"}));
  EXPECT_EQ(opt.verbose, 2);  // settings are only ever added to
  EXPECT_EQ(opt.recursive, 1);
}

// Digits before other text count, so 300x gives 300 and 8x gives 8. A block size with no leading
// digit is refused instead, as the next test shows.
TEST_F(OptionsTest, LastValueWinsAndNumbersAreLenient) {
  arg_vector v({"-B", "100", "--block-size=300x", "-e", "a", "--rsh", "b", "--port", "8x"});
  ASSERT_EQ(parse(v), 1);
  EXPECT_EQ(opt.block_size, 300);
  EXPECT_STREQ(opt.rsh, "b");
  EXPECT_EQ(opt.port, 8);
}

// --time is a prefix of both --times and --timeout. 16777217 is 2^24 + 1, and 4294967297 is 2^32 +
// 1, which would pass as 1 if it were cut to 32 bits before the range check.
TEST_F(OptionsTest, RefusedCommandLines) {
  const struct {
    const char* name;
    strings args;
  } cases[] = {
      {"unknown long option", {"--no-such-option"}},
      {"unknown short option", {"-Q"}},
      {"missing argument", {"src", "-B"}},
      {"ambiguous --time", {"--time=5", "a"}},
      {"block size of zero", {"-B", "0"}},
      {"block size that is not a number", {"--block-size=big"}},
      {"block size above the maximum", {"-B", "16777217"}},
      {"block size that overflows", {"-B", "4294967297"}},
      {"negative timeout", {"--timeout=-4"}},
      {"port of zero", {"--port=0"}},
      {"port above the range", {"--port", "70000"}},
      {"port that overflows", {"--port=4294967297"}},
  };
  // One capture spans the whole table, so the checks after the loop search the messages of all
  // cases together.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt = settings{};
    arg_vector v(c.args);
    EXPECT_EQ(parse(v), 0);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ambiguous"), std::string::npos) << err;
  EXPECT_EQ(err.find("Usage:"), std::string::npos) << "no help text on a parse failure";
}

TEST_F(OptionsTest, ExcludeAndIncludeGoToTheListInOrder) {
  arg_vector v({"--exclude=*.o", "--include", "keep.o", "--exclude", "tmp/"});
  ASSERT_EQ(parse(v), 1);
  ASSERT_NE(exclude_list, nullptr);
  // The entries are asserted, not just expected, because the lines below dereference them; a null
  // pointer ends the list.
  ASSERT_NE(exclude_list[0], nullptr);
  ASSERT_NE(exclude_list[1], nullptr);
  ASSERT_NE(exclude_list[2], nullptr);
  EXPECT_EQ(exclude_list[3], nullptr);
  EXPECT_EQ(exclude_list[0]->include, 0);
  EXPECT_EQ(exclude_list[1]->include, 1);
  EXPECT_STREQ(exclude_list[1]->pattern, "keep.o");
  EXPECT_EQ(exclude_list[2]->include, 0);
}

TEST_F(OptionsTest, SenderNeedsServerFirst) {
  arg_vector ok({"--server", "--sender", ".", "x"});
  ASSERT_EQ(parse(ok), 1);
  EXPECT_EQ(opt.is_server, 1);
  EXPECT_EQ(opt.is_sender, 1);

  // Clears the is_server left by the first vector, so that the order within the second one alone
  // decides.
  opt = settings{};
  EXPECT_EXIT(
      {
        arg_vector v({"--sender", "--server"});
        parse(v);
      },
      testing::ExitedWithCode(1), "Usage: kavit \\[OPTION\\]\\.\\.\\. SRC \\[USER@\\]HOST:DEST");
}

TEST_F(OptionsTest, HelpAndVersionEndWithZero) {
  // The unknown option after --help would make a parse fail, so exit code 0 shows that --help ends
  // the process as soon as it is met.
  EXPECT_EXIT(
      {
        arg_vector v({"--help", "--no-such-option"});
        parse(v);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        arg_vector v({"--version"});
        parse(v);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(OptionsTest, ArchiveReadsIsRootWhenSeen) {
  opt.is_root = 1;
  arg_vector v({"-a"});
  ASSERT_EQ(parse(v), 1);
  EXPECT_EQ(opt.devices, 1);
  EXPECT_EQ(opt.owner, 1);
  EXPECT_EQ(opt.hard_links, 0);

  // This also puts is_root back to 0, so the same option now leaves devices and owner off.
  opt = settings{};
  arg_vector user({"--archive"});
  ASSERT_EQ(parse(user), 1);
  EXPECT_EQ(opt.devices, 0);
  EXPECT_EQ(opt.owner, 0);
  EXPECT_EQ(opt.recursive + opt.links + opt.perms + opt.times + opt.group, 5);
}

}  // namespace
}  // namespace kavit
