/*
 * Exercises the general helpers: path cleaning, the tracked working directory, the symlink depth
 * check, bounded string functions, argument globbing, descriptor calls, name lookups, range locks
 * and the fatal reporters. Pure functions are driven from tables of input and expected output,
 * with SCOPED_TRACE naming the failing row. Tests that change directory run their bodies through
 * in_own_cwd, and calls that end the process run in death-test children.
 */
#include "support/util.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/cleanup.h"
#include "run/settings.h"
#include "support/own_cwd.h"
#include "support/temp_dir.h"

namespace kavit {
namespace {

using kavit_test::temp_dir;

// Cleaning is purely textual: repeated slashes, inner "." parts, a leading "./" and a trailing
// slash go, but ".." is kept, since removing "a/.." would be wrong where a is a symlink. A final
// "." without a slash also stays, as in "a/.", while "./" alone becomes the empty string.
TEST(CleanName, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},          {"/", "/"},
      {"//", "/"},       {"./", ""},
      {"././a", "a"},    {"a/./././b", "a/b"},
      {"a///b/", "a/b"}, {".", "."},
      {"a/./b", "a/b"},  {"a//b", "a/b"},
      {"./a/", "a"},     {"a/..", "a/.."},
      {"a/.", "a/."},    {"../a//b", "../a/b"},
      {"/./", "/"},      {"a/b/", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    // clean_name edits its argument in place, so the literal is first copied to writable memory.
    strcpy(buf, c.in);
    clean_name(buf);
    EXPECT_STREQ(buf, c.out);
  }
  clean_name(nullptr);  // left alone
}

// The module keeps the directory's name beside the kernel's own working directory, so both
// current_dir_name and getcwd are checked after each move; the two must not drift apart. With a
// second argument of 1, push_dir returns a handle that pop_dir takes to go back.
TEST(PushDir, SaveAndPopRestoresDirectoryAndName) {
  temp_dir tmp;
  kavit_test::make_dirs(tmp / "sub/deeper");
  kavit_test::in_own_cwd([&] {
    ASSERT_NE(push_dir(tmp.path().c_str(), 0), nullptr);
    // Copied into a string so that the old name is still at hand after the next push_dir.
    std::string before = current_dir_name();
    EXPECT_EQ(before, tmp.path());

    char* handle = push_dir("sub/deeper", 1);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(std::string(current_dir_name()), tmp.path() + "/sub/deeper");
    char here[MAXPATHLEN];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(std::string(here), tmp.path() + "/sub/deeper");

    EXPECT_EQ(pop_dir(handle), 0);
    EXPECT_EQ(std::string(current_dir_name()), before);
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(std::string(here), before);
  });
}

TEST(PushDir, FailureLeavesBothUnchanged) {
  temp_dir tmp;
  kavit_test::in_own_cwd([&] {
    ASSERT_NE(push_dir(tmp.path().c_str(), 0), nullptr);
    // Cleared first, so that ENOENT can only come from the failed push_dir.
    errno = 0;
    EXPECT_EQ(push_dir("no-such-dir", 1), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::string(current_dir_name()), tmp.path());
    char here[MAXPATHLEN];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(std::string(here), tmp.path());
  });
}

// Joining the root's name and a relative name with a slash would give "//tmp", so the stored name
// has to be cleaned after joining.
TEST(PushDir, RelativeUnderRootIsCleaned) {
  temp_dir tmp;
  kavit_test::in_own_cwd([&] {
    ASSERT_NE(push_dir("/", 0), nullptr);
    EXPECT_STREQ(current_dir_name(), "/");
    // "/" + "/" + "tmp": the doubled slash is cleaned.
    ASSERT_NE(push_dir("tmp", 0), nullptr);
    EXPECT_STREQ(current_dir_name(), "/tmp");
  });
}

TEST(PopDir, FailureReportsMinusOneAndKeepsName) {
  temp_dir tmp;
  kavit_test::in_own_cwd([&] {
    ASSERT_NE(push_dir(tmp.path().c_str(), 0), nullptr);
    // Stands for a saved directory that has since disappeared. It is made with strdup because
    // pop_dir takes ownership of the handle and frees it even when it fails.
    char* handle = strdup((tmp / "not-there").c_str());
    EXPECT_EQ(pop_dir(handle), -1);  // frees the handle as well
    EXPECT_EQ(std::string(current_dir_name()), tmp.path());
  });
}

// A target is unsafe when following it part by part ever climbs above the top of the tree,
// starting at the depth of the link's folder. For link "d/l" that depth is 1. "x//y/../../.." goes
// up to 3 and back to 0, which is allowed, and one more ".." gives -1, which is not. The empty
// part in "x//y" adds no depth. Empty, absolute and null targets count as unsafe.
TEST(UnsafeSymlink, Table) {
  const struct {
    const char* target;
    const char* link;
    bool unsafe;
  } cases[] = {
      {"", "l", true},          {"/etc/x", "l", true},           {"x", "l", false},
      {"../x", "d/l", false},   {"../../x", "d/l", true},        {"d/../../x", "l", true},
      {"../x", "l", true},      {"../x", "a/b/l", false},        {"./././x", "l", false},
      {"a/../b", "l", false},   {"x//y/../../..", "d/l", false}, {"x//y/../../../..", "d/l", true},
      {"../x", "d/../l", true},  // ".." in the link path sets the depth back to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.link);
    EXPECT_EQ(unsafe_symlink(c.target, c.link), c.unsafe);
  }
  EXPECT_TRUE(unsafe_symlink(nullptr, "l"));
}

TEST(BoundedStrings, CopyLimitedCutsAtLimit) {
  std::string long_text(2000, 'x');
  // The filler makes a write past the limit visible: the limit of 1023 counts characters, the
  // terminator lands at index 1023, and index 1024 must still hold "#".
  std::vector<char> buf(MAXPATHLEN + 8, '#');
  copy_limited(buf.data(), long_text.c_str(), MAXPATHLEN - 1);
  EXPECT_EQ(strlen(buf.data()), 1023u);
  EXPECT_EQ(buf[1023], '\0');
  EXPECT_EQ(buf[1024], '#');

  char small[8];
  EXPECT_EQ(copy_limited(small, "abc", 7), small);
  EXPECT_STREQ(small, "abc");
}

// The limit bounds the length of the joined string, not the number of characters added: "ab" and
// "cdef" with limit 4 give "abcd". The buffer therefore needs limit + 1 bytes. The result is the
// new length, which stays 4 when "abcd" is already full.
TEST(BoundedStrings, AppendLimited) {
  const struct {
    const char* dest;
    const char* src;
    size_t limit;
    const char* out;
  } cases[] = {
      {"ab", "cd", 10, "abcd"}, {"ab", "cdef", 4, "abcd"}, {"abcd", "x", 4, "abcd"},
      {"", "", 4, ""},          {"abc", "", 3, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dest) + "+" + c.src);
    char buf[32];
    strcpy(buf, c.dest);
    EXPECT_EQ(append_limited(buf, c.src, c.limit), strlen(c.out));
    EXPECT_STREQ(buf, c.out);
  }
}

