/*
 * Starts a child program on three pipes and drives it from one poll loop that feeds its input and
 * gathers both output streams until they end or time runs out. run_program() prepares the argument
 * and environment arrays, forks, pumps the pipes, then reaps the child and turns its wait status
 * into an exit code. If pipe() or fork() fails, err holds the reason and exit_code stays -1.
 */
#include "support/run_binary.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kavit_test {

namespace {

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An inherited entry is dropped when extra names the same variable. With TMPDIR=/x inherited,
// "TMPDIR=/y" in extra leaves one entry and plain "TMPDIR" leaves none.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      if (x.substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& x : extra) {
    if (x.find('=') != std::string::npos) env.push_back(x);  // "NAME" alone unsets
  }
  return env;
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options) {
  run_result result;
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers borrow the strings in env, so env must not change before the child calls
  // execve().
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    result.err = std::string("pipe: ") + strerror(errno);
    return result;
  }
  pid_t pid = fork();
  if (pid < 0) {
    result.err = std::string("fork: ") + strerror(errno);
    return result;
  }
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so a timeout can end everything it started
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The copies at 0 to 2 are enough. A leftover in_pipe[1] in the child would keep its own
    // standard input from reaching end of file.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    signal(SIGPIPE, SIG_DFL);
    if (options.ignore_sigchld) signal(SIGCHLD, SIG_IGN);  // survives exec
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first and kill(-pid) finds
  // it.
  setpgid(pid, pid);
  // While the parent holds a write end, its reads from that pipe never see end of file, which is
  // what ends the loop below.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Standard input is fed in the same loop so that a large input cannot
  // deadlock against output the program is waiting to write.
  int in_fd = in_pipe[1];
  size_t in_done = 0;
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  // Writing to a program that has stopped reading would otherwise kill the test; with the signal
  // ignored, write() fails and feeding stops.
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);

  double deadline = now_seconds() + options.timeout_seconds;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    double left = deadline - now_seconds();
    if (left <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd p[3];
    int n = 0;
    int which[3];
    for (int i = 0; i < 2; i++) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (in_fd >= 0) {
      p[n] = {in_fd, POLLOUT, 0};
      which[n++] = 2;
    }
    // The +1 makes up for truncation: with 0.4 ms left the cast gives 0, and poll() would spin
    // instead of sleeping.
    int ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < n && ready > 0; k++) {
      if (p[k].revents == 0) continue;
      int i = which[k];
      if (i == 2) {
        ssize_t w = write(in_fd, options.input.data() + in_done, options.input.size() - in_done);
        if (w > 0) in_done += static_cast<size_t>(w);
        // A broken pipe counts as all input delivered, so the descriptor is closed below and not
        // polled again.
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_done = options.input.size();
        if (in_done == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : {fds[0], fds[1], in_fd}) {
    if (fd >= 0) close(fd);
  }
  signal(SIGPIPE, old_pipe);

  int status = 0;
  // The streams are closed; the program itself has a little while to end.
  double end_deadline = now_seconds() + (result.timed_out ? 5 : options.timeout_seconds);
  // This wait has its own limit: 5 seconds after a kill, otherwise a second full timeout_seconds,
  // so a default run can last nearly 40 seconds. WNOHANG keeps waitpid() from blocking past it.
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return result;
    if (now_seconds() > end_deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

run_result run_kavit(const std::vector<std::string>& args, const run_options& options) {
  return run_program(KAVIT_BINARY, args, options);
}

std::string fake_rsh_path() { return std::string(KAVIT_TEST_DIR) + "/support/fake-rsh"; }

}  // namespace kavit_test
