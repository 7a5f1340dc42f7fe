/*
 * Exercises exclude pattern lists from end to end: parsing one text into a pattern, deciding a
 * path by first match, collecting patterns from files, word lists and the CVS sources, and
 * carrying a list over a channel. Most tests fill the process-wide exclude_list and also depend on
 * opt and proto, so the fixture resets process state around each test. Channel tests use the
 * fixture's pipe as the peer: feed() puts bytes in before a receive, and sent() drains what a send
 * produced. Outcomes that end the process are checked in death tests, where a child process does
 * the exiting.
 */
#include "exclude/exclude.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/channel.h"
#include "run/settings.h"
#include "support/process_state.h"

namespace kavit {
namespace {

struct stat make_stat(bool dir) {
  // The braces zero the whole struct, so apart from the mode nothing in it can influence a
  // decision.
  struct stat st {};
  st.st_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  return st;
}

std::vector<std::string> origs(exclude_list_t list) {
  std::vector<std::string> out;
  // An empty list is a null pointer and a filled one ends with a null entry, so both are tested.
  // The orig field keeps the text as it was added, prefix included.
  for (size_t i = 0; list && list[i]; i++) out.push_back(list[i]->orig);
  return out;
}

std::vector<std::string> origs() { return origs(exclude_list); }

void write_file(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "w");
  // A failed assertion returns from this helper only; the calling test records the failure and
  // carries on.
  ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// Little-endian length and text, as a pattern travels.
std::string framed(const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  std::string out;
  // Shifting picks the low byte first whatever the host's byte order: a length of 1023 (0x3ff)
  // becomes ff 03 00 00.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + text;
}

// The count is needed because a constructor given only the pointer would stop at the first zero
// byte and produce no bytes at all.
const std::string end_word("\0\0\0\0", 4);

class ExcludeTest : public testing::Test {
 protected:
  void SetUp() override {
    kavit_test::reset_process_state();
    // This has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kavit_exclude_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(pipe(fds_), 0);
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    saved_home_ = getenv("HOME") ? getenv("HOME") : "";
    // A value inherited from the caller's environment would add patterns to those add_cvs_excludes
    // collects and upset the exact lists and counts expected from it.
    unsetenv("CVSIGNORE");
  }

