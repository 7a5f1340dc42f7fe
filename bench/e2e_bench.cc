// End-to-end benchmark: the built kavit against reference commands on the
// same data in the same run, page cache warm.  Prints, for each figure, the
// ratio to its reference, the goal it is held to and whether it was met.
// Every command runs on the CPUs this program was given (taskset), so one
// run under `taskset -c 0,1` is the two-core table.
//
// The data (a tree of 50,000 files of 0 to 4 MiB, about 1.6 GB; a copy of
// /usr/include and /usr/share/doc as a real tree; 1,000,000 empty files in
// 1,000 folders; a 1 GiB file with two edited variants; 256 MiB of text) is
// generated in a fresh folder under $TMPDIR (or /tmp) and removed at the end.
// With $KAVIT_BENCH_DIR set, the data is kept there and reused by later runs
// instead, each part with its own VERSION- marker; the copies then go to a
// folder of the run under $KAVIT_BENCH_OUT when that is set, else to out/
// next to the data.  With $KAVIT_BENCH_REFERENCE naming an older kavit
// (bench/reference.sh builds one), the re-sync after scattered edits is also
// timed against it.
//
//   e2e_bench [--skip-tree] [--skip-real] [--skip-million] [--skip-big] [--skip-resync]
//             [--skip-ssh] [--skip-z]

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <regex>
#include <sstream>

#ifndef KAVIT_TEST_DIR
#define KAVIT_TEST_DIR KAVIT_SOURCE_DIR "/tests"
#endif
#include "../tests/e2e/e2e_util.h"
#include "delta/md4.h"
#include "figures.h"

namespace {

using namespace e2e;
using namespace bench;

constexpr int kTreeFiles = 50000;
constexpr int kMillionFiles = 1000000;
constexpr int kFilesPerDir = 100;
constexpr int64_t kBigSize = 1LL << 30;
constexpr int kEdits = 1000;
constexpr int kInsertLength = 100;
// The block length the generator chooses for a file of 1 GiB (its ceiling).
constexpr int64_t kBlock = 16384;
constexpr int64_t kLiteralChunk = 32768;
const char* kDataVersion = "kavit-bench-data-v3";

bool have(const char* tool) {
  return run({"/bin/sh", "-c", std::string("command -v ") + tool + " >/dev/null"}).exit_code == 0;
}

// Fast deterministic filler: incompressible, so no reference gains from
// compression or deduplication.
void fill(char* buf, size_t len, uint64_t* x) {
  for (size_t i = 0; i < len; i += 8) {
    *x ^= *x << 13;
    *x ^= *x >> 7;
    *x ^= *x << 17;
    memcpy(buf + i, x, std::min<size_t>(8, len - i));
  }
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

bool write_random_file(const std::string& path, int64_t size, uint64_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  static std::string buf(1 << 20, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  bool ok = true;
  for (int64_t off = 0; ok && off < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), size - off));
    fill(buf.data(), n, &x);
    ok = write_all(fd, buf.data(), n);
    off += n;
  }
  close(fd);
  set_mtime(path, kBaseTime);
  return ok;
}

// Mostly small files, a tail of large ones: 80% below 16 KiB, 18% below
// 128 KiB, 1.8% below 1 MiB, 0.2% up to 4 MiB.
int64_t pick_size(uint64_t* x) {
  *x = *x * 6364136223846793005ull + 1442695040888963407ull;
  uint64_t r = *x >> 11;
  int bucket = static_cast<int>(r % 1000);
  uint64_t v = r / 1000;
  if (bucket < 800) return v % (16 << 10);
  if (bucket < 980) return (16 << 10) + v % (112 << 10);
  if (bucket < 998) return (128 << 10) + v % ((1 << 20) - (128 << 10));
  return (1 << 20) + v % (3 << 20);
}

// 500 directories of 100 files each, and a symlink for every 200th file.
bool make_tree(const std::string& root) {
  uint64_t x = 12345;
  for (int i = 0; i < kTreeFiles; i++) {
    int d = i / kFilesPerDir;
    std::string dir = root + "/d" + std::to_string(d / 10) + "/s" + std::to_string(d % 10);
    if (i % kFilesPerDir == 0) mkdirs(dir);
    if (!write_random_file(dir + "/f" + std::to_string(i), pick_size(&x), i + 1)) return false;
    if (i % 200 == 0 &&
        symlink(("f" + std::to_string(i)).c_str(), (dir + "/l" + std::to_string(i)).c_str()) != 0)
      return false;
  }
  return true;
}

// The k-th edit point in the basis, one per 1/1000 of the file at a
// scattered offset inside its stretch: one variant flips the byte just before
// it, the other inserts 100 bytes in front of it.
int64_t edit_position(int k) {
  int64_t step = kBigSize / kEdits;
  return k * step + (k * 7919LL) % (step - 200) + 100;
}

