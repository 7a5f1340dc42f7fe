// What the end-to-end and daemon benchmarks share: the clock, the figures
// they print (each one line ending MET or MISSED, counted for the summary),
// a timed command that marks the run failed when it does not succeed, and a
// byte comparison of two files.  Included after tests/e2e/e2e_util.h.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

// One run of argv with its wall time and the CPU time (user + system) of
// the process and of every descendant it waited for, as wait4 reports it:
// a shell running a pipeline counts both ends, kavit counts the processes
// it starts.  Standard output goes to /dev/null, standard error to out_err.
struct cpu_run {
  double seconds = 0;
  double cpu = 0;
  int exit_code = -1;
};

inline cpu_run timed_cpu(const std::vector<std::string>& argv) {
  cpu_run r;
  char err_tmpl[] = "/tmp/kavit-bench-err.XXXXXX";
  int err_fd = mkstemp(err_tmpl);
  double t0 = now_s();
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid > 0) {
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
  }
  r.seconds = now_s() - t0;
  r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
  r.exit_code = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (r.exit_code != 0) {
    fprintf(stderr, "  command failed (%d): %s\n%s", r.exit_code, e2e::join(argv).c_str(),
            e2e::read_file(err_tmpl).substr(0, 2000).c_str());
    failed = true;
  }
  if (err_fd >= 0) close(err_fd);
  unlink(err_tmpl);
  return r;
}

// The CPUs this process may run on (what taskset gave it), in order; every
// command a benchmark starts inherits the same set.
inline std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

inline std::string cpu_list(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

inline bool same_file(const std::string& a, const std::string& b) {
  return e2e::run({"cmp", "-s", a, b}, kLong).exit_code == 0;
}

}  // namespace bench
