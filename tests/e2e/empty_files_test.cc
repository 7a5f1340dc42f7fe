// Trees of empty files beside files with data in the same directories, as
// the receiver takes them: through its writers, or on its own thread when no
// writer runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

// Options that keep the writers running, and options under which the
// receiver writes every file itself.
struct receiver_mode {
  const char* name;
  std::vector<std::string> options;
};

class EmptyFiles : public ::testing::TestWithParam<receiver_mode> {};

// Three directories of empty files between files of every size class (a
// write-behind file among them); in the destination some empty files are
// files with data of other modes and times, some files with data are empty,
// and one empty file is already there as it should be.  A copy makes the
// trees agree, leaves no temporary file, and a second run changes nothing.
TEST_P(EmptyFiles, ArriveExactBesideFilesWithData) {
  temp_dir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  make_dir(src);
  make_dir(dst);
  const size_t sizes[] = {1, 700, 70000, 300000};
  for (int d = 0; d < 3; d++) {
    std::string dir = "d" + std::to_string(d);
    make_dir(src + "/" + dir, 0755, kBaseTime);
    make_dir(dst + "/" + dir, 0700, kBaseTime - 50);
    for (int i = 0; i < 60; i++) {
      std::string rel = dir + "/f" + std::to_string(i);
      mode_t mode = i % 5 == 0 ? 0600 : (i % 7 == 0 ? 0755 : 0644);
      int64_t mtime = kBaseTime + i;
      if (i % 3 == 0) {
        ASSERT_TRUE(write_file(src + "/" + rel, "", mode, mtime));
        if (i % 9 == 0) {
          ASSERT_TRUE(write_file(dst + "/" + rel, random_bytes(5000, i), 0666, mtime - 9));
        }
        if (i == 30) {
          ASSERT_TRUE(write_file(dst + "/" + rel, "", mode, mtime));
        }
      } else {
        size_t size = d == 1 && i == 31 ? size_t{5} << 20 : sizes[i % 4];
        ASSERT_TRUE(write_file(src + "/" + rel, random_bytes(size, 100 * d + i), mode, mtime));
        if (i % 4 == 1) {
          ASSERT_TRUE(write_file(dst + "/" + rel, "", 0644, mtime - 3));
        }
      }
    }
  }
  for (int pass = 0; pass < 2; pass++) {
    std::vector<std::string> argv = {kavit_binary(), "-a"};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    argv.insert(argv.end(), {src + "/", dst + "/"});
    run_result r = run(argv);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", compare_trees(snapshot(src), snapshot(dst), CMP_ARCHIVE)) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(Receiver, EmptyFiles,
                         ::testing::Values(receiver_mode{"writers", {}},
                                           receiver_mode{"own_thread", {"--partial"}},
                                           receiver_mode{"own_thread_sparse", {"--sparse"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
