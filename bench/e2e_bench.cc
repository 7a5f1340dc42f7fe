// End-to-end benchmark: the built kavit against reference commands on the
// same data in the same run, page cache warm.  Prints ratios and the goal each
// is held to.  The data (a tree of about 20,000 files, 0 to 10 MiB each, and a
// 1 GiB file with two edited variants) is generated once under
// $KAVIT_BENCH_DIR, else $TMPDIR or /tmp, and reused by later runs.
//
//   e2e_bench [--skip-tree] [--skip-big] [--skip-ssh]

#include <sys/mman.h>

#include <cinttypes>
#include <cmath>
#include <regex>

#include "../tests/e2e/e2e_util.h"
#include "delta/checksum.h"

#ifdef KAVIT_HAVE_CRYPTO
#include <openssl/md4.h>
#endif

namespace {

using namespace e2e;

constexpr int kTreeFiles = 20000;
constexpr int64_t kBigSize = 1LL << 30;
constexpr int kEdits = 1000;
const char* kDataVersion = "kavit-bench-data-v1";

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string data_dir() {
  const char* d = getenv("KAVIT_BENCH_DIR");
  if (d && *d) return d;
  return tmp_base() + "/kavit-bench-data";
}

bool have(const char* tool) {
  return run({"/bin/sh", "-c", std::string("command -v ") + tool + " >/dev/null"}).exit_code == 0;
}

// Fast deterministic filler for large files.
void fill(std::string* buf, uint64_t* x) {
  uint64_t* p = reinterpret_cast<uint64_t*>(buf->data());
  for (size_t i = 0; i < buf->size() / 8; i++) {
    *x ^= *x << 13;
    *x ^= *x >> 7;
    *x ^= *x << 17;
    p[i] = *x;
  }
}

bool write_random_file(const std::string& path, int64_t size, uint64_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::string buf(1 << 20, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t off = 0; off < size;) {
    fill(&buf, &x);
    size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), size - off));
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
    off += n;
  }
  close(fd);
  set_mtime(path, kBaseTime);
  return true;
}

int64_t pick_size(uint64_t* x) {
  *x = *x * 6364136223846793005ull + 1442695040888963407ull;
  uint64_t r = *x >> 11;
  int bucket = static_cast<int>(r % 1000);
  uint64_t v = r / 1000;
  if (bucket < 750) return v % (16 << 10);                               // 0 .. 16 KiB
  if (bucket < 970) return (16 << 10) + v % (112 << 10);                 // .. 128 KiB
  if (bucket < 997) return (128 << 10) + v % ((2 << 20) - (128 << 10));  // .. 2 MiB
  return (2 << 20) + v % (8 << 20);                                      // .. 10 MiB
}

struct tree_info {
  int files = 0;
  int64_t bytes = 0;
};

tree_info make_tree(const std::string& root) {
  tree_info info;
  uint64_t x = 12345;
  int per_dir = 100;
  for (int i = 0; i < kTreeFiles; i++) {
    int d = i / per_dir;
    std::string dir = root + "/d" + std::to_string(d / 10) + "/s" + std::to_string(d % 10);
    if (i % per_dir == 0) mkdirs(dir);
    int64_t size = pick_size(&x);
    write_random_file(dir + "/f" + std::to_string(i), size, i + 1);
    info.files++;
    info.bytes += size;
    if (i % 200 == 0)
      symlink(("f" + std::to_string(i)).c_str(), (dir + "/l" + std::to_string(i)).c_str());
  }
  return info;
}

