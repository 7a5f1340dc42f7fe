// The client side of a daemon connection: greeting, module request, the
// daemon's lines up to "@KAVITD: OK", then the transfer over the socket.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/options.h"
#include "daemon/auth.h"
#include "daemon/daemon.h"
#include "daemon/handshake.h"
#include "daemon/socket.h"
#include "io/channel.h"
#include "io/multiplex.h"
#include "run/cleanup.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

constexpr int DEFAULT_CONNECT_TIMEOUT = 30;  // seconds per address without --timeout
constexpr size_t PRINT_PIECE = 1000;         // log_message holds 1022 characters

// The whole handshake, up to the first protocol bytes, must end within this
// many seconds (the daemon gives a client as long): a daemon that accepts and
// never answers would otherwise hold a client without --timeout for ever.
// KAVIT_HANDSHAKE_TIMEOUT gives another bound (tests shorten it).
constexpr int HANDSHAKE_DEADLINE = 120;

enum line_result { LINE_EOF, LINE_WHOLE, LINE_PIECE };

// The daemon being talked to, for the deadline's message.
struct handshake_peer {
  const char* host = "";
  int port = 0;
  int seconds = HANDSHAKE_DEADLINE;
  time_t deadline = 0;  // 0 once the transfer has begun
};
// Signal handler state: the deadline's alarm reports what it holds.
handshake_peer peer;

void start_handshake_deadline(const char* host) {
  peer.host = host;
  peer.port = opt.port;
  const char* v = getenv("KAVIT_HANDSHAKE_TIMEOUT");
  if (v != nullptr && atoi(v) > 0) peer.seconds = atoi(v);
  peer.deadline = time(nullptr) + peer.seconds;
}

// Waits until fd is readable, honouring --timeout, the handshake deadline
// and pending signals.
void wait_readable(int fd) {
  time_t start = time(nullptr);
  for (;;) {
    check_pending_signal();
    int wait_ms = opt.timeout > 0 ? opt.timeout * 1000 : 60 * 1000;
    if (peer.deadline != 0) {
      time_t now = time(nullptr);
      if (now >= peer.deadline) {
        log_message(
            MSG_ERROR,
            "ERROR: the daemon at %.200s:%d did not finish the handshake within %d seconds\n",
            peer.host, peer.port, peer.seconds);
        cleanup_and_exit(1);
      }
      int left_ms = static_cast<int>(peer.deadline - now) * 1000;
      if (left_ms < wait_ms) wait_ms = left_ms;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, wait_ms);
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) {
      log_message(MSG_ERROR, "poll: %s\n", strerror(errno));
      cleanup_and_exit(1);
    }
    if (ready == 0 && opt.timeout > 0 && time(nullptr) - start >= opt.timeout) {
      log_message(MSG_ERROR, "io timeout after %d seconds - exiting\n", opt.timeout);
      cleanup_and_exit(1);
    }
  }
}

// One line of the daemon, read a byte at a time so that nothing after
// "@KAVITD: OK" is taken from the transfer.  LINE_PIECE when the limit or a
// NUL byte came first (the rest follows as further pieces), LINE_EOF when
// the connection closed (*mid_line says whether a line was cut by it).
line_result read_daemon_line(int fd, std::string* line, size_t limit, bool* mid_line) {
  line->clear();
  *mid_line = false;
  while (line->size() < limit) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_readable(fd);
        continue;
      }
      log_message(MSG_ERROR, "read error: %s\n", strerror(errno));
      cleanup_and_exit(1);
    }
    if (n == 0) {
      *mid_line = !line->empty();
      return LINE_EOF;
    }
    io_totals.bytes_read++;
    if (c == '\n') return LINE_WHOLE;
    if (c == '\r') continue;
    if (c == '\0') return LINE_PIECE;
    *line += c;
  }
  return LINE_PIECE;
}

// Prints a daemon's text in pieces that log_message takes whole.
void print_text(int kind, const std::string& text, bool newline) {
  size_t at = 0;
  while (text.size() - at > PRINT_PIECE) {
    log_message(kind, "%.*s", static_cast<int>(PRINT_PIECE), text.data() + at);
    at += PRINT_PIECE;
  }
  log_message(kind, "%s%s", text.c_str() + at, newline ? "\n" : "");
}

