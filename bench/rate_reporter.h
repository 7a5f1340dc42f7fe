// A console reporter that also keeps every run's throughput, so a benchmark
// program can print ratios between runs of the same invocation at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;  // MB/s by benchmark name
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) {
        rate[r.benchmark_name()] = it->second.value / 1e6;
      }
    }
  }
};