  void TearDown() override {
    kavit_test::reset_process_state();
    close(fds_[0]);
    // The write end may already be -1 here, in which case close merely fails with EBADF.
    close(fds_[1]);
    setenv("HOME", saved_home_.c_str(), 1);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Everything written to the channel so far.
  std::string sent() {
    // Output is buffered, so it must be flushed while the write end is still open.
    flush_output();
    // With the write end open, read would wait for more once the pipe is drained; closing it makes
    // read return 0 and ends the loop. A test that needs the channel again afterwards has to make
    // a new pipe.
    close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  void feed(const std::string& bytes) {
    // The reader runs later in the same thread, so the bytes must fit the pipe's buffer or this
    // write would block forever.
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::string dir_;
  int fds_[2] = {-1, -1};
  std::string saved_home_;
};

using ExcludeDeathTest = ExcludeTest;

TEST_F(ExcludeTest, ParsesPrefixesAndFlags) {
  struct parse_case {
    const char* text;
    int include_default;
    const char* pattern;
    int wildcard, include, directory_only, last_component;
  };
  // A prefix is a sign and exactly one blank: "+x" is a literal and "-  x" keeps its second blank.
  // It overrides include_default. One trailing "/" is removed and sets directory_only, so "a//"
  // leaves "a/", but a lone "/" stays a pattern. The last_component flag is 1 when the remaining
  // pattern holds no "/".
  const parse_case cases[] = {
      {"foo", 0, "foo", 0, 0, 0, 1},     {"foo", 1, "foo", 0, 1, 0, 1},
      {"foo/", 0, "foo", 0, 0, 1, 1},    {"a/b/", 0, "a/b", 0, 0, 1, 0},
      {"a//", 0, "a/", 0, 0, 1, 0},      {"/", 0, "/", 0, 0, 0, 0},
      {"/foo", 0, "/foo", 0, 0, 0, 0},   {"+ *.c", 0, "*.c", 1, 1, 0, 1},
      {"- *.c", 1, "*.c", 1, 0, 0, 1},   {"- x/", 1, "x", 0, 0, 1, 1},
      {"+x", 0, "+x", 0, 0, 0, 1},       {"-  x", 1, " x", 0, 0, 0, 1},
      {"a[bc]", 0, "a[bc]", 1, 0, 0, 1}, {"a/?", 0, "a/?", 1, 0, 0, 0},
      {"- ", 1, "", 0, 0, 0, 1},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" default " + std::to_string(c.include_default));
    exclude_list_t list = nullptr;
    add_exclude(c.text, &list, c.include_default);
    ASSERT_NE(list, nullptr);
    const exclude_pattern* p = list[0];
    EXPECT_STREQ(p->orig, c.text);
    EXPECT_STREQ(p->pattern, c.pattern);
    EXPECT_EQ(p->wildcard, c.wildcard);
    EXPECT_EQ(p->include, c.include);
    EXPECT_EQ(p->directory_only, c.directory_only);
    EXPECT_EQ(p->last_component, c.last_component);
    EXPECT_EQ(list[1], nullptr);
    // Done last because p points into the list. The function takes the list's address so that it
    // can set the caller's pointer back to null.
    free_exclude_list(&list);
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(ExcludeTest, DecidesByFirstMatchingPattern) {
  // A leading "+ " in a case's pattern list marks an include.
  struct match_case {
    const char* path;
    bool is_dir;
    std::vector<const char*> patterns;
    bool excluded;
  };
  // A path that no pattern matches is kept. The final rows fix the edges: an empty path and one
  // ending in "/" escape even "*", and a pattern of "/" alone does not match "a".
  const std::vector<match_case> cases = {
      // Include *.c then exclude *: the first match wins.
      {"x.c", false, {"+ *.c", "*"}, false},
      {"sub/x.c", false, {"+ *.c", "*"}, false},
      {"x.h", false, {"+ *.c", "*"}, true},
      {"sub", true, {"+ *.c", "*"}, true},
      // Directory-only patterns.
      {"foo", true, {"foo/"}, true},
      {"a/b/foo", true, {"foo/"}, true},
      {"foo", false, {"foo/"}, false},
      // Anchored and plain literals.
      {"foo", false, {"/foo"}, true},
      {"a/foo", false, {"/foo"}, false},
      {"foo", false, {"foo"}, true},
      {"a/foo", false, {"foo"}, true},
      {"afoo", false, {"foo"}, false},
      {"a/afoo", false, {"foo"}, false},
      {"foo/a", false, {"foo"}, false},
      // Literals with a "/" match trailing runs of whole components.
      {"a/b", false, {"a/b"}, true},
      {"x/a/b", false, {"a/b"}, true},
      {"xa/b", false, {"a/b"}, false},
      {"x/a/b", false, {"/a/b"}, false},
      {"a/b", true, {"/a/b/"}, true},
      // A wildcard with a "/" must match the whole path, and "*" spans "/".
      {"a/x.o", false, {"a/*.o"}, true},
      {"a/b/x.o", false, {"a/*.o"}, true},
      {"b/a/x.o", false, {"a/*.o"}, false},
      {"a/x.o", false, {"/a/*.o"}, true},
      // Wildcards need no explicit leading ".".
      {".hidden", false, {"*"}, true},
      {"d/.o", false, {"*.o"}, true},
      {"d/xo", false, {"?o"}, true},
      {"d/xyo", false, {"?o"}, false},
      // "!" clears what came before it.
      {"x", false, {"x", "!", "y"}, false},
      {"y", false, {"x", "!", "y"}, true},
      // Explicit prefixes, nothing matching, empty texts.
      {"keep", false, {"- keep"}, true},
      {"z", false, {"+ z", "z"}, false},
      {"z", false, {}, false},
      {"other", false, {"x", "y"}, false},
      {"", false, {"*"}, false},
      {"a/", true, {"*"}, false},
      {"a", false, {"/"}, false},
  };
  for (const match_case& c : cases) {
    std::string trace = std::string(c.path) + (c.is_dir ? " (dir):" : ":");
    for (const char* p : c.patterns) trace += std::string(" [") + p + "]";
    SCOPED_TRACE(trace);
    // The list outlives a row, so the previous row's patterns would otherwise come first and
    // decide this one.
    free_exclude_list(&exclude_list);
    for (const char* p : c.patterns) add_exclude(p, &exclude_list, 0);
    struct stat st = make_stat(c.is_dir);
    EXPECT_EQ(is_excluded(c.path, nullptr, &st), c.excluded ? 1 : 0);
  }
}

// Long lists keep the order of adding, through every growth of the array:
// of two patterns for one name the first decides, and a "!" empties the list
// so that it grows again from nothing.
TEST_F(ExcludeTest, LongListKeepsTheOrderOfAdding) {
  struct stat file = make_stat(false);
  for (int round = 0; round < 2; round++) {
    std::vector<std::string> added;
    for (int i = 0; i < 1000; i++) {
      // Even names are kept ("+ nI" first), odd ones excluded ("nI" first).
      std::string name = "n" + std::to_string(i);
      std::string keep = "+ " + name;
      if (i % 2 == 0) {
        added.push_back(keep);
        added.push_back(name);
      } else {
        added.push_back(name);
        added.push_back(keep);
      }
    }
    for (const std::string& text : added) add_exclude(text.c_str(), &exclude_list, 0);
    EXPECT_EQ(origs(), added);
    // The numbers sit at both ends and beside powers of two, odd and even mixed. Since the first
    // pattern decides, i % 2 is the expected answer: n4 meets "+ n4" first and gives 0, n7 meets
    // "n7" first and gives 1. The "d/" in front is ignored because the patterns hold no "/".
    for (int i : {0, 1, 3, 4, 7, 8, 15, 16, 511, 512, 998, 999}) {
      std::string name = "d/n" + std::to_string(i);
      EXPECT_EQ(is_excluded(name.c_str(), nullptr, &file), i % 2) << name;
    }
    opt.daemon = 0;
    add_exclude("!", &exclude_list, 0);
    EXPECT_EQ(exclude_list, nullptr);
  }
}

TEST_F(ExcludeDeathTest, TraceOfAPathLongPatternDoesNotEndTheRun) {
  opt.verbose = 3;
  // Exit code 0 means the child got through both calls and the "!" emptied the list; 2 would mean
  // it survived with the pattern still there. The empty expression accepts whatever the trace
  // prints.
  EXPECT_EXIT(
      {
        add_exclude(std::string(1023, 'a').c_str(), &exclude_list, 0);
        add_exclude("!", &exclude_list, 0);
        exit(exclude_list == nullptr ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ExcludeTest, PerDirectoryListComesAfterTheProcessList) {
  struct stat st = make_stat(false);
  add_exclude("+ keep.o", &exclude_list, 0);
  exclude_list_t dir_list = nullptr;
  add_exclude("*.o", &dir_list, 0);
  // The per-directory "*.o" matches keep.o too, so a 0 shows that the process list is asked first
  // and that its include ends the search.
  EXPECT_EQ(is_excluded("keep.o", dir_list, &st), 0);
  EXPECT_EQ(is_excluded("x.o", dir_list, &st), 1);
  free_exclude_list(&dir_list);
  EXPECT_EQ(is_excluded("x.o", nullptr, &st), 0);
  // A directory-only pattern with no stat result cannot match.
  add_exclude("d/", &exclude_list, 0);
  EXPECT_EQ(is_excluded("d", nullptr, nullptr), 0);
}

TEST_F(ExcludeTest, ReadsPatternFiles) {
  std::string file = dir_ + "/patterns";
  std::string long_line(1500, 'x');
  // Blank line skipped, blanks kept, "!" clears, last line without newline.
  write_file(file, "old\n!\na b\n\n- c\n" + long_line + "\n+ d\nlast");
  add_exclude("before", &exclude_list, 0);
  // The arguments after the name are the fatal flag and the include default. Patterns are appended
  // to the process list, so the "!" inside the file clears "before" along with "old".
  add_exclude_file(file.c_str(), 1, 1);
  // A line over 1023 characters is split, not dropped: 1500 characters come out as one pattern of
  // 1023 and one of 477.
  std::vector<std::string> expected = {"a b", "- c", std::string(1023, 'x'), std::string(477, 'x'),
                                       "+ d", "last"};
  EXPECT_EQ(origs(), expected);
  EXPECT_EQ(exclude_list[0]->include, 1);  // the file's default
  // The "- " prefix wins over the include default of 1 given for the file.
  EXPECT_EQ(exclude_list[1]->include, 0);
  EXPECT_EQ(exclude_list[5]->include, 1);

  // A line of exactly the buffer length followed by its newline is one line.
  write_file(file, std::string(1023, 'y') + "\n\nz\n");
  // Starting from null builds a separate list that the caller must free; exclude_list is not
  // touched.
  exclude_list_t list = read_exclude_file(file.c_str(), nullptr, 1, 0);
  EXPECT_EQ(origs(list), (std::vector<std::string>{std::string(1023, 'y'), "z"}));
  free_exclude_list(&list);

  // A file holding only a newline adds nothing.
  write_file(file, "\n");
  EXPECT_EQ(read_exclude_file(file.c_str(), nullptr, 1, 0), nullptr);

  // A pattern file named on the command line may be a pipe.
  feed("piped\n");
  // The write end has to be closed first, or the reader would take "piped" and then wait for an
  // end of file that never comes.
  close(fds_[1]);
  fds_[1] = -1;
  std::string piped = "/dev/fd/" + std::to_string(fds_[0]);
  list = read_exclude_file(piped.c_str(), nullptr, 1, 0);
  EXPECT_EQ(origs(list), std::vector<std::string>{"piped"});
  free_exclude_list(&list);
}

TEST_F(ExcludeTest, MissingFileIsSkippedWhenNotFatal) {
  add_exclude("x", &exclude_list, 0);
  std::string missing = dir_ + "/missing";
  exclude_list_t before = exclude_list;
  // The list passed in must come back unchanged; a null result would lose the earlier patterns for
  // a caller that stores it.
  EXPECT_EQ(read_exclude_file(missing.c_str(), exclude_list, 0, 0), before);
  add_exclude_file(missing.c_str(), 0, 0);
  // An optional pattern file that is not a regular file is never opened for
  // reading: a FIFO would wait for a writer forever.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  add_exclude_file(fifo.c_str(), 0, 0);
  add_exclude_file(dir_.c_str(), 0, 0);
  // Having no file name at all, null or empty, is not an error even with the fatal flag set.
  add_exclude_file(nullptr, 1, 0);
  add_exclude_file("", 1, 0);
  EXPECT_EQ(origs(), std::vector<std::string>{"x"});
}

TEST_F(ExcludeDeathTest, UnreadableFileIsFatalWhenAsked) {
  std::string missing = dir_ + "/missing";
  // With the flag at 1, the kind of missing file that is otherwise passed over ends the process
  // with code 1.
  EXPECT_EXIT(add_exclude_file(missing.c_str(), 1, 0), testing::ExitedWithCode(1),
              missing + " : No such file or directory");
  // A directory opens but cannot be read as a pattern file.
  EXPECT_EXIT(add_exclude_file(dir_.c_str(), 1, 0), testing::ExitedWithCode(1),
              dir_ + " : Is a directory");
}

TEST_F(ExcludeTest, SplitsWordLists) {
  add_exclude_line("  a  b\tc d ");
  add_exclude_line("");
  add_exclude_line(nullptr);
  add_exclude_line("+ e");
  // Only blanks separate words, so the tab stays inside "b\tc" and runs of blanks yield no empty
  // words. "+ e" falls apart into two excludes, "+" and "e", which means a prefix cannot mark an
  // include in such a line.
  EXPECT_EQ(origs(), (std::vector<std::string>{"a", "b\tc", "d", "+", "e"}));
  for (size_t i = 0; exclude_list[i]; i++) EXPECT_EQ(exclude_list[i]->include, 0);
}

TEST_F(ExcludeTest, CvsDefaultsThenHomeFileThenEnvironment) {
  write_file(dir_ + "/.cvsignore", "home1\n+ home2\n");
  setenv("HOME", dir_.c_str(), 1);
  setenv("CVSIGNORE", "env1 env2", 1);
  add_exclude("first", &exclude_list, 0);
  add_cvs_excludes();
  // The order matters because the first match decides: what was there before, 28 built-in patterns
  // from RCS to core, the home file, then the environment. The home file is read by lines, so "+
  // home2" remains one include, while the variable is split into words.
  std::vector<std::string> expected = {
      "first", "RCS",   "SCCS",        "CVS",          "CVS.adm", "RCSLOG", "cvslog.*",
      "tags",  "TAGS",  ".make.state", ".nse_depinfo", "*~",      "#*",     ".#*",
      ",*",    "*.old", "*.bak",       "*.BAK",        "*.orig",  "*.rej",  ".del-*",
      "*.a",   "*.o",   "*.obj",       "*.so",         "*.Z",     "*.elc",  "*.ln",
      "core",  "home1", "+ home2",     "env1",         "env2"};
  EXPECT_EQ(origs(), expected);
  struct stat st = make_stat(false);
  EXPECT_EQ(is_excluded("src/x.o", nullptr, &st), 1);
  EXPECT_EQ(is_excluded("src/home2", nullptr, &st), 0);
  EXPECT_EQ(is_excluded("src/x.c", nullptr, &st), 0);
}

TEST_F(ExcludeTest, HomeLongerThanLimitIsNotRead) {
  // Build home directories of exactly 1011 and 1012 characters.
  std::string base = dir_;
  // mkdir creates one level at a time, hence a call per component. The fixture's directory has 25
  // characters, and nine components of 101 bring it to 934.
  while (base.size() < 1011 - 100) {
    base += "/" + std::string(100, 'h');
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0) << strerror(errno);
  }
  // From 934, a slash and 76 letters reach 1011. With "/.cvsignore" appended the file names are
  // 1022 and 1023 characters long, and only the shorter one is read.
  std::string at_limit = base + "/" + std::string(1011 - base.size() - 1, 'h');
  std::string over_limit = at_limit + "x";
  ASSERT_EQ(at_limit.size(), 1011u);
  // Both homes get a real file, so a pattern absent later is due to the length and not to a
  // missing file.
  for (const std::string& home : {at_limit, over_limit}) {
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0) << strerror(errno);
    write_file(home + "/.cvsignore", "from_home\n");
  }

  setenv("HOME", at_limit.c_str(), 1);
  add_cvs_excludes();
  // The 28 built-in patterns plus the one line from the home file.
  ASSERT_EQ(origs().size(), 29u);
  EXPECT_EQ(origs().back(), "from_home");

  // add_cvs_excludes appends, so the first home's result must go before the second is counted.
  free_exclude_list(&exclude_list);
  setenv("HOME", over_limit.c_str(), 1);
  add_cvs_excludes();
  EXPECT_EQ(origs().size(), 28u);
  EXPECT_EQ(origs().back(), "core");
}

TEST_F(ExcludeTest, SendsPatternsWithIncludeMarks) {
  proto.remote_version = 19;
  add_exclude("+ *.c", &exclude_list, 0);
  add_exclude("keep", &exclude_list, 1);  // an include without its own prefix
  add_exclude("- tmp", &exclude_list, 1);
  add_exclude("*.o", &exclude_list, 0);
  add_exclude("- ", &exclude_list, 0);  // travels as itself: not empty
  send_exclude_list(fds_[1]);
  // Each count covers four length bytes and the text: "+ *.c" has 5 characters, so 9 in all.
  // "keep" is an include by default only and travels as "+ keep", 6 characters, because the
  // receiver takes unmarked text as an exclude.
  std::string expected = std::string("\x05\0\0\0+ *.c", 9) + std::string("\x06\0\0\0+ keep", 10) +
                         std::string("\x05\0\0\0- tmp", 9) + std::string("\x03\0\0\0*.o", 7) +
                         std::string("\x02\0\0\0- ", 6) + end_word;
  EXPECT_EQ(sent(), expected);
}

TEST_F(ExcludeTest, OldPeerGetsPlainExcludes) {
  proto.remote_version = 18;
  add_exclude("- tmp", &exclude_list, 0);
  // Without its prefix this pattern is empty, and its zero length would read as the end word,
  // hiding the "*.o" behind it.
  add_exclude("- ", &exclude_list, 0);  // nothing left to send: skipped
  add_exclude("*.o", &exclude_list, 0);
  send_exclude_list(fds_[1]);
  // The peer at version 18 gets the bare pattern, so "- tmp" leaves as "tmp".
  EXPECT_EQ(sent(), framed("tmp") + framed("*.o") + end_word);
}

TEST_F(ExcludeTest, EmptyListIsTheEndWordAlone) {
  proto.remote_version = 19;
  // Even a null list must send its end word, or the receiver would keep waiting for one.
  send_exclude_list(fds_[1]);
  EXPECT_EQ(sent(), end_word);
}

TEST_F(ExcludeDeathTest, OldPeerRefusesIncludes) {
  proto.remote_version = 18;
  add_exclude("*.o", &exclude_list, 0);
  // The text has no "+ ", so the refusal must rest on the include flag and not on the spelling.
  add_exclude("*.c", &exclude_list, 1);
  EXPECT_EXIT(send_exclude_list(fds_[1]), testing::ExitedWithCode(1),
              "remote kavit does not support include syntax - aborting");
}

TEST_F(ExcludeDeathTest, OverlongPatternIsRefusedBeforeSending) {
  proto.remote_version = 19;
  add_exclude(std::string(1022, 'a').c_str(), &exclude_list, 1);  // "+ " makes it 1024
  // The sender's limit agrees with the receiver's: a text of 1023 characters is accepted on
  // arrival, and a length of 1024 ends the receiving process.
  EXPECT_EXIT(send_exclude_list(fds_[1]), testing::ExitedWithCode(1), "too long to send");
}

TEST_F(ExcludeTest, ReceivesPatternsAsExcludesUnlessMarked) {
  add_exclude("module_rule", &exclude_list, 0);
  // The "!" must neither clear the list nor be stored: "module_rule", added locally, has to
  // survive what the peer sends.
  feed(framed("+ *.c") + framed("!") + framed("*") + framed(std::string(1023, 'z')) + end_word);
  recv_exclude_list(fds_[0]);
  EXPECT_EQ(origs(),
            (std::vector<std::string>{"module_rule", "+ *.c", "*", std::string(1023, 'z')}));
  struct stat st = make_stat(false);
  EXPECT_EQ(is_excluded("x.c", nullptr, &st), 0);
  EXPECT_EQ(is_excluded("x.h", nullptr, &st), 1);
}

TEST_F(ExcludeTest, ReceivingOnlyTheEndWordAddsNothing) {
  feed(end_word + "next");
  recv_exclude_list(fds_[0]);
  EXPECT_EQ(exclude_list, nullptr);
  // The fifth byte stays zero and ends the text for the comparison.
  char rest[5] = {};
  read_bytes(fds_[0], rest, 4);  // the list's end is where the reader stops
  EXPECT_STREQ(rest, "next");
}

TEST_F(ExcludeDeathTest, ReceivedLengthOutOfRange) {
  // Read low byte first, the lengths are 1024, one more than is accepted, then 0xffffffff and
  // 0x80000000. The last two are negative when held in a signed 32-bit integer, where a check of
  // the upper bound alone would let them through.
  for (const std::string& bytes :
       {std::string("\x00\x04\0\0", 4) + std::string(1024, 'a'), std::string("\xff\xff\xff\xff", 4),
        std::string("\x00\x00\x00\x80", 4)}) {
    SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 4)));
    EXPECT_EXIT(
        {
          feed(bytes);
          recv_exclude_list(fds_[0]);
        },
        testing::ExitedWithCode(1), "ERROR: buffer overflow in recv_exclude_list");
  }
}

TEST_F(ExcludeTest, ListSurvivesTheTrip) {
  proto.remote_version = 19;
  add_exclude("*.c", &exclude_list, 1);
  add_exclude("- /build/", &exclude_list, 1);
  add_exclude("*", &exclude_list, 0);
  send_exclude_list(fds_[1]);
  std::string bytes = sent();
  // sent() closed the write end, so the way back needs a new pipe. The old read end is closed
  // first because pipe() overwrites both numbers.
  close(fds_[0]);
  ASSERT_EQ(pipe(fds_), 0);

  // One process plays both sides, so the sender's list has to go; whatever is found afterwards
  // came over the channel.
  free_exclude_list(&exclude_list);
  io_reset_state();
  feed(bytes);
  recv_exclude_list(fds_[0]);
  // The include default does not travel, only its effect: "*.c" comes back spelled "+ *.c", which
  // keeps its meaning on a side that defaults to exclude.
  EXPECT_EQ(origs(), (std::vector<std::string>{"+ *.c", "- /build/", "*"}));
  struct stat file = make_stat(false), dir = make_stat(true);
  EXPECT_EQ(is_excluded("src/x.c", nullptr, &file), 0);
  EXPECT_EQ(is_excluded("x.h", nullptr, &file), 1);
  EXPECT_EQ(is_excluded("build", nullptr, &dir), 1);
}

}  // namespace
}  // namespace kavit
