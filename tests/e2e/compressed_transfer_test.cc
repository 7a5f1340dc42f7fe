// --compress end to end: the built program copies trees whose files stress
// the compressed token stream (large matched blocks, literals that expand
// past the receiver's output area, literals that repeat matched data, runs
// of blocks), locally and through the stand-in remote shell, and the trees
// must come out equal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using kavit_test::temp_dir;
using kavit_test::write_file;

std::string random_text(size_t len, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(len, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string text_lines(size_t seed) {
  std::string t;
  for (int i = 0; i < 200; i++) t += "line " + std::to_string((seed + i) % 1013) + " of a log\n";
  return t;
}

// Writes the source and the older destination.
void make_trees(const std::string& src, const std::string& dst) {
  std::string base = random_text(400000, 1);
  // One changed stretch in the middle: two runs of matched blocks around it.
  std::string changed = base;
  changed.replace(200000, 100, random_text(100, 2));
  write_file(src + "/big_blocks", changed);
  write_file(dst + "/big_blocks", base);
  // New bytes in front shift every block; the literal after the blocks
  // repeats matched data, which it can refer to in the history.
  write_file(src + "/shifted",
             random_text(5000, 3) + base.substr(0, 150000) + base.substr(1000, 20000));
  write_file(dst + "/shifted", base.substr(0, 150000));
  // Pieces that inflate to far more than one output area.
  write_file(src + "/zeros", std::string(300000, '\0') + "end");
  write_file(dst + "/zeros", random_text(300003, 4));
  write_file(src + "/same", base);
  write_file(dst + "/same", base.substr(0, 399999) + "x");
  // New files of 4 MiB and more are read and summed ahead by helper threads
  // and compressed piece by piece: noise (stored blocks) then text, with
  // lengths that end inside a piece and inside a literal chunk.
  std::string large = random_text(3 << 20, 5);
  while (large.size() < (4u << 20) + 40000) large += text_lines(large.size());
  write_file(src + "/new_large", large);
  write_file(src + "/new_4m", large.substr(large.size() - (4u << 20)));
  write_file(src + "/empty", "");
  write_file(dst + "/empty", "was not empty");
  write_file(src + "/one", "1");
  std::string text;
  for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i % 97) + " of some text\n";
  write_file(src + "/dir/text", text);
  write_file(dst + "/dir/text", text.substr(1000) + text.substr(0, 1000));
}

TEST(CompressedTransfer, TreesComeOutEqual) {
  struct row {
    const char* name;
    std::vector<std::string> options;
    bool remote;
    double most_written;  // bytes the sender may write; 0 for no bound
  };
  const row rows[] = {
      {"local, default blocks", {}, false, 6400000},
      {"local, blocks above 65535 bytes", {"--block-size=70000"}, false, 0},
      {"remote shell, small blocks", {"--block-size=500"}, true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir tmp;
    std::string src = tmp / "src", dst = tmp / "dst";
    make_trees(src, dst);
    // -I: sizes and times of the two trees may agree; every file must be compared.
    std::vector<std::string> args = {"-rtvzI", "--stats"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    if (r.remote) {
      args.insert(args.end(), {"--rsh=" + kavit_test::fake_rsh_path(), "--kavit-path", KAVIT_BINARY,
                               src + "/", "localhost:" + dst});
    } else {
      args.insert(args.end(), {src + "/", dst});
    }
    kavit_test::run_options o;
    o.timeout_seconds = 120;
    auto res = kavit_test::run_kavit(args, o);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(kavit_test::tree_diff(src, dst), "");
    if (r.most_written > 0) {
      // The zeros, the matched blocks and the text cost next to nothing on
      // the wire: the noise of the new large files is nearly all of it.
      size_t at = res.out.find("Total bytes written: ");
      ASSERT_NE(at, std::string::npos) << res.out;
      EXPECT_LT(std::strtod(res.out.c_str() + at + 21, nullptr), r.most_written) << res.out;
    }
  }
}

}  // namespace
