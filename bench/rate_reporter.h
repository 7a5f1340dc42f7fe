// A console reporter that also keeps every run's throughput, so a benchmark
// program can print ratios between runs of the same invocation at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // MB/s by benchmark name: the best of its repetitions (aggregates such as
  // the mean are left out).
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double& best = rate[r.benchmark_name()];
      best = std::max(best, it->second.value / 1e6);
    }
  }
};
