#pragma once
// Helpers of the daemon tests: a real kavit daemon in the foreground on a
// free loopback port with its configuration in a temporary folder, stopped by
// its process id; raw line clients that speak the handshake byte by byte; the
// challenge answer computed independently; and views of a process tree
// through /proc.
//
// Like the rest of the end-to-end helpers, nothing here calls into the
// program's own modules.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth_answer.h"
#include "e2e_util.h"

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
        std::vector<std::string> args = wrapper;
        for (const std::string& a :
             {kavit_binary(), std::string("--daemon"), std::string("--no-detach"),
              "--config=" + conf, "--port=" + std::to_string(port)}) {
          args.push_back(a);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        exec_test_server(args, err_path);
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

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Processes seen through /proc.

struct proc_info {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
};

inline bool read_proc_stat(pid_t pid, proc_info* out) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) S ppid ...": the name may hold blanks and parentheses.
  size_t close_paren = s.rfind(')');
  if (close_paren == std::string::npos || close_paren + 4 > s.size()) return false;
  out->pid = pid;
  out->state = s[close_paren + 2];
  out->ppid = static_cast<pid_t>(atoi(s.c_str() + close_paren + 4));
  return true;
}

inline std::vector<proc_info> all_processes() {
  std::vector<proc_info> v;
  DIR* d = opendir("/proc");
  if (!d) return v;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    proc_info p;
    if (read_proc_stat(atoi(e->d_name), &p)) v.push_back(p);
  }
  closedir(d);
  return v;
}

// Every process below root (children, grandchildren, ...), zombies included.
inline std::vector<proc_info> descendants(pid_t root) {
  std::vector<proc_info> all = all_processes(), out;
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto& p : all)
      if (tree.count(p.ppid) && !tree.count(p.pid)) {
        tree.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
  }
  return out;
}

// Waits until root has no descendants left; false at the deadline.
inline bool wait_no_descendants(pid_t root, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    if (descendants(root).empty()) return true;
    if (now_ms() > deadline) return false;
    usleep(10000);
  }
}

inline std::string describe_processes(const std::vector<proc_info>& v) {
  std::string s;
  for (auto& p : v) {
    std::string cmd = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    s += std::to_string(p.pid) + " (parent " + std::to_string(p.ppid) + ", state " + p.state +
         ") " + cmd + "\n";
  }
  return s;
}

inline int fd_count(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Resident and virtual size in KiB, from /proc/PID/status.
inline long proc_status_kb(pid_t pid, const char* field) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find(std::string(field) + ":");
  if (at == std::string::npos) return -1;
  return atol(s.c_str() + at + strlen(field) + 1);
}

// ---------------------------------------------------------------------------
// Sockets.

// The socket inodes that pid holds open.
inline std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> v;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return v;
  while (dirent* e = readdir(d)) {
    char target[64];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (strncmp(target, "socket:[", 8) == 0) v.insert(std::string(target + 8, n - 9));
  }
  closedir(d);
  return v;
}

// True when some socket listens on the TCP port (IPv4 or IPv6), read from
// /proc so that looking does not open a connection the daemon would count.
// With owner > 0 the listening socket must be one that process or one of
// its descendants holds: on a shared machine (or beside another test)
// another program may have taken the port meanwhile.
inline bool port_listening(int port, pid_t owner = 0) {
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  std::set<std::string> mine;
  if (owner > 0) {
    mine = socket_inodes(owner);
    for (const proc_info& p : descendants(owner)) {
      std::set<std::string> theirs = socket_inodes(p.pid);
      mine.insert(theirs.begin(), theirs.end());
    }
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 &&
          (owner <= 0 || mine.count(inode)))
        return true;
    }
  }
  return false;
}

// Waits up to timeout_ms for pid to listen on the port.  True when it does;
// false when it ended first (*died set, its wait status in *status) or at the
// deadline (*died clear, still running).
inline bool wait_listening(int port, pid_t pid, int timeout_ms, bool* died, int* status) {
  int64_t deadline = now_ms() + timeout_ms;
  *died = false;
  while (now_ms() < deadline) {
    if (port_listening(port, pid)) return true;
    if (waitpid(pid, status, WNOHANG) == pid) {
      *died = true;
      return false;
    }
    usleep(5000);
  }
  return false;
}

