/*
 * Checks how arguments are turned into a file list by walking the disk, and how that list travels.
 * Most tests build a small tree in a temporary directory that the fixture makes current, call
 * send() and compare the sorted paths; decode() then reads the same bytes back as the receiver
 * would. Both sides run in one process and share opt, proto, stats and exclude_list, so a test
 * clears a value before checking that the other side sets it. Cases that drop privileges run in a
 * child process, and one test runs the built program twice instead.
 */
#include "flist/build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "exclude/exclude.h"
#include "flist/flist.h"
#include "flist/flist_fixture.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/util.h"

namespace kavit {
namespace {

using kavit_test::make_dirs;
using kavit_test::write_file;

class FileListBuild : public FlistFixture {
 protected:
  void SetUp() override {
    FlistFixture::SetUp();
    free_exclude_list(&exclude_list);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd = cwd;
    // Arguments such as "d" are relative, so the temporary tree has to be the current directory
    // while a test runs.
    ASSERT_NE(push_dir(tmp.path().c_str(), 0), nullptr);
  }
  void TearDown() override {
    // tmp is destroyed only after TearDown, so the process has left the tree by then.
    push_dir(old_cwd.c_str(), 0);
    free_exclude_list(&exclude_list);
    FlistFixture::TearDown();
  }

  // Sends the list of args and returns it; the wire is kept for decode().
  file_list* send(std::vector<std::string> args) {
    // Taking args by value gives argv writable strings to point at; they last only until this
    // function returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return own(send_file_list(fd, static_cast<int>(argv.size()), argv.data()));
  }
  // The receiving side's view of what was sent: sorted paths and flags.
  std::map<std::string, uint32_t> decode() {
    wire();
    std::map<std::string, uint32_t> out;
    file_list* got = own(recv_file_list(fd));
    for (int i = 0; i < got->count; i++) {
      // An entry blanked as a duplicate has a null basename and no path to serve as a key, so it
      // is passed over.
      if (got->files[i]->basename) out[entry_path(got->files[i])] = got->files[i]->flags;
    }
    return out;
  }
  static std::vector<std::string> paths(const file_list* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; i++) {
      const char* p = entry_path(list->files[i]);
      // A blanked entry keeps its place in the list, and the placeholder makes its position
      // visible in a comparison.
      out.push_back(p ? p : "<blank>");
    }
    return out;
  }