// Unlike the two functions above, the limit here includes the terminator. With limit 10, nine
// characters fit and are counted, while ten return -1 and leave the first nine in the buffer.
TEST(BoundedStrings, FormatBounded) {
  char buf[16];
  EXPECT_EQ(format_bounded(buf, 10, "%s-%d", "ab", 42), 5);
  EXPECT_STREQ(buf, "ab-42");
  EXPECT_EQ(format_bounded(buf, 10, "%s", "123456789"), 9);  // limit - 1 fits
  EXPECT_EQ(format_bounded(buf, 10, "%s", "1234567890"), -1);
  EXPECT_STREQ(buf, "123456789");  // cut and terminated
  EXPECT_EQ(format_bounded(buf, 10, "%s", ""), 0);
}

TEST(Strings, UStrcmpIsUnsignedAndPrefixFirst) {
  EXPECT_EQ(u_strcmp("abc", "abc"), 0);
  EXPECT_LT(u_strcmp("ab", "abc"), 0);
  EXPECT_GT(u_strcmp("abc", "ab"), 0);
  EXPECT_GT(u_strcmp("\xe9", "z"), 0);  // 0xe9 sorts after 'z' as unsigned
  EXPECT_EQ(u_strcmp("b", "a"), 1);
}

TEST(Strings, Lowercase) {
  // The byte c9 lies outside ASCII and must come through unchanged, as must the digits and spaces.
  char text[] = "MiXeD 123 \xc9";
  lowercase(text);
  EXPECT_STREQ(text, "mixed 123 \xc9");
}

TEST(GlobExpand, Table) {
  temp_dir tmp;
  for (const char* name : {"one.c", "two.c", "three.h"}) kavit_test::write_file(tmp / name, "");
  std::string d = tmp.path();
  // The text is split at " mod/", the module name between a space and a slash, after a leading
  // "mod" has been skipped. So "mod/x mod/" becomes "/x" and an empty last piece, which yields
  // nothing, whereas " mod/x" has an empty first piece, which turns into ".".
  const struct {
    std::string arg;
    int maxargs;
    std::vector<std::string> out;
  } cases[] = {
      {d + "/*.c", 1000, {d + "/one.c", d + "/two.c"}},
      {d + "/*.nothing", 1000, {d + "/*.nothing"}},  // no match: the pattern stays
      {"mod" + d + "/*.h", 1000, {d + "/three.h"}},  // leading module name skipped
      {d + "/*.c", 2, {d + "/one.c"}},               // never past the maximum
      {"", 1000, {}},                                // dropped
      {d + "/one.c mod/" + d + "/two.c", 1000, {d + "/one.c", d + "/two.c"}},
      {"mod/x mod/", 1000, {"/x"}},  // piece after the last separator is empty: nothing
      {" mod/x", 1000, {".", "x"}},  // empty piece before a separator becomes "."
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::vector<char*> argv(8, nullptr);
    argv[1] = strdup(c.arg.c_str());
    // The pattern sits in the slot that argc indexes, and results are stored from that slot on.
    // Since argc starts at 1, a maximum of 2 leaves room for one result only.
    int argc = 1;
    char* original = argv[1];
    glob_expand("mod", argv.data(), &argc, c.maxargs);
    ASSERT_EQ(argc, 1 + static_cast<int>(c.out.size()));
    for (size_t i = 0; i < c.out.size(); i++) EXPECT_EQ(std::string(argv[1 + i]), c.out[i]);
    // A result may be the original string or a new allocation, so the original is skipped here and
    // freed once afterwards, even if it was replaced in argv.
    for (int i = 1; i < argc; i++) {
      if (argv[i] != original) free(argv[i]);
    }
    free(original);
  }
}

