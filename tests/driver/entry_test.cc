/*
 * Checks how a HOST:PATH argument is split and how the argument vector for the remote shell is
 * built. The builder depends on the shared opt and on KAVIT_RSH as well as on its arguments, so
 * the fixture clears both before each test and cleans up afterwards. The vectors pass through one
 * helper that checks the closing null and yields strings to compare.
 */
#include "driver/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/settings.h"

namespace kavit {
namespace {

using strings = std::vector<std::string>;

// The first colon counts only when no slash comes before it: "a:b/c" gives 1, "a/b:c" gives -1.
TEST(FindHostSeparator, Table) {
  const struct {
    const char* text;
    int position;  // -1: none
  } cases[] = {
      {"a:b", 1},         {"a:b/c", 1}, {"./a:b", -1}, {"a/b:c", -1},  {"plain", -1}, {"host:", 4},
      {"host::mod/x", 4}, {":x", 0},    {"u@h:/p", 3}, {"/abs:x", -1}, {"", -1},      {"a:b:c", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The function takes a mutable pointer and returns one into the same buffer, so the offset
    // must be measured from this copy.
    std::string copy = c.text;
    char* p = find_host_separator(copy.data());
    EXPECT_EQ(p == nullptr ? -1 : static_cast<int>(p - copy.data()), c.position);
  }
}

class RemoteCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    opt = settings{};
    const char* old = getenv("KAVIT_RSH");
    had_env = old != nullptr;
    // Copied before unsetenv, which may invalidate the pointer from getenv; had_env keeps unset
    // apart from set but empty.
    if (had_env) saved_env = old;
    unsetenv("KAVIT_RSH");
  }
  void TearDown() override {
    opt = settings{};
    if (had_env) {
      setenv("KAVIT_RSH", saved_env.c_str(), 1);
    } else {
      unsetenv("KAVIT_RSH");
    }
  }
  static strings words(std::vector<char*> v) {
    EXPECT_FALSE(v.empty());
    EXPECT_EQ(v.back(), nullptr) << "vector must be null-terminated";
    strings out;
    for (char* w : v) {
      if (w != nullptr) out.push_back(w);
    }
    // The words are already copied into out, so the result does not depend on the released
    // pointers.
    free_command(&v);
    return out;
  }
  bool had_env = false;
  std::string saved_env;
};

TEST_F(RemoteCommandTest, Table) {
  const struct {
    const char* name;
    const char* rsh;
    const char* env;
    const char* user;
    const char* path;
    // With 0 the far end sends, so the expected vector carries --sender.
    int client_sends;
    strings expected;
  } cases[] = {
      {"default shell, receiving",
       nullptr,
       nullptr,
       nullptr,
       "/src",
       0,
       {"rsh", "HOST", "kavit", "--server", "--sender", "-vlgtpr", ".", "/src"}},
      {"user, sending",
       nullptr,
       nullptr,
       "USER",
       "/dst",
       1,
       {"rsh", "-l", "USER", "HOST", "kavit", "--server", "-vlgtpr", ".", "/dst"}},
      {"KAVIT_RSH words",
       nullptr,
       "ssh  -x ",
       nullptr,
       "d",
       1,
       {"ssh", "-x", "HOST", "kavit", "--server", "-vlgtpr", ".", "d"}},
      {"--rsh wins over KAVIT_RSH",
       "my-rsh -p 22",
       "ssh -x",
       nullptr,
       "d",
       1,
       {"my-rsh", "-p", "22", "HOST", "kavit", "--server", "-vlgtpr", ".", "d"}},
      {"empty path ends with the dot",
       nullptr,
       nullptr,
       nullptr,
       "",
       0,
       {"rsh", "HOST", "kavit", "--server", "--sender", "-vlgtpr", "."}},
      {"no path",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1,
       {"rsh", "HOST", "kavit", "--server", "-vlgtpr", "."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt = settings{};
    opt.verbose = 1;
    // Together with verbose these give the single word "-vlgtpr"; with none set, as in the next
    // test, that word is absent.
    opt.recursive = opt.links = opt.perms = opt.times = opt.group = 1;
    opt.is_sender = c.client_sends;
    opt.rsh = c.rsh;
    if (c.env != nullptr) {
      setenv("KAVIT_RSH", c.env, 1);
    } else {
      unsetenv("KAVIT_RSH");
    }
    EXPECT_EQ(words(build_remote_command(c.rsh, "HOST", c.user, c.path)), c.expected);
  }
}

TEST_F(RemoteCommandTest, KavitPathIsTheRemoteCommandWord) {
  opt.kavit_path = "/opt/bin/kavit";
  opt.is_sender = 1;
  EXPECT_EQ(words(build_remote_command("ssh", "h", nullptr, "x")),
            (strings{"ssh", "h", "/opt/bin/kavit", "--server", ".", "x"}));
}

// The shell is dropped although "ssh" is passed, and a null host is accepted.
TEST_F(RemoteCommandTest, LocalTransferHasOnlyDotAndPath) {
  opt.local_transfer = 1;
  opt.rsh = "ssh";
  EXPECT_EQ(words(build_remote_command("ssh", nullptr, nullptr, "dest")), (strings{".", "dest"}));
}

// EXPECT_EXIT runs each call in a child process, so the exit does not end the test program.
TEST_F(RemoteCommandTest, HostThatReadsAsAnOptionIsRefused) {
  EXPECT_EXIT(build_remote_command(nullptr, "-oProxyCommand=touch /tmp/x", nullptr, "p"),
              testing::ExitedWithCode(1), "invalid host name");
  EXPECT_EXIT(build_remote_command("   ", "h", nullptr, "p"), testing::ExitedWithCode(1),
              "remote shell command is empty");
}

}  // namespace
}  // namespace kavit
