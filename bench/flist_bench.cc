// File-list building and sorting over a generated tree of about 100,000
// entries (made once under $TMPDIR and reused) and, when present, over
// /usr/include.  Prints:
// - entries per second of send_file_list writing to /dev/null, beside a plain
//   recursive opendir/readdir/lstat walk of the same tree in the same run,
//   in alternating rounds (goal: a ratio of at least 0.8);
// - the time to sort the list;
// - the anonymous resident memory per entry of a built list, less the
//   names' own bytes, measured in a fresh child process (goal: under 150
//   bytes).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flist/build.h"
#include "flist/flist.h"
#include "flist/uidlist.h"
#include "io/channel.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/util.h"

namespace kavit {
namespace {

constexpr int TOP_DIRS = 10;
constexpr int SUB_DIRS = 100;
constexpr int FILES_PER_DIR = 98;

std::string tree_root() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kavit-flist-bench";
}

// The parent directory and the argument naming the tree inside it.
struct tree {
  std::string parent;
  std::string arg;
};

void make_tree(const std::string& root) {
  std::string done = root + "/.complete";
  if (access(done.c_str(), F_OK) == 0) return;
  std::fprintf(stderr, "generating %s ...\n", root.c_str());
  std::string base = root + "/tree";
  mkdir(root.c_str(), 0755);
  mkdir(base.c_str(), 0755);
  std::mt19937 rng(7);
  const char* exts[] = {".c", ".h", ".txt", ".o", ".json", "", ".tar.gz", ".md"};
  for (int t = 0; t < TOP_DIRS; t++) {
    std::string top = base + "/project_" + std::to_string(t);
    mkdir(top.c_str(), 0755);
    for (int s = 0; s < SUB_DIRS; s++) {
      std::string sub = top + "/module_" + std::to_string(s);
      mkdir(sub.c_str(), 0755);
      for (int f = 0; f < FILES_PER_DIR; f++) {
        std::string name = sub + "/source_file_" + std::to_string(rng() % 100000) + "_" +
                           std::to_string(f) + exts[rng() % 8];
        if (f == 0) {
          symlink("../module_0", name.c_str());
          continue;
        }
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
          std::perror(name.c_str());
          std::exit(1);
        }
        close(fd);
      }
    }
  }
  int fd = open(done.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}

// The baseline: what any walker must do at least.
int64_t plain_walk(char* path, size_t len) {
  DIR* d = opendir(path);
  if (!d) return 0;
  int64_t count = 0;
  path[len] = '/';
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' &&
        (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) {
      continue;
    }
    size_t n = std::strlen(e->d_name);
    if (len + 1 + n >= MAXPATHLEN) continue;
    std::memcpy(path + len + 1, e->d_name, n + 1);
    struct stat st;
    if (lstat(path, &st) != 0) continue;
    count++;
    if (S_ISDIR(st.st_mode)) count += plain_walk(path, len + 1 + n);
  }
  path[len] = '\0';
  closedir(d);
  return count;
}

tree tree_for(int which) {
  if (which == 0) return {tree_root(), "tree"};
  return {"/usr", "include"};
}