// A client that speaks the handshake line by line, or byte by byte, with a
// bound on every wait.  Writes never raise SIGPIPE.
struct raw_client {
  int fd = -1;
  std::string pending;  // received, not yet handed out
  bool closed = false;  // the peer closed (or reset) the connection

  raw_client() = default;
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;
  raw_client(raw_client&& o) noexcept : fd(o.fd), pending(std::move(o.pending)), closed(o.closed) {
    o.fd = -1;
  }
  ~raw_client() { disconnect(); }

  // Connects to 127.0.0.1:port within timeout_ms.
  bool connect_to(int port, int timeout_ms = 5000, const char* addr = "127.0.0.1") {
    disconnect();
    pending.clear();
    closed = false;
    bool v6 = strchr(addr, ':') != nullptr;
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      disconnect();
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
      disconnect();
      return false;
    }
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // Closes with a reset instead of an orderly end.
  void abort_connection() {
    if (fd < 0) return;
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    disconnect();
  }

  // Sends all of data within timeout_ms; false when the peer is gone.
  bool send_all(const std::string& data, int timeout_ms = 5000) {
    size_t off = 0;
    int64_t deadline = now_ms() + timeout_ms;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += n;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, left);
        continue;
      }
      return false;
    }
    return true;
  }

  // Reads what arrives within timeout_ms into pending; false on time-out.
  bool fill(int timeout_ms) {
    if (closed || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, std::max(0, timeout_ms));
    if (r != 1) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      pending.append(buf, n);
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    closed = true;
    return false;
  }

  // One line without its newline; false when none arrives in time or the
  // connection closes first (what came before the close stays in pending).
  bool read_line(std::string* line, int timeout_ms = 5000) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        *line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      int left = static_cast<int>(deadline - now_ms());
      if (closed || left <= 0) return false;
      fill(left);
    }
  }

  // Exactly n bytes, or false.
  bool read_bytes(size_t n, std::string* out, int timeout_ms = 5000) {
    int64_t deadline = now_ms() + timeout_ms;
    while (pending.size() < n) {
      int left = static_cast<int>(deadline - now_ms());
      if (closed || left <= 0) return false;
      fill(left);
    }
    *out = pending.substr(0, n);
    pending.erase(0, n);
    return true;
  }

  // Waits for the peer to close; everything that arrived meanwhile is kept in
  // pending.  False when it is still open at the deadline.
  bool wait_closed(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (!closed) {
      int left = static_cast<int>(deadline - now_ms());
      if (left <= 0) return false;
      fill(left);
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// The challenge: its leader; the answer is auth_response (auth_answer.h).

constexpr const char* kAuthLeader = "@KAVITD: AUTHREQD ";

// ---------------------------------------------------------------------------
// Starting and stopping programs by process id.

// Starts argv with standard input on /dev/null and both outputs appended to
// out_path; before the exec, the child runs pre_exec (when given) and ends
// with 126 when it returns false.  The child is its own process group leader.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path,
                   const std::function<bool()>& pre_exec = {},
                   const std::vector<std::string>& env = {}) {
  int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (pre_exec && !pre_exec()) _exit(126);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    for (auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (out_fd >= 0) close(out_fd);
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// SIGTERM, then SIGKILL after grace_ms; then any of its descendants that are
// left are killed by their own ids.  Returns the wait status.
inline int stop_pid(pid_t pid, int grace_ms = 5000) {
  if (pid <= 0) return 0;
  std::vector<proc_info> left = descendants(pid);
  kill(pid, SIGTERM);
  int status = 0;
  int64_t deadline = now_ms() + grace_ms;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (now_ms() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(5000);
  }
  for (auto& p : left) kill(p.pid, SIGKILL);
  return status;
}

// ---------------------------------------------------------------------------
// A daemon in the foreground on a free loopback port.  The configuration,
// the log file and the lock file live in the folder given at start.

struct daemon_runner {
  std::string dir;
  std::string conf;
  std::string log;     // "log file" of base_globals()
  std::string lock;    // "lock file" of base_globals()
  std::string output;  // the daemon's standard output and error
  std::string binary = kavit_binary();
  int port = -1;
  pid_t pid = -1;

  explicit daemon_runner(const std::string& folder)
      : dir(folder),
        conf(folder + "/kavitd.conf"),
        log(folder + "/kavitd.log"),
        lock(folder + "/kavitd.lock"),
        output(folder + "/daemon.out") {}
  daemon_runner(const daemon_runner&) = delete;
  daemon_runner& operator=(const daemon_runner&) = delete;
  ~daemon_runner() { stop(); }

  // The global lines every test daemon wants: its own lock and log file.
  std::string base_globals() const { return "lock file = " + lock + "\nlog file = " + log + "\n"; }

  // Writes the configuration and starts the daemon with `prefix` in front of
  // the binary (setpriv, ...) and `extra` options behind it; waits until the
  // port listens.  A port taken meanwhile by someone else is retried.
  bool start(const std::string& config, std::string* why,
             const std::vector<std::string>& extra = {},
             const std::vector<std::string>& prefix = {},
             const std::function<bool()>& pre_exec = {}) {
    stop();
    if (!write_file(conf, config, 0644, 0)) {
      *why = "cannot write " + conf;
      return false;
    }
    for (int attempt = 0; attempt < 5; attempt++) {
      port = free_port();
      std::vector<std::string> argv = prefix;
      argv.insert(argv.end(), {binary, "--daemon", "--no-detach", "--config=" + conf,
                               "--port=" + std::to_string(port)});
      argv.insert(argv.end(), extra.begin(), extra.end());
      unlink(output.c_str());
      pid = spawn(argv, output, pre_exec);
      if (pid < 0) {
        *why = "fork failed";
        return false;
      }
      int status = 0;
      bool died;
      if (wait_listening(port, pid, 10000, &died, &status)) return true;
      std::string out = read_file(output);
      if (!died) {
        stop();
        *why = "the daemon did not listen within 10 s: " + out;
        return false;
      }
      pid = -1;
      *why = "the daemon ended with status " + std::to_string(status) + ": " + out;
      if (out.find("bind failed") == std::string::npos) return false;
    }
    return false;
  }

  bool alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

  // Stops the daemon.  Inside a test, a sanitizer report in its output (the
  // listener's or a connection's) is a failure of that test.
  void stop() {
    if (pid <= 0) return;
    stop_pid(pid);
    pid = -1;
#ifdef ADD_FAILURE
    std::string out = read_file(output);
    if (contains(out, "Sanitizer") || contains(out, "runtime error:"))
      ADD_FAILURE() << "the daemon's sanitizer reported:\n" << out;
#endif
  }

  // The client's arguments for a transfer with this daemon.
  std::vector<std::string> client(const std::vector<std::string>& args) const {
    std::vector<std::string> v{kavit_binary(), "--port=" + std::to_string(port)};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
};

// Connects, greets and names a module (or "#list"); gives the first line
// after the daemon's greeting (and its motd, which these daemons do not set),
// or "" when the connection closed or stayed silent for timeout_ms.
inline std::string first_reply(raw_client& c, int port, const std::string& module,
                               int timeout_ms = 5000) {
  if (!c.connect_to(port, timeout_ms)) return "";
  if (!c.send_all("@KAVITD: 19\n" + module + "\n")) return "";
  std::string greeting, line;
  if (!c.read_line(&greeting, timeout_ms) || greeting != "@KAVITD: 19") return "";
  if (!c.read_line(&line, timeout_ms)) return "";
  return line;
}

// The module listing asked for on a raw connection: every line until the
// daemon closes.  Sets *ms to the time from connect to close.
inline std::vector<std::string> raw_listing(int port, int64_t* ms = nullptr,
                                            int timeout_ms = 5000) {
  int64_t t0 = now_ms();
  raw_client c;
  std::vector<std::string> lines;
  if (!c.connect_to(port, timeout_ms) || !c.send_all("@KAVITD: 19\n#list\n")) return lines;
  std::string line;
  while (c.read_line(&line, timeout_ms)) lines.push_back(line);
  if (ms) *ms = now_ms() - t0;
  return lines;
}

// A module folder that a daemon serving as nobody can enter.
inline void make_module_dir(const std::string& path) {
  mkdirs(path);
  chmod(path.c_str(), 0755);
}

}  // namespace e2e
