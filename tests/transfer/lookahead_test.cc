// What the look-ahead hands the generator, and when it must not: the
// validity rules, driven through the watcher as recv_file_list drives it.

#include "transfer/lookahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "flist/flist.h"
#include "transfer/fsops.h"
#include "transfer/transfer_fixture.h"

namespace kavit {
namespace {

using kavit_test::write_file;

class LookAheadTest : public TransferFixture {
 protected:
  // The entries of the list arrive (in list order, which is sorted here),
  // then the list ends and the destination is adopted.
  void arrive() {
    const list_watcher* w = lookahead_start(nullptr);
    ASSERT_NE(nullptr, w);
    for (int i = 0; i < list->count; i++) w->entry(list->files[i]);
    w->end();
    std::vector<int32_t> arrival(static_cast<size_t>(list->count));
    std::iota(arrival.begin(), arrival.end(), 0);
    w->sorted(&arrival);
    lookahead_adopt(false);
  }
  void TearDown() override {
    lookahead_finish();
    TransferFixture::TearDown();
  }
};

TEST_F(LookAheadTest, GivesWhatWasFoundOnceAndNothingItCannotVouchFor) {
  write_file(at("d/f"), "12345");
  write_file(at("other/g"), "1");
  ASSERT_EQ(symlink("d", at("link").c_str()), 0);
  write_file(at("plain"), "x");
  add("d", S_IFDIR | 0755);
  add("d/f", S_IFREG | 0644, 5);
  add("d/missing", S_IFREG | 0644);
  add("gone/x", S_IFREG | 0644);
  add("link/f", S_IFREG | 0644);   // through a symbolic link: the generator's to resolve
  add("plain/x", S_IFREG | 0644);  // ENOTDIR: its message is the generator's
  arrive();

  struct stat st;
  ASSERT_EQ(1, lookahead_take(1, "d/f", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(5, st.st_size);
  EXPECT_EQ(-1, lookahead_take(1, "d/f", &st)) << "a result was given out twice";
  errno = 0;
  EXPECT_EQ(0, lookahead_take(2, "d/missing", &st));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, lookahead_take(3, "gone/x", &st));
  EXPECT_EQ(-1, lookahead_take(4, "link/f", &st));
  EXPECT_EQ(-1, lookahead_take(5, "plain/x", &st));
  ASSERT_EQ(1, lookahead_take(0, "d", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A change this process makes at a path or above it voids what lies
// below; setting times voids the path alone; permissions set again to the
// bits they have change nothing.
TEST_F(LookAheadTest, ChangesByThisProcessVoidWhatTheyReach) {
  for (const char* d : {"a", "b", "c", "e"}) {
    write_file(at(std::string(d) + "/f"), "1");
    write_file(at(std::string(d) + "/g"), "1");
  }
  for (const char* d : {"a", "b", "c", "e"}) {
    add(d, S_IFDIR | 0755);
    add(std::string(d) + "/f", S_IFREG | 0644, 1);
    add(std::string(d) + "/g", S_IFREG | 0644, 1);
  }
  arrive();
  struct stat st;
  ASSERT_EQ(0, fs_chmod("a", 0755));  // the same bits
  EXPECT_EQ(1, lookahead_take(1, "a/f", &st));
  ASSERT_EQ(0, fs_chmod("b", 0700));
  EXPECT_EQ(-1, lookahead_take(4, "b/f", &st));
  ASSERT_EQ(0, set_modtime("c", 5000));
  EXPECT_EQ(1, lookahead_take(7, "c/f", &st)) << "times of c void what is inside";
  ASSERT_EQ(0, fs_unlink("e/g"));
  EXPECT_EQ(-1, lookahead_take(11, "e/g", &st));
  EXPECT_EQ(1, lookahead_take(10, "e/f", &st)) << "a sibling was voided";
  ASSERT_EQ(0, fs_chmod(".", 0700));
  EXPECT_EQ(-1, lookahead_take(2, "a/g", &st)) << "a change at the top voids everything";
}

}  // namespace
}  // namespace kavit
