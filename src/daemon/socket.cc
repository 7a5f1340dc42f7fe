#include "daemon/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/access.h"
#include "run/cleanup.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

constexpr size_t NAME_BUFFER = 100;          // peer address and name texts
constexpr int FAILURE_REPORT_INTERVAL = 60;  // seconds between two reports
constexpr int FAILURE_PAUSE_USEC = 100 * 1000;

struct peer_texts {
  char addr_buf[NAME_BUFFER] = {};
  char name_buf[NAME_BUFFER] = {};
};
// Process-wide: the texts of the connection's peer, a connection per process.
peer_texts peer;

struct socket_option {
  const char* name;
  int level;
  int option;
};

// Constant: in relocated data only for its name pointers.
const socket_option SOCKET_OPTIONS[] = {
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE}, {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR},
    {"SO_BROADCAST", SOL_SOCKET, SO_BROADCAST}, {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF},
    {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF},
};

struct listener_signals {
  volatile sig_atomic_t listener_stop = 0;
  volatile sig_atomic_t child_ended = 0;
  volatile sig_atomic_t reopen_log = 0;
};
// Signal handler state: the listener's handlers only record what arrived.
listener_signals caught;

void on_stop(int) { caught.listener_stop = 1; }
void on_child(int) { caught.child_ended = 1; }
void on_hangup(int) { caught.reopen_log = 1; }

// sa_flags stays zero, so SA_RESTART is off.
void set_handler(int sig, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// Waits for a non-blocking connect to finish; 0 when connected, else errno.
int finish_connect(int fd, int timeout_seconds) {
  pollfd p{fd, POLLOUT, 0};
  // The end time is fixed once, so a poll cut short by signals does not prolong the wait. With a
  // timeout of 10 seconds and an interruption after 4, the next poll gets 6000 milliseconds.
  time_t deadline = time(nullptr) + timeout_seconds;
  for (;;) {
    time_t left = deadline - time(nullptr);
    if (left <= 0) return ETIMEDOUT;
    // The cap keeps the product within an int: at most 3600000 milliseconds a round, after which
    // the loop works out the rest.
    int ready = poll(&p, 1, static_cast<int>(left > 3600 ? 3600 : left) * 1000);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return errno;
    check_pending_signal();
  }
  int err = 0;
  socklen_t len = sizeof err;
  // A failed connect makes the socket writable too, so poll alone does not tell success; SO_ERROR
  // holds the outcome.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Text form of an address; a v4-mapped IPv6 address in its IPv4 form.
void address_text(const sockaddr_storage& ss, char* out, size_t size) {
  // Stays in place for a family that is neither IPv4 nor IPv6.
  copy_limited(out, "UNKNOWN", size - 1);
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, out, static_cast<socklen_t>(size));
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // The last four of the sixteen bytes hold the IPv4 address. With the dual-stack listener
      // this makes an IPv4 peer look the same as on an IPv4 socket.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], out, static_cast<socklen_t>(size));
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, out, static_cast<socklen_t>(size));
    }
  }
}

void peer_of(int fd, sockaddr_storage* ss, socklen_t* len) {
  *len = sizeof *ss;
  memset(ss, 0, sizeof *ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(ss), len) != 0) {
    log_message(MSG_ERROR, "getpeername on fd%d failed: %s\n", fd, strerror(errno));
    cleanup_and_exit(1);
  }
}

// A bound, listening socket of the family, or -1 with errno set.
int listen_on(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a restarted daemon bind its port while old connections still sit in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (family == AF_INET6) {
    int zero = 0;  // dual stack: IPv4 peers arrive as v4-mapped addresses
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_any;
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *in;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    // close may change errno, and open_socket_in chooses its fallback by it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Reports a failure of the loop at most once a minute, then pauses so that a
// lasting cause (no descriptors, no processes) does not make the loop spin.
void loop_failure(const char* what, time_t* last_report) {
  // Saved before time and the logging can change it. A last_report of 0 means nothing was reported
  // yet, so the first failure is always logged.
  int err = errno;
  time_t now = time(nullptr);
  if (*last_report == 0 || now - *last_report >= FAILURE_REPORT_INTERVAL) {
    *last_report = now;
    log_message(MSG_ERROR, "%s failed: %s\n", what, strerror(err));
  }
  usec_sleep(FAILURE_PAUSE_USEC);
}

void collect_children() {
  caught.child_ended = 0;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int open_socket_out(const char* host, int port, int timeout_seconds) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, service, &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
    // Without a configured address of a family (a loopback-only machine)
    // AI_ADDRCONFIG hides every address: ask once more without it.
    hints.ai_flags = 0;
    rc = getaddrinfo(host, service, &hints, &found);
  }
  if (rc != 0 || found == nullptr) {
    log_message(MSG_ERROR, "unknown host: %.900s\n", host);
    return -1;
  }
  int err = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    set_nonblocking(fd);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    err = errno;
    if (err == EINPROGRESS) {
      err = finish_connect(fd, timeout_seconds);
      if (err == 0) break;
    }
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    log_message(MSG_ERROR, "failed to connect to %.900s port %d - %s\n", host, port, strerror(err));
    return -1;
  }
  set_no_delay(fd);
  return fd;
}

