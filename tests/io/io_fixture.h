#pragma once
// A channel under test: the layer reads from `in` and writes to `out`, two
// pipes whose other ends the test drives byte by byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "io/channel.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/process_state.h"

namespace kavit {

class IoFixture : public testing::Test {
 protected:
  void SetUp() override {
    kavit_test::reset_process_state();
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    in = a[0];
    feed_fd = a[1];
    out = b[1];
    sink_fd = b[0];
  }

  void TearDown() override {
    kavit_test::reset_process_state();
    for (int fd : {in, feed_fd, out, sink_fd})
      if (fd >= 0) close(fd);
  }

  // Fresh pipes and state, for one more case in the same test.
  void renew() {
    TearDown();
    SetUp();
  }

  // Bytes the peer sends to the layer.
  void feed(const std::string& bytes) {
    ASSERT_EQ(write(feed_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The peer hangs up.
  void close_feed() {
    close(feed_fd);
    feed_fd = -1;
  }
  // Everything the layer has written so far (the sink never blocks).
  std::string sent() {
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd p{sink_fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) break;
      ssize_t n = read(sink_fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  int in = -1, feed_fd = -1, out = -1, sink_fd = -1;
};

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace kavit
