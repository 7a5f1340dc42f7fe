/*
 * Checks the byte channel under the protocol: integer forms, line reads, fatal errors, buffering,
 * vectored and concurrent writes, and the version handshake. In the fixture tests, feed supplies
 * what the channel reads from in, and sent takes what has reached the far end of out since the
 * last call. Buffers, counters, timeout and the peer's version are process-wide state, so loops
 * and forked children reset it where an earlier value would change the result. Channel errors end
 * the process, so they are checked in child processes by exit code and the text on stderr.
 */
#include "io/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "io/io_fixture.h"
#include "io/wire.h"

namespace kavit {
namespace {

// The explicit length keeps zero bytes, which a conversion from a C string would cut off: 7
// becomes 07 00 00 00.
std::string int32_bytes(int32_t v) {
  uint8_t b[4];
  encode_int32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

using ChannelEncoding = IoFixture;

TEST_F(ChannelEncoding, WriteInt64PicksShortOrLongFormByVersion) {
  struct Case {
    int32_t version;
    int64_t value;
    std::string wire;
  };
  // From version 16 on, a value above 2147483647 is sent as four FF bytes and then eight
  // little-endian bytes, 12 in all. Version 15 has no long form and gets just the low 32 bits, so
  // 0x123456789A arrives as 9A 78 56 34 and the 0x12 is lost.
  const Case cases[] = {
      {19, 0, bytes({0, 0, 0, 0})},
      {19, 2147483647, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {19, 2147483648LL, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0, 0, 0, 0})},
      {16, 0x123456789ALL, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0, 0})},
      {15, 2147483648LL, bytes({0, 0, 0, 0x80})},
      {15, 0x123456789ALL, bytes({0x9A, 0x78, 0x56, 0x34})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " value " << c.value);
    proto.remote_version = c.version;
    write_int64(out, c.value);
    EXPECT_EQ(sent(), c.wire);
  }
}

TEST_F(ChannelEncoding, SmallIntegersAreLittleEndian) {
  write_int32(out, -2);
  write_int32(out, 0x01020304);
  write_byte(out, 0xAB);
  // Text goes out with neither a length nor a NUL, so the reader has to know its size.
  write_text(out, "ok");
  EXPECT_EQ(sent(), bytes({0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 0xAB, 'o', 'k'}));
}

TEST_F(ChannelEncoding, Int64RoundTripsAtPowersOfTwo) {
  proto.remote_version = 19;
  std::vector<int64_t> values = {0, 1, INT64_MAX};
  // The loop stops at 62 because shifting a signed 64-bit 1 by 63 does not give a positive value.
  // The form changes at k = 31: 2^31 - 1 takes 4 bytes, 2^31 takes 12.
  for (int k = 1; k < 63; k++) {
    int64_t p = int64_t{1} << k;
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  for (int64_t v : values) write_int64(out, v);
  // All values are read back from one stream, so a wrong length for one of them would shift every
  // value after it.
  feed(sent());
  for (int64_t v : values) EXPECT_EQ(read_int64(in), v);
}

TEST_F(ChannelEncoding, MinusOneIsShortBeforeVersion16) {
  std::string data = bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8});
  proto.remote_version = 15;
  feed(data);
  EXPECT_EQ(read_int64(in), -1);
  EXPECT_EQ(read_int32(in), 0x04030201);  // nothing more was consumed
  EXPECT_EQ(read_int32(in), 0x08070605);

  // For this version the same four FF bytes announce the long form, and the next eight bytes are
  // the value.
  proto.remote_version = 16;
  feed(data);
  EXPECT_EQ(read_int64(in), 0x0807060504030201LL);
}

