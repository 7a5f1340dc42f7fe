// Signatures -> matcher -> token stream -> rebuild, with the two sides in two
// processes joined by a pipe, as generator/sender/receiver use them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "delta/deflate_token.h"
#include "delta/map_window.h"
#include "delta/match.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "delta_test_util.h"
#include "support/streams.h"

namespace kavit {
namespace {

using kavit_test::random_bytes;

// Each test hands run a basis, a new file and a block length, and gets back the rebuilt bytes with
// the byte counts of both processes. The parent writes the basis sums to a file and forks. The
// child matches the new file against those sums and sends tokens down a pipe, while the parent
// rebuilds from that pipe and its own window on the basis. The settings in proto and opt are
// globals that the child inherits, so a test sets them before it calls run.
struct round_trip {
  std::string rebuilt;
  int result = -1;
  int64_t sender_literal = -1, sender_matched = -1;  // the sending process's figures
  int64_t literal = -1, matched = -1;                // the receiving process's figures
};

class RoundTripTest : public testing::Test {
 protected:
  void SetUp() override { kavit_test::reset_delta_state(); }
  // Tests change proto and opt, so the reset on both sides keeps one test's seed, sum length or
  // compression out of the next.
  void TearDown() override { kavit_test::reset_delta_state(); }

  round_trip run(const std::string& basis, const std::string& file, int32_t n) {
    round_trip rt;
    const std::string basis_name = dir / "basis", file_name = dir / "file";
    kavit_test::write_file(basis_name, basis);
    kavit_test::write_file(file_name, file);

    // Generator: signatures of the basis, through their wire form.
    int basis_fd = open(basis_name.c_str(), O_RDONLY);
    int64_t basis_len = static_cast<int64_t>(basis.size());
    // An empty basis or new file has a null window and length 0 instead of a mapping.
    map_window* basis_window = basis.empty() ? nullptr : map_file(basis_fd, basis_len);
    sum_set* sums = generate_sums(basis_window, basis_len, n);
    // A file rather than a pipe, because the whole set is written before the reader exists, and a
    // large set would fill a pipe and block. It is opened for reading too, since the child reads
    // through this same descriptor.
    int sums_fd = open((dir / "sums").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    send_sum_set(sums, sums_fd);
    free_sum_set(sums);

    // data carries the token stream and status the child's two counters, both from child to
    // parent.
    int data[2], status[2];
    EXPECT_EQ(pipe(data), 0);
    EXPECT_EQ(pipe(status), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // Sender: reads the signatures, echoes the layout, runs the matcher.
      close(data[0]);
      close(status[0]);
      // The child starts with a copy of the parent's counters, so it clears them to report only
      // its own work.
      stats = transfer_stats{};
      // The descriptor shares its offset with the parent's, which stands at the end of the sums
      // just written.
      lseek(sums_fd, 0, SEEK_SET);
      sum_set* set = receive_sums(sums_fd);
      int fd = open(file_name.c_str(), O_RDONLY);
      int64_t len = static_cast<int64_t>(file.size());
      map_window* w = len > 0 ? map_file(fd, len) : nullptr;
      start_output_buffering(data[1]);
      // rebuild_file expects the layout ahead of the tokens: count, block length, remainder.
      write_int32(data[1], set->count);
      write_int32(data[1], set->n);
      write_int32(data[1], set->rem);
      match_sums(kavit_test::scoped_matcher().get(), data[1], set, w, len);
      end_output_buffering();
      int64_t figures[2] = {stats.literal_bytes, stats.matched_bytes};
      ssize_t wrote = write(status[1], figures, sizeof figures);
      // _exit skips the destructors and exit handlers copied by fork, and flushes nothing, so
      // output buffering has to end before it.
      _exit(wrote == sizeof figures ? 0 : 3);
    }
    // With the write ends closed here, a child that dies early gives the parent end of file
    // instead of a read that blocks forever.
    close(data[1]);
    close(status[1]);
    close(sums_fd);

    // Receiver.
    std::string out_name = dir / "out";
    int out = open(out_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    rt.result = rebuild_file(kavit_test::scoped_token_receiver().get(), data[0], basis_window, out,
                             "out", static_cast<int64_t>(file.size()));
    close(out);
    rt.rebuilt = kavit_test::read_file(out_name);
    rt.literal = stats.literal_bytes;
    rt.matched = stats.matched_bytes;
    // Stays at -1, which no real count can be, if the child never reports.
    int64_t figures[2] = {-1, -1};
    EXPECT_EQ(read(status[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
    rt.sender_literal = figures[0];
    rt.sender_matched = figures[1];
    int wstatus = 0;
    // Waiting comes after the rebuild because the child can block on a full data pipe until the
    // parent has drained it.
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    close(data[0]);
    close(status[0]);
    unmap_window(basis_window);
    close(basis_fd);
    // run is called several times within one test, so the counters must start each call at zero.
    stats = transfer_stats{};
    return rt;
  }

  kavit_test::temp_dir dir;
};

TEST_F(RoundTripTest, RebuildsEveryKindOfChange) {
  const std::string r = random_bytes(300000, 30);
  const std::string b700 = random_bytes(700, 31);
  std::string repeated;
  for (int i = 0; i < 500; i++) repeated += b700;
  // Marks rows where only the total of literal and matched bytes is checked.
  const int64_t ANY = -1;
  // Exact literal counts rely on where the edits fall. In "insertions" the kept pieces are 7000,
  // 30100 and 32900 bytes, which are 10, 43 and 47 whole blocks of 700, so only the 5 + 2 inserted
  // bytes are literal.
  const struct {
    const char* what;
    std::string basis, file;
    int32_t n;
    int64_t literal;  // expected literal bytes, or ANY
  } cases[] = {
      {"identical", r.substr(0, 100000), r.substr(0, 100000), 700, 0},
      {"empty file", r.substr(0, 5000), "", 700, 0},
      {"empty basis", "", r.substr(0, 5000), 700, 5000},
      {"both empty", "", "", 700, 0},
      {"1 byte", r.substr(0, 1), r.substr(0, 1), 700, 0},
      {"1 byte changed", r.substr(0, 1), "x", 700, 1},
      {"exactly n", r.substr(0, 700), r.substr(0, 700), 700, 0},
      {"n + 1", r.substr(0, 701), r.substr(0, 701), 700, 0},
      {"n + 1 grown", r.substr(0, 700), r.substr(0, 701), 700, 1},
      {"multiples of 64", r.substr(0, 64 * 300), r.substr(64, 64 * 200), 64, 0},
      {"insertion shifts every block", r.substr(0, 70000), "abc" + r.substr(0, 70000), 700, 3},
      {"insertions", r.substr(0, 70000),
       r.substr(0, 7000) + "12345" + r.substr(7000, 30100) + "67" + r.substr(37100, 32900), 700, 7},
      {"deletion", r.substr(0, 70000), r.substr(0, 1400) + r.substr(2100, 67900), 700, 0},
      {"deletion inside blocks", r.substr(0, 70000), r.substr(0, 1000) + r.substr(1500), 700, ANY},
      {"block repeated", b700, repeated, 700, 0},
      {"repeated basis", repeated, b700 + b700 + "z", 700, 1},
      {"unrelated", r.substr(0, 150000), r.substr(150000), 1024, 150000},
      {"large blocks", r, r.substr(5) + r.substr(0, 5), 16384, ANY},
      {"high bytes", std::string(10000, '\xff'), std::string(9999, '\xff') + "\x80", 700, ANY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    round_trip rt = run(c.basis, c.file, c.n);
    EXPECT_EQ(rt.result, 1);
    EXPECT_TRUE(rt.rebuilt == c.file) << rt.rebuilt.size() << " bytes instead of " << c.file.size();
    EXPECT_EQ(rt.literal + rt.matched, static_cast<int64_t>(c.file.size()));
    // The two processes count separately, so equal figures show that they read the stream alike.
    EXPECT_EQ(rt.literal, rt.sender_literal);
    EXPECT_EQ(rt.matched, rt.sender_matched);
    if (c.literal != ANY) {
      EXPECT_EQ(rt.literal, c.literal);
    }
  }
}

TEST_F(RoundTripTest, RandomEditsWithSeededStrongSums) {
  for (uint32_t seed = 40; seed < 46; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 gen(seed);
    std::string basis = random_bytes(20000 + gen() % 100000, seed);
    std::string file;
    while (file.size() < basis.size()) {
      if (gen() % 3 == 0) {
        file += random_bytes(gen() % 2000, gen());
      } else {
        // The slice starts at any offset, so its blocks seldom lie on block boundaries in the new
        // file. substr cuts it short at the end of the basis.
        file += basis.substr(gen() % basis.size(), gen() % 20000);
      }
    }
    proto.checksum_seed = static_cast<int32_t>(gen());
    // Odd seeds send only 2 bytes of each strong sum, even ones all 16.
    proto.strong_sum_length = seed % 2 ? 2 : 16;
    round_trip rt = run(basis, file, 300 + static_cast<int32_t>(gen() % 1000));
    EXPECT_EQ(rt.result, 1);
    EXPECT_TRUE(rt.rebuilt == file);
    EXPECT_GT(rt.matched, 0);
  }
}

TEST_F(RoundTripTest, CompressedStreamRebuildsTheSameFiles) {
  // The compressed token layer between the same matcher and rebuild: block
  // references must keep the two sides' histories equal, also for blocks
  // longer than the receiver copies at once.
  opt.compress = 1;
  const std::string r = random_bytes(3000000, 50);
  const int32_t big = 1500000;
  // Literal bytes that repeat the end of block 0: compressed, they refer
  // back into that block's last stretch in both sides' histories.
  std::string echoed = r.substr(0, big) + r.substr(big - 2000, 2000) + r.substr(big, big);
  // In "insertions", 30000 is 42 blocks of 700 plus 600 bytes, so "cd" splits block 42 into 600
  // and 100 bytes: 2 + 600 + 2 + 100 = 704 literal bytes. In the last row both blocks of 1500000
  // match and just the 2000 echoed bytes between them are literal.
  const struct {
    const char* what;
    std::string basis, file;
    int32_t n;
    int64_t literal;
  } cases[] = {
      {"identical", r.substr(0, 100000), r.substr(0, 100000), 700, 0},
      // The block cut by the second insertion goes as literal data.
      {"insertions", r.substr(0, 70000), "ab" + r.substr(0, 30000) + "cd" + r.substr(30000, 40000),
       700, 704},
      {"text-like literal", std::string(50000, 'a'), std::string(60000, 'b'), 700, 60000},
      {"blocks longer than a copy", r.substr(0, 2 * big), echoed, big, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    round_trip rt = run(c.basis, c.file, c.n);
    EXPECT_EQ(rt.result, 1);
    EXPECT_TRUE(rt.rebuilt == c.file) << rt.rebuilt.size() << " bytes instead of " << c.file.size();
    // Literal bytes are counted at their uncompressed size, so 60000 equal bytes still count as
    // 60000.
    EXPECT_EQ(rt.literal, c.literal);
    EXPECT_EQ(rt.literal + rt.matched, static_cast<int64_t>(c.file.size()));
  }
}

}  // namespace
}  // namespace kavit
