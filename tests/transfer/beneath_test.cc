/*
 * Checks that file operations on relative paths stay inside the destination tree, even when
 * symlinks or ".." parts lead elsewhere. The fixture builds a tree with links that stay inside,
 * climb out, are absolute or loop, next to an "outside" folder whose content must not change. Each
 * test uses the fs_ wrappers and open_beneath, then looks at the real files to see where the
 * operation landed. Both ways of resolving a path must give the same results and the same errno
 * values.
 */
#include "transfer/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "transfer/fsops.h"
#include "transfer/transfer_fixture.h"

namespace kavit {
namespace {

using kavit_test::path_exists;
using kavit_test::read_file;
using kavit_test::write_file;

// Every case runs twice: through openat2 and through the walk used where the
// kernel lacks it.
class BeneathTest : public TransferFixture, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    beneath_force_fallback(GetParam());
    kavit_test::make_dirs(at("sub/deep"));
    write_file(at("sub/file"), "inside");
    write_file(dir / "outside/file", "secret");
    symlink("sub", at("in").c_str());                       // inside -> inside
    // Its ".." parts climb exactly as far as the root and no further, so a check that refused
    // every ".." would wrongly reject it.
    symlink("sub/deep/../..", at("top").c_str());           // back to the root itself
    symlink("../outside", at("up").c_str());                // climbs out
    symlink((dir / "outside").c_str(), at("abs").c_str());  // absolute
    symlink("sub/../../outside/file", at("upfile").c_str());
    symlink("loop", at("loop").c_str());
    symlink("file", at("sub/rel").c_str());
  }
};

// Operations through "in" must act on "sub", so the results are looked up under the real folder's
// name and not through the link.
TEST_P(BeneathTest, LinksInsideTheTreeKeepWorking) {
  EXPECT_EQ(fs_mkdir("in/made", 0755), 0);
  EXPECT_TRUE(path_exists(at("sub/made")));
  int fd = open_beneath("top/sub/file", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  close(fd);
  fd = open_beneath("sub/rel", O_RDONLY, 0);  // a final link within the tree is followed
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(fs_rename("in/file", "in/renamed"), 0);
  EXPECT_EQ(read_file(at("sub/renamed")), "inside");
  struct stat st;
  EXPECT_EQ(fs_lstat("up", &st), 0);  // the link itself may always be examined
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_P(BeneathTest, PathsThatLeaveTheTreeAreRefused) {
  // Capturing has to start before the table, because the operations run, and print their refusals,
  // while the array is being initialised; the loop below only compares stored results.
  testing::internal::CaptureStderr();
  struct {
    const char* what;
    int result;
  } cases[] = {
      {"mkdir up/x", fs_mkdir("up/x", 0755)},
      {"mkdir abs/x", fs_mkdir("abs/x", 0755)},
      {"unlink up/file", fs_unlink("up/file")},
      {"create abs/new", fs_open("abs/new", O_WRONLY | O_CREAT | O_EXCL, 0644)},
      {"read upfile", open_beneath("upfile", O_RDONLY, 0)},
      {"rename into up", fs_rename("sub/file", "up/stolen")},
      {"link from up", fs_link("up/file", "copy")},
      {"symlink in up", fs_symlink("x", "up/l")},
      {"chmod up/file", fs_chmod("up/file", 0777)},
      {"dotdot", fs_mkdir("sub/../../x", 0755)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, -1) << c.what;
  }
  struct stat st;
  // Kept out of the table because errno and last_resolve_escaped describe the latest call and must
  // be read right after it.
  EXPECT_EQ(fs_stat("up/file", &st), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(last_resolve_escaped());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refusing up/x : it leads outside the destination directory\n"),
            std::string::npos)
      << err;
  // A return value of -1 alone does not prove that nothing happened, so the outside folder is
  // examined as well: same content, no new entries, and still mode 0644 after the attempted chmod
  // to 0777.
  EXPECT_EQ(read_file(dir / "outside/file"), "secret");
  EXPECT_FALSE(path_exists(dir / "outside/x"));
  EXPECT_FALSE(path_exists(dir / "outside/stolen"));
  EXPECT_FALSE(path_exists(at("copy")));
  ASSERT_EQ(stat((dir / "outside/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// These paths fail without leaving the tree, so they must keep their ordinary errno values and not
// be reported as escapes: a link to itself gives ELOOP, an absent folder ENOENT, and a regular
// file used as a folder ENOTDIR.
TEST_P(BeneathTest, LoopsAndMissingPartsFailWithTheirOwnError) {
  EXPECT_EQ(fs_mkdir("loop/x", 0755), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(last_resolve_escaped());
  EXPECT_EQ(fs_mkdir("missing/x", 0755), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fs_mkdir("sub/file/x", 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

// The limit applies to relative paths while a root is set. An absolute path is used as given, and
// once the root is cleared "up/plain" follows the link and is created in the outside folder.
TEST_P(BeneathTest, AbsolutePathsAndNoRootResolveAsUsual) {
  EXPECT_EQ(fs_mkdir((dir / "outside/ok").c_str(), 0755), 0);
  beneath_clear_root();
  EXPECT_EQ(fs_mkdir("up/plain", 0755), 0);
  EXPECT_TRUE(path_exists(dir / "outside/plain"));
}

// The parameter is what SetUp passes to beneath_force_fallback, so false leaves openat2 in use and
// true selects the walk. The name generator puts the chosen way into the test's name.
INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fallback" : "Openat2";
                         });

}  // namespace
}  // namespace kavit