TEST_F(ChannelEncoding, ReadTextEndsWithNul) {
  feed("hello!");
  // Five characters plus the NUL that read_text adds: the buffer must be one byte larger than the
  // length asked for.
  char buf[6];
  read_text(in, buf, 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(read_byte(in), '!');
}

TEST_F(ChannelEncoding, IoPrintfFormatsAText) {
  io_printf(out, "@KAVITD: %d\n", 19);
  EXPECT_EQ(sent(), "@KAVITD: 19\n");
}

TEST_F(ChannelEncoding, IoPrintfOverTheLimitExitsSilently) {
  std::string big(1100, 'x');
  // The pattern matches an empty stderr only, so the exit has to come without a message.
  EXPECT_EXIT(io_printf(out, "%s", big.c_str()), testing::ExitedWithCode(1), "^$");
}

using ChannelLine = IoFixture;

TEST_F(ChannelLine, Cases) {
  struct Case {
    std::string input;
    size_t limit;
    int result;
    std::string text;
    std::string left;  // what the next reads find
  };
  // The result is 1 only when a newline ended the line; a NUL or a full buffer gives 0. Carriage
  // returns are dropped wherever they stand, so "a\rb\r\n" reads as "ab". The newline or NUL that
  // stops the read is consumed, while a full buffer leaves the rest of the input unread.
  const Case cases[] = {
      {"abc\r\nrest", 20, 1, "abc", "rest"},
      {"a\rb\r\n", 20, 1, "ab", ""},
      {"\n", 20, 1, "", ""},
      {std::string("a\0zz", 4), 20, 0, "a", "zz"},
      {"abcdefgh\n", 5, 0, "abcde", "fgh\n"},
      {"abcde\n", 5, 0, "abcde", "\n"},  // limit reached before the newline is seen
      {"xy\n", 0, 0, "", "xy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(c.input));
    feed(c.input);
    char buf[64];
    // With the buffer full of 'Q', a missing terminator would show up as extra characters in the
    // text.
    memset(buf, 'Q', sizeof buf);
    EXPECT_EQ(read_line(in, buf, c.limit), c.result);
    EXPECT_EQ(std::string(buf), c.text);
    // Reading the remainder also empties the input, so it cannot leak into the next case.
    if (!c.left.empty()) {
      std::string rest(c.left.size(), '\0');
      read_bytes(in, rest.data(), rest.size());
      EXPECT_EQ(rest, c.left);
    }
  }
}

TEST_F(ChannelLine, EofWhileReadingALineIsSilent) {
  feed("partial");
  close_feed();
  char buf[64];
  EXPECT_EXIT(read_line(in, buf, 63), testing::ExitedWithCode(1), "^$");
}

using ChannelDeath = IoFixture;

TEST_F(ChannelDeath, EofMidStream) {
  feed(bytes({1, 2}));
  close_feed();
  EXPECT_EXIT(read_int32(in), testing::ExitedWithCode(1), "^unexpected EOF in read_timeout\n$");
}

TEST_F(ChannelDeath, EofAfterAnyLineIsReported) {
  // Only the line itself reads quietly: after a complete line, a NUL or a
  // full buffer, a hang-up is an error with its message again.
  const struct {
    std::string input;
    size_t limit;
    int result;
  } cases[] = {
      {"line\n", 63, 1},
      {std::string("x\0", 2), 63, 0},
      {"abcdefgh", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    // The previous pass closed its input, so each case needs fresh descriptors.
    renew();
    feed(c.input);
    close_feed();
    char buf[64];
    ASSERT_EQ(read_line(in, buf, c.limit), c.result);
    // The third case still has the five bytes "defgh" waiting. Asking for 63 makes the read go
    // past them and reach the end of the input.
    EXPECT_EXIT(read_bytes(in, buf, 63), testing::ExitedWithCode(1),
                "^unexpected EOF in read_timeout\n$");
  }
}

TEST_F(ChannelDeath, ReadErrorNamesTheCause) {
  // A directory can be opened for reading, but read(2) on it fails with EISDIR, which gives a real
  // read error as opposed to an end of file.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EXIT(read_int32(dir), testing::ExitedWithCode(1), "^read error: Is a directory\n$");
  close(dir);
}

TEST_F(ChannelDeath, WriteToAClosedPeer) {
  close(sink_fd);
  sink_fd = -1;
  // SIGPIPE is ignored inside the child. Otherwise the signal would kill it before the failed
  // write could be reported with exit code 1.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        write_int32(out, 1);
      },
      testing::ExitedWithCode(1), "^erroring writing 4 bytes - exiting\n$");
}

TEST_F(ChannelDeath, WriteToAnotherDescriptorWhileBufferedIsAFault) {
  // The buffer belongs to one descriptor: the bytes must not join its stream.
  start_output_buffering(out);
  write_int32(out, 1);
  // The flush empties the buffer but does not turn buffering off, so the descriptor still owns it
  // and the write below is refused.
  flush_output();
  EXPECT_EXIT(write_int32(feed_fd, 2), testing::ExitedWithCode(1),
              "^writefd: descriptor [0-9]+ written while output to [0-9]+ is buffered\n$");
  EXPECT_EQ(sent(), int32_bytes(1));
}

TEST_F(ChannelDeath, SilentPeerTimesOut) {
  // Nothing is fed and nothing is closed, so only the timeout can end the read. The pattern also
  // accepts 2 seconds, for a wait that ends slightly late.
  io_set_timeout(1);
  EXPECT_EXIT(read_int32(in), testing::ExitedWithCode(1),
              "^io timeout after [12] second - exiting\n$");
}

using ChannelBuffering = IoFixture;

TEST_F(ChannelBuffering, OutputLeavesInBatchesAndBeforeEveryRead) {
  start_output_buffering(out);
  write_int32(out, 7);
  EXPECT_EQ(sent(), "");
  std::string block(10000, 'b');
  write_bytes(out, block.data(), block.size());
  std::string early = sent();  // whole batches only, if any
  // 4 + 10000 bytes were written, and some of them must still be in the buffer for the read below
  // to push out.
  EXPECT_LT(early.size(), 10004u);

  // A peer may hold back its answer until it has seen this output, so a read that did not flush
  // first could wait for ever.
  feed(int32_bytes(3));
  EXPECT_EQ(read_int32(in), 3);  // the read pushed the rest out first
  EXPECT_EQ(early + sent(), int32_bytes(7) + block);

  // A stream larger than any batch arrives whole and in order.  Nobody reads
  // until the end, so it must fit in the pipe, which is widened where the
  // system allows it.
  int room = fcntl(out, F_SETPIPE_SZ, 1 << 20);
  // Where the pipe cannot be widened, its present capacity limits the test data, since a larger
  // write would block with no reader.
  if (room < 0) room = fcntl(out, F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  std::string big(std::min<size_t>(200000, static_cast<size_t>(room)), '\0');
  // The i / 7 term breaks the 256-byte period of i * 31, so batches that are swapped or repeated
  // do not compare equal.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31 + i / 7);
  write_bytes(out, big.data(), big.size());
  flush_output();
  EXPECT_EQ(sent(), big);

  write_int32(out, 8);
  end_output_buffering();
  EXPECT_EQ(sent(), int32_bytes(8));
  write_int32(out, 9);  // buffering is off again: leaves at once
  EXPECT_EQ(sent(), int32_bytes(9));
}

TEST_F(ChannelBuffering, ByteCountersSeeEveryByte) {
  feed(bytes({1, 2, 3, 4, 5}));
  read_int32(in);
  read_byte(in);
  write_int64(out, 1);
  write_bytes(out, "abc", 3);
  // Read: 4 + 1. Written: 4 for the short form of 1, plus 3 for "abc".
  EXPECT_EQ(io_totals.bytes_read, 5);
  EXPECT_EQ(io_totals.bytes_written, 7);
}

TEST_F(ChannelBuffering, ReadAheadServesSmallReadsAndSurvivesClearing) {
  std::string data;
  for (int i = 0; i < 100; i++) data.push_back(static_cast<char>(i));
  feed(data);
  set_read_ahead_fd(in);
  EXPECT_EQ(read_byte(in), 0);
  EXPECT_EQ(read_ahead_unread(), 99u);  // one fill took all that was there
  // The 99 bytes have already left the pipe, so dropping them here would lose them for good. Later
  // reads have to take them from the buffer first.
  clear_read_ahead_fd();
  std::string rest(99, '\0');
  read_bytes(in, rest.data(), rest.size());
  EXPECT_EQ(rest, data.substr(1));
}

// write(2) stand-in that follows a script: -1 answers EAGAIN, n > 0 takes at
// most n bytes; past the end of the script everything is taken.
std::vector<long> write_script;
// Holds the length asked for in each call, before the script shortens it.
std::vector<size_t> write_attempts;

// The number of recorded attempts is also the position in the script, so a test has to clear
// write_attempts before it starts.
ssize_t scripted_write(int fd, const void* buf, size_t len) {
  write_attempts.push_back(len);
  size_t step = write_attempts.size() - 1;
  if (step < write_script.size()) {
    long action = write_script[step];
    if (action < 0) {
      errno = EAGAIN;
      return -1;
    }
    if (static_cast<size_t>(action) < len) len = static_cast<size_t>(action);
  }
  return write(fd, buf, len);
}

TEST_F(ChannelBuffering, WriteDirectHalvesAfterEachEagain) {
  write_script = {-1, -1, -1, 100, -1};
  write_attempts.clear();
  io_set_write_function(scripted_write);
  std::string data(800, 'w');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  write_direct(out, data.data(), data.size());
  // Three EAGAINs halve 800 to 100, which is taken. The next attempt asks for all 700 that remain,
  // is refused once, and goes out as 350 and 350. A success thus resets the length to the whole
  // remainder.
  EXPECT_EQ(write_attempts, (std::vector<size_t>{800, 400, 200, 100, 700, 350, 350}));
  EXPECT_EQ(sent(), data);
  EXPECT_EQ(io_totals.bytes_written, 800);
}

TEST_F(ChannelBuffering, WriteDirectShrinksToOneByte) {
  write_script = {-1, -1, -1, -1};
  write_attempts.clear();
  io_set_write_function(scripted_write);
  write_direct(out, "abc", 3);
  // Halving 3 gives 1, and the length then stays at 1, because a write of 0 bytes would make no
  // progress. After the first byte is taken, the remaining 2 are tried together.
  EXPECT_EQ(write_attempts, (std::vector<size_t>{3, 1, 1, 1, 1, 2}));
  EXPECT_EQ(sent(), "abc");
}

// write_vectored puts on the wire exactly what writefd of each piece would:
// behind what the buffer held, across more pieces than one call takes, and
// through a non-blocking pipe far smaller than the data, which a slow
// reader drains.
TEST(ChannelVectored, SameBytesAsOneWritePerPiece) {
  struct scenario {
    const char* name;
    bool buffered;
    int pieces;
    size_t piece_len;
  };
  for (const scenario& c :
       {scenario{"small, buffered", true, 3, 100}, scenario{"bulk, buffered", true, 300, 10000},
        scenario{"bulk, unbuffered", false, 40, 65536},
        scenario{"pieces of one byte", true, 20000, 1}}) {
    SCOPED_TRACE(c.name);
    std::string want;
    if (c.buffered) want = int32_bytes(77);
    std::vector<std::string> data;
    for (int i = 0; i < c.pieces; i++) {
      std::string piece(c.piece_len, '\0');
      // The i * 7 term gives neighbouring pieces different contents, so pieces sent in the wrong
      // order are noticed.
      for (size_t k = 0; k < piece.size(); k++) piece[k] = static_cast<char>(i * 7 + k * 13);
      want += piece;
      data.push_back(piece);
    }
    if (c.buffered) want += int32_bytes(88);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // The writer needs its own process: the data is far larger than the pipe, so something has to
    // read while it writes.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A writer that hangs is killed after 20 seconds. That closes its end of the pipe, so the
      // parent's read loop ends as well.
      alarm(20);
      close(fds[0]);
      // The fork copied the parent's channel state, including its counters, and the exit code
      // below depends on counting from zero.
      kavit_test::reset_process_state();
      if (c.buffered) {
        start_output_buffering(fds[1]);
        write_int32(fds[1], 77);
      }
      std::vector<struct iovec> iov;
      // The vectors point into the strings in data, which must not be changed or resized until the
      // write returns.
      for (std::string& piece : data) iov.push_back({piece.data(), piece.size()});
      write_vectored(fds[1], iov.data(), static_cast<int>(iov.size()));
      if (c.buffered) {
        write_int32(fds[1], 88);
        end_output_buffering();
      }
      // _exit keeps the child from running the test program's exit handlers. Code 3 means a wrong
      // byte count, distinct from the 1 of a channel error. For the first scenario the count is 4
      // + 300 + 4 = 308.
      _exit(io_totals.bytes_written == static_cast<int64_t>(want.size()) ? 0 : 3);
    }
    // While the parent holds a write end, read would never report the end of the data.
    close(fds[1]);
    std::string got;
    char buf[3000];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got.size(), want.size());
    // Compared as a bool so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(got == want);
  }
}

