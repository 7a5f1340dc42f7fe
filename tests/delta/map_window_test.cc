/*
 * Checks the sliding window that map_ptr keeps over a file: which bytes a request returns, where
 * the window is placed, and what happens at or past the end of the file. A fixture writes seeded
 * random data to a temporary file, and the tests compare each returned range with the same range
 * of the in-memory copy. Some tests also read the window's own fields, which describe the state
 * left by the latest request, so those checks must follow the request they concern.
 */
#include "delta/map_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "delta_test_util.h"
#include "support/temp_dir.h"

namespace kavit {
namespace {

class MapWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    kavit_test::reset_delta_state();
    data = kavit_test::random_bytes(3 * 1048576 + 1000, 7);
    kavit_test::write_file(dir / "f", data);
    fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
  }
  // Runs even when the assertion in SetUp fails, so the descriptor may still be -1 here.
  void TearDown() override {
    if (fd >= 0) close(fd);
  }

  // Trims the copy to the bytes left in the file, so a request may run past the end. The count can
  // be negative for an offset beyond the end, but it is used only when map_ptr returned a pointer.
  std::string get(map_window* w, int64_t offset, int64_t len) {
    const char* p = map_ptr(w, offset, len);
    int64_t avail = std::min(len, w->file_size - offset);
    return p == nullptr ? std::string("<none>") : std::string(p, static_cast<size_t>(avail));
  }

  kavit_test::temp_dir dir;
  std::string data;
  int fd = -1;
};

// The expected start is the offset less 65536, rounded down to a multiple of 32768: 100000 - 65536
// = 34464 gives 32768.
TEST_F(MapWindowTest, WindowPlacement) {
  const struct {
    int64_t offset, len, start;
  } cases[] = {
      {65536, 100, 0},      {65537, 100, 0},        {98304, 100, 32768},
      {100000, 100, 32768}, {2000000, 10, 1933312}, {131072, 1, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    unique_map_window w(map_file(fd, static_cast<int64_t>(data.size())));
    // A first request far away so that the case's request must move the window.
    get(w.get(), 3 * 1048576, 10);
    EXPECT_EQ(get(w.get(), c.offset, c.len), data.substr(c.offset, c.len));
    EXPECT_EQ(w->window_start, c.start);
    EXPECT_EQ(w->window_len, MAP_WINDOW_SIZE);
  }
}

TEST_F(MapWindowTest, ClipsAtTheEndAndGrowsForLongRequests) {
  int64_t size = static_cast<int64_t>(data.size());
  unique_map_window w(map_file(fd, size));
  EXPECT_EQ(map_ptr(w.get(), 5, 0), nullptr);
  EXPECT_EQ(get(w.get(), size - 4, 10), data.substr(size - 4));
  EXPECT_EQ(w->window_start + w->window_len, size);
  EXPECT_EQ(map_ptr(w.get(), size, 1), nullptr);
  EXPECT_EQ(map_ptr(w.get(), size + 100000, 1), nullptr);
  EXPECT_EQ(map_ptr(w.get(), -1, 10), nullptr);

  // Longer than the window size, past 64 KiB: one window covers it all.
  EXPECT_EQ(get(w.get(), 200000, 2 * 1048576), data.substr(200000, 2 * 1048576));
  // 200000 - 65536 = 134464 rounds down to 4 * 32768 = 131072; the window then reaches exactly to
  // the end of the request.
  EXPECT_EQ(w->window_start, 131072);
  EXPECT_EQ(w->window_len, 200000 + 2 * 1048576 - 131072);

  // Inside the window: no refill, same buffer.
  const char* before = w->buffer;
  EXPECT_EQ(get(w.get(), 1000000, 5000), data.substr(1000000, 5000));
  EXPECT_EQ(w->buffer, before);
  EXPECT_EQ(w->window_start, 131072);
}

TEST_F(MapWindowTest, RandomAccessReadsTheRightBytes) {
  int64_t size = static_cast<int64_t>(data.size());
  unique_map_window w(map_file(fd, size));
  std::mt19937 gen(8);
  for (int i = 0; i < 300; i++) {
    // The offset stays below the size, but the length may pass the end; get and substr both clip
    // there.
    int64_t off = gen() % size;
    int64_t len = 1 + gen() % 70000;
    ASSERT_EQ(get(w.get(), off, len), data.substr(off, len)) << off << " " << len;
  }
}

TEST_F(MapWindowTest, ShrunkFileReadsAsZeros) {
  int64_t size = static_cast<int64_t>(data.size());
  // Truncated between map_file and the first request.
  unique_map_window w(map_file(fd, size));
  ASSERT_EQ(truncate((dir / "f").c_str(), size - 100), 0);
  // The request spans the new end: 200 bytes remain and the last 100 are gone.
  EXPECT_EQ(get(w.get(), size - 300, 300), data.substr(size - 300, 200) + std::string(100, '\0'));

  // Truncated to nothing while a window is in use: what was read stays,
  // anything read afterwards is zeros.
  unique_map_window w2(map_file(fd, size - 100));
  EXPECT_EQ(get(w2.get(), 0, 10), data.substr(0, 10));
  ASSERT_EQ(truncate((dir / "f").c_str(), 0), 0);
  EXPECT_EQ(get(w2.get(), 2 * 1048576, 4096), std::string(4096, '\0'));
}

TEST_F(MapWindowTest, OffsetsPastFourGigabytes) {
  // A sparse file of 5 GiB with data at 4 GiB + 10 and at the very end.
  int big = open((dir / "big").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(big, 0);
  const int64_t size = int64_t{5} << 30;
  ASSERT_EQ(ftruncate(big, size), 0);
  const int64_t at = (int64_t{4} << 30) + 10;
  ASSERT_EQ(pwrite(big, "past4G", 6, at), 6);
  ASSERT_EQ(pwrite(big, "end", 3, size - 3), 3);
  unique_map_window w(map_file(big, size));
  // The explicit length keeps the embedded zero bytes, which come from the holes around the six
  // written ones.
  EXPECT_EQ(get(w.get(), at - 2, 10), std::string("\0\0past4G\0\0", 10));
  // Gives 4294901760, or 4 GiB - 65536; an offset cut to 32 bits would land near the start of the
  // file instead.
  EXPECT_EQ(w->window_start, (at - 65536) / 32768 * 32768);
  EXPECT_EQ(get(w.get(), size - 3, 100), "end");
  close(big);
}

}  // namespace
}  // namespace kavit
