// The sender against a scripted generator.

#include "transfer/sender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "transfer/transfer_fixture.h"

namespace kavit {
namespace {

using kavit_test::write_file;

// The sender reads ahead from its input while it writes, so its input is a
// pipe whose writing end stays open (a file would end where the script does).
class SenderTest : public TransferFixture {
 protected:
  int script(const std::string& bytes) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    pipes.push_back(p[0]);
    pipes.push_back(p[1]);
    return p[0];
  }
  void TearDown() override {
    for (int fd : pipes) close(fd);
    TransferFixture::TearDown();
  }
  std::vector<int> pipes;
};

TEST_F(SenderTest, AnswersRequestsAndSkipsAVanishedFile) {
  write_file(at("a"), "hello");
  add("a", S_IFREG | 0644, 5);
  add("gone", S_IFREG | 0644, 5);
  std::string no_sums = le32(0) + le32(700) + le32(0);
  int from_generator = script(le32(1) + no_sums + le32(0) + no_sums + le32(-1) + le32(-1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_files(list, out, from_generator), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("send_files failed to open gone: "), std::string::npos) << err;
  EXPECT_EQ(sent(), literal_reply(0, "hello", file_sum("hello")) + le32(-1) + le32(-1));
  EXPECT_EQ(proto.io_error, 1);
  EXPECT_EQ(transfer_exit_code(), EXIT_PARTIAL_TRANSFER);
  EXPECT_EQ(stats.transferred_count, 2);
  proto.io_error = 0;
}

using SenderDeathTest = SenderTest;

TEST_F(SenderDeathTest, InvalidIndexIsFatal) {
  add("a", S_IFREG | 0644, 5);
  EXPECT_EXIT(send_files(list, out, script(le32(9))), testing::ExitedWithCode(1),
              "Invalid file index 9 \\(count=1\\)");
  EXPECT_EXIT(send_files(list, out, script(le32(0) + le32(-3) + le32(700) + le32(0))),
              testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kavit