// Each side writes several MiB before it reads anything; a blocked write must
// keep draining the input or both ends wait for ever.
int exchange_side(int in_fd, int out_fd, unsigned seed) {
  alarm(20);
  io_reset_state();
  // Read-ahead gives a blocked write somewhere to put the incoming bytes, which is what lets the
  // peer go on.
  set_read_ahead_fd(in_fd);
  // 6 MiB in chunks of 96 KiB makes exactly 64 chunks, so both loops end on the same total.
  const size_t total = 6 << 20;
  std::vector<uint8_t> chunk(96 * 1024);
  size_t sent_bytes = 0;
  unsigned x = seed;
  while (sent_bytes < total) {
    for (auto& b : chunk) b = static_cast<uint8_t>(x = x * 1103515245u + 12345u);
    // Each chunk is preceded by its offset in the stream, so lost or repeated data is caught at
    // the next chunk boundary.
    write_int32(out_fd, static_cast<int32_t>(sent_bytes));
    write_bytes(out_fd, chunk.data(), chunk.size());
    sent_bytes += chunk.size();
  }
  // The peer's seed differs in the lowest bit only (100 and 101), so each side can regenerate the
  // other's bytes without storing them.
  unsigned y = seed ^ 1u;
  size_t got = 0;
  std::vector<uint8_t> in_chunk(chunk.size());
  while (got < total) {
    // Code 2 means the stream is out of step, code 3 that a payload byte is wrong.
    if (read_int32(in_fd) != static_cast<int32_t>(got)) return 2;
    read_bytes(in_fd, in_chunk.data(), in_chunk.size());
    for (uint8_t b : in_chunk)
      if (b != static_cast<uint8_t>(y = y * 1103515245u + 12345u)) return 3;
    got += in_chunk.size();
  }
  return 0;
}