// The 1 GiB file with 1000 scattered single-byte edits (same length), and
// with 1000 insertions of 100 bytes (1000 * 100 bytes longer).
bool make_edited(const std::string& big, const std::string& edits, const std::string& inserts) {
  mkdirs(parent_of(edits));
  mkdirs(parent_of(inserts));
  int in = open(big.c_str(), O_RDONLY);
  int out_e = open(edits.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int out_i = open(inserts.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out_e >= 0 && out_i >= 0;
  uint64_t x = 99;
  std::string buf, insertion(kInsertLength, '\0');
  int64_t from = 0;
  for (int k = 0; ok && k <= kEdits; k++) {
    int64_t to = k < kEdits ? edit_position(k) : kBigSize;
    buf.resize(to - from);
    ok = pread(in, buf.data(), buf.size(), from) == static_cast<ssize_t>(buf.size()) &&
         write_all(out_i, buf.data(), buf.size());
    if (ok && k < kEdits) {
      fill(insertion.data(), insertion.size(), &x);
      ok = write_all(out_i, insertion.data(), insertion.size());
      buf.back() = static_cast<char>(buf.back() ^ 0xA5);  // the edit sits at to - 1
    }
    ok = ok && write_all(out_e, buf.data(), buf.size());
    from = to;
  }
  if (in >= 0) close(in);
  if (out_e >= 0) close(out_e);
  if (out_i >= 0) close(out_i);
  set_mtime(edits, kBaseTime + 1000);
  set_mtime(inserts, kBaseTime + 2000);
  return ok;
}

// The fewest bytes a re-sync of the 1 GiB file against its original can move
// with this design.  Request: index, count, block length and remainder, then
// 4 weak + 2 strong checksum bytes per block.  Reply: the index and the
// echoed layout, one 4-byte token per matched block, the literal bytes of
// every block an edit touches (plus the inserted bytes) with a length word per
// 32768 of them, the end token and the 16-byte file checksum.
struct wire_floor {
  int64_t literal = 0;
  int64_t bytes = 0;
};

wire_floor delta_floor(bool insert) {
  int64_t blocks = kBigSize / kBlock;
  std::map<int64_t, int64_t> touched;  // basis block -> literal bytes it turns into
  for (int k = 0; k < kEdits; k++) {
    // The edit of the k-th stretch is at edit_position(k) - 1; an insertion
    // goes in front of edit_position(k).  An insertion on a block boundary
    // spoils no block, only adds its own bytes.
    int64_t at = insert ? edit_position(k) : edit_position(k) - 1;
    if (insert && at % kBlock == 0) {
      touched[-1 - k] = kInsertLength;
      continue;
    }
    int64_t& literal = touched[at / kBlock];
    if (literal == 0) literal = kBlock;
    if (insert) literal += kInsertLength;
  }
  wire_floor f;
  int64_t spoiled = 0, words = 0, run = 0, prev = -2;
  for (auto& [b, lit] : touched) {
    if (b >= 0) spoiled++;
    if (b < 0 || b != prev + 1) {
      words += (run + kLiteralChunk - 1) / kLiteralChunk;
      run = 0;
    }
    run += lit;
    f.literal += lit;
    prev = b;
  }
  words += (run + kLiteralChunk - 1) / kLiteralChunk;
  int64_t request = 4 + 12 + 6 * blocks;
  int64_t reply = 4 + 12 + 4 * (blocks - spoiled + words + 1) + f.literal + 16;
  f.bytes = request + reply;
  return f;
}

void warm(const std::string& root) {
  run({"/bin/sh", "-c", "find " + shell_quote(root) + " -type f -exec cat {} + > /dev/null"},
      kLong);
}

// Dirty pages of one measurement are written back before the next starts.
void settle() { sync(); }

void remove_out(const std::string& path) {
  remove_tree(path);
  settle();
}

// One readdir + lstat walk; two of them (source and destination) are the
// floor of a no-change re-sync.
int64_t lstat_walk(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  int64_t n = 1;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return n;
    while (dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      n += lstat_walk(path + "/" + e->d_name);
    }
    closedir(d);
  }
  return n;
}

int64_t stat_number(const std::string& out, const char* label) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(std::string(label) + ": (\\d+)"))) return -1;
  return std::stoll(m[1]);
}

// Time ratio against a reference; met when ours <= goal * reference.
void report_time(const char* what, double ours, const char* ref_name, double ref, double goal) {
  record("%-34s kavit %7.3f s  %-14s %7.3f s  ratio %5.2f  goal <= %.2f", ours <= goal * ref, what,
         ours, ref_name, ref, ours / ref, goal);
}

