#include "delta/token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "delta/map_window.h"
#include "delta/signature.h"
#include "delta_test_util.h"
#include "support/streams.h"

namespace kavit {
namespace {

using kavit_test::le32;
using kavit_test::random_bytes;

class TokenTest : public testing::Test {
 protected:
  void SetUp() override { kavit_test::reset_delta_state(); }
  void TearDown() override {
    if (basis_fd >= 0) close(basis_fd);
    unmap_window(basis);
    kavit_test::reset_delta_state();
  }

  // Opens a window on a basis file holding data.
  map_window* open_basis(const std::string& data) {
    kavit_test::write_file(wire.dir() / "basis", data);
    basis_fd = open((wire.dir() / "basis").c_str(), O_RDONLY);
    basis = map_file(basis_fd, static_cast<int64_t>(data.size()));
    return basis;
  }

  static std::string file_sum(const std::string& data) {
    sum_init(proto.checksum_seed);
    sum_update(data.data(), data.size());
    char sum[SUM_LENGTH];
    sum_end(sum);
    return std::string(sum, SUM_LENGTH);
  }

  // Runs rebuild_file on reply into a fresh output file; the rebuilt bytes
  // land in *rebuilt.
  int rebuild(const std::string& reply, map_window* window, std::string* rebuilt,
              bool drop = false) {
    std::string name = wire.dir() / "rebuilt";
    int out = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    int in = wire.input(reply);
    int r = rebuild_file(kavit_test::scoped_token_receiver().get(), in, window, drop ? -1 : out,
                         "dst/file", 0);
    close(out);
    *rebuilt = kavit_test::read_file(name);
    return r;
  }

  kavit_test::wire_files wire;
  map_window* basis = nullptr;
  int basis_fd = -1;
};

TEST_F(TokenTest, PlainSenderCutsLiteralRunsAt32768) {
  std::string data = random_bytes(70010, 20);
  kavit_test::write_file(wire.dir() / "src", data);
  int fd = open((wire.dir() / "src").c_str(), O_RDONLY);
  map_window* w = map_file(fd, static_cast<int64_t>(data.size()));
  plain_send_token(wire.out_fd(), 4, w, 10, 70000);
  plain_send_token(wire.out_fd(), -2, w, 0, 3);
  plain_send_token(wire.out_fd(), -1, w, 0, 0);
  EXPECT_TRUE(wire.written() == le32(32768) + data.substr(10, 32768) + le32(32768) +
                                    data.substr(32778, 32768) + le32(4464) +
                                    data.substr(65546, 4464) + le32(-5) + le32(3) +
                                    data.substr(0, 3) + le32(0));
  unmap_window(w);
  close(fd);
}

TEST_F(TokenTest, RebuildsFromLiteralsAndBlocks) {
  // Basis of 1401 bytes in blocks of 700: the last block is 1 byte at 1400.
  std::string base = random_bytes(1401, 21);
  map_window* w = open_basis(base);
  std::string lit = random_bytes(40000, 22);
  std::string expect = lit.substr(0, 5) + base.substr(1400, 1) + base.substr(0, 700) +
                       lit.substr(5, 32768) + base.substr(700, 700);
  std::string reply = le32(3) + le32(700) + le32(1) + le32(5) + lit.substr(0, 5) + le32(-3) +
                      le32(-1) + le32(32768) + lit.substr(5, 32768) + le32(-2) + le32(0) +
                      file_sum(expect);
  std::string got;
  EXPECT_EQ(rebuild(reply, w, &got), 1);
  EXPECT_TRUE(got == expect);
  EXPECT_EQ(stats.literal_bytes, 32773);
  EXPECT_EQ(stats.matched_bytes, 1401);
  EXPECT_EQ(cleanup.got_literal, 1);

  // The same reply with one checksum byte wrong: rebuilt, but reported.
  std::string bad = reply;
  bad.back() = static_cast<char>(bad.back() ^ 1);
  EXPECT_EQ(rebuild(bad, w, &got), 0);
  EXPECT_TRUE(got == expect);

  // An empty file is the end token alone; an older peer sends no checksum.
  EXPECT_EQ(rebuild(le32(0) + le32(700) + le32(0) + le32(0) + file_sum(""), nullptr, &got), 1);
  EXPECT_EQ(got, "");
  proto.remote_version = 13;
  EXPECT_EQ(rebuild(le32(3) + le32(700) + le32(1) + le32(-3) + le32(0), w, &got), 1);
  EXPECT_EQ(got, base.substr(1400));
}

// A whole-file reply is read several literal runs at a time straight into
// the output; whatever follows the runs (a shorter run, the end, the next
// reply) must still be read in its turn.  Each reply comes whole from a file
// and trickling through a pipe in pieces of 1 to 7000 bytes.
TEST_F(TokenTest, WholeFileRunsReadInPlaceKeepTheStreamInStep) {
  struct reply_case {
    const char* name;
    size_t size;
    size_t run;  // run length of the sender; 32768 as this system's sender
  };
  for (const reply_case& c :
       {reply_case{"empty", 0, 32768}, reply_case{"short", 100, 32768},
        reply_case{"one run", 32768, 32768}, reply_case{"a run and a byte", 32769, 32768},
        reply_case{"a megabyte and a byte", (1u << 20) + 1, 32768},
        reply_case{"several batches", 1500000, 32768}, reply_case{"runs one short", 1200000, 32767},
        reply_case{"tiny runs", 5000, 7}}) {
    for (bool trickle : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trickle ? ", trickling" : ", whole"));
      kavit_test::reset_delta_state();
      std::string data = random_bytes(c.size, static_cast<int>(c.size % 1000) + 1);
      std::string reply = le32(0) + le32(700) + le32(0);
      // The sender's literal loop: full runs, the one before the last cut short.
      size_t from = 0;
      for (size_t j = 0; c.size > c.run && j < c.size - c.run; j += c.run) {
        size_t to = std::min(j + c.run, c.size - c.run);
        reply += le32(static_cast<int32_t>(to - from)) + data.substr(from, to - from);
        from = to;
      }
      if (c.size > from) reply += le32(static_cast<int32_t>(c.size - from)) + data.substr(from);
      reply += le32(0) + file_sum(data) + le32(777);
      int in;
      pid_t writer = -1;
      if (trickle) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
          close(fds[0]);
          unsigned x = 12345;
          for (size_t off = 0; off < reply.size();) {
            x = x * 1103515245u + 12345u;
            size_t n = std::min<size_t>(reply.size() - off, 1 + (x >> 8) % 7000);
            if (write(fds[1], reply.data() + off, n) != static_cast<ssize_t>(n)) _exit(1);
            off += n;
            if ((x >> 4) % 4 == 0) usleep(200);
          }
          _exit(0);
        }
        close(fds[1]);
        in = fds[0];
      } else {
        in = wire.input(reply);
      }
      std::string name = wire.dir() / "rebuilt";
      int out = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      EXPECT_EQ(rebuild_file(kavit_test::scoped_token_receiver().get(), in, nullptr, out,
                             "dst/file", static_cast<int64_t>(c.size)),
                1);
      close(out);
      EXPECT_EQ(read_int32(in), 777);
      EXPECT_TRUE(kavit_test::read_file(name) == data);
      EXPECT_EQ(stats.literal_bytes, static_cast<int64_t>(c.size));
      if (trickle) {
        close(in);
        int status = 0;
        waitpid(writer, &status, 0);
        EXPECT_EQ(status, 0);
      }
    }
  }
}

