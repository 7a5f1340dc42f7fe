#include "io/multiplex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "io/channel.h"
#include "io/io_fixture.h"
#include "io/wire.h"
#include "support/log.h"

namespace kavit {
namespace {

std::string header(int tag, uint32_t len) {
  uint8_t b[4];
  encode_int32(b, static_cast<int32_t>((static_cast<uint32_t>(tag + MPLX_BASE) << 24) | len));
  return std::string(reinterpret_cast<char*>(b), 4);
}

std::string frame(int tag, const std::string& payload) {
  return header(tag, static_cast<uint32_t>(payload.size())) + payload;
}

using MultiplexOut = IoFixture;

TEST_F(MultiplexOut, OffUntilStarted) {
  EXPECT_FALSE(multiplex_out_on());
  EXPECT_EQ(io_multiplex_write(MSG_ERROR, "x", 1), 0);
  EXPECT_EQ(sent(), "");
}

TEST_F(MultiplexOut, MessageFollowsTheDataBufferedBeforeIt) {
  start_output_buffering(out);
  write_bytes(out, "raw", 3);  // buffered before the switch: leaves unframed
  io_start_multiplex_out(out);
  EXPECT_EQ(sent(), "raw");

  std::string data(100, 'd');
  write_bytes(out, data.data(), data.size());
  EXPECT_EQ(io_multiplex_write(MSG_ERROR, "hello", 5), 1);
  EXPECT_EQ(sent(), frame(0, data) + frame(MSG_ERROR, "hello"));
  EXPECT_EQ(header(MSG_ERROR, 20), bytes({0x14, 0, 0, 8}));
}

TEST_F(MultiplexOut, DataFramesHoldOneOutputBuffer) {
  io_start_multiplex_out(out);
  std::string data(5000, 'x');
  write_bytes(out, data.data(), data.size());
  end_output_buffering();  // flushes, but the buffer stays while framing
  write_int32(out, 1);
  flush_output();
  std::string wire = sent();
  EXPECT_EQ(wire.substr(0, 4), bytes({0xFC, 0x0F, 0x00, 0x07}));
  EXPECT_EQ(wire, frame(0, data.substr(0, 4092)) + frame(0, data.substr(4092)) +
                      frame(0, bytes({1, 0, 0, 0})));
  EXPECT_EQ(io_totals.bytes_written, static_cast<int64_t>(wire.size()));  // headers count
}

TEST_F(MultiplexOut, LongTextTravelsAsSeveralMessages) {
  io_start_multiplex_out(out);
  std::string text(1500, 'm');
  EXPECT_EQ(io_multiplex_write(MSG_INFO, text.data(), text.size()), 1);
  EXPECT_EQ(sent(), frame(MSG_INFO, text.substr(0, 1023)) + frame(MSG_INFO, text.substr(1023)));
}

// A message raised while a frame is half written must not cut into it.
int nested_result = -1;
ssize_t write_with_nested_message(int fd, const void* buf, size_t len) {
  if (nested_result == -1) nested_result = io_multiplex_write(MSG_ERROR, "inner", 5);
  return write(fd, buf, len);
}

TEST_F(MultiplexOut, NoMessageInsideAFrameBeingWritten) {
  io_start_multiplex_out(out);
  nested_result = -1;
  io_set_write_function(write_with_nested_message);
  write_bytes(out, "abc", 3);
  flush_output();
  EXPECT_EQ(nested_result, 0);
  EXPECT_EQ(sent(), frame(0, "abc"));
}

int write_calls = 0;
ssize_t counting_write(int fd, const void* buf, size_t len) {
  write_calls++;
  return write(fd, buf, len);
}

// Whole frames wait for each other and leave up to 16 in one write, while
// every frame still ends where a 4092-byte buffer would have filled or where
// a flush or a message came: the same bytes as one write per frame.
TEST_F(MultiplexOut, WholeFramesLeaveTogetherWithUnchangedBoundaries) {
  // Room for everything in the sink, which is read only at the end.
  ASSERT_GE(fcntl(out, F_SETPIPE_SZ, 1 << 20), 400000);
  io_start_multiplex_out(out);
  write_calls = 0;
  io_set_write_function(counting_write);
  std::string data = std::string(200000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4093);
  // Pieces of odd sizes, a flush after the first 50,000 bytes and a message
  // after 120,000.
  std::string expected, since_flush;
  auto cut = [&]() {
    for (size_t at = 0; at < since_flush.size(); at += 4092)
      expected += frame(0, since_flush.substr(at, 4092));
    since_flush.clear();
  };
  size_t done = 0;
  bool flushed = false, messaged = false;
  while (done < data.size()) {
    size_t n = std::min<size_t>(777, data.size() - done);
    write_bytes(out, data.data() + done, n);
    since_flush += data.substr(done, n);
    done += n;
    if (!flushed && done >= 50000) {
      flush_output();
      cut();
      flushed = true;
    }
    if (!messaged && done >= 120000) {
      EXPECT_EQ(io_multiplex_write(MSG_INFO, "note", 4), 1);
      cut();
      expected += frame(MSG_INFO, "note");
      messaged = true;
    }
  }
  flush_output();
  cut();
  io_set_write_function(nullptr);
  EXPECT_EQ(sent(), expected);
  // 49 data frames and a message: one write per 16 frames, plus the writes
  // at the flush, the message and the end.
  EXPECT_LE(write_calls, 9) << write_calls << " writes";
}

using MultiplexIn = IoFixture;

TEST_F(MultiplexIn, DataFramesJoinIntoOneStream) {
  io_start_multiplex_in(in);
  EXPECT_TRUE(multiplex_in_on(in));
  EXPECT_FALSE(multiplex_in_on(out));
  feed(frame(0, "ab") + frame(0, "") + frame(0, "cdef") + frame(0, std::string(3000, 'z')));
  char buf[7] = {};
  read_bytes(in, buf, 6);
  EXPECT_STREQ(buf, "abcdef");
  std::string rest(3000, '\0');
  read_bytes(in, rest.data(), rest.size());
  EXPECT_EQ(rest, std::string(3000, 'z'));
  EXPECT_EQ(io_totals.bytes_read, 4 * 4 + 6 + 3000);
}

TEST_F(MultiplexIn, ReadAheadHoldsUnwrappedData) {
  io_start_multiplex_in(in);
  set_read_ahead_fd(in);
  feed(frame(0, bytes({5, 0})) + frame(0, bytes({0, 0, 9})));
  EXPECT_EQ(read_int32(in), 5);
  EXPECT_EQ(read_byte(in), 9);
}

TEST_F(MultiplexIn, MessagesAreLoggedBetweenData) {
  std::string longest(1023, 'L');
  feed(frame(0, "ab") + frame(MSG_ERROR, "daemon says hi\n") + frame(MSG_ERROR, longest) +
       frame(0, "c"));
  EXPECT_EXIT(
      {
        io_start_multiplex_in(in);
        char buf[3];
        read_bytes(in, buf, 3);
        exit(std::string(buf, 3) == "abc" ? 0 : 2);
      },
      testing::ExitedWithCode(0), "^daemon says hi\n" + longest + "$");
}

TEST_F(MultiplexIn, BadFramesEndTheRun) {
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {frame(MSG_ERROR, std::string(1024, 'x')), "^multiplexing overflow 1024\n\n$"},
      {bytes({0, 0, 0, 10}), "^unexpected tag 3\n$"},
      {bytes({0, 0, 0, 0}), "^unexpected tag -7\n$"},
      {bytes({0, 0, 0, 0xFF}), "^unexpected tag -8\n$"},
      {frame(0, "ab").substr(0, 5), "^unexpected EOF in read_timeout\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    renew();  // a dead child leaves its unread bytes in the pipe
    feed(c.input);
    close_feed();
    EXPECT_EXIT(
        {
          io_start_multiplex_in(in);
          char buf[4];
          read_bytes(in, buf, 4);
        },
        testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(MultiplexIn, UnreadDataAtTheSwitchIsRefused) {
  feed("12345678");
  set_read_ahead_fd(in);
  ASSERT_EQ(read_byte(in), '1');  // the rest now waits in the read-ahead area
  EXPECT_EXIT(io_start_multiplex_in(in), testing::ExitedWithCode(1),
              "^ERROR: data in read buffer at mplx start\n$");
}

// Framed input is read from the descriptor in large pieces and taken apart
// from there: data split across frames and pieces, empty frames, a message
// between frames, and a read larger than the buffer all come out whole, and
// every byte read counts once.
TEST_F(MultiplexIn, FramesTakenApartFromLargeReads) {
  ASSERT_GE(fcntl(feed_fd, F_SETPIPE_SZ, 1 << 20), 400000);
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13 + i / 999);
  std::string wire;
  size_t at = 0;
  for (size_t n : {size_t{1}, size_t{4092}, size_t{0}, size_t{777}, size_t{4092}}) {
    wire += frame(0, data.substr(at, n));
    at += n;
  }
  wire += frame(MSG_ERROR, "between\n");
  while (at < data.size()) {
    size_t n = std::min<size_t>(4092, data.size() - at);
    wire += frame(0, data.substr(at, n));
    at += n;
  }
  feed(wire);
  close_feed();
  EXPECT_EXIT(
      {
        io_start_multiplex_in(in);
        std::string got(data.size(), '\0');
        read_bytes(in, got.data(), 3);
        read_bytes(in, got.data() + 3, 5000);
        read_bytes(in, got.data() + 5003, 200000);  // larger than one read of the socket
        read_bytes(in, got.data() + 205003, data.size() - 205003);
        exit(got == data && io_totals.bytes_read == static_cast<int64_t>(wire.size()) ? 0 : 2);
      },
      testing::ExitedWithCode(0), "^between\n$");
}

TEST_F(MultiplexIn, FramedChannelRoundTrip) {
  // The writing end frames, the reading end unwraps: one pipe, one process.
  io_start_multiplex_out(out);
  std::string data;
  for (int i = 0; i < 20000; i++) data.push_back(static_cast<char>(i * 7));
  write_bytes(out, data.data(), 9000);
  write_int64(out, 123456);
  write_bytes(out, data.data() + 9000, data.size() - 9000);
  flush_output();
  std::string wire = sent();
  multiplex_reset_state();
  io_start_multiplex_in(in);
  feed(wire);
  std::string got(9000, '\0');
  read_bytes(in, got.data(), got.size());
  EXPECT_EQ(read_int64(in), 123456);
  std::string tail(data.size() - 9000, '\0');
  read_bytes(in, tail.data(), tail.size());
  EXPECT_EQ(got + tail, data);
}

}  // namespace
}  // namespace kavit
