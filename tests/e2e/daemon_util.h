#pragma once
// Helpers of the daemon tests: a real kavit daemon in the foreground on a
// free loopback port, stopped by its process id, and a raw line client that
// speaks the handshake byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.h"

namespace e2e {

// A TCP connection to 127.0.0.1:port (or ::1), -1 when refused.
inline int connect_loopback(int port, bool ipv6 = false) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Everything the peer sends until it closes or timeout_ms pass without data.
inline std::string read_until_close(int fd, int timeout_ms = 5000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads one line (without its newline); false at close or after timeout_ms.
inline bool read_line_from(int fd, std::string* line, int timeout_ms = 5000) {
  line->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

// Connects, sends the lines (each gets its newline) and returns what comes
// back until the daemon closes.
inline std::string raw_session(int port, const std::vector<std::string>& lines,
                               int timeout_ms = 5000) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  send_all(fd, text);
  std::string out = read_until_close(fd, timeout_ms);
  close(fd);
  return out;
}

// The process ids whose parent is pid (from /proc).
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state;
    int ppid;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(atoi(e->d_name));
    }
  }
  closedir(proc);
  return out;
}

// A kavit daemon started with --no-detach on a free port of its own.  The
// configuration is written into dir/kavitd.conf; the log into dir/kavitd.log
// unless the configuration names another.
struct test_daemon {
  pid_t pid = -1;
  int port = -1;
  std::string conf;
  std::string err_path;
  // A command the daemon runs under (its words come first), e.g. unshare.
  std::vector<std::string> wrapper;

  // extra: more daemon arguments (--timeout=3...).  False when it did not
  // come up (the reason in *why).
  bool start(const std::string& dir, const std::string& config_text,
             const std::vector<std::string>& extra = {}, std::string* why = nullptr) {
    conf = dir + "/kavitd.conf";
    err_path = dir + "/kavitd.stderr";
    write_file(conf, config_text, 0644, 0);
    for (int attempt = 0; attempt < 5; attempt++) {
      port = free_port();
      pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null_fd = open("/dev/null", O_RDWR);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err_fd, 2);
        for (int fd = 3; fd < 256; fd++) close(fd);
        signal(SIGPIPE, SIG_DFL);
        std::vector<std::string> args = wrapper;
        for (const std::string& a : {kavit_binary(), std::string("--daemon"),
                                     std::string("--no-detach"), "--config=" + conf,
                                     "--port=" + std::to_string(port)}) {
          args.push_back(a);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
      }
      // Up once the port answers; a daemon that ended lost the port race.
      for (int i = 0; i < 500; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        int fd = connect_loopback(port);
        if (fd >= 0) {
          close(fd);
          return true;
        }
        usleep(10000);
      }
      if (pid > 0) stop();
    }
    if (why) *why = "daemon did not start: " + read_file(err_path);
    return false;
  }

  // SIGTERM, then SIGKILL after a bound.  The exit status, or -1.
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    bool timed_out = false;
    int status = bounded_wait(pid, 10, &timed_out);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ~test_daemon() { stop(); }

  std::string addr(const std::string& rest) const { return "127.0.0.1::" + rest; }
  std::string port_arg() const { return "--port=" + std::to_string(port); }
};

// Runs the built client against the daemon with the given arguments.
inline run_result kavit_client(const test_daemon& d, std::vector<std::string> args,
                               const run_options& o = {}) {
  args.insert(args.begin(), {kavit_binary(), d.port_arg()});
  return run(args, o);
}

}  // namespace e2e