TEST_F(TokenTest, DroppedReplyIsReadInFull) {
  std::string base = random_bytes(1401, 23);
  map_window* w = open_basis(base);
  std::string reply = le32(3) + le32(700) + le32(1) + le32(4) + "abcd" + le32(-2) + le32(0) +
                      std::string(SUM_LENGTH, 'x');  // wrong checksum: not compared
  for (map_window* window : {w, static_cast<map_window*>(nullptr)}) {
    int in = wire.input(reply + le32(777));
    EXPECT_EQ(
        rebuild_file(kavit_test::scoped_token_receiver().get(), in, window, -1, "dst/file", 0), 1);
    EXPECT_EQ(read_int32(in), 777);  // exactly the reply was consumed
  }
}

TEST_F(TokenTest, LayoutThatDoesNotFitTheBasisIsRefused) {
  // The echoed layout must be the one the basis gives; any other would have
  // blocks come from beyond its end.  The reply is read in full and nothing
  // is written, also when the peer claims blocks of the largest length.
  std::string base = "0123456789";
  map_window* w = open_basis(base);
  const struct {
    const char* what;
    std::string layout;
    bool window;
  } cases[] = {
      {"one long block", le32(1) + le32(100000) + le32(0), true},
      {"right count, wrong remainder", le32(2) + le32(7) + le32(0), true},
      {"longest blocks", le32(1) + le32(MAX_BLOCK_LENGTH) + le32(0), true},
      {"blocks with no basis", le32(3) + le32(700) + le32(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int compress : {0, 1}) {
      opt.compress = compress;
      // Block 0 three times, then the end.
      std::string tokens =
          compress ? std::string("\x80\x80\x80\x00", 4) : le32(-1) + le32(-1) + le32(-1) + le32(0);
      int in = wire.input(c.layout + tokens + std::string(SUM_LENGTH, 'x') + le32(777));
      testing::internal::CaptureStderr();
      EXPECT_EQ(rebuild_file(kavit_test::scoped_token_receiver().get(), in, c.window ? w : nullptr,
                             wire.out_fd(), "dst/file", 0),
                -1);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("does not fit its basis"), std::string::npos) << err;
      EXPECT_EQ(read_int32(in), 777);
      EXPECT_EQ(wire.written(), "");
    }
  }
  opt.compress = 0;
}