int open_socket_in(int port) {
  int fd = listen_on(AF_INET6, port);
  if (fd >= 0) return fd;
  // Only a missing IPv6 stack is a reason to try IPv4: a port in use stays
  // an error.
  if (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT && errno != EADDRNOTAVAIL) return -1;
  return listen_on(AF_INET, port);
}

void accept_loop(int listen_fd, int (*handler)(int fd)) {
  // The signals that end or wake the loop are blocked except inside ppoll,
  // so none can arrive between a test of the flags and the wait.
  sigset_t wake, during_wait;
  sigemptyset(&wake);
  for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGHUP}) sigaddset(&wake, sig);
  sigprocmask(SIG_BLOCK, &wake, &during_wait);
  for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGHUP}) sigdelset(&during_wait, sig);
  set_handler(SIGTERM, on_stop);
  set_handler(SIGINT, on_stop);
  set_handler(SIGCHLD, on_child);
  // SIGHUP opens the log file again (after a rotation); nothing else needs
  // a restart, as every connection reads the configuration afresh.
  set_handler(SIGHUP, on_hangup);
  signal(SIGPIPE, SIG_IGN);
  // A signal that came while the daemon was starting was only recorded
  // (every process records its signals from the start): it counts here.
  int early = pending_signal;
  pending_signal = 0;
  if (early == SIGTERM || early == SIGINT) caught.listener_stop = 1;
  if (early == SIGHUP) caught.reopen_log = 1;

  time_t last_accept_report = 0;
  time_t last_fork_report = 0;
  while (!caught.listener_stop) {
    if (caught.child_ended) collect_children();
    if (caught.reopen_log) {
      caught.reopen_log = 0;
      log_reopen();
    }
    pollfd p{listen_fd, POLLIN, 0};
    int ready = ppoll(&p, 1, nullptr, &during_wait);
    if (ready <= 0) continue;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        loop_failure("accept", &last_accept_report);
      }
      continue;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(listen_fd);
      signal(SIGCHLD, SIG_DFL);  // the connection waits for its own children
      signal(SIGHUP, SIG_DFL);
      defer_signals(false);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      set_nonblocking(fd);
      _exit(handler(fd));
    }
    if (pid < 0) loop_failure("fork", &last_fork_report);
    close(fd);
  }
  close(listen_fd);
  collect_children();
}

void become_daemon() {
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    // Standard error is still the operator's terminal.
    fprintf(stderr, "fork: %s\n", strerror(err));
    fflush(stderr);
    log_message(MSG_ERROR, "fork: %s\n", strerror(err));
    cleanup_and_exit(1);
  }
  if (pid > 0) _exit(0);
  setsid();
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) return;
  for (int fd = 0; fd <= 2; fd++) {
    if (null_fd != fd) dup2(null_fd, fd);
  }
  if (null_fd > 2) close(null_fd);
}

void set_no_delay(int fd) {
  int one = 1;
  // A descriptor that is no TCP socket (a test's socket pair) refuses it and
  // works as it did.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int is_a_socket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? 1 : 0;
}

void set_socket_options(int fd, const char* options) {
  if (options == nullptr || options[0] == '\0') return;
  // strtok_r writes into its input, so it works on a copy.
  std::string copy = options;
  char* save = nullptr;
  for (char* word = strtok_r(copy.data(), " \t,", &save); word != nullptr;
       word = strtok_r(nullptr, " \t,", &save)) {
    // A word without "=" switches the option on: "SO_KEEPALIVE, SO_SNDBUF=65536" sets 1 and then
    // 65536. Names must match exactly, case included, and an unknown or failing one is reported
    // without stopping the rest.
    int value = 1;
    std::string name = word;
    if (char* eq = strchr(word, '=')) {
      name.assign(word, static_cast<size_t>(eq - word));
      value = static_cast<int>(strtol(eq + 1, nullptr, 10));
    }
    const socket_option* found = nullptr;
    for (const socket_option& o : SOCKET_OPTIONS) {
      if (name == o.name) found = &o;
    }
    if (found == nullptr) {
      log_message(MSG_ERROR, "Unknown socket option %.900s\n", word);
      continue;
    }
    if (setsockopt(fd, found->level, found->option, &value, sizeof value) != 0) {
      log_message(MSG_ERROR, "Failed to set socket option %s\n", found->name);
    }
  }
}

const char* client_addr(int fd) {
  sockaddr_storage ss;
  socklen_t len;
  peer_of(fd, &ss, &len);
  address_text(ss, peer.addr_buf, sizeof peer.addr_buf);
  return peer.addr_buf;
}

const char* client_name(int fd) {
  sockaddr_storage ss;
  socklen_t len;
  peer_of(fd, &ss, &len);
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    copy_limited(peer.name_buf, "UNKNOWN", sizeof peer.name_buf - 1);
    return peer.name_buf;
  }
  return verified_host_name(reinterpret_cast<sockaddr*>(&ss), len, peer.name_buf,
                            sizeof peer.name_buf);
}

}  // namespace kavit
