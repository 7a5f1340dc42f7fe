// What the end-to-end and daemon benchmarks share: the clock, the figures
// they print (each one line ending MET or MISSED, counted for the summary),
// a timed command that marks the run failed when it does not succeed, and a
// byte comparison of two files.  Included after tests/e2e/e2e_util.h.
#pragma once

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Set by anything that went wrong besides a missed goal; the program then
// ends with 1.
inline bool failed = false;

struct figure {
  std::string line;
  bool met;
};
inline std::vector<figure> figures;

void record(const char* fmt, bool met, ...) __attribute__((format(printf, 1, 3)));
inline void record(const char* fmt, bool met, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, met);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string line = std::string(buf) + (met ? "  MET" : "  MISSED");
  printf("%s\n", line.c_str());
  fflush(stdout);
  figures.push_back({line, met});
}

// The last line of a run: how many figures, how many missed, how long.
inline void print_summary(double t_start) {
  int missed = 0;
  for (auto& f : figures) missed += f.met ? 0 : 1;
  printf("\n%zu figures, %d missed; %.0f s in all\n", figures.size(), missed, now_s() - t_start);
}

inline const e2e::run_options kLong{"", 3600, "", {}};

// Seconds argv took; its output in *out when given.
inline double timed(const std::vector<std::string>& argv, e2e::run_result* out = nullptr) {
  double t0 = now_s();
  e2e::run_result r = e2e::run(argv, kLong);
  double t = now_s() - t0;
  if (r.exit_code != 0) {
    fprintf(stderr, "  command failed (%d): %s\n%s", r.exit_code, e2e::join(argv).c_str(),
            r.err.substr(0, 2000).c_str());
    failed = true;
  }
  if (out) *out = r;
  return t;
}

inline bool same_file(const std::string& a, const std::string& b) {
  return e2e::run({"cmp", "-s", a, b}, kLong).exit_code == 0;
}

}  // namespace bench
