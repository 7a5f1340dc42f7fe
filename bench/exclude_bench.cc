// Building the exclude list: patterns added one at a time, as the options,
// a pattern file or a daemon's client (3.8 MB of list for 320,000 patterns)
// add them.  Goal: time linear in the number of patterns (each add O(1)).
// Matching a path against a list of that many is measured beside it.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "exclude/exclude.h"
#include "run/settings.h"

namespace kavit {
namespace {

std::vector<std::string> patterns(int count) {
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) v.push_back("dir" + std::to_string(i) + "/*.tmp");
  return v;
}

void BM_AddExcludes(benchmark::State& state) {
  const std::vector<std::string> texts = patterns(static_cast<int>(state.range(0)));
  opt = settings{};
  for (auto _ : state) {
    exclude_list_t list = nullptr;
    for (const std::string& t : texts) add_exclude(t.c_str(), &list, 0);
    state.PauseTiming();
    free_exclude_list(&list);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadExcludeFile(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string file = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                     "/kavit-exclude-bench-" + std::to_string(getpid());
  FILE* f = fopen(file.c_str(), "w");
  if (f == nullptr) {
    state.SkipWithError("cannot write the pattern file");
    return;
  }
  for (const std::string& t : patterns(count)) fprintf(f, "%s\n", t.c_str());
  fclose(f);
  opt = settings{};
  for (auto _ : state) {
    exclude_list_t list = read_exclude_file(file.c_str(), nullptr, 1, 0);
    state.PauseTiming();
    free_exclude_list(&list);
    state.ResumeTiming();
  }
  unlink(file.c_str());
  state.SetItemsProcessed(state.iterations() * count);
}

// One path that no pattern matches, against the whole list.
void BM_MatchAgainstList(benchmark::State& state) {
  const std::vector<std::string> texts = patterns(static_cast<int>(state.range(0)));
  opt = settings{};
  exclude_list_t list = nullptr;
  for (const std::string& t : texts) add_exclude(t.c_str(), &list, 0);
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  for (auto _ : state) benchmark::DoNotOptimize(is_excluded("src/main.cc", list, &st));
  free_exclude_list(&list);
}

BENCHMARK(BM_AddExcludes)->Arg(20000)->Arg(160000)->Arg(320000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadExcludeFile)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchAgainstList)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavit

BENCHMARK_MAIN();
