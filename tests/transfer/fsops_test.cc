/*
 * Drives the file operations against a real scratch tree and checks both what they return and what
 * is left on disk. In the FsopsTest cases the tree's root is also the current directory, so the
 * code under test gets relative names while at() gives the absolute path for setup and checks.
 * Options are read from the process-wide opt, so a test sets them before the call they govern. The
 * plain TEST cases have no fixture to reset opt and assign settings{} themselves.
 */
#include "transfer/fsops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run/outcome.h"
#include "support/own_cwd.h"
#include "support/temp_dir.h"
#include "support/util.h"
#include "transfer/transfer_fixture.h"

namespace kavit {
namespace {

using kavit_test::path_exists;
using kavit_test::read_file;
using kavit_test::write_file;

class FsopsTest : public TransferFixture {};

TEST_F(FsopsTest, DryRunAndReadOnlyChangeNothing) {
  write_file(at("f"), "x");
  // The first pass has dry_run=1 and read_only=0 and expects 0, a pretended success; the second
  // has them the other way round and expects -1. Assigning settings{} also drops the options that
  // the fixture turned on.
  for (int read_only : {0, 1}) {
    opt = settings{};
    opt.dry_run = !read_only;
    opt.read_only = read_only;
    int expect = read_only ? -1 : 0;
    errno = 0;
    EXPECT_EQ(fs_unlink("f"), expect);
    if (read_only) {
      EXPECT_EQ(errno, EROFS);
    }
    EXPECT_EQ(fs_mkdir("d", 0755), expect);
    EXPECT_EQ(fs_symlink("f", "l"), expect);
    EXPECT_EQ(fs_link("f", "h"), expect);
    EXPECT_EQ(fs_rename("f", "g"), expect);
    EXPECT_EQ(fs_chmod("f", 0600), expect);
    EXPECT_EQ(fs_chown("f", static_cast<uid_t>(-1), static_cast<gid_t>(-1)), expect);
    // The real rmdir refuses "." with EINVAL, so the 0 expected in the dry run cannot come from
    // the system call.
    EXPECT_EQ(fs_rmdir("."), expect);
    EXPECT_EQ(fs_mknod("p", S_IFIFO | 0644, 0), expect);
    // A descriptor or a temporary name cannot be pretended, so fs_open and fs_mktemp give their
    // failure value in both passes.
    EXPECT_EQ(fs_open("n", O_WRONLY | O_CREAT, 0644), -1);
    char name[] = ".f.XXXXXX";
    EXPECT_EQ(fs_mktemp(name), nullptr);
    file_entry e{};
    e.mode = S_IFREG | 0600;
    e.modtime = 5;
    opt.times = opt.perms = 1;
    if (!read_only) {
      EXPECT_EQ(apply_attributes("f", &e, nullptr, 1), 0);
    }
  }
  // Checked after both passes: had the unlink or the rename been carried out, "f" would be gone,
  // and the other calls would have left one of the names below.
  EXPECT_EQ(read_file(at("f")), "x");
  for (const char* p : {"d", "l", "h", "g", "p", "n"}) EXPECT_FALSE(path_exists(at(p))) << p;
}

TEST_F(FsopsTest, ApplyAttributesSetsThenReportsUpToDate) {
  write_file(at("f"), "x", 0600);
  file_entry e{};
  e.mode = S_IFREG | 0640;
  e.modtime = 1000000;
  opt.verbose = 2;
  // One capture spans both calls. The first changes 0600 to 0640 and sets the time, returns 1 and
  // prints the bare name; the second finds nothing to change, returns 0 and prints the uptodate
  // line.
  testing::internal::CaptureStdout();
  EXPECT_EQ(apply_attributes("f", &e, nullptr, 1), 1);
  EXPECT_EQ(apply_attributes("f", &e, nullptr, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "f\nf is uptodate\n");
  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000);
}

// A symlink's target keeps its mode, times and owner whatever the entry says.
TEST_F(FsopsTest, ApplyAttributesNeverGoesThroughASymlink) {
  write_file(at("target"), "t", 0644);
  struct stat before;
  ASSERT_EQ(stat(at("target").c_str(), &before), 0);
  ASSERT_EQ(symlink("target", at("l").c_str()), 0);
  file_entry e{};
  e.mode = S_IFLNK | 0777;
  // Time and ids are picked to differ from the target's, so following the link would show up in
  // the comparisons below.
  e.modtime = 1;
  e.uid = 4242;
  e.gid = 4242;
  opt.owner = opt.group = 1;
  opt.is_root = geteuid() == 0;
  apply_attributes("l", &e, nullptr, 0);
  struct stat after;
  ASSERT_EQ(stat(at("target").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // Only root can change an owner, so only then is the id compared. lstat reads the link itself
  // and proves that the owner was applied there, not merely skipped.
  if (opt.is_root) {
    struct stat link;
    ASSERT_EQ(lstat(at("l").c_str(), &link), 0);
    EXPECT_EQ(link.st_uid, 4242u);
  }
  EXPECT_EQ(fs_chmod("l", 0600), -1);
}

// Only the superuser gives files away: for anyone else --owner changes
// nothing and reports nothing.
TEST_F(FsopsTest, OwnerIsLeftAloneForANormalUser) {
  write_file(at("f"), "x", 0644);
  struct stat before;
  ASSERT_EQ(stat(at("f").c_str(), &before), 0);
  file_entry e{};
  // Mode, time and group are copied from the file itself, which leaves the owner as the only
  // difference. A result of 0 therefore means that the owner was not acted on.
  e.mode = before.st_mode;
  e.modtime = before.st_mtime;
  e.uid = before.st_uid + 4242;
  e.gid = before.st_gid;
  opt.owner = opt.group = opt.perms = opt.times = 1;
  // Forced to 0 so that the case runs the same way when the tests themselves run as root.
  opt.is_root = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_attributes("f", &e, nullptr, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  struct stat after;
  ASSERT_EQ(stat(at("f").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

TEST_F(FsopsTest, RemovePathEmptiesADirectoryOnlyUnderForce) {
  write_file(at("d/a/b"), "1");
  write_file(at("d/c"), "2");
  testing::internal::CaptureStderr();
  // Without force the directory is not emptied first, so removal fails on its contents and d/c
  // must survive.
  EXPECT_EQ(remove_path("d"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("rmdir(d) : "), std::string::npos);
  EXPECT_TRUE(path_exists(at("d/c")));
  opt.force = 1;
  opt.verbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(remove_path("d"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The nested file is reported with its path from the root, which shows that the removal went
  // down through d/a.
  EXPECT_NE(out.find("deleting d/a/b\n"), std::string::npos) << out;
  EXPECT_FALSE(path_exists(at("d")));
  // A path that is already absent counts as removed.
  EXPECT_EQ(remove_path("never-there"), 0);
}

TEST_F(FsopsTest, MoveIntoPlaceKeepsABackup) {
  opt.backup = 1;
  write_file(at("f"), "old");
  write_file(at(".f.tmp"), "new");
  file_entry e{};
  e.mode = S_IFREG | 0644;
  move_into_place("f", ".f.tmp", &e);
  EXPECT_EQ(read_file(at("f")), "new");
  // No suffix is set here, so the backup gets the default "~".
  EXPECT_EQ(read_file(at("f~")), "old");
  EXPECT_FALSE(path_exists(at(".f.tmp")));
  EXPECT_EQ(file_failures(), 0);
}

TEST_F(FsopsTest, BackupNameTooLongLeavesTheDestination) {
  opt.backup = 1;
  // The backup name would take 5 + 1020 = 1025 characters. opt.suffix only points into this
  // string, so the string must outlive the call.
  std::string suffix(1020, 's');
  opt.suffix = suffix.c_str();
  write_file(at("f1234"), "old");
  write_file(at(".t"), "new");
  file_entry e{};
  e.mode = S_IFREG | 0644;
  testing::internal::CaptureStderr();
  move_into_place("f1234", ".t", &e);
  // The exact match shows that the length message is the only one, and the old file stays because
  // no backup of it could be made.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "backup filename too long\n");
  EXPECT_EQ(read_file(at("f1234")), "old");
  EXPECT_EQ(file_failures(), 1);
}

// --temp-dir on another file system: the data is copied beside the
// destination and renamed over it; the temporary file goes.
TEST_F(FsopsTest, MoveIntoPlaceCopiesAcrossFileSystems) {
  struct stat here, shm;
  // rename works only within one file system. If both paths were on the same device it would
  // succeed and the copying would go untested, so the test is skipped.
  if (stat("/dev/shm", &shm) != 0 || stat(".", &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system";
  // This file lies outside the scratch folder, so the process id keeps test runs at the same time
  // apart.
  std::string temp = "/dev/shm/kavit-fsops-" + std::to_string(getpid());
  write_file(temp, "copied");
  write_file(at("f"), "old");
  file_entry e{};
  e.mode = S_IFREG | 0600;
  e.modtime = 777;
  opt.times = 1;
  move_into_place("f", temp.c_str(), &e);
  EXPECT_EQ(read_file(at("f")), "copied");
  EXPECT_FALSE(path_exists(temp));
  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  // The copy is a new file, so its mode and time have to be set from the entry: 0600 and 777.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtime, 777);
  EXPECT_EQ(temp_files(), 0);
}

TEST(CreateParentDirs, CreatesLeadingDirectoriesOnly) {
  kavit_test::temp_dir tmp;
  kavit_test::in_own_cwd([&] {
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    opt = settings{};
    opt.saved_umask = 022;
    // The leading "/./././" does not lead to the file system's root: the directories appear as a/b
    // below the current directory. The array must be writable because the path is edited during
    // the call.
    char path[] = "/./././a/b/c";
    EXPECT_EQ(create_parent_dirs(path), 0);
    EXPECT_STREQ(path, "/./././a/b/c");  // the slashes are put back
    struct stat st;
    ASSERT_EQ(stat("a/b", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // 0777 less the saved umask
    EXPECT_FALSE(kavit_test::path_exists("a/b/c"));

    opt.dry_run = 1;
    char other[] = "x/y";
    EXPECT_EQ(create_parent_dirs(other), 0);
    EXPECT_FALSE(kavit_test::path_exists("x"));
    // opt outlives the test, so dry_run must not stay set for later ones.
    opt = settings{};
  });
}

TEST(CopyFile, ReplacesExistingDestination) {
  kavit_test::temp_dir tmp;
  opt = settings{};
  std::string data(20000, 'q');
  // One odd byte in a long run of equal ones gives the data a position, so a shifted or misplaced
  // piece would fail the comparison.
  data[12345] = 'Z';
  kavit_test::write_file(tmp / "src", data);
  // A normal user cannot open a 0444 file for writing, so the copy has to replace the old file
  // rather than write into it. The final 0640 comes from the argument.
  kavit_test::write_file(tmp / "dst", "old contents", 0444);
  ASSERT_EQ(copy_file((tmp / "src").c_str(), (tmp / "dst").c_str(), 0640), 0);
  EXPECT_EQ(kavit_test::read_file(tmp / "dst"), data);
  struct stat st;
  ASSERT_EQ(stat((tmp / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CopyFile, Failures) {
  kavit_test::temp_dir tmp;
  opt = settings{};
  kavit_test::write_file(tmp / "src", "abc");
  // The capture covers all three failing copies, so err holds their messages together.
  testing::internal::CaptureStderr();
  EXPECT_EQ(copy_file((tmp / "missing").c_str(), (tmp / "dst").c_str(), 0644), -1);
  EXPECT_EQ(copy_file((tmp / "src").c_str(), (tmp / "no/dir/dst").c_str(), 0644), -1);
  // A source that is a directory: open works, read fails; no half copy stays.
  kavit_test::make_dirs(tmp / "adir");
  EXPECT_EQ(copy_file((tmp / "adir").c_str(), (tmp / "dst2").c_str(), 0644), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("open " + (tmp / "missing") + ": No such file or directory\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("open " + (tmp / "no/dir/dst") + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("read " + (tmp / "adir") + ": Is a directory\n"), std::string::npos) << err;
  EXPECT_FALSE(kavit_test::path_exists(tmp / "dst2"));
}

TEST(SetModtime, SetsTimeAndHonoursDryRun) {
  kavit_test::temp_dir tmp;
  kavit_test::write_file(tmp / "f", "x");
  opt = settings{};
  EXPECT_EQ(set_modtime((tmp / "f").c_str(), 1000000000), 0);
  struct stat st;
  ASSERT_EQ(stat((tmp / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  opt.dry_run = 1;
  EXPECT_EQ(set_modtime((tmp / "f").c_str(), 5), 0);
  // In a dry run the path is not touched, so even a missing file gives 0; the last check repeats
  // the call without dry_run and gets -1.
  EXPECT_EQ(set_modtime((tmp / "missing").c_str(), 5), 0);
  ASSERT_EQ(stat((tmp / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  opt = settings{};
  EXPECT_EQ(set_modtime((tmp / "missing").c_str(), 5), -1);
}

}  // namespace
}  // namespace kavit
