// The generator against a scripted sender and receiver.

#include "transfer/generator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "delta/checksum.h"
#include "support/temp_dir.h"
#include "transfer/transfer_fixture.h"

namespace kavit {
namespace {

using kavit_test::path_exists;
using kavit_test::write_file;

void set_mtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

class GeneratorTest : public TransferFixture {
 protected:
  // Runs both phases with no redo from the receiver; the requests written.
  std::string generate() {
    EXPECT_EQ(write(redo_write, le32(-1).data(), 4), 4);
    generate_files(out, list, nullptr, redo_read);
    return sent();
  }
};

TEST_F(GeneratorTest, RequestsOnlyWhatDiffers) {
  opt.links = 1;
  write_file(at("same"), "12345");
  set_mtime(at("same"), 1000);
  write_file(at("stale"), std::string(1401, 'x'));
  set_mtime(at("stale"), 999);
  add("d", S_IFDIR | 0755);
  file_entry* l = add("l", S_IFLNK | 0777);
  l->link = strdup("same");
  add("missing", S_IFREG | 0644, 10);
  add("same", S_IFREG | 0644, 5, 1000);
  add("stale", S_IFREG | 0644, 1401, 1000);
  std::string got = generate();

  std::string expect = le32(2) + le32(0) + le32(700) + le32(0);  // missing: no basis
  expect += le32(4) + le32(3) + le32(700) + le32(1);             // stale: 3 blocks, last 1 byte
  ASSERT_EQ(got.size(), expect.size() + 3 * 6 + 8);              // 4 weak + 2 strong per block
  EXPECT_EQ(got.substr(0, 16), expect.substr(0, 16));
  EXPECT_EQ(got.substr(16, 16), expect.substr(16));
  EXPECT_EQ(got.substr(got.size() - 8), le32(-1) + le32(-1));
  struct stat st;
  ASSERT_EQ(lstat(at("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char target[64] = {};
  ASSERT_GT(readlink(at("l").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "same");
}

TEST_F(GeneratorTest, DryRunSendsIndicesAloneAndMakesNothing) {
  opt.dry_run = 1;
  opt.verbose = 1;
  add("d", S_IFDIR | 0755);
  add("f", S_IFREG | 0644, 3);
  EXPECT_EQ(generate(), le32(1) + le32(-1) + le32(-1));
  EXPECT_FALSE(path_exists(at("d")));
}

TEST_F(GeneratorTest, RedoIndicesAreAskedAgainWithFullChecksums) {
  write_file(at("f"), "abc");
  set_mtime(at("f"), 1000);
  add("f", S_IFREG | 0644, 3, 1000);
  std::string redo = le32(0) + le32(-1);
  ASSERT_EQ(write(redo_write, redo.data(), redo.size()), 8);
  generate_files(out, list, nullptr, redo_read);
  // Phase 1 skips the up-to-date file; phase 2 asks for it with 16-byte sums.
  EXPECT_EQ(sent(), le32(-1) + le32(0) + le32(1) + le32(700) + le32(3) + sent().substr(20, 4 + 16) +
                        le32(-1));
  EXPECT_EQ(sent().size(), 4u + 16 + 20 + 4);
}

// A destination reached through a link that leaves the tree is never read
// (no signatures of an outside file) and never written.
TEST_F(GeneratorTest, NothingBeyondALinkOutOfTheTree) {
  write_file(dir / "outside/f", "secret");
  ASSERT_EQ(symlink("../outside", at("d").c_str()), 0);
  add("d/f", S_IFREG | 0644, 6);
  add("d/sub", S_IFDIR | 0755);
  testing::internal::CaptureStderr();
  std::string got = generate();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, le32(-1) + le32(-1));
  EXPECT_NE(err.find("outside the destination"), std::string::npos);
  EXPECT_FALSE(path_exists(dir / "outside/sub"));
  EXPECT_GT(file_failures(), 0);
}

// --checksum reads the file it examined: a link that took the file's place
// after the examination (here: a status that says regular file for what is
// now a link to a file outside) is not read through.
TEST_F(GeneratorTest, ChecksumNeverReadsThroughALink) {
  write_file(dir / "outside/f", "secret");
  ASSERT_EQ(symlink((dir / "outside/f").c_str(), at("f").c_str()), 0);
  file_entry* e = add("f", S_IFREG | 0644, 6);
  opt.checksum = 1;
  proto.strong_sum_length = SUM_LENGTH;
  e->sum = static_cast<char*>(calloc(1, SUM_LENGTH));
  whole_file_checksum((dir / "outside/f").c_str(), e->sum, 6);
  struct stat st;
  ASSERT_EQ(stat((dir / "outside/f").c_str(), &st), 0);
  EXPECT_FALSE(file_matches("f", e, &st));
}

}  // namespace
}  // namespace kavit