// A module with links back to its own directory makes "*/*/*/*/*" name
// millions of paths: the expansion stops at its budget of names read, and
// at once when the handshake's deadline has passed.
TEST(GlobExpand, StopsAtItsBudgetAndAtAPendingSignal) {
  temp_dir tmp;
  // Each link points to its own folder, so every level again offers 24 names: five levels make 24
  // to the fifth power, nearly 8 million paths, well over the budget of one million.
  for (int i = 0; i < 24; i++) {
    std::string link = tmp.path() + "/l" + std::to_string(i);
    ASSERT_EQ(symlink(".", link.c_str()), 0);
  }
  std::string pattern = tmp.path() + "/*/*/*/*/*";
  // Exits with 0 if the expansion returns, so a run that is not stopped shows up as the wrong exit
  // code.
  auto expand = [&] {
    std::vector<char*> argv(1001, nullptr);
    argv[0] = strdup(pattern.c_str());
    int argc = 0;
    glob_expand("mod", argv.data(), &argc, 1000);
    std::exit(0);
  };
  EXPECT_EXIT(expand(), testing::ExitedWithCode(1), "read more than 1000000 names");
  // The signal is only recorded, not raised, and only in the child, so the parent's pending_signal
  // stays as it was.
  EXPECT_EXIT(
      {
        pending_signal = SIGALRM;
        expand();
      },
      testing::ExitedWithCode(1), "connection handshake timed out");
}

TEST(Descriptors, WriteFullAndReadRetry) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(write_full(fds[1], "hello", 5), 5);
  char buf[16];
  EXPECT_EQ(read_retry(fds[0], buf, 0), 0);    // no read at all
  EXPECT_EQ(read_retry(fds[0], buf, -3), -3);  // returned unchanged
  // Sixteen bytes are asked for but five are waiting: a short read is returned as it is, without
  // waiting for the buffer to fill.
  EXPECT_EQ(read_retry(fds[0], buf, sizeof buf), 5);
  // With the last write end closed, the next read reports end of file as 0; with it open, the read
  // would block.
  close(fds[1]);
  EXPECT_EQ(read_retry(fds[0], buf, sizeof buf), 0);
  EXPECT_LT(write_full(-1, "x", 1), 0);
  close(fds[0]);

  ASSERT_EQ(pipe(fds), 0);
  EXPECT_GE(set_nonblocking(fds[0]), 0);
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(set_nonblocking(-1), -1);
  close(fds[0]);
  close(fds[1]);
}

TEST(Lookups, NameToIds) {
  // Neither id starts at 0, so finding 0 afterwards proves that the lookup stored it.
  uid_t uid = 12345;
  gid_t gid = 12345;
  EXPECT_EQ(name_to_uid("root", &uid), 1);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(name_to_gid("root", &gid), 1);
  EXPECT_EQ(gid, 0u);
  EXPECT_EQ(name_to_uid("", &uid), 0);
  EXPECT_EQ(name_to_uid(nullptr, &uid), 0);
  EXPECT_EQ(name_to_uid("no-such-user-kavit", &uid), 0);
  EXPECT_EQ(name_to_gid("no-such-group-kavit", &gid), 0);
}

TEST(LockRange, SecondProcessIsRefused) {
  temp_dir tmp;
  kavit_test::write_file(tmp / "lock", "");
  int fd = open((tmp / "lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Locks bytes 4 to 7. In the child, byte 6 falls inside that range and is refused with 0, while
  // bytes 8 to 11 only touch its end and are granted.
  EXPECT_EQ(lock_range(fd, 4, 4), 1);
  pid_t pid = fork();
  // The child answers through _exit, so it does not go on to run the rest of the test program.
  if (pid == 0) {
    int child_fd = open((tmp / "lock").c_str(), O_RDWR);
    int overlapping = lock_range(child_fd, 6, 1);
    int apart = lock_range(child_fd, 8, 4);
    _exit(overlapping == 0 && apart == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fd);
}

TEST(FatalReporters, ExitWithCodeOne) {
  EXPECT_EXIT(out_of_memory("make_file"), testing::ExitedWithCode(1),
              "ERROR: out of memory in make_file\n");
  EXPECT_EXIT(buffer_overflow("receive_file_entry"), testing::ExitedWithCode(1),
              "ERROR: buffer overflow in receive_file_entry\n");
}

}  // namespace
}  // namespace kavit
