// The receiving side examines destination paths while the file list still
// arrives.  Whatever it found ahead, a run must decide, report and end
// exactly as one that examines every path when it gets to it
// (KAVIT_NO_LOOKAHEAD): the same messages in the same order, the same exit
// code, the same tree.  The destination here is full of paths the look-ahead
// cannot or must not answer for: a file where a directory is listed, links
// in the way (to the outside and inside), missing and changed files, a
// directory whose permissions the run changes, a directory in the way of a
// file that cannot be removed.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

struct resync_case {
  const char* name;
  std::vector<std::string> options;
  bool pull = false;     // the client receives over a remote shell
  bool deletes = false;  // --delete: see below
};
void PrintTo(const resync_case& c, std::ostream* os) { *os << c.name; }

// The source: 700 files in seven directories (several batches of arriving
// entries), plus the odd cases.
void make_source(const std::string& src) {
  for (int d = 0; d < 7; d++) {
    for (int f = 0; f < 100; f++) {
      write_file(src + "/s/d" + std::to_string(d) + "/f" + std::to_string(f),
                 "file " + std::to_string(d * 100 + f) + "\n", 0644, kBaseTime);
    }
    make_dir(src + "/s/d" + std::to_string(d), 0755, kBaseTime);
  }
  for (const char* dir : {"p", "q", "r"}) {
    write_file(src + "/" + dir + "/a", "a\n", 0644, kBaseTime);
    write_file(src + "/" + dir + "/b", "bb\n", 0644, kBaseTime);
    make_dir(src + "/" + dir, 0755, kBaseTime);
  }
  write_file(src + "/t", "t\n", 0644, kBaseTime);
  write_file(src + "/w", "same size\n", 0644, kBaseTime);
  make_symlink("s/d0/f0", src + "/lnk");
  make_dir(src + "/s", 0755, kBaseTime);
  make_dir(src, 0755, kBaseTime);
}

// A copy of the source, then changed the ways a destination drifts.
// Under --delete the receiver's deletion pass lists the destination while
// the generator's pass changes it, and both log as they go: their lines
// interleave as they happen to, and what one removes may be gone or not when
// the other gets to it.  There the destination only drifts in ways that
// neither removes, and the lines are compared as a set.
void make_destination(const std::string& src, const std::string& dst, const std::string& outside,
                      bool deletes) {
  ASSERT_EQ(0, run({kavit_binary(), "-rlpt", src + "/", dst + "/"}).exit_code);
  unlink((dst + "/s/d1/f5").c_str());
  write_file(dst + "/s/d2/f7", "a longer file than the source's\n", 0644, kBaseTime + 100);
  chmod((dst + "/s/d3").c_str(), 0700);
  if (!deletes) {
    remove_tree(dst + "/p");
    write_file(dst + "/p", "a file where a directory belongs\n", 0644, kBaseTime);
    remove_tree(dst + "/q");
    make_symlink(outside, dst + "/q");
    remove_tree(dst + "/r");
    make_symlink("s/d0", dst + "/r");
    unlink((dst + "/s/d4/f9").c_str());
    make_symlink("../d5/f9", dst + "/s/d4/f9");
    unlink((dst + "/t").c_str());
    write_file(dst + "/t/in/z", "in the way\n", 0644, kBaseTime);
  }
  set_mtime(dst + "/w", kBaseTime + 5);
  write_file(dst + "/s/d6/extra", "not in the source\n", 0644, kBaseTime);
}

// The lines of text, sorted.
std::string sorted_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Standard output without the line that holds a rate.
std::string steady(const std::string& out) {
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.find("bytes/sec") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

class LookAhead : public testing::TestWithParam<resync_case> {};

TEST_P(LookAhead, ReSyncDecidesAsWithout) {
  const resync_case& c = GetParam();
  temp_dir tmp;
  std::string src = tmp / "src", outside = tmp / "outside";
  write_file(outside + "/keep", "outside\n", 0600, kBaseTime);
  make_source(src);
  make_destination(src, tmp / "base", outside, c.deletes);
  tree outside_before = snapshot(outside);

  run_result result[2];
  for (int without = 0; without < 2; without++) {
    std::string dst = tmp / (without ? "without" : "with");
    ASSERT_EQ(0, sh("cp -a " + shell_quote(tmp / "base") + " " + shell_quote(dst)).exit_code);
    std::vector<std::string> argv = {kavit_binary()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (c.pull) {
      argv.insert(argv.end(), {"-e", fake_rsh(tmp.path), "--kavit-path", kavit_binary(),
                               "localhost:" + src + "/", dst + "/"});
    } else {
      argv.insert(argv.end(), {src + "/", dst + "/"});
    }
    std::vector<std::string> env;
    if (without) env.push_back("KAVIT_NO_LOOKAHEAD=1");
    result[without] = run(argv, run_options{tmp.path, 60, "", env});
  }
  EXPECT_EQ(result[1].exit_code, result[0].exit_code) << result[0].err;
  if (c.deletes) {
    EXPECT_EQ(sorted_lines(result[1].err), sorted_lines(result[0].err));
  } else {
    EXPECT_EQ(result[1].err, result[0].err);
  }
  EXPECT_EQ(steady(result[1].out), steady(result[0].out));
  EXPECT_EQ("", compare_trees(snapshot(tmp / "without"), snapshot(tmp / "with"), CMP_ARCHIVE));
  EXPECT_EQ("", compare_trees(outside_before, snapshot(outside), CMP_ARCHIVE));
  // The run met what it had to: the failures it cannot avoid are reported.
  bool dry = std::find(c.options.begin(), c.options.end(), "-n") != c.options.end();
  if (dry || !c.deletes) {
    EXPECT_EQ(23, result[0].exit_code) << result[0].err;
    EXPECT_NE(std::string::npos, result[0].err.find(dry ? "refusing q/a" : "rmdir(t)"))
        << result[0].err;
  } else {
    EXPECT_EQ(0, result[0].exit_code) << result[0].err;
    EXPECT_NE(std::string::npos, result[0].err.find("deleting s/d6/extra")) << result[0].err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, LookAhead,
    testing::Values(resync_case{"archive", {"-rlpt", "-vv"}, false},
                    resync_case{"archive_pull", {"-rlpt", "-vv"}, true},
                    resync_case{"dry_run", {"-rlpt", "-vv", "-n"}, false},
                    resync_case{"backup", {"-rlpt", "-vv", "-b"}, false},
                    resync_case{"delete", {"-rlpt", "-vv", "--delete"}, false, true},
                    resync_case{"update", {"-rlpt", "-vv", "-u"}, false},
                    resync_case{"checksum", {"-rlpt", "-vv", "-c"}, false},
                    resync_case{"ignore_times_pull", {"-rlpt", "-vv", "-I"}, true}),
    [](const testing::TestParamInfo<resync_case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