// Raw single-core MD4 of the project's own implementation over the 1 GiB file
// in memory: the bound of every byte the sender and the receiver each check.
double md4_rate(const std::string& big) {
  int fd = open(big.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  void* p = mmap(nullptr, kBigSize, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return 0;
  double best = 1e9;
  for (int rep = 0; rep < 2; rep++) {
    double t0 = now_s();
    kavit::md4_state s;
    kavit::md4_begin(&s);
    kavit::md4_blocks(&s, static_cast<const uint8_t*>(p), kBigSize / 64);
    char sum[16];
    kavit::copy_strong_sum(&s, sum);
    best = std::min(best, now_s() - t0);
  }
  munmap(p, kBigSize);
  return kBigSize / best;
}

// Two serial find walks, the way a user would list both trees' names, sizes,
// times and modes: the reference of a no-change re-sync.
double find_walks(const std::string& a, const std::string& b) {
  return timed({"/bin/sh", "-c",
                "find " + shell_quote(a) + " -printf '%s %T@ %m %p\\n' > /dev/null && find " +
                    shell_quote(b) + " -printf '%s %T@ %m %p\\n' > /dev/null"});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What a tree copy is held to: its time against `cp -a` and against a tar
// pipeline, and its CPU time against the pipeline's.
struct tree_goals {
  double cp;
  double tar;
  double tar_cpu;
};

// With a reference binary (an older build), it copies the tree in every
// round too, and the copy is held to not being slower than it (5% for the
// noise of a median of few rounds).
void bench_tree(const char* label, const std::string& src, const std::string& out, bool rclone,
                int rounds, tree_goals goals, const char* reference) {
  tree snap = snapshot(src);
  int64_t bytes = 0;
  for (auto& [p, n] : snap) bytes += n.type == 'f' ? n.size : 0;
  printf("%s: %zu entries, %.2f GB\n", label, snap.size(), bytes / 1e9);
  warm(src);
  std::string o_kv = out + "/tree_kavit", o_cp = out + "/tree_cp", o_rc = out + "/tree_rclone",
              o_tar = out + "/tree_tar";
  std::string tar_pipe =
      "tar -C " + shell_quote(src) + " -cf - . | tar -C " + shell_quote(o_tar) + " -xf -";
  // Every copy in each round, interleaved; medians kept.
  std::vector<double> t_kv, c_kv, t_cp, t_tar, c_tar, t_rc, t_ref;
  for (int rep = 0; rep < rounds; rep++) {
    if (reference) {
      remove_out(o_kv);
      t_ref.push_back(timed({reference, "-a", src + "/", o_kv + "/"}));
      settle();
    }
    remove_out(o_kv);
    cpu_run k = timed_cpu({kavit_binary(), "-a", src + "/", o_kv + "/"});
    t_kv.push_back(k.seconds);
    c_kv.push_back(k.cpu);
    settle();
    remove_out(o_cp);
    t_cp.push_back(timed({"cp", "-a", src, o_cp}));
    settle();
    remove_out(o_tar);
    mkdirs(o_tar);
    cpu_run t = timed_cpu({"/bin/sh", "-c", tar_pipe});
    t_tar.push_back(t.seconds);
    c_tar.push_back(t.cpu);
    settle();
    if (rclone) {
      remove_out(o_rc);
      t_rc.push_back(timed({"rclone", "sync", "--links", src, o_rc}));
      settle();
    }
  }
  std::string what = std::string("initial copy, ") + label;
  report_time(what.c_str(), median(t_kv), "cp -a", median(t_cp), goals.cp);
  report_time(what.c_str(), median(t_kv), "tar | tar", median(t_tar), goals.tar);
  std::string cpu_what = std::string("CPU time of the copy, ") + label;
  record("%-34s kavit %7.3f s  %-14s %7.3f s  ratio %5.2f  goal <= %.2f",
         median(c_kv) <= goals.tar_cpu * median(c_tar), cpu_what.c_str(), median(c_kv), "tar | tar",
         median(c_tar), median(c_kv) / median(c_tar), goals.tar_cpu);
  if (reference) report_time(what.c_str(), median(t_kv), "reference", median(t_ref), 1.05);
  if (rclone) {
    report_time(what.c_str(), median(t_kv), "rclone sync", median(t_rc), 1.0);
  } else {
    printf("%-34s rclone is not installed: comparison skipped\n", what.c_str());
  }
  remove_out(o_cp);
  remove_out(o_tar);
  remove_out(o_rc);
  std::string diff = compare_trees(snap, snapshot(o_kv), CMP_ARCHIVE);
  if (!diff.empty()) {
    printf("  WARNING: the copy differs from the source:\n%s", diff.substr(0, 500).c_str());
    failed = true;
  }

  double t_walk = 1e9, t_re = 1e9;
  for (int rep = 0; rep < 5; rep++) {
    t_walk = std::min(t_walk, find_walks(src, o_kv));
    t_re = std::min(t_re, timed({kavit_binary(), "-a", src + "/", o_kv + "/"}));
  }
  what = std::string("no-change re-sync, ") + label;
  report_time(what.c_str(), t_re, "2 find walks", t_walk, 0.7);
  remove_out(o_kv);
}

// 1000 directories of 1000 empty files each.
bool make_million(const std::string& root) {
  for (int d = 0; d < kMillionFiles / 1000; d++) {
    std::string dir = root + "/d" + std::to_string(d);
    mkdirs(dir);
    for (int f = 0; f < 1000; f++) {
      std::string name = dir + "/f" + std::to_string(f);
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      close(fd);
    }
  }
  return true;
}

// Peak resident memory of the largest process of one run (the biggest of
// kavit and its descendants, as getrusage reports for waited-for children),
// and the peak of their sum, sampled every 20 ms from /proc.
struct memory_use {
  double seconds = 0;
  int64_t largest = 0;  // bytes
  int64_t total = 0;    // bytes
  int exit_code = -1;
};

int64_t rss_of(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/statm");
  long long size = 0, resident = 0;
  if (sscanf(s.c_str(), "%lld %lld", &size, &resident) != 2) return 0;
  return resident * sysconf(_SC_PAGESIZE);
}

void add_tree_rss(pid_t pid, int64_t* sum, int depth) {
  *sum += rss_of(pid);
  if (depth > 4) return;
  std::string kids =
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (const char* p = kids.c_str(); *p;) {
    char* end;
    long k = strtol(p, &end, 10);
    if (end == p) break;
    add_tree_rss(static_cast<pid_t>(k), sum, depth + 1);
    p = end;
  }
}

memory_use measure_memory(const std::vector<std::string>& argv) {
  memory_use m;
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return m;
  double t0 = now_s();
  pid_t helper = fork();
  if (helper == 0) {
    close(pipe_fd[0]);
    pid_t k = fork();
    if (k == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    // The kavit process is this helper's only child: sample its tree.
    int64_t peak = 0;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(k, &status, WNOHANG);
      if (r == k) break;
      int64_t sum = 0;
      add_tree_rss(k, &sum, 0);
      peak = std::max(peak, sum);
      usleep(20000);
    }
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    int64_t out[3] = {ru.ru_maxrss * 1024LL, peak, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    if (write(pipe_fd[1], out, sizeof out) != sizeof out) _exit(1);
    _exit(0);
  }
  close(pipe_fd[1]);
  int64_t in[3] = {0, 0, -1};
  if (read(pipe_fd[0], in, sizeof in) != sizeof in) in[2] = -1;
  close(pipe_fd[0]);
  int status;
  waitpid(helper, &status, 0);
  m.seconds = now_s() - t0;
  m.largest = in[0];
  m.total = in[1];
  m.exit_code = static_cast<int>(in[2]);
  return m;
}

// The share of kavit's samples (every process and thread named "kavit")
// spent spinning on or waiting for a directory's lock, from a system-wide
// profile of this process's CPUs while one copy runs; *top3 names the three
// symbols with the most samples.  Negative when no profile could be taken;
// *why then says so.
double lock_share(const std::string& src, const std::string& o_kv, std::string* why,
                  std::string* top3) {
  std::string data = o_kv + ".perf";
  remove_out(o_kv);
  // 1 kHz keeps the profile of a minute-long run small enough to read quickly.
  run_result r = run({"perf", "record", "-q", "-F", "1000", "-a", "-C", cpu_list(allowed_cpus()),
                      "-g", "-o", data, "--", kavit_binary(), "-a", src + "/", o_kv + "/"},
                     kLong);
  if (r.exit_code != 0) {
    *why = "perf record failed (" + std::to_string(r.exit_code) + "): " + r.err.substr(0, 300);
    unlink(data.c_str());
    return -1;
  }
  r = run({"perf", "report", "-i", data, "--comms", "kavit", "--no-children", "--percentage",
           "relative", "--sort", "sym", "--stdio", "-g", "none"},
          kLong);
  unlink(data.c_str());
  if (r.exit_code != 0) {
    *why = "perf report failed: " + r.err.substr(0, 300);
    return -1;
  }
  // Lines such as "    41.20%  [k] osq_lock", largest first.
  double share = 0;
  std::string top;
  int lines = 0;
  std::regex line(R"(^\s*([0-9.]+)%\s+\[([k.])\]\s+(\S+)\s*$)");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    std::string sym = m[3];
    if (++lines <= 3) top += (lines > 1 ? ", " : "") + sym + " " + std::string(m[1]) + "%";
    if (m[2] == "k" &&
        (sym == "osq_lock" || sym == "rwsem_spin_on_owner" || sym == "rwsem_down_write_slowpath"))
      share += std::stod(m[1]);
  }
  if (lines == 0) {
    *why = "perf report listed no samples of kavit";
    return -1;
  }
  *top3 = top;
  return share;
}

void bench_million(const std::string& src, const std::string& out, int rounds) {
  std::string o_kv = out + "/million", o_tar = out + "/million_tar";
  std::string tar_pipe =
      "tar -C " + shell_quote(src) + " -cf - . | tar -C " + shell_quote(o_tar) + " -xf -";
  int64_t largest = 0, total = 0;
  std::vector<double> t_kv, t_tar;
  for (int rep = 0; rep < rounds; rep++) {
    remove_out(o_kv);
    memory_use m = measure_memory({kavit_binary(), "-a", src + "/", o_kv + "/"});
    if (m.exit_code != 0) {
      printf("  the copy of the million-file tree failed (%d)\n", m.exit_code);
      failed = true;
    }
    t_kv.push_back(m.seconds);
    largest = std::max(largest, m.largest);
    total = std::max(total, m.total);
    remove_out(o_kv);
    remove_out(o_tar);
    mkdirs(o_tar);
    t_tar.push_back(timed({"/bin/sh", "-c", tar_pipe}));
    remove_out(o_tar);
  }
  report_time("copy of 1,000,000 empty files", median(t_kv), "tar | tar", median(t_tar), 0.9);
  int64_t entries = kMillionFiles + kMillionFiles / 1000 + 1;
  double per = static_cast<double>(largest) / entries;
  record("%-34s largest process %.1f MB = %.1f B/entry  goal < 250", per < 250,
         "copy of 1,000,000 files, memory", largest / 1e6, per);
  printf("%-34s (all processes together, sampled: %.1f MB = %.1f B/entry)\n", "", total / 1e6,
         static_cast<double>(total) / entries);
  if (!have("perf")) {
    printf("%-34s perf not available: skipped\n", "directory locks, 1,000,000 files");
    return;
  }
  std::string why, top3;
  double share = lock_share(src, o_kv, &why, &top3);
  remove_out(o_kv);
  if (share < 0) {
    printf("%-34s %s: skipped\n", "directory locks, 1,000,000 files", why.c_str());
    return;
  }
  record(
      "%-34s %5.1f%% of kavit's samples in osq_lock, rwsem_spin_on_owner, "
      "rwsem_down_write_slowpath  goal < 10%%",
      share < 10, "directory locks, 1,000,000 files", share);
  printf("%-34s (kavit's largest: %s)\n", "", top3.c_str());
}

void bench_big(const std::string& data, const std::string& out) {
  std::string big = data + "/big/big.bin";
  warm(data + "/big");
  std::string o_big = out + "/big";
  mkdirs(o_big);
  // MD4 and the copy take turns, so that both see the same machine.
  double md4 = 0, t_copy = 1e9;
  for (int rep = 0; rep < 3; rep++) {
    md4 = std::max(md4, md4_rate(big));
    remove_out(o_big + "/big.bin");
    t_copy = std::min(t_copy, timed({kavit_binary(), "-a", big, o_big + "/"}));
    settle();
  }
  printf("raw MD4 (md4_blocks), one core: %.0f MB/s\n", md4 / 1e6);
  double rate = kBigSize / t_copy;
  record("%-34s kavit %7.3f s  %4.0f MB/s = %.2f of raw MD4  goal >= 0.80", rate >= 0.8 * md4,
         "initial copy of the 1 GiB file", t_copy, rate / 1e6, rate / md4);
  if (!same_file(big, o_big + "/big.bin")) {
    printf("  WARNING: the copy differs from the source\n");
    failed = true;
  }
  remove_out(o_big + "/big.bin");
  double t_cp = timed({"cp", "-a", big, o_big + "/cp.bin"});
  printf("%-34s (cp -a of the same file: %.3f s)\n", "", t_cp);
  remove_out(o_big + "/cp.bin");

  struct variant {
    const char* name;
    const char* dir;
    bool insert;
  };
  for (const variant& v : {variant{"1000 scattered 1-byte edits", "edits", false},
                           variant{"1000 100-byte insertions", "inserts", true}}) {
    std::string src = data + "/" + v.dir + "/big.bin";
    warm(src);
    run({"cp", "-a", big, o_big + "/big.bin"}, kLong);
    settle();
    run_result r;
    double t = timed({kavit_binary(), "-a", "-v", "--stats", src, o_big + "/"}, &r);
    int64_t wrote = stat_number(r.out, "Total bytes written");
    int64_t read = stat_number(r.out, "Total bytes read");
    int64_t literal = stat_number(r.out, "Literal data");
    wire_floor f = delta_floor(v.insert);
    double wire = static_cast<double>(wrote + read);
    record("re-sync, %-26s kavit %7.3f s  wire %" PRId64 " B, floor %" PRId64
           " B, ratio %.4f  goal <= 1.10",
           wire <= 1.1 * f.bytes && wrote >= 0 && read >= 0, v.name, t, wrote + read, f.bytes,
           wire / f.bytes);
    printf("%-34s (literal data %" PRId64 " B, floor %" PRId64 " B)\n", "", literal, f.literal);
    if (!same_file(src, o_big + "/big.bin")) {
      printf("  WARNING: the re-synced file differs from its source\n");
      failed = true;
    }
    remove_out(o_big + "/big.bin");
  }
  remove_out(o_big);
}

// The re-sync of the 1 GiB file after 1000 scattered edits against the same
// re-sync by a reference binary (KAVIT_BENCH_REFERENCE, an older build):
// both in interleaved rounds from the same basis, medians compared, and the
// bytes each moved (--stats) must be the same.
void bench_resync_reference(const std::string& data, const std::string& out, int rounds) {
  const char* what = "re-sync, 1000 edits, vs reference";
  const char* ref = getenv("KAVIT_BENCH_REFERENCE");
  if (!ref || !*ref) {
    printf(
        "%-34s needs the reference binary: KAVIT_BENCH_REFERENCE=$(bash bench/reference.sh "
        "c78baac DIR) (make bench sets it when the repository has that commit): skipped\n",
        what);
    return;
  }
  if (access(ref, X_OK) != 0) {
    printf("%-34s %s is not an executable: skipped\n", what, ref);
    failed = true;
    return;
  }
  std::string big = data + "/big/big.bin", src = data + "/edits/big.bin";
  std::string o_big = out + "/resync";
  warm(data + "/big");
  warm(src);
  mkdirs(o_big);
  struct side {
    std::string binary;
    std::vector<double> t;
    int64_t wire = -1;
    bool same_wire = true;
  };
  side ours{kavit_binary(), {}}, theirs{ref, {}};
  for (int rep = 0; rep < rounds; rep++) {
    for (side* s : {&ours, &theirs}) {
      run({"cp", "-a", big, o_big + "/big.bin"}, kLong);
      settle();
      run_result r;
      s->t.push_back(timed({s->binary, "-a", "-v", "--stats", src, o_big + "/"}, &r));
      int64_t wrote = stat_number(r.out, "Total bytes written");
      int64_t read = stat_number(r.out, "Total bytes read");
      int64_t wire = wrote >= 0 && read >= 0 ? wrote + read : -1;
      if (s->wire >= 0 && wire != s->wire) s->same_wire = false;
      s->wire = wire;
      if (rep == 0 && !same_file(src, o_big + "/big.bin")) {
        printf("  WARNING: the re-synced file of %s differs from its source\n", s->binary.c_str());
        failed = true;
      }
      remove_out(o_big + "/big.bin");
    }
  }
  double t_ours = median(ours.t), t_ref = median(theirs.t);
  bool same = ours.wire >= 0 && ours.wire == theirs.wire && ours.same_wire && theirs.same_wire;
  record("%-34s kavit %7.3f s  %-14s %7.3f s  ratio %5.2f  goal <= 0.70, same wire bytes (%s)",
         t_ours <= 0.7 * t_ref && same, what, t_ours, "reference", t_ref, t_ours / t_ref,
         same ? "yes" : "NO");
  printf("%-34s (wire: kavit %" PRId64 " B, reference %" PRId64 " B; reference %s)\n", "",
         ours.wire, theirs.wire, ref);
  remove_out(o_big);
}

void bench_ssh(const std::string& data, const std::string& out) {
  if (!sshd_path() || !have("ssh")) {
    printf("sshd or ssh not found: the ssh comparison is skipped\n");
    return;
  }
  temp_dir tmp;
  sshd_server server;
  std::string why;
  if (!server.start(tmp.path, &why)) {
    printf("sshd did not start: %s\n", why.c_str());
    failed = true;
    return;
  }
  std::string big = data + "/big/big.bin";
  warm(data + "/big");
  std::string rsh = server.rsh();
  std::string o_ssh = out + "/ssh";
  mkdirs(o_ssh);
  double t_cat = 1e9, t_kv = 1e9;
  for (int rep = 0; rep < 2; rep++) {
    t_cat = std::min(t_cat, timed({"/bin/sh", "-c",
                                   "cat " + shell_quote(big) + " | " + rsh +
                                       " root@127.0.0.1 'cat > /dev/null'"}));
    remove_out(o_ssh + "/big.bin");
    t_kv = std::min(t_kv, timed({kavit_binary(), "-a", "-e", rsh, "--kavit-path", kavit_binary(),
                                 big, "root@127.0.0.1:" + o_ssh + "/"}));
    settle();
  }
  report_time("1 GiB file over ssh to 127.0.0.1", t_kv, "cat | ssh", t_cat, 1.3);
  if (!same_file(big, o_ssh + "/big.bin")) {
    printf("  WARNING: the copy differs from the source\n");
    failed = true;
  }
  remove_out(o_ssh);
}

// --- compression -------------------------------------------------------------
// The 1 GiB file (incompressible) copied with -z against the same copy
// without: the compressor must see that the data does not compress and pass
// it on stored at close to the plain copy's speed.
void bench_compress(const std::string& data, const std::string& out) {
  std::string big = data + "/big/big.bin";
  warm(data + "/big");
  std::string o_z = out + "/z";
  mkdirs(o_z);
  double t_plain = 1e9, t_z = 1e9;
  for (int rep = 0; rep < 2; rep++) {
    remove_out(o_z + "/big.bin");
    t_plain = std::min(t_plain, timed({kavit_binary(), "-a", big, o_z + "/"}));
    remove_out(o_z + "/big.bin");
    t_z = std::min(t_z, timed({kavit_binary(), "-a", "-z", big, o_z + "/"}));
  }
  double ratio = t_plain / t_z;
  record("%-34s kavit -z %6.3f s  plain %6.3f s  speed ratio %.2f  goal >= 0.50", ratio >= 0.5,
         "1 GiB incompressible copy, -z", t_z, t_plain, ratio);
  if (!same_file(big, o_z + "/big.bin")) {
    printf("  WARNING: the -z copy differs from the source\n");
    failed = true;
  }
  remove_out(o_z);
}

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// -z against the plain copy of the same source, in interleaved rounds:
// the compressor's helpers must keep a -z copy within twice the plain time.
void bench_compressed_copy(const char* what, const std::string& src, bool tree,
                           const std::string& out, int rounds) {
  warm(src);
  std::string o_z = out + "/zc";
  std::string from = tree ? src + "/" : src;
  std::string to = tree ? o_z + "/t/" : o_z + "/";
  std::vector<double> plain, z;
  for (int rep = 0; rep < rounds; rep++) {
    remove_out(o_z);
    mkdirs(o_z);
    plain.push_back(timed({kavit_binary(), "-a", from, to}));
    remove_out(o_z);
    mkdirs(o_z);
    z.push_back(timed({kavit_binary(), "-a", "-z", from, to}));
  }
  double t_plain = median(plain), t_z = median(z);
  double ratio = t_z / t_plain;
  record("%-34s kavit -z %6.3f s  plain %6.3f s  time ratio %.2f  goal <= 2.00", ratio <= 2.0, what,
         t_z, t_plain, ratio);
  bool same = tree ? run({"diff", "-r", "--no-dereference", src, o_z + "/t"}, kLong).exit_code == 0
                   : same_file(src, o_z + "/" + src.substr(src.rfind('/') + 1));
  if (!same) {
    printf("  WARNING: the -z copy differs from the source\n");
    failed = true;
  }
  remove_out(o_z);
}

// 256 MiB of real text and headers (the files of /usr/include over and over).
bool make_compressible(const std::string& path) {
  return run({"/bin/sh", "-c",
              "while :; do find /usr/include -type f -name '*.h' -exec cat {} + || exit 1; done "
              "2>/dev/null | head -c 268435456 > " +
                  shell_quote(path)},
             kLong)
                 .exit_code == 0 &&
         file_size(path) == 268435456;
}

}  // namespace

int main(int argc, char** argv) {
  bool skip_tree = false, skip_real = false, skip_million = false, skip_big = false,
       skip_resync = false, skip_ssh = false, skip_z = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--skip-tree") {
      skip_tree = true;
    } else if (a == "--skip-real") {
      skip_real = true;
    } else if (a == "--skip-million") {
      skip_million = true;
    } else if (a == "--skip-big") {
      skip_big = true;
    } else if (a == "--skip-resync") {
      skip_resync = true;
    } else if (a == "--skip-ssh") {
      skip_ssh = true;
    } else if (a == "--skip-z") {
      skip_z = true;
    } else {
      fprintf(stderr,
              "usage: e2e_bench [--skip-tree] [--skip-real] [--skip-million] [--skip-big] "
              "[--skip-resync] [--skip-ssh] [--skip-z]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  double t_start = now_s();

  // Kept data under $KAVIT_BENCH_DIR, else a temporary folder of this run.
  const char* keep = getenv("KAVIT_BENCH_DIR");
  std::string data;
  if (keep && *keep) {
    data = keep;
    mkdirs(data);
  } else {
    std::string tmpl = tmp_base() + "/kavit-bench.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      fprintf(stderr, "mkdtemp %s : %s\n", tmpl.c_str(), strerror(errno));
      return 1;
    }
    data = tmpl;
  }
  auto finish = [&](int code) {
    if (!(keep && *keep)) remove_tree(data);
    return code;
  };

  // Each part of the data is generated when a chosen row needs it and has
  // its own marker, so that a run of a few rows neither waits for nor fills
  // the disk with the others.
  struct part {
    const char* name;
    bool wanted;
    int64_t disk;  // what generating it and copying it during the rows takes
    std::function<bool()> make;
  };
  std::vector<part> parts = {
      {"tree", !skip_tree, 6LL << 30,
       [&] {
         remove_tree(data + "/tree");
         mkdirs(data + "/tree");
         return make_tree(data + "/tree");
       }},
      {"real", !skip_real, 2LL << 30,
       [&] {
         // The real tree is whatever this machine's headers and documentation are.
         remove_tree(data + "/real");
         mkdirs(data + "/real");
         if (run({"cp", "-a", "/usr/include", "/usr/share/doc", data + "/real/"}, kLong)
                 .exit_code != 0)
           printf("  copying /usr/include and /usr/share/doc failed; the real tree is partial\n");
         return true;
       }},
      {"empty", !skip_million, 1LL << 30,
       [&] {
         remove_tree(data + "/empty");
         mkdirs(data + "/empty");
         return make_million(data + "/empty");
       }},
      {"big", !skip_big || !skip_resync || !skip_ssh || !skip_z, 3LL << 30,
       [&] {
         mkdirs(data + "/big");
         return write_random_file(data + "/big/big.bin", kBigSize, 4242);
       }},
      {"edits", !skip_big || !skip_resync, 3LL << 30,
       [&] {
         return make_edited(data + "/big/big.bin", data + "/edits/big.bin",
                            data + "/inserts/big.bin");
       }},
      {"text", !skip_z, 1LL << 30,
       [&] {
         // A whole file of an earlier run that kept no marker is the same text.
         if (file_size(data + "/text/text.bin") == 268435456) return true;
         mkdirs(data + "/text");
         return make_compressible(data + "/text/text.bin");
       }},
  };
  int64_t disk_needed = 0;
  for (const part& pt : parts) {
    bool have_it = read_file(data + "/VERSION-" + pt.name) == kDataVersion;
    if (pt.wanted) disk_needed += have_it ? pt.disk / 3 : pt.disk;  // a kept part: its copies
  }
  struct statvfs vfs;
  if (statvfs(data.c_str(), &vfs) == 0 &&
      static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize) < disk_needed) {
    fprintf(stderr, "%s : %.1f GB free, the benchmark needs %.1f GB\n", data.c_str(),
            static_cast<double>(vfs.f_bavail) * vfs.f_frsize / 1e9, disk_needed / 1e9);
    return finish(1);
  }
  for (const part& pt : parts) {
    std::string marker = data + "/VERSION-" + pt.name;
    if (!pt.wanted || read_file(marker) == kDataVersion) continue;
    printf("generating the %s data under %s ...\n", pt.name, data.c_str());
    fflush(stdout);
    double t0 = now_s();
    if (!pt.make()) {
      fprintf(stderr, "cannot generate the data under %s : %s\n", data.c_str(), strerror(errno));
      return finish(1);
    }
    write_file(marker, kDataVersion, 0644, 0);
    settle();
    printf("generated in %.1f s\n", now_s() - t0);
  }
  // The copies go to $KAVIT_BENCH_OUT (a folder of this run made there) when
  // set, so that kept data can stay read-only; else next to the data.
  const char* out_base = getenv("KAVIT_BENCH_OUT");
  std::string out;
  if (out_base && *out_base) {
    mkdirs(out_base);
    std::string tmpl = std::string(out_base) + "/kavit-bench-out.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      fprintf(stderr, "mkdtemp %s : %s\n", tmpl.c_str(), strerror(errno));
      return finish(1);
    }
    out = tmpl;
  } else {
    out = data + "/out";
    remove_out(out);
    mkdirs(out);
  }

  std::vector<int> cpus = allowed_cpus();
  printf("on %zu cores (CPUs %s)\n", cpus.size(), cpu_list(cpus).c_str());
  bool rclone = have("rclone");
  const char* reference = getenv("KAVIT_BENCH_REFERENCE");
  if (reference && !*reference) reference = nullptr;
  if (reference) printf("reference binary: %s\n", reference);
  if (!skip_tree)
    bench_tree("generated tree", data + "/tree", out, rclone, 5, tree_goals{1.2, 1.0, 1.2},
               reference);
  if (!skip_real)
    bench_tree("real tree", data + "/real", out, rclone, 3, tree_goals{1.3, 1.0, 1.2}, nullptr);
  if (!skip_million) bench_million(data + "/empty", out, 3);
  if (!skip_big) bench_big(data, out);
  if (!skip_resync) bench_resync_reference(data, out, 5);
  if (!skip_ssh) bench_ssh(data, out);
  if (!skip_z) {
    bench_compress(data, out);
    bench_compressed_copy("256 MiB compressible copy, -z", data + "/text/text.bin", false, out, 5);
    if (!skip_tree) bench_compressed_copy("generated tree copy, -z", data + "/tree", true, out, 3);
  }
  remove_out(out);

  print_summary(t_start);
  return finish(failed ? 1 : 0);
}