// After the option lines a daemon that refuses the transfer sends an
// "@ERROR:" line where the first protocol bytes (the checksum seed, or a
// frame header) would be: show it and end.
void check_late_refusal(int fd) {
  char head[4];
  // A daemon that sends part of its first bytes and stalls is left to the
  // protocol's own reads (and their --timeout) after a while.
  time_t give_up = time(nullptr) + (opt.timeout > 0 ? opt.timeout : DEFAULT_CONNECT_TIMEOUT);
  for (;;) {
    ssize_t n = recv(fd, head, sizeof head, MSG_PEEK);
    if (n == static_cast<ssize_t>(sizeof head)) break;
    if (n > 0 && time(nullptr) >= give_up) return;
    if (n == 0) {
      log_message(MSG_ERROR, "the daemon closed the connection (see its log)\n");
      cleanup_and_exit(1);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    if (n > 0)
      usec_sleep(1000);  // the rest of the first bytes is on its way
    else if (errno != EINTR)
      wait_readable(fd);
  }
  if (memcmp(head, "@ERR", sizeof head) != 0) return;
  std::string line;
  bool mid_line;
  line_result r;
  while ((r = read_daemon_line(fd, &line, DAEMON_LINE_MAX, &mid_line)) != LINE_EOF) {
    print_text(MSG_ERROR, line, r == LINE_WHOLE);
  }
  if (!line.empty()) print_text(MSG_ERROR, line, true);
  cleanup_and_exit(1);
}

// Each line leaves in one write (see set_no_delay).
void send_line(int fd, const char* text) {
  std::string line = text;
  line += '\n';
  write_text(fd, line.c_str());
}

// "[::1]" names the address ::1.
void strip_brackets(char** host) {
  size_t len = strlen(*host);
  if (len >= 2 && (*host)[0] == '[' && (*host)[len - 1] == ']') {
    (*host)[len - 1] = '\0';
    (*host)++;
  }
}

}  // namespace

int daemon_client(char* host, char* path, int argc, char** argv, client_role client) {
  if (path[0] == '/') {
    log_message(MSG_ERROR, "ERROR: The remote path must start with a module name\n");
    return 1;
  }

  // The daemon reads lines of at most this length; a longer one would only
  // be refused there, with no word why.
  if (strlen(path) > DAEMON_LINE_MAX) {
    log_message(MSG_ERROR, "ERROR: remote path too long (over %zu characters)\n", DAEMON_LINE_MAX);
    return 1;
  }

  const char* user = nullptr;
  if (char* at = strchr(host, '@')) {
    *at = '\0';
    user = host;
    host = at + 1;
  } else {
    user = getenv("USER");
    if (user == nullptr) user = getenv("LOGNAME");
  }
  strip_brackets(&host);

  int timeout = opt.timeout > 0 ? opt.timeout : DEFAULT_CONNECT_TIMEOUT;
  int fd = open_socket_out(host, opt.port, timeout);
  if (fd < 0) cleanup_and_exit(1);
  start_handshake_deadline(host);

  std::string module(path, strcspn(path, "/"));

  io_printf(fd, "%s%d\n", GREETING_PREFIX, PROTOCOL_VERSION);
  flush_output();

  std::string line;
  bool mid_line = false;
  line_result r = read_daemon_line(fd, &line, DAEMON_LINE_MAX, &mid_line);
  int version = r == LINE_WHOLE ? parse_greeting(line.c_str()) : -1;
  if (version < 0) {
    log_message(MSG_ERROR, "%.200s:%d is not a kavit daemon (it sent \"%.100s\")\n", host, opt.port,
                line.c_str());
    cleanup_and_exit(1);
  }
  if (!version_supported(version)) {
    log_message(MSG_ERROR,
                "the daemon at %.200s speaks protocol version %d (this kavit speaks %d to %d)\n",
                host, version, MIN_PROTOCOL_VERSION, MAX_PROTOCOL_VERSION);
    cleanup_and_exit(1);
  }
  proto.remote_version = version;

  send_line(fd, module.c_str());
  flush_output();

  bool refused = false;
  bool continued = false;
  daemon_line continued_kind = LINE_TEXT;
  for (;;) {
    r = read_daemon_line(fd, &line, DAEMON_LINE_MAX, &mid_line);
    if (r == LINE_EOF) {
      if (mid_line) print_text(MSG_INFO, line, true);
      // A listing ends with the daemon closing the connection: that is its
      // success.  Anything else that ends here was refused or cut off.
      if (module.empty() && !refused && !mid_line) return 0;
      if (!refused) log_message(MSG_ERROR, "the daemon closed the connection (see its log)\n");
      return 1;
    }
    bool whole = r == LINE_WHOLE;
    // The rest of a line that came in pieces keeps the kind of its start.
    daemon_line kind = continued ? continued_kind : classify_daemon_line(line, whole);
    continued = !whole;
    continued_kind = kind;
    if (kind == LINE_AUTH) {
      if (auth_client(fd, user, line.c_str() + strlen(AUTH_LEADER)) < 0) cleanup_and_exit(1);
      flush_output();
      continue;
    }
    if (kind == LINE_OK) break;
    if (kind == LINE_ERROR) refused = true;
    print_text(kind == LINE_ERROR ? MSG_ERROR : MSG_INFO, line, whole);
  }

  // The option lines, ".", the path and the closing empty line: the daemon
  // answers only after the last, so they all leave in one write.
  std::vector<char*> server_args = build_server_args();
  std::string options;
  for (char* arg : server_args) {
    options.append(arg).append("\n");
    free(arg);
  }
  options.append(".\n");
  if (path[0] != '\0') options.append(path).append("\n");
  options.append("\n");
  write_bytes(fd, options.data(), options.size());
  flush_output();

  if (proto.remote_version > MIN_PROTOCOL_VERSION) check_late_refusal(fd);
  peer.deadline = 0;  // from here on the transfer's own --timeout rules
  if (proto.remote_version >= 18 && !opt.is_sender) io_start_multiplex_in(fd);
  if (opt.is_sender) expect_peer_messages(fd);
  return client(fd, fd, -1, argc, argv);
}

}  // namespace kavit