TEST_F(TokenTest, BasisThatShrinksAfterOpeningReadsAsZeros) {
  // The file checksum then decides.
  std::string long_base = random_bytes(1400, 25);
  map_window* lw = open_basis(long_base);
  ASSERT_EQ(truncate((wire.dir() / "basis").c_str(), 10), 0);
  std::string expect = long_base.substr(0, 10) + std::string(1390, '\0');
  std::string got;
  EXPECT_EQ(
      rebuild(le32(2) + le32(700) + le32(0) + le32(-1) + le32(-2) + le32(0) + file_sum(expect), lw,
              &got),
      1);
  EXPECT_TRUE(got == expect);
}

TEST_F(TokenTest, LongBlocksAreCopiedThroughAWindowOfUsualSize) {
  // A layout of one 6 MiB block: the copy goes in pieces, and the window's
  // buffer stays near its usual size instead of growing to the block.
  std::string base = random_bytes(6 * 1048576, 27);
  map_window* w = open_basis(base);
  std::string got;
  EXPECT_EQ(
      rebuild(le32(1) + le32(6 * 1048576) + le32(0) + le32(-1) + le32(0) + file_sum(base), w, &got),
      1);
  EXPECT_TRUE(got == base);
  EXPECT_LE(w->buffer_size, 2 * MAP_WINDOW_SIZE);
}

TEST_F(TokenTest, MalformedRepliesEndTheProcess) {
  std::string base = random_bytes(1401, 24);
  map_window* w = open_basis(base);
  const struct {
    const char* what;
    std::string reply;
    bool window;
    const char* message;
  } cases[] = {
      {"block past count", le32(3) + le32(700) + le32(1) + le32(-4), true,
       "invalid block reference 3 \\(count=3\\) in dst/file"},
      {"block with no blocks", le32(0) + le32(700) + le32(0) + le32(-1), true,
       "invalid block reference 0 \\(count=0\\)"},
      {"smallest token", le32(3) + le32(700) + le32(1) + le32(INT32_MIN), true,
       "invalid block reference 2147483647"},
      {"negative count", le32(-1) + le32(700) + le32(0), true, "invalid block layout"},
      {"zero block length", le32(2) + le32(0) + le32(0) + le32(-1), true, "invalid block layout"},
      {"literal too long", le32(0) + le32(700) + le32(0) + le32(32769), true,
       "literal run of 32769 bytes"},
      {"huge literal", le32(0) + le32(700) + le32(0) + le32(INT32_MAX), true,
       "literal run of 2147483647 bytes"},
      {"truncated literal", le32(0) + le32(700) + le32(0) + le32(10) + "abc", true,
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    EXPECT_EXIT(rebuild(c.reply, c.window ? w : nullptr, &got), testing::ExitedWithCode(1),
                c.message);
  }
}

TEST_F(TokenTest, FailedWriteIsFatal) {
  int in = wire.input(le32(0) + le32(700) + le32(0) + le32(3) + "abc" + le32(0));
  int ro = open((wire.dir() / "basis").c_str(), O_RDONLY | O_CREAT, 0644);
  EXPECT_EXIT(
      rebuild_file(kavit_test::scoped_token_receiver().get(), in, nullptr, ro, "dst/file", 3),
      testing::ExitedWithCode(1), "write failed on dst/file : Bad file descriptor");
  close(ro);
}

TEST_F(TokenTest, SparseWritesLeaveHoles) {
  opt.sparse = 1;
  sparse_writer sparse;
  std::string name = wire.dir() / "sparse";
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // A piece of zeros writes nothing and moves the position.
  std::string zeros(1024, '\0');
  EXPECT_EQ(write_sparse_chunk(&sparse, fd, zeros.data(), zeros.size()), 1024);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1024);
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, 0);
  close(fd);

  // Whole files through rebuild_file: all zeros, and data between holes.
  std::string mixed =
      std::string(5000, '\0') + "data" + std::string(3000, '\0') + "x" + std::string(2047, '\0');
  // Literal runs shorter and longer than the sparse writer's 1024 bytes.
  std::string long_mixed = std::string(40000, '\0') + "y" + std::string(30000, '\0') + "z";
  for (const std::string& content :
       {std::string(3000, '\0'), mixed, std::string("abc"), long_mixed}) {
    SCOPED_TRACE(content.size());
    std::string reply = le32(0) + le32(700) + le32(0);
    size_t run = content.size() > 20000 ? 32768 : 1000;
    for (size_t i = 0; i < content.size(); i += run) {
      std::string piece = content.substr(i, run);
      reply += le32(static_cast<int32_t>(piece.size())) + piece;
    }
    reply += le32(0) + file_sum(content);
    std::string got;
    EXPECT_EQ(rebuild(reply, nullptr, &got), 1);
    EXPECT_TRUE(got == content);
  }
}