// The 1 GiB file with 1000 scattered single-byte edits, and with 1000
// insertions of 100 bytes.
bool make_edited(const std::string& big, const std::string& edits, const std::string& inserts) {
  mkdirs(parent_of(edits));
  mkdirs(parent_of(inserts));
  int in = open(big.c_str(), O_RDONLY);
  int out_e = open(edits.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int out_i = open(inserts.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out_e < 0 || out_i < 0) return false;
  int64_t step = kBigSize / kEdits;
  std::string buf;
  uint64_t x = 99;
  std::string insertion(100, '\0');
  for (int k = 0; k < kEdits; k++) {
    buf.resize(step);
    if (pread(in, buf.data(), step, k * step) != step) return false;
    int64_t at = (k * 7919) % (step - 200) + 100;
    std::string e = buf;
    e[at] = static_cast<char>(e[at] ^ 0xA5);
    if (write(out_e, e.data(), e.size()) != static_cast<ssize_t>(e.size())) return false;
    fill(&insertion, &x);
    std::string i = buf.substr(0, at) + insertion + buf.substr(at);
    if (write(out_i, i.data(), i.size()) != static_cast<ssize_t>(i.size())) return false;
  }
  close(in);
  close(out_e);
  close(out_i);
  set_mtime(edits, kBaseTime + 1000);
  set_mtime(inserts, kBaseTime + 2000);
  return true;
}

void warm(const std::string& root) {
  run({"/bin/sh", "-c", "find " + shell_quote(root) + " -type f -exec cat {} + > /dev/null"},
      run_options{"", 3600, "", {}});
}

void settle() { sync(); }

void remove_out(const std::string& path) {
  run({"rm", "-rf", path}, run_options{"", 3600, "", {}});
  settle();
}

double timed(const std::vector<std::string>& argv, run_result* out = nullptr) {
  double t0 = now_s();
  run_result r = run(argv, run_options{"", 3600, "", {}});
  double t = now_s() - t0;
  if (r.exit_code != 0)
    fprintf(stderr, "  command failed (%d): %s\n%s", r.exit_code, join(argv).c_str(),
            r.err.substr(0, 2000).c_str());
  if (out) *out = r;
  return t;
}

// Two lstat walks: the floor of a no-change re-sync.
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

// The algorithm's floor for a re-sync of one big file: both request and
// reply carry an index and three header words, the request 6 bytes per block
// (4 weak + 2 strong), the reply 4 bytes per token plus the literal bytes of
// every block an edit touches, and the 16-byte file checksum.
double delta_floor(int64_t size, int64_t touched_literal, int64_t tokens) {
  int64_t n = 16384;
  int64_t blocks = (size + n - 1) / n;
  return 16 + 6.0 * blocks + 16 + 4.0 * tokens + touched_literal + 16;
}

void report(const char* what, double ours, double ref, const char* ref_name, const char* goal,
            bool met) {
  printf("%-44s kavit %8.3f s  %-12s %8.3f s  ratio %5.2f  goal %s  %s\n", what, ours, ref_name,
         ref, ours / ref, goal, met ? "MET" : "MISSED");
  fflush(stdout);
}

double md4_throughput(const std::string& big) {
  int fd = open(big.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  void* p = mmap(nullptr, kBigSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return 0;
  const char* data = static_cast<const char*>(p);
  volatile char sink = 0;
  for (int64_t off = 0; off < kBigSize; off += 4096) sink = sink + data[off];
  double best = 1e9;
  for (int rep = 0; rep < 2; rep++) {
    double t0 = now_s();
    kavit::sum_init();
    for (int64_t off = 0; off < kBigSize; off += 1 << 20) kavit::sum_update(data + off, 1 << 20);
    char sum[16];
    kavit::sum_end(sum);
    best = std::min(best, now_s() - t0);
  }
  printf("MD4 (kavit sum_update), single core: %.0f MB/s\n", kBigSize / best / 1e6);
#ifdef KAVIT_HAVE_CRYPTO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  {
    double t0 = now_s();
    MD4_CTX c;
    MD4_Init(&c);
    MD4_Update(&c, data, kBigSize);
    unsigned char out[16];
    MD4_Final(out, &c);
    double t = now_s() - t0;
    printf("MD4 (OpenSSL), single core: %.0f MB/s\n", kBigSize / t / 1e6);
  }
#pragma GCC diagnostic pop
#endif
  munmap(p, kBigSize);
  return kBigSize / best;
}

}  // namespace

int main(int argc, char** argv) {
  bool skip_tree = false, skip_big = false, skip_ssh = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--skip-tree") skip_tree = true;
    if (a == "--skip-big") skip_big = true;
    if (a == "--skip-ssh") skip_ssh = true;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string kv = kavit_binary();
  std::string data = data_dir();
  std::string tree_dir = data + "/tree";
  std::string big = data + "/big/big.bin";
  std::string edits = data + "/edits/big.bin";
  std::string inserts = data + "/inserts/big.bin";
  mkdirs(data);
  if (read_file(data + "/VERSION") != kDataVersion) {
    printf("generating data under %s ...\n", data.c_str());
    fflush(stdout);
    remove_out(data + "/tree");
    mkdirs(tree_dir);
    mkdirs(data + "/big");
    tree_info ti = make_tree(tree_dir);
    if (!write_random_file(big, kBigSize, 4242) || !make_edited(big, edits, inserts)) {
      fprintf(stderr, "cannot generate data\n");
      return 1;
    }
    write_file(data + "/VERSION", kDataVersion, 0644, 0);
    printf("generated %d files, %.2f GB\n", ti.files, ti.bytes / 1e9);
  }
  std::string out = data + "/out";
  remove_out(out);
  mkdirs(out);
  tree snap = snapshot(tree_dir);
  int64_t tree_bytes = 0;
  for (auto& [p, n] : snap) tree_bytes += n.type == 'f' ? n.size : 0;
  printf("tree: %zu entries, %.2f GB; big file: %.2f GiB\n", snap.size(), tree_bytes / 1e9,
         kBigSize / double(1 << 30));
  bool rclone = have("rclone");
  if (!rclone) printf("rclone not installed: its comparisons are skipped\n");

  if (!skip_tree) {
    warm(tree_dir);
    std::string o_kv = out + "/tree_kavit", o_cp = out + "/tree_cp", o_rc = out + "/tree_rclone";
    double t_kv = timed({kv, "-a", tree_dir + "/", o_kv + "/"});
    settle();
    double t_cp = timed({"cp", "-a", tree_dir, o_cp});
    settle();
    report("initial copy of the tree", t_kv, t_cp, "cp -a", "<= 1.6", t_kv <= 1.6 * t_cp);
    std::string diff = compare_trees(snap, snapshot(o_kv), CMP_ARCHIVE);
    if (!diff.empty())
      printf("  WARNING: copy differs from the source:\n%s", diff.substr(0, 500).c_str());
    double t_rc = 0;
    if (rclone) {
      t_rc = timed({"rclone", "sync", "--links", tree_dir, o_rc});
      settle();
      report("initial copy of the tree", t_kv, t_rc, "rclone", "< 1.0", t_kv < t_rc);
    }
    // No-change re-sync against two lstat walks.
    double t_walk = 1e9;
    for (int rep = 0; rep < 3; rep++) {
      double t0 = now_s();
      lstat_walk(tree_dir);
      lstat_walk(o_kv);
      t_walk = std::min(t_walk, now_s() - t0);
    }
    double t_re = 1e9;
    for (int rep = 0; rep < 3; rep++)
      t_re = std::min(t_re, timed({kv, "-a", tree_dir + "/", o_kv + "/"}));
    report("no-change re-sync of the tree", t_re, t_walk, "2 lstat walks", "<= 1.25",
           t_re <= 1.25 * t_walk);
    if (rclone) {
      double t_rc2 = timed({"rclone", "sync", "--links", tree_dir, o_rc});
      report("no-change re-sync of the tree", t_re, t_rc2, "rclone", "< 1.0", t_re < t_rc2);
    }
    remove_out(o_kv);
    remove_out(o_cp);
    remove_out(o_rc);
  }

  if (!skip_big) {
    warm(data + "/big");
    warm(data + "/edits");
    warm(data + "/inserts");
    double md4 = md4_throughput(big);
    std::string o_big = out + "/big";
    mkdirs(o_big);
    double t_copy = timed({kv, "-a", big, o_big + "/"});
    settle();
    double kv_rate = kBigSize / t_copy;
    printf("%-44s kavit %8.3f s  %.0f MB/s = %.2f of MD4  goal >= 0.60  %s\n",
           "initial copy of the 1 GiB file", t_copy, kv_rate / 1e6, kv_rate / md4,
           kv_rate >= 0.6 * md4 ? "MET" : "MISSED");
    double t_cp = timed({"cp", "-a", big, o_big + "/cp.bin"});
    printf("%-44s (cp -a of the same file: %.3f s)\n", "", t_cp);
    remove_out(o_big + "/cp.bin");

    struct variant {
      const char* name;
      std::string src;
      int64_t literal_floor;
    };
    int64_t n = 16384;
    variant vars[] = {{"1000 scattered 1-byte edits", edits, kEdits * n},
                      {"1000 100-byte insertions", inserts, kEdits * (n + 100)}};
    for (auto& v : vars) {
      run({"cp", "-a", big, o_big + "/big.bin"}, run_options{"", 3600, "", {}});
      settle();
      run_result r;
      double t = timed({kv, "-av", "--stats", v.src, o_big + "/"}, &r);
      int64_t wrote = stat_number(r.out, "Total bytes written");
      int64_t read = stat_number(r.out, "Total bytes read");
      int64_t blocks = (kBigSize + n - 1) / n;
      // Matched blocks become one token each (runs are not merged in the
      // plain stream); each touched block adds a literal token.
      double floor = delta_floor(kBigSize, v.literal_floor, blocks);
      double wire = double(wrote + read);
      printf("re-sync, %-35s %8.3f s  wire %.0f bytes  floor %.0f  ratio %.3f  goal <= 1.10  %s\n",
             v.name, t, wire, floor, wire / floor, wire <= 1.1 * floor ? "MET" : "MISSED");
      bool same = fnv_hash_file(v.src) == fnv_hash_file(o_big + "/big.bin");
      if (!same) printf("  WARNING: the re-synced file differs from its source\n");
      fflush(stdout);
    }
    remove_out(o_big);
  }

  if (!skip_ssh) {
    if (!sshd_path()) {
      printf("sshd not found: ssh comparison skipped\n");
    } else {
      temp_dir tmp;
      sshd_server server;
      std::string why;
      if (!server.start(tmp.path, &why)) {
        printf("sshd did not start: %s\n", why.c_str());
      } else {
        warm(data + "/big");
        std::string rsh = server.rsh();
        std::string o_ssh = out + "/ssh";
        mkdirs(o_ssh);
        double t_cat =
            timed({"/bin/sh", "-c",
                   "cat " + shell_quote(big) + " | " + rsh + " root@127.0.0.1 'cat > /dev/null'"});
        double t_kv =
            timed({kv, "-a", "-e", rsh, "--kavit-path", kv, big, "root@127.0.0.1:" + o_ssh + "/"});
        settle();
        report("1 GiB file over ssh to 127.0.0.1", t_kv, t_cat, "cat | ssh", "<= 1.3",
               t_kv <= 1.3 * t_cat);
        remove_out(o_ssh);
      }
    }
  }
  remove_out(out);
  return 0;
}
