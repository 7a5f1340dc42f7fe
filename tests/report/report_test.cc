/*
 * Checks the totals and progress lines printed for the user, and the totals a sending server
 * passes to its client. The tests set the process-wide opt, stats and io_totals by hand, call the
 * reporting functions and compare captured stdout. Where totals cross, one process plays both ends
 * of a pipe in turn, server first, so the client's read finds its data waiting.
 */
#include "report/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include "io/channel.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/process_state.h"

namespace kavit {
namespace {

class StatsTest : public testing::Test {
 protected:
  // The globals outlive a test, so they are reset on both sides of it.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() { kavit_test::reset_process_state(); }
};

TEST_F(StatsTest, QuietWithoutVerboseAndNoTotalsCross) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);  // a read would meet the end of the stream and end the process
  opt.stats = 1;
  testing::internal::CaptureStdout();
  report_stats(fds[0]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  opt.is_server = 1;
  opt.is_sender = 1;
  report_stats(fds[0]);  // nothing is written either
  close(fds[0]);
}

TEST_F(StatsTest, TotalsCrossSwappedAndReportIsExact) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  proto.remote_version = 19;

  // The sending server's side.
  opt.verbose = 1;
  opt.is_server = 1;
  opt.is_sender = 1;
  io_totals.bytes_read = 111;
  io_totals.bytes_written = 5000000000;  // takes the long form
  stats.size_total = 333;
  report_stats(fds[1]);
  // Must come before the close, so that totals still buffered reach the pipe.
  flush_output();
  close(fds[1]);

  // The receiving client's side.
  opt = settings{};
  opt.verbose = 1;
  opt.stats = 1;
  opt.start_time = time(nullptr);
  // With stats cleared, the 333 expected below can only come through the pipe. io_totals still
  // holds the server's unswapped values, so the client has to replace both.
  stats = transfer_stats{};
  stats.file_count = 7;
  stats.transferred_count = 3;
  stats.size_transferred = 1234;
  stats.literal_bytes = 1000;
  stats.matched_bytes = 234;
  stats.file_list_bytes = 99;
  testing::internal::CaptureStdout();
  report_stats(fds[0]);
  std::string out = testing::internal::GetCapturedStdout();
  close(fds[0]);
  EXPECT_EQ(io_totals.bytes_written, 111);
  EXPECT_EQ(io_totals.bytes_read, 5000000000);
  EXPECT_EQ(stats.size_total, 333);
  // Only the rate depends on elapsed time, so it alone is matched by a pattern. The speedup is 333
  // / (111 + 5000000000), which prints as 0.00.
  std::regex expected(
      "\nNumber of files: 7\n"
      "Number of files transferred: 3\n"
      "Total file size: 333 bytes\n"
      "Total transferred file size: 1234 bytes\n"
      "Literal data: 1000 bytes\n"
      "Matched data: 234 bytes\n"
      "File list size: 99\n"
      "Total bytes written: 111\n"
      "Total bytes read: 5000000000\n\n"
      "wrote 111 bytes  read 5000000000 bytes  [0-9]+\\.[0-9]{2} bytes/sec\n"
      "total size is 333  speedup is 0\\.00\n");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(StatsTest, SendingClientPrintsSummaryOnly) {
  opt.verbose = 1;
  opt.is_sender = 1;
  opt.start_time = time(nullptr);
  io_totals.bytes_written = 100;
  io_totals.bytes_read = 100;
  stats.size_total = 10000;
  testing::internal::CaptureStdout();
  // This side has no totals to fetch, so no real descriptor is needed. The speedup is 10000 / (100
  // + 100) = 50.00.
  report_stats(-1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      std::regex_match(out, std::regex("wrote 100 bytes  read 100 bytes  [0-9.]+ bytes/sec\n"
                                       "total size is 10000  speedup is 50\\.00\n")))
      << out;
}

TEST_F(StatsTest, ProgressLines) {
  opt.progress = 1;
  testing::internal::CaptureStdout();
  // Steps of 1024 each pass the 1000-byte threshold, so every offset but 0 is shown. Percentages
  // are cut, not rounded: 8192 of 10000 is 81.92 and prints as 81.
  for (int64_t offset = 0; offset < 10000; offset += 1024) progress_update(offset, 10000);
  progress_update(10000, 10000);  // only 784 beyond the last shown
  progress_end();
  progress_update(500, 10000);   // last shown is back at 0: not yet 1000 beyond
  progress_update(1001, 10000);  // shown
  progress_end();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "1024 (10%)\r2048 (20%)\r3072 (30%)\r4096 (40%)\r5120 (51%)\r6144 (61%)\r"
            "7168 (71%)\r8192 (81%)\r9216 (92%)\r\n"
            "1001 (10%)\r\n");
}

TEST_F(StatsTest, ServerShowsNoProgress) {
  opt.progress = 1;
  opt.is_server = 1;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  progress_update(5000, 10000);
  progress_end();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StatsTest, ProgressOfAnEmptySizeDoesNotMisbehave) {
  opt.progress = 1;
  testing::internal::CaptureStdout();
  // A size of zero must give 100% rather than a division by zero.
  progress_update(4096, 0);
  progress_end();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "4096 (100%)\r\n");
}

}  // namespace
}  // namespace kavit