TEST_F(TokenTest, BasisAndSparseOutputPastFourGigabytes) {
  // A 4.5 GiB sparse basis (no disk cost) whose data lies past 4 GiB; the
  // reply takes blocks from there: block 4097 of 1 MiB starts at 4 GiB + 1 MiB.
  const int64_t size = (int64_t{9} << 29);
  std::string name = wire.dir() / "big";
  basis_fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(ftruncate(basis_fd, size), 0);
  std::string tail = random_bytes(3 * 1048576, 25);
  const int64_t at = (int64_t{4} << 30) + 1048576;
  ASSERT_EQ(pwrite(basis_fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
  basis = map_file(basis_fd, size);
  const int32_t n = 1048576;
  const int32_t count = static_cast<int32_t>(size / n);
  std::string expect = tail.substr(1048576, 1048576) + "mid" + tail.substr(0, 1048576);
  std::string reply = le32(count) + le32(n) + le32(0) + le32(-4099) + le32(3) + "mid" +
                      le32(-4098) + le32(0) + file_sum(expect);
  std::string got;
  EXPECT_EQ(rebuild(reply, basis, &got), 1);
  EXPECT_TRUE(got == expect);

  // The sparse writer at positions past 4 GiB: holes, data, the last byte.
  opt.sparse = 1;
  sparse_writer sparse;
  int out = open((wire.dir() / "out4g").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(lseek(out, at, SEEK_SET), at);
  std::string piece = std::string(3000, '\0') + "data" + std::string(3000, '\0');
  EXPECT_EQ(write_output(&sparse, out, piece.data(), piece.size()),
            static_cast<ssize_t>(piece.size()));
  EXPECT_EQ(finish_sparse(&sparse, out), 0);
  struct stat st;
  fstat(out, &st);
  EXPECT_EQ(st.st_size, at + static_cast<int64_t>(piece.size()));
  char buf[4];
  EXPECT_EQ(pread(out, buf, 4, at + 3000), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  close(out);
}

TEST_F(TokenTest, RebuildsASparseFileLargerThanFourGigabytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "4 GiB through an instrumented MD4 takes minutes";
#endif
  // The new file: a zero block of the basis 4096 times (4 GiB), then data
  // past the 4 GiB mark: a literal, the basis's other block, more zeros.
  // Written with --sparse it must have the full length, keep its holes and
  // pass the file checksum over all of it.
  const int32_t n = 1048576;
  const int64_t four_g = int64_t{4} << 30;
  std::string block = random_bytes(n, 26);
  map_window* w = open_basis(std::string(static_cast<size_t>(n), '\0') + block);
  std::string tail_zeros(5000, '\0');
  std::string reply = le32(2) + le32(n) + le32(0);
  for (int64_t at = 0; at < four_g; at += n) reply += le32(-1);
  reply += le32(5) + "past4" + le32(-2) + le32(5000) + tail_zeros + le32(0);
  sum_init(proto.checksum_seed);
  std::string zeros(static_cast<size_t>(n), '\0');
  for (int64_t at = 0; at < four_g; at += n) sum_update(zeros.data(), zeros.size());
  sum_update("past4", 5);
  sum_update(block.data(), block.size());
  sum_update(tail_zeros.data(), tail_zeros.size());
  char sum[SUM_LENGTH];
  sum_end(sum);
  reply += std::string(sum, SUM_LENGTH);

  opt.sparse = 1;
  std::string out_name = wire.dir() / "out";
  int out = open(out_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(rebuild_file(kavit_test::scoped_token_receiver().get(), wire.input(reply), w, out,
                         "dst/big", four_g + 5 + n + 5000),
            1);
  struct stat st;
  ASSERT_EQ(fstat(out, &st), 0);
  EXPECT_EQ(st.st_size, four_g + 5 + n + 5000);
  EXPECT_LT(st.st_blocks * 512, 64 * 1048576) << "the zeros were written out";
  std::string got(5 + n + 5000, 'x');
  EXPECT_EQ(pread(out, got.data(), got.size(), four_g), static_cast<ssize_t>(got.size()));
  EXPECT_TRUE(got == "past4" + block + tail_zeros);
  char before[2] = {'x', 'x'};
  EXPECT_EQ(pread(out, before, 2, four_g - 2), 2);
  EXPECT_EQ(std::string(before, 2), std::string(2, '\0'));
  close(out);
}

}  // namespace
}  // namespace kavit