bool tree_exists(int which) {
  struct stat st;
  tree t = tree_for(which);
  return stat((t.parent + "/" + t.arg).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void prepare(const tree& t) {
  opt = settings{};
  opt.recursive = 1;
  stats = transfer_stats{};
  io_reset_state();
  proto.remote_version = PROTOCOL_VERSION;
  if (chdir(t.parent.c_str()) != 0) std::abort();
  push_dir(t.parent.c_str(), 0);
}

void BM_PlainLstatWalk(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  if (!tree_exists(which)) {
    state.SkipWithError("tree missing");
    return;
  }
  tree t = tree_for(which);
  prepare(t);
  int64_t entries = 0;
  char path[MAXPATHLEN];
  for (auto _ : state) {
    copy_limited(path, t.arg.c_str(), MAXPATHLEN - 1);
    entries = 1 + plain_walk(path, std::strlen(path));
  }
  state.SetItemsProcessed(state.iterations() * entries);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["entries_per_s"] = benchmark::Counter(
      static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SendFileList(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  if (!tree_exists(which)) {
    state.SkipWithError("tree missing");
    return;
  }
  tree t = tree_for(which);
  prepare(t);
  int devnull = open("/dev/null", O_WRONLY);
  char* argv[] = {t.arg.data()};
  int64_t entries = 0;
  for (auto _ : state) {
    file_list* list = send_file_list(devnull, 1, argv);
    entries = list->count;
    state.PauseTiming();
    free_file_list(list);
    state.ResumeTiming();
  }
  close(devnull);
  state.SetItemsProcessed(state.iterations() * entries);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["entries_per_s"] = benchmark::Counter(
      static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
}

// Entries for every path of the tree in the order the walk meets them.
void walk_entries(char* path, size_t len, std::vector<file_entry*>* out, const char** last) {
  DIR* d = opendir(path);
  if (!d) return;
  path[len] = '/';
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' &&
        (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) {
      continue;
    }
    size_t n = std::strlen(e->d_name);
    if (len + 1 + n >= MAXPATHLEN) continue;
    std::memcpy(path + len + 1, e->d_name, n + 1);
    out->push_back(new_entry_split(path, last, "bench"));
    if (e->d_type == DT_DIR) walk_entries(path, len + 1 + n, out, last);
  }
  path[len] = '\0';
  closedir(d);
}

// Sorting the list in the walk's own order (arg 1 = 0) or shuffled (1).
void BM_SortFileList(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  if (!tree_exists(which)) {
    state.SkipWithError("tree missing");
    return;
  }
  tree t = tree_for(which);
  prepare(t);
  char path[MAXPATHLEN];
  copy_limited(path, t.arg.c_str(), MAXPATHLEN - 1);
  const char* last = nullptr;
  std::vector<file_entry*> unsorted{new_entry_split(path, &last, "bench")};
  walk_entries(path, std::strlen(path), &unsorted, &last);
  if (state.range(1) != 0) {
    std::mt19937 rng(3);
    std::shuffle(unsorted.begin(), unsorted.end(), rng);
  }
  file_list* list = new_file_list("bench");
  for (file_entry* e : unsorted) add_to_file_list(list, e, "bench");
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(unsorted.begin(), unsorted.end(), list->files);
    state.ResumeTiming();
    sort_file_list(list, 0);
  }
  state.SetItemsProcessed(state.iterations() * list->count);
  state.counters["entries"] = list->count;
  free_file_list(list);
}

// Receiving the owner list and mapping the entries: names (ids that no
// local user has, each with its own name), as many entries, and how many
// distinct ids the entries use.  Goal: time linear in the entries and in the
// ids used, whatever the number of names (a list walked once per entry took
// 23 s for 100,000 of each here; most of what remains is the system's own
// lookup of each unknown name, about 0.15 ms).
void BM_RecvUidList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int used = static_cast<int>(state.range(1));
  std::string bytes;
  auto le32 = [&](int32_t v) {
    for (int i = 0; i < 4; i++)
      bytes.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
  };
  for (int i = 0; i < count; i++) {
    std::string name = "kavit-bench-user-" + std::to_string(i);
    le32(100000 + i);
    bytes.push_back(static_cast<char>(name.size()));
    bytes += name;
  }
  le32(0);
  int fd = memfd_create("uids", 0);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    state.SkipWithError("memfd");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    reset_uid_lists();
    io_reset_state();
    opt = settings{};
    opt.owner = 1;
    lseek(fd, 0, SEEK_SET);
    file_list* list = new_file_list("bench");
    for (int i = 0; i < count; i++) {
      file_entry* e = new_file_entry("f", "bench");
      e->uid = static_cast<uint32_t>(100000 + (i * 7919) % used);
      add_to_file_list(list, e, "bench");
    }
    state.ResumeTiming();
    recv_uid_list(fd, list);
    state.PauseTiming();
    free_file_list(list);
    state.ResumeTiming();
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_PlainLstatWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecvUidList)
    ->Args({10000, 10000})
    ->Args({100000, 100000})
    ->Args({100000, 100})
    ->ArgNames({"names", "used"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendFileList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortFileList)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"tree", "shuffled"})
    ->Unit(benchmark::kMillisecond);

// Anonymous resident memory: the heap and the stack, where the list lives.
// The whole resident set would also count the program's and the C
// library's code pages that the walk touches for the first time in the
// measuring child, which are no memory of the list (tens of bytes per
// entry on a small tree).
long resident_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) kb = std::atol(line + 8);
  }
  std::fclose(f);
  return kb * 1024;
}

// Anonymous resident memory of one list built in a fresh child, per entry,
// with the names' own bytes (basename and its NUL) taken out.
void report_memory(int which) {
  if (!tree_exists(which)) return;
  tree t = tree_for(which);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    prepare(t);
    char* argv[] = {t.arg.data()};
    long before = resident_bytes();
    file_list* list = send_file_list(-1, 1, argv);
    long after = resident_bytes();
    double names = 0;
    for (int i = 0; i < list->count; i++) names += std::strlen(list->files[i]->basename) + 1;
    double per_entry = (static_cast<double>(after - before) - names) / list->count;
    std::printf(
        "memory %s/%s: %d entries, %.1f MB anonymous resident, names %.1f bytes/entry, "
        "%.1f bytes/entry besides the names (goal < 150)\n",
        t.parent.c_str(), t.arg.c_str(), list->count, (after - before) / 1e6, names / list->count,
        per_entry);
    std::fflush(stdout);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

// The goal figure: send_file_list against the plain walk, timed in
// alternating rounds so that both see the same machine load, best round of
// each (the other processes on a shared machine only ever add time).
void report_ratio(int which) {
  if (!tree_exists(which)) return;
  tree t = tree_for(which);
  prepare(t);
  int devnull = open("/dev/null", O_WRONLY);
  char* argv[] = {t.arg.data()};
  char path[MAXPATHLEN];
  double best_walk = 1e30, best_send = 1e30;
  int64_t walked = 0, sent = 0;
  using clock = std::chrono::steady_clock;
  for (int round = 0; round < 7; round++) {
    copy_limited(path, t.arg.c_str(), MAXPATHLEN - 1);
    auto t0 = clock::now();
    walked = 1 + plain_walk(path, std::strlen(path));
    auto t1 = clock::now();
    file_list* list = send_file_list(devnull, 1, argv);
    auto t2 = clock::now();
    sent = list->count;
    free_file_list(list);
    best_walk = std::min(best_walk, std::chrono::duration<double>(t1 - t0).count());
    best_send = std::min(best_send, std::chrono::duration<double>(t2 - t1).count());
  }
  close(devnull);
  double walk_rate = static_cast<double>(walked) / best_walk;
  double send_rate = static_cast<double>(sent) / best_send;
  std::printf(
      "send_file_list %s/%s: %.0f entries/s, plain lstat walk %.0f entries/s, "
      "ratio %.2f (goal >= 0.8; best of 7 alternating rounds)\n",
      t.parent.c_str(), t.arg.c_str(), send_rate, walk_rate, send_rate / walk_rate);
  std::fflush(stdout);
}

}  // namespace
}  // namespace kavit

int main(int argc, char** argv) {
  kavit::make_tree(kavit::tree_root());
  kavit::report_memory(0);
  kavit::report_memory(1);
  kavit::report_ratio(0);
  kavit::report_ratio(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
