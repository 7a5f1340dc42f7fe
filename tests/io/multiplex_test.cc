#include "io/multiplex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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

// write_vectored of bulk data sends whole frames from the pieces: the frames
// are those the buffer makes, whatever the buffer held before and however
// the pieces cut the data, and a message after it still finds the frame
// being filled cut where it stood.
TEST_F(MultiplexOut, VectoredWritesKeepTheFrames) {
  struct scenario {
    const char* name;
    size_t lead;  // bytes written before, one by one
    std::vector<size_t> pieces;
  };
  std::vector<size_t> tokens, ones(20000, 1);
  for (int i = 0; i < 5; i++) tokens.insert(tokens.end(), {4, 32768});
  const scenario cases[] = {
      {"token runs, empty buffer", 0, tokens},
      {"token runs behind one byte", 1, tokens},
      {"behind a frame short of one byte", 4091, tokens},
      {"behind one whole frame", 4092, tokens},
      {"behind fifteen frames and a bit", 15 * 4092 + 7, tokens},
      {"one large piece", 3000, {100000}},
      {"empty pieces among others", 10, {0, 20000, 0, 0, 5, 4087, 0}},
      {"pieces of one byte", 100, ones},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    ASSERT_GE(fcntl(out, F_SETPIPE_SZ, 1 << 20), 400000);
    size_t total = c.lead;
    for (size_t n : c.pieces) total += n;
    std::string data(total + 5000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 11 + i / 4091);
    io_start_multiplex_out(out);
    for (size_t i = 0; i < c.lead; i++) write_byte(out, static_cast<uint8_t>(data[i]));
    std::vector<struct iovec> iov;
    size_t at = c.lead;
    for (size_t n : c.pieces) {
      iov.push_back({data.data() + at, n});
      at += n;
    }
    write_vectored(out, iov.data(), static_cast<int>(iov.size()));
    EXPECT_EQ(io_multiplex_write(MSG_INFO, "note", 4), 1);
    write_bytes(out, data.data() + total, 5000);
    flush_output();
    std::string expected;
    for (size_t f = 0; f < total; f += 4092)
      expected += frame(0, data.substr(f, std::min<size_t>(4092, total - f)));
    expected += frame(MSG_INFO, "note");
    expected += frame(0, data.substr(total, 4092)) + frame(0, data.substr(total + 4092));
    std::string got = sent();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(io_totals.bytes_written, static_cast<int64_t>(expected.size()));
  }
}

using MultiplexIn = IoFixture;

// Scattered reads of framed input guess that full data frames follow.  The
// input here breaks every guess in turn (short and empty frames, a message,
// the input cut inside a header, inside data and at a header) and arrives in
// pieces, each read as far as it goes: the data comes out whole and in
// order, the message is logged once, and while the frames are regular most
// bytes arrive straight into place.
TEST_F(MultiplexIn, ScatteredReadsRecoverFromWrongGuesses) {
  ASSERT_GE(fcntl(feed_fd, F_SETPIPE_SZ, 1 << 20), 400000);
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13 + i / 997);
  // The wire, cut into pieces; after each piece, the data bytes it holds.
  std::vector<std::string> pieces;
  std::vector<size_t> data_upto;
  std::string wire;
  size_t at = 0;
  auto add = [&](size_t n) {
    wire += frame(0, data.substr(at, n));
    at += n;
  };
  size_t fed = 0;
  auto cut = [&](size_t keep_back) {  // the piece ends keep_back bytes before the wire's end
    size_t end = wire.size() - keep_back;
    pieces.push_back(wire.substr(fed, end - fed));
    fed = end;
    size_t in_data = 0;
    for (size_t h = 0; h + 4 <= end;) {
      uint32_t head =
          static_cast<uint32_t>(decode_int32(reinterpret_cast<const uint8_t*>(wire.data() + h)));
      size_t len = head & 0xFFFFFF;
      if ((head >> 24) == MPLX_BASE) in_data += std::min(len, end - h - 4);
      h += 4 + len;
    }
    data_upto.push_back(in_data);
  };
  for (int i = 0; i < 10; i++) add(4092);
  cut(0);                                  // at a header
  add(4092), add(100), add(4092), add(0);  // a short and an empty frame
  add(4092);
  cut(4092 + 2);  // inside a header
  wire += frame(MSG_ERROR, "between\n");
  add(4092), add(4092);
  cut(1000);  // inside data
  while (at + 4092 <= data.size()) add(4092);
  add(data.size() - at);
  cut(0);
  ASSERT_EQ(at, data.size());
  auto read_all = [&] {
    alarm(20);  // a reader that lost bytes would wait for them for ever
    io_start_multiplex_in(in);
    std::string got(data.size() + 65536, '\0');
    size_t have = 0, straight = 0;
    for (size_t p = 0; p < pieces.size(); p++) {
      feed(pieces[p]);
      while (have < data_upto[p]) {
        // Pieces like a literal run's: a length word, then its data.
        struct iovec iov[3] = {{got.data() + have, 4},
                               {got.data() + have + 4, 30000},
                               {got.data() + have + 30004, 30000}};
        size_t n = read_scattered(in, iov, 3);
        straight += n;
        if (n == 0) read_bytes(in, got.data() + have, n = 1);
        have += n;
      }
    }
    got.resize(have);
    exit(got == data && straight > data.size() / 2 &&
                 io_totals.bytes_read == static_cast<int64_t>(wire.size())
             ? 0
             : 2);
  };
  EXPECT_EXIT(read_all(), testing::ExitedWithCode(0), "^between\n$");
}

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