// Over two pipes, and over one socket used in both directions (a daemon
// connection), where each side waits on the same descriptor both ways.
TEST(ChannelConcurrency, TwoPeersWritingAtOnceNeverDeadlock) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socketpair" : "pipes");
    int left_in, left_out, right_in, right_out;
    std::vector<int> fds;
    if (socket) {
      int s[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
      left_in = left_out = s[0];
      right_in = right_out = s[1];
      fds = {s[0], s[1]};
    } else {
      int a[2], b[2];
      ASSERT_EQ(pipe(a), 0);
      ASSERT_EQ(pipe(b), 0);
      // Pipe a carries data from right to left and pipe b from left to right.
      left_in = a[0], right_out = a[1], right_in = b[0], left_out = b[1];
      fds = {a[0], a[1], b[0], b[1]};
    }
    // With blocking descriptors a write could stall in the kernel, where the channel cannot drain
    // its input.
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    pid_t left = fork();
    ASSERT_GE(left, 0);
    if (left == 0) _exit(exchange_side(left_in, left_out, 100));
    pid_t right = fork();
    ASSERT_GE(right, 0);
    if (right == 0) _exit(exchange_side(right_in, right_out, 101));
    for (int fd : fds) close(fd);
    for (pid_t pid : {left, right}) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // A deadlocked side is killed by its alarm, so it appears here as a signal and not as an
      // exit code.
      EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

using ChannelVersion = IoFixture;

TEST_F(ChannelVersion, ServerReadsThenWritesThenSendsTheSeed) {
  feed(int32_bytes(19));
  time_t before = time(nullptr);
  exchange_versions(out, in, true);
  EXPECT_EQ(proto.remote_version, 19);
  std::string wire = sent();
  ASSERT_EQ(wire.size(), 8u);
  EXPECT_EQ(wire.substr(0, 4), int32_bytes(19));
  // The four bytes after the version are the seed, which must be the one the server keeps for
  // itself.
  EXPECT_EQ(decode_int32(reinterpret_cast<const uint8_t*>(wire.data() + 4)), proto.checksum_seed);
  EXPECT_GE(proto.checksum_seed, static_cast<int32_t>(before));
}

TEST_F(ChannelVersion, ClientAcceptsTheWholeRange) {
  // 11 and 30 are the ends of the accepted range, and 11 is the version that gets no seed.
  for (int32_t version : {11, 13, 19, 30}) {
    SCOPED_TRACE(version);
    // A peer version left from the previous pass would make exchange_versions skip the version
    // step, as KnownVersionExchangesOnlyTheSeed shows.
    io_reset_state();
    proto.checksum_seed = 0;
    feed(int32_bytes(version));
    if (version > 11) feed(int32_bytes(0x01020304));
    // Had the client expected a seed from version 11, it would have swallowed this 77.
    feed(int32_bytes(77));  // the next protocol item must stay unread
    exchange_versions(out, in, false);
    EXPECT_EQ(sent(), int32_bytes(19));
    EXPECT_EQ(proto.remote_version, version);
    EXPECT_EQ(proto.checksum_seed, version > 11 ? 0x01020304 : 0);
    EXPECT_EQ(read_int32(in), 77);
  }
}

TEST_F(ChannelVersion, ServerSendsNoSeedToVersion11) {
  feed(int32_bytes(11));
  exchange_versions(out, in, true);
  EXPECT_EQ(sent(), int32_bytes(19));
  EXPECT_EQ(proto.checksum_seed, 0);
}

TEST_F(ChannelVersion, KnownVersionExchangesOnlyTheSeed) {
  // A version that is already set suppresses both the sending and the reading of version numbers.
  proto.remote_version = 19;  // learned from a daemon greeting
  feed(int32_bytes(42));
  exchange_versions(out, in, false);
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(proto.checksum_seed, 42);
}

TEST_F(ChannelVersion, VersionsOutsideTheRangeAreRefused) {
  for (bool server : {false, true}) {
    // 10 and 31 lie just outside the accepted range on either side.
    for (int32_t version : {10, 31, 0, -1}) {
      SCOPED_TRACE(testing::Message() << "server " << server << " version " << version);
      // The child writes to pipes it shares with this process, so leftover bytes would reach the
      // next case if the descriptors were not replaced.
      renew();
      EXPECT_EXIT(
          {
            feed(int32_bytes(version));
            exchange_versions(out, in, server);
          },
          testing::ExitedWithCode(1),
          "^protocol version mismatch - is your shell clean\\?\n"
          "\\(see the kavit man page for an explanation\\)\n$");
    }
  }
}

}  // namespace
}  // namespace kavit