  kavit_test::temp_dir tmp;
  std::string old_cwd;
};

using names = std::vector<std::string>;

TEST_F(FileListBuild, TrailingSlashListsContentsFromInside) {
  opt.recursive = 1;
  write_file(tmp / "dir/x", "1");
  write_file(tmp / "dir/sub/y", "22");

  file_list* inside = send({"dir/"});
  EXPECT_EQ(paths(inside), (names{".", "sub", "sub/y", "x"}));
  // The names are relative to the inside of the directory, "." being the directory itself, so
  // basedir has to hold the "dir" that they lack.
  EXPECT_STREQ(inside->files[0]->basedir, "dir");
  auto flags = decode();
  EXPECT_EQ(flags.size(), 4u);
  // The flag belongs to the entry an argument named, here ".", and not to what the walk found
  // below it.
  EXPECT_TRUE(flags["."] & FL_TOP_LEVEL);
  EXPECT_FALSE(flags["x"] & FL_TOP_LEVEL);
  EXPECT_FALSE(flags["sub"] & FL_TOP_LEVEL);

  renew_channel();
  file_list* whole = send({"dir"});
  EXPECT_EQ(paths(whole), (names{"dir", "dir/sub", "dir/sub/y", "dir/x"}));
  EXPECT_EQ(whole->files[0]->basedir, nullptr);
  flags = decode();
  EXPECT_TRUE(flags["dir"] & FL_TOP_LEVEL);
  EXPECT_FALSE(flags["dir/x"] & FL_TOP_LEVEL);
  EXPECT_FALSE(flags["dir/sub/y"] & FL_TOP_LEVEL);
}

TEST_F(FileListBuild, CountsFilesOnBothSides) {
  opt.recursive = 1;
  opt.links = 1;
  write_file(tmp / "d/a", "12345");
  write_file(tmp / "d/b", "1234567");
  ASSERT_EQ(symlink("a", (tmp / "d/l").c_str()), 0);
  file_list* list = send({"d"});
  // The four are d, d/a, d/b and the symlink d/l.
  EXPECT_EQ(list->count, 4);
  EXPECT_EQ(stats.file_count, 4);
  EXPECT_EQ(stats.size_total, 5 + 7 + 1);  // a symlink counts its own length
  EXPECT_EQ(stats.file_list_bytes, static_cast<int32_t>(wire().size()));
  EXPECT_EQ(stats.file_list_bytes, static_cast<int32_t>(io_totals.bytes_written));

  // Both sides count into the same stats, so they are cleared to show the receiver's numbers
  // alone.
  stats = transfer_stats{};
  decode();
  EXPECT_EQ(stats.file_count, 4);
  EXPECT_EQ(stats.size_total, 12);  // the receiving side counts regular files
}

TEST_F(FileListBuild, MissingArgumentIsReportedAndListStillSent) {
  write_file(tmp / "here", "x");
  testing::internal::CaptureStderr();
  file_list* list = send({"gone", "here"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "gone : No such file or directory\n");
  EXPECT_EQ(proto.io_error, 1);
  EXPECT_EQ(paths(list), (names{"here"}));
  // Cleared so that a 1 after decoding can only have come from the sender's bytes.
  proto.io_error = 0;
  EXPECT_EQ(decode().size(), 1u);
  EXPECT_EQ(proto.io_error, 1);  // it travelled after the list
}

TEST_F(FileListBuild, DirectoryWithoutRecursiveIsSkipped) {
  make_dirs(tmp / "d");
  testing::internal::CaptureStdout();
  file_list* list = send({"d"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "skipping directory d\n");
  EXPECT_EQ(list->count, 0);
  // Leaving out a directory is a notice on standard output, not an error, so the error flag stays
  // clear.
  EXPECT_EQ(proto.io_error, 0);
}

TEST_F(FileListBuild, RelativeSendsImpliedDirectoriesPerChange) {
  opt.recursive = opt.relative = 1;
  write_file(tmp / "a/b/x", "");
  write_file(tmp / "a/b/y", "");
  write_file(tmp / "c/d", "");
  write_file(tmp / "p/q/x", "");
  write_file(tmp / "p/q/y", "");

  file_list* once = send({"a/b/x", "a/b/y"});
  // Both arguments lie in a/b, so the implied directories go out once.
  EXPECT_EQ(paths(once), (names{"a", "a/b", "a/b/x", "a/b/y"}));

  renew_channel();
  // The "c/d" in between changes the directory, so p and p/q are sent again for the third
  // argument. Sorting puts the copies side by side and the second of each is blanked: eight
  // entries, of which six keep a name.
  file_list* twice = send({"p/q/x", "c/d", "p/q/y"});
  EXPECT_EQ(paths(twice), (names{"c", "c/d", "p", "<blank>", "p/q", "<blank>", "p/q/x", "p/q/y"}));
  auto flags = decode();  // the receiver blanks the same copies
  EXPECT_EQ(flags.size(), 6u);
  EXPECT_TRUE(flags["p/q/x"] & FL_TOP_LEVEL);
  // A directory implied by an argument's path was not itself named, so it lacks the flag.
  EXPECT_FALSE(flags["p/q"] & FL_TOP_LEVEL);
}

TEST_F(FileListBuild, RelativeWithCopyLinksSendsLeadingSymlinkAsItself) {
  opt.recursive = opt.relative = opt.copy_links = 1;
  write_file(tmp / "real/f", "z");
  ASSERT_EQ(symlink("real", (tmp / "link").c_str()), 0);
  file_list* list = send({"link/f"});
  ASSERT_EQ(list->count, 2);
  EXPECT_STREQ(entry_path(list->files[0]), "link");
  // The leading part of the path is sent as the symlink it is, although copy_links is on.
  EXPECT_TRUE(S_ISLNK(list->files[0]->mode));
  EXPECT_STREQ(list->files[0]->link, "real");
  EXPECT_TRUE(S_ISREG(list->files[1]->mode));
  // The option must hold its value after the call, since it governs whatever is listed next.
  EXPECT_EQ(opt.copy_links, 1);
}

TEST_F(FileListBuild, LongNamedDirectoryIsListedButNotScanned) {
  opt.recursive = 1;
  // Components of 200 characters down to a path of exactly 1023.
  std::string rel = "t";
  while (rel.size() + 201 <= 1023) rel += "/" + std::string(200, 'd');
  // From 1 character, five components of 201 make 1006; a slash and 16 letters then fill the path
  // to exactly 1023.
  rel += "/" + std::string(1023 - rel.size() - 1, 'e');
  ASSERT_EQ(rel.size(), 1023u);
  make_dirs(tmp / rel);
  testing::internal::CaptureStderr();
  file_list* list = send({"t"});
  // Of the 1023 characters the message keeps the last 897, so the first 126 give way to the dots.
  std::string err = testing::internal::GetCapturedStderr();
  // The message keeps within the log's line limit by showing the path's end.
  EXPECT_EQ(err, "skipping long-named directory ..." + rel.substr(1023 - 897) + "\n");
  EXPECT_EQ(proto.io_error, 1);
  // The directory's own path just fits and is listed; anything inside would need at least two
  // characters more.
  EXPECT_EQ(paths(list).back(), rel);
}

TEST_F(FileListBuild, NameThatDoesNotFitIsReportedNotCut) {
  opt.recursive = 1;
  std::string rel = "t";
  while (rel.size() + 201 <= 1000) rel += "/" + std::string(200, 'd');
  make_dirs(tmp / rel);
  // Here the loop stops at 805, so "fits" has 217 letters and makes a path of 1023 characters; one
  // more letter makes 1024.
  std::string fits(1023 - rel.size() - 1, 'f');
  std::string too_long = fits + "g";
  // Same leading bytes: a cut name would list "fits" a second time.
  write_file(tmp / rel + "/" + fits, "");
  write_file(tmp / rel + "/" + too_long, "");
  testing::internal::CaptureStderr();
  file_list* list = send({"t"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(too_long + " : File name too long"), std::string::npos) << err;
  EXPECT_EQ(proto.io_error, 1);
  EXPECT_EQ(paths(list).back(), rel + "/" + fits);
  // The directory directly before the last entry shows that "fits" is listed once.
  EXPECT_EQ(paths(list)[list->count - 2], rel);
}

// Names past the 1023-character limit are refused rather than cut: a cut
// argument ("d/././...") would list d, a cut link target another target.
TEST_F(FileListBuild, OverlongArgumentAndLinkTargetAreReportedNotCut) {
  opt.recursive = opt.links = 1;
  write_file(tmp / "d/x", "");
  // The argument grows to 1101 characters but still leads to the existing d/x, so only its length
  // can be the reason for refusing it.
  std::string arg = "d/";
  while (arg.size() < 1100) arg += "./";
  arg += "x";
  ASSERT_EQ(symlink(std::string(1500, 't').c_str(), (tmp / "d/long").c_str()), 0);
  testing::internal::CaptureStderr();
  file_list* list = send({arg, "d/long"});
  std::string err = testing::internal::GetCapturedStderr();
  // The text after the check is evaluated only on failure, so front() is not called on an empty
  // vector.
  EXPECT_EQ(list->count, 0) << paths(list).front();
  EXPECT_EQ(proto.io_error, 1);
  EXPECT_NE(err.find("./x : File name too long\n"), std::string::npos) << err;
  EXPECT_NE(err.find("readlink long : File name too long\n"), std::string::npos) << err;
}

TEST_F(FileListBuild, ChecksumsOnlyForRegularFiles) {
  opt.recursive = opt.checksum = 1;
  proto.strong_sum_length = 16;
  write_file(tmp / "d/f", "some content");
  ASSERT_EQ(symlink("f", (tmp / "d/l").c_str()), 0);
  file_list* list = send({"d"});
  ASSERT_EQ(list->count, 3);
  char expect[SUM_LENGTH];
  // 12 is the length of "some content".
  whole_file_checksum("d/f", expect, 12);
  const char zeros[SUM_LENGTH] = {};
  // Directories and symlinks have no content sum, and their field must be all zeros.
  EXPECT_EQ(std::memcmp(list->files[0]->sum, zeros, SUM_LENGTH), 0);  // d
  EXPECT_EQ(std::memcmp(list->files[1]->sum, expect, SUM_LENGTH), 0);
  EXPECT_EQ(std::memcmp(list->files[2]->sum, zeros, SUM_LENGTH), 0);  // d/l
}

TEST_F(FileListBuild, CvsIgnoreAppliesToItsOwnDirectoryOnly) {
  opt.recursive = opt.cvs_exclude = 1;
  write_file(tmp / "a/.cvsignore", "*.o\n");
  write_file(tmp / "a/x.o", "");
  write_file(tmp / "a/x.c", "");
  write_file(tmp / "a/sub/y.o", "");
  write_file(tmp / "b/z.o", "");
  file_list* list = send({"a", "b"});
  // Only a/x.o is missing: the "*.o" from a/.cvsignore reaches neither a/sub nor b. The built-in
  // CVS patterns, which hold "*.o" too, are not in the list here, or y.o and z.o would be gone as
  // well.
  EXPECT_EQ(paths(list), (names{"a", "a/.cvsignore", "a/sub", "a/sub/y.o", "a/x.c", "b", "b/z.o"}));
}

TEST_F(FileListBuild, ExcludedEntriesAreLeftOut) {
  opt.recursive = 1;
  add_exclude("*.tmp", &exclude_list, 0);
  write_file(tmp / "d/keep", "");
  write_file(tmp / "d/drop.tmp", "");
  EXPECT_EQ(paths(send({"d"})), (names{"d", "d/keep"}));
}

TEST_F(FileListBuild, LocalListingWritesNothing) {
  opt.recursive = opt.checksum = 1;
  write_file(tmp / "d/f", "abc");
  char arg[] = "d";
  char* argv[] = {arg};
  // A descriptor of -1 asks for the list alone: it is built and sorted as usual, but no bytes are
  // written and the statistics stay at zero.
  file_list* list = own(send_file_list(-1, 1, argv));
  EXPECT_EQ(paths(list), (names{"d", "d/f"}));
  EXPECT_EQ(wire(), "");
  EXPECT_EQ(stats.file_count, 0);
  EXPECT_EQ(stats.file_list_bytes, 0);
  EXPECT_EQ(stats.size_total, 0);
}

TEST_F(FileListBuild, VanishedPathIsReportedAndSkipped) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(make_file("no/such"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no/such: No such file or directory\n");
  EXPECT_EQ(proto.io_error, 1);
}

TEST_F(FileListBuild, UnreadableSymlinkIsReportedAndSkipped) {
  // Another user's /proc/<pid>/cwd is a symlink that lstat describes and
  // readlink refuses; pid 1 belongs to root.
  struct stat st;
  if (lstat("/proc/1/cwd", &st) != 0 || st.st_uid != 0) GTEST_SKIP() << "no /proc/1 of root";
  // Giving up root cannot be undone, so it happens in a child. Exit code 9 means the change of
  // user failed, 3 the expected outcome and 4 any other.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) std::exit(9);
        file_entry* e = make_file("/proc/1/cwd");
        std::exit(e == nullptr && proto.io_error == 1 ? 3 : 4);
      },
      testing::ExitedWithCode(3), "readlink /proc/1/cwd : Permission denied");
}

TEST_F(FileListBuild, UnreadableDirectoryIsReportedAndWalkGoesOn) {
  opt.recursive = 1;
  write_file(tmp / "d/closed/secret", "");
  write_file(tmp / "d/open", "");
  // The unprivileged child must be able to enter the tree and d, so that d/closed is the only
  // obstacle.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((tmp / "d").c_str(), 0755), 0);
  ASSERT_EQ(chmod((tmp / "d/closed").c_str(), 0), 0);
  // Root reads any directory: the walk runs as an unprivileged user.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) std::exit(9);
        file_list* list = send({"d"});
        bool open_listed = false;
        for (int i = 0; i < list->count; i++) {
          open_listed |= std::strcmp(entry_path(list->files[i]), "d/open") == 0;
        }
        std::exit(proto.io_error == 1 && open_listed && list->count == 3 ? 3 : 4);
      },
      testing::ExitedWithCode(3), "opendir\\(d/closed\\): Permission denied");
  // Without its permissions back, a parent that is not root could not empty the directory when
  // cleaning up.
  chmod((tmp / "d/closed").c_str(), 0755);
}

// End to end with the built program: under --relative an absolute and a
// relative argument, where the stripped absolute names stay before the
// relative ones in the agreed order.  A second run with --delete must keep
// every listed file and remove only the stale one.
TEST(RelativeDelete, KeepsListedFilesOfMixedArguments) {
  kavit_test::temp_dir tmp;
  kavit_test::write_file(tmp / "src/zz/d/f", "absolute");
  kavit_test::write_file(tmp / "src/0/d/f", "relative");
  kavit_test::make_dirs(tmp / "dst");
  kavit_test::run_options in_src;
  in_src.cwd = tmp / "src";
  std::vector<std::string> args = {"-rtR", "--delete", tmp / "src/zz/d", "0/d", tmp / "dst"};
  kavit_test::run_result first = kavit_test::run_kavit(args, in_src);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // tmp.path() begins with a slash, so the whole absolute name is rebuilt below dst.
  std::string copied_abs = tmp / "dst" + tmp.path() + "/src/zz/d/f";
  ASSERT_EQ(kavit_test::read_file(copied_abs), "absolute");
  // Planted between the runs, so that the second run has exactly one unlisted file to delete.
  kavit_test::write_file(tmp / "dst/0/d/stale", "x");

  kavit_test::run_result second = kavit_test::run_kavit(args, in_src);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(kavit_test::read_file(copied_abs), "absolute");
  EXPECT_EQ(kavit_test::read_file(tmp / "dst/0/d/f"), "relative");
  EXPECT_FALSE(kavit_test::path_exists(tmp / "dst/0/d/stale"));
}

TEST_F(FileListBuild, OneFileSystemShowsMountPointEmpty) {
  struct stat dev_st, pts_st;
  if (stat("/dev", &dev_st) != 0 || stat("/dev/pts", &pts_st) != 0 ||
      dev_st.st_dev == pts_st.st_dev) {
    GTEST_SKIP() << "no mount point below /dev";
  }
  opt.recursive = opt.one_file_system = 1;
  // The trailing slash makes the names relative to /dev, so the mount point appears as "pts".
  char arg[] = "/dev/";
  char* argv[] = {arg};
  file_list* list = own(send_file_list(-1, 1, argv));
  bool pts = false;
  for (int i = 0; i < list->count; i++) {
    std::string p = entry_path(list->files[i]);
    pts |= p == "pts";
    // Searching backwards from position 0 can match only at the start, so a result of 0 would mean
    // an entry from inside the mounted file system.
    EXPECT_NE(p.rfind("pts/", 0), 0u) << p;
  }
  EXPECT_TRUE(pts);
}

}  // namespace
}  // namespace kavit
