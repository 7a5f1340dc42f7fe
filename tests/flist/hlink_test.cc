/*
 * Checks how entries that name the same inode are grouped, and how the links are made on disk at
 * the end. Each test fills a list with chosen device and inode numbers, sorts it where order
 * matters, and builds the link table from it; is_later_link and finish_hard_links then work from
 * that table. The sort has to come before init_hard_links, as it blanks the duplicate paths that
 * the table must leave out.
 */
#include "flist/hlink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "flist/flist.h"
#include "flist/flist_fixture.h"
#include "support/temp_dir.h"
#include "support/util.h"
#include "transfer/fsops.h"

namespace kavit {
namespace {

class HardLinks : public FlistFixture {
 protected:
  // Returns the same pointer that the list stores, so a test can still ask about an entry after
  // the sort has moved it to another index.
  file_entry* add(const char* path, uint32_t mode, uint64_t dev, uint64_t inode) {
    file_entry* e = make_entry(path, mode);
    e->dev = dev;
    e->inode = inode;
    add_to_file_list(list, e, "test");
    return e;
  }
  file_list* list = own(new_file_list("test"));
};

TEST_F(HardLinks, LaterMembersOfAGroupAreFoundByKeyThenPath) {
  // "c" goes in before "a", so insertion order alone would pick the wrong first member.
  file_entry* c = add("c", S_IFREG | 0644, 1, 100);
  file_entry* a = add("a", S_IFREG | 0644, 1, 100);
  file_entry* b = add("sub/b", S_IFREG | 0644, 1, 100);
  file_entry* other_dev = add("d", S_IFREG | 0644, 2, 100);
  file_entry* alone = add("e", S_IFREG | 0644, 1, 101);
  // Directories and symlinks share device 1 and inode 100 with the regular files here, yet must
  // not join their group.
  file_entry* dir1 = add("x", S_IFDIR | 0755, 1, 100);
  file_entry* dir2 = add("y", S_IFDIR | 0755, 1, 100);
  file_entry* link = add("z", S_IFLNK | 0777, 1, 100);
  // dev compared as unsigned: the sign-extended 0xFFFFFFFF sorts last.
  file_entry* high1 = add("h1", S_IFREG | 0644, ~uint64_t{0}, 5);
  file_entry* high2 = add("h2", S_IFREG | 0644, ~uint64_t{0}, 5);
  sort_file_list(list, 0);
  init_hard_links(list);

  EXPECT_FALSE(is_later_link(a));  // the smallest path is the one transferred
  EXPECT_TRUE(is_later_link(c));
  EXPECT_TRUE(is_later_link(b));
  EXPECT_FALSE(is_later_link(other_dev));
  EXPECT_FALSE(is_later_link(alone));
  EXPECT_FALSE(is_later_link(dir1));
  EXPECT_FALSE(is_later_link(dir2));
  EXPECT_FALSE(is_later_link(link));
  EXPECT_FALSE(is_later_link(high1));
  EXPECT_TRUE(is_later_link(high2));
}

TEST_F(HardLinks, BlankedDuplicatesTakeNoPart) {
  file_entry* a1 = add("a", S_IFREG | 0644, 1, 7);
  add("a", S_IFREG | 0644, 1, 7);  // blanked by the sort
  file_entry* b = add("b", S_IFREG | 0644, 1, 7);
  sort_file_list(list, 0);
  init_hard_links(list);
  EXPECT_FALSE(is_later_link(a1));
  EXPECT_TRUE(is_later_link(b));
  // Slot 1 still holds the second "a" after the sort: blanking keeps the slot, so code that walks
  // the list has to skip it.
  EXPECT_FALSE(is_later_link(list->files[1]));
}

TEST_F(HardLinks, PathNamedThreeTimesIsTransferredOnce) {
  // The sort leaves the first and the third copy named; both are in the
  // table with equal keys, and the search must tell them apart.
  file_entry* first = add("a", S_IFREG | 0644, 1, 7);
  add("a", S_IFREG | 0644, 1, 7);
  file_entry* third = add("a", S_IFREG | 0644, 1, 7);
  add("z1", S_IFREG | 0644, 1, 9);
  add("z2", S_IFREG | 0644, 1, 9);
  sort_file_list(list, 0);
  // Equal names must keep the order they were added in; otherwise the checks below would be about
  // a different copy.
  ASSERT_EQ(list->files[0], first);
  ASSERT_EQ(list->files[2], third);
  init_hard_links(list);
  EXPECT_FALSE(is_later_link(first));
  EXPECT_TRUE(is_later_link(third));
}

TEST_F(HardLinks, NoTableNoLaterLinks) {
  file_entry* a = add("a", S_IFREG | 0644, 1, 7);
  init_hard_links(list);  // a single entry builds no table
  EXPECT_FALSE(is_later_link(a));
  // Shares device and inode with "a", so it would count as a later link if the table were built at
  // this point.
  file_entry* b = add("b", S_IFREG | 0644, 1, 7);
  EXPECT_FALSE(is_later_link(b));  // table never built
}

TEST_F(HardLinks, FinishLinksEachLaterMemberToThePreviousOne) {
  kavit_test::temp_dir tmp;
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The listed paths are relative, so links are created in the current directory.
  ASSERT_NE(push_dir(tmp.path().c_str(), 0), nullptr);
  opt.verbose = 1;
  add("a", S_IFREG | 0644, 1, 7);
  add("b", S_IFREG | 0644, 1, 7);
  add("c", S_IFREG | 0644, 1, 7);
  add("m", S_IFREG | 0644, 1, 8);  // first member missing: no links
  add("n", S_IFREG | 0644, 1, 8);
  sort_file_list(list, 0);
  init_hard_links(list);
  kavit_test::write_file(tmp / "a", "first");
  kavit_test::write_file(tmp / "c", "stale other file");

  testing::internal::CaptureStdout();
  finish_hard_links();
  // The order matters: "c" is linked to "b", which exists only once its own link to "a" has been
  // made. The old "c" is replaced, not kept.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "b => a\nc => b\n");
  struct stat sa, sb, sc;
  ASSERT_EQ(stat((tmp / "a").c_str(), &sa), 0);
  ASSERT_EQ(stat((tmp / "b").c_str(), &sb), 0);
  ASSERT_EQ(stat((tmp / "c").c_str(), &sc), 0);
  EXPECT_EQ(sa.st_ino, sb.st_ino);
  EXPECT_EQ(sa.st_ino, sc.st_ino);
  EXPECT_FALSE(kavit_test::path_exists(tmp / "n"));

  // Running again changes nothing and logs nothing.
  testing::internal::CaptureStdout();
  finish_hard_links();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  push_dir(cwd, 0);
}

}  // namespace
}  // namespace kavit
