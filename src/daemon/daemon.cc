#include "daemon/daemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/options.h"
#include "daemon/access.h"
#include "daemon/auth.h"
#include "daemon/config.h"
#include "daemon/handshake.h"
#include "daemon/limit.h"
#include "daemon/params.h"
#include "daemon/socket.h"
#include "exclude/exclude.h"
#include "io/channel.h"
#include "io/multiplex.h"
#include "io/wire.h"
#include "run/cleanup.h"
#include "support/log.h"
#include "support/util.h"

#if defined(__SANITIZE_ADDRESS__)
#define KAVIT_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVIT_LEAK_CHECKER 1
#endif
#endif
#ifdef KAVIT_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace kavit {

namespace {

struct daemon_state {
  // The role every module's transfer runs, from daemon_main's caller.
  server_role module_server = nullptr;
  // The daemon's copies of texts that outlive the configuration tables (each
  // load_config replaces them).
  std::string config_path{};
  std::string log_file_setting{};
  // What the configuration reader said at the start; a connection that reads
  // the same file again logs only what is new, not every unknown parameter
  // once per connection.
  std::set<std::string> start_messages{};
};
// Process-wide: the daemon's own, inherited by each connection it forks.
daemon_state held;

// printf into a string; at most 1023 characters, as every use is one log or
// handshake line.
std::string text_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  return std::string(buf);
}

// The log destination follows the configuration just loaded; it takes
// effect at the first log_open of the process.
void adopt_log_settings() {
  held.log_file_setting = cfg_log_file();
  set_log_file(held.log_file_setting.c_str());
  set_syslog_facility(cfg_syslog_facility());
}

// Messages held while the configuration was read reach the log once its
// destination is known.
void log_held(const message_list& messages) {
  for (const std::string& m : messages) {
    if (held.start_messages.count(m) == 0) log_message(MSG_ERROR, "%.1000s", m.c_str());
  }
}

// What will refuse every client of a module, found at the start so that the
// operator hears of it before the first client does.  None of it stops the
// daemon: a path may be mounted later, a user created, a file fixed.
void check_modules(message_list* warnings) {
  for (int i = 0; i < module_count(); i++) {
    const char* name = mod_name(i);
    const char* path = mod_path(i);
    struct stat st;
    if (path[0] == '\0') {
      warnings->push_back(text_of("WARNING: module %.200s has no path\n", name));
    } else if (stat(path, &st) != 0) {
      warnings->push_back(
          text_of("WARNING: module %.200s: path %.700s : %s\n", name, path, strerror(errno)));
    } else if (!S_ISDIR(st.st_mode)) {
      warnings->push_back(
          text_of("WARNING: module %.200s: path %.700s is not a directory\n", name, path));
    }
    uid_t uid;
    gid_t gid;
    switch (resolve_module_ids(i, &uid, &gid)) {
      case ID_BAD_UID:
        warnings->push_back(
            text_of("WARNING: module %.200s: uid %.200s does not resolve\n", name, mod_uid(i)));
        break;
      case ID_BAD_GID:
        warnings->push_back(
            text_of("WARNING: module %.200s: gid %.200s does not resolve\n", name, mod_gid(i)));
        break;
      case ID_OK:
        break;
    }
    std::string secrets = secrets_file_problem(i);
    if (!secrets.empty()) {
      warnings->push_back(
          text_of("WARNING: module %.200s: %.700s - nobody can log in\n", name, secrets.c_str()));
    }
  }
}

// A relative --config names a file in the directory the daemon started in,
// not in "/" where it runs.
void make_config_absolute() {
  held.config_path = opt.config;
  if (!held.config_path.empty() && held.config_path[0] != '/') {
    char cwd[MAXPATHLEN];
    if (getcwd(cwd, sizeof cwd) != nullptr)
      held.config_path = std::string(cwd) + "/" + held.config_path;
  }
  opt.config = held.config_path.c_str();
}

// A stand-alone start that cannot go on: the cause on standard error, which
// still is the operator's terminal.
[[noreturn]] void startup_failure(const std::string& first, const message_list& messages) {
  fputs(first.c_str(), stderr);
  for (const std::string& m : messages) fputs(m.c_str(), stderr);
  fflush(stderr);
  cleanup_and_exit(1);
}

// One refusal: logged with its details, one "@ERROR:" line to the client.
int refuse(int fd, const std::string& log_text, const std::string& client_text) {
  if (!log_text.empty()) log_message(MSG_ERROR, "%.1000s", log_text.c_str());
  io_printf(fd, "%.1000s", client_text.c_str());
  flush_output();
  return -1;
}

// The greeting line, the message of the day and the empty line behind it
// leave in one write: the client reads them all before it answers, and
// every further write would be one more segment it waits for.
void send_greeting_and_motd(int fd) {
  std::string text = text_of("%s%d\n", GREETING_PREFIX, PROTOCOL_VERSION);
  const char* motd = cfg_motd_file();
  if (motd[0] == '\0') {
    write_text(fd, text.c_str());
    return;
  }
  // Only a regular file is read (a FIFO would hold the connection), and at
  // most MOTD_MAX bytes of it.
  int mfd = open(motd, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (mfd >= 0) {
    struct stat st;
    if (fstat(mfd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::string data(MOTD_MAX, '\0');
      size_t got = 0;
      while (got < MOTD_MAX) {
        ssize_t n = read_retry(mfd, data.data() + got, static_cast<ssize_t>(MOTD_MAX - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      text += motd_text(data.data(), got);
    }
    close(mfd);
  }
  text += '\n';
  write_bytes(fd, text.data(), text.size());
}

// The leak checker of a sanitizer build cannot examine a process whose root
// has changed: it checks here, just before the change, what this connection
// has lost so far, and not again at exit.  Other builds do nothing.
void check_leaks_before_root_change() {
#ifdef KAVIT_LEAK_CHECKER
  __lsan_do_leak_check();
#endif
}

// Drops every supplementary group, then takes the module's group and user,
// and checks that each change holds.  The result is the client's refusal
// text, or empty on success.
std::string change_identity(uid_t uid, gid_t gid) {
  if (setgroups(1, &gid) != 0) {
    log_message(MSG_ERROR, "setgroups %d failed: %s\n", static_cast<int>(gid), strerror(errno));
    return "@ERROR: setgid failed\n";
  }
  if (setgid(gid) != 0 || getgid() != gid || getegid() != gid) {
    log_message(MSG_ERROR, "setgid %d failed\n", static_cast<int>(gid));
    return "@ERROR: setgid failed\n";
  }
  gid_t groups[2];
  int n = getgroups(2, groups);
  if (n < 0 || n > 1 || (n == 1 && groups[0] != gid)) {
    log_message(MSG_ERROR, "setgroups %d failed\n", static_cast<int>(gid));
    return "@ERROR: setgid failed\n";
  }
  if (setuid(uid) != 0 || getuid() != uid || geteuid() != uid) {
    log_message(MSG_ERROR, "setuid %d failed\n", static_cast<int>(uid));
    return "@ERROR: setuid failed\n";
  }
  return std::string();
}

// Reads the module's "exclude from" file; a file that cannot be read is a
// configuration error, told to the client as such.
bool load_module_excludes(int module) {
  const char* file = mod_exclude_from(module);
  if (file[0] != '\0') {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log_message(MSG_ERROR, "exclude from %.900s : %s\n", file, strerror(errno));
      return false;
    }
    close(fd);
    add_exclude_file(file, 1, 0);
  }
  add_exclude_line(mod_exclude(module));
  return true;
}

// Sends a refusal that comes after the option lines; the text ends in a
// newline.  A client that reads multiplexed frames gets it as an error
// message; any other client gets an "@ERROR:" line where the checksum seed
// would be.  The daemon's log has it either way.
[[noreturn]] void refuse_after_options(int fd, const std::string& text) {
  log_to_destination(LOG_WARNING, "%.1000s", text.c_str());
  if (multiplex_out_on()) {
    log_message(MSG_ERROR, "%.1000s", text.c_str());
  } else {
    io_printf(fd, "@ERROR: %.1000s", text.c_str());
  }
  cleanup_and_exit(1);
}

// A receiving connection tells its client why it failed.  Its processes
// (the generator and the receiver it forks) copy their error messages into
// a pipe; when the connection ends with a non-zero code it sends them to the
// client as message frames, where the client waits for an index or, after
// the last end marker, for the connection to close.  A client that does not
// read them has ended already.  Then it stops writing and reads what the
// client still sends, for a bounded time, so that closing with input unread
// does not reset the connection before the client has read the frames.
constexpr int REPORT_LINES_MAX = 100;
constexpr int REPORT_SECONDS = 10;

struct receiving_report {
  int socket_fd = -1;
  int pipe_read = -1;
  pid_t owner = -1;
};
// Process-wide: a connection process has one report, its ending sends it.
receiving_report report;

// Writes all of bytes to fd, waiting until deadline at most.
bool send_before(int fd, const std::string& bytes, time_t deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      time_t now = time(nullptr);
      if (now >= deadline) return false;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(deadline - now) * 1000);
      continue;
    }
    return false;
  }
  return true;
}

std::string message_frame(const std::string& text) {
  size_t len = text.size() > LOG_TEXT_MAX ? LOG_TEXT_MAX : text.size();
  uint8_t header[4];
  encode_int32(header, static_cast<int32_t>(frame_header(MSG_ERROR, len)));
  std::string frame(reinterpret_cast<const char*>(header), sizeof header);
  frame.append(text, 0, len);
  return frame;
}

void send_receiving_report(int code) {
  if (code == 0 || getpid() != report.owner) return;
  set_error_copy_fd(-1);
  std::string copied;
  char buf[4096];
  ssize_t n;
  while ((n = read(report.pipe_read, buf, sizeof buf)) > 0)
    copied.append(buf, static_cast<size_t>(n));
  std::vector<std::string> messages;
  for (size_t at = 0; at < copied.size();) {
    size_t end = copied.find('\n', at);
    end = end == std::string::npos ? copied.size() : end + 1;
    messages.push_back(copied.substr(at, end - at));
    at = end;
  }
  // The generator meets the end of the redo pipe when the receiver has
  // ended on its own error: that knock-on says nothing more to the client.
  const std::string knock_on = "unexpected EOF in read_timeout\n";
  bool other = std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m != knock_on; });
  std::string frames;
  int lines = 0;
  int more = 0;
  for (const std::string& m : messages) {
    if (other && m == knock_on) continue;
    if (lines < REPORT_LINES_MAX) {
      frames += message_frame(m);
      lines++;
    } else {
      more++;
    }
  }
  if (more > 0)
    frames += message_frame(text_of("... and %d more errors in the daemon's log\n", more));
  if (lines == 0)
    frames += message_frame("ERROR: the daemon could not store every file (see its log)\n");
  time_t deadline = time(nullptr) + REPORT_SECONDS;
  if (!send_before(report.socket_fd, frames, deadline)) return;
  shutdown(report.socket_fd, SHUT_WR);
  for (;;) {
    time_t now = time(nullptr);
    if (now >= deadline) return;
    pollfd p{report.socket_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - now) * 1000) <= 0) continue;
    ssize_t got = read(report.socket_fd, buf, sizeof buf);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

void start_receiving_report(int fd) {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;  // the client then learns less
  report.socket_fd = fd;
  report.pipe_read = p[0];
  report.owner = getpid();
  set_error_copy_fd(p[1]);
  cleanup_set_ending_hook(send_receiving_report);
}

}  // namespace

int daemon_main(server_role server) {
  held.module_server = server;
  make_config_absolute();
  push_dir("/", 0);

  if (is_a_socket(STDIN_FILENO)) {
    log_start_on_stderr(false);
    // Started by a super-server on one connection: standard output and error
    // must not write into it.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO) close(null_fd);
    }
    set_nonblocking(STDIN_FILENO);
    return serve_connection(STDIN_FILENO);
  }

  // Everything that can fail happens while the operator still sees standard
  // error: the configuration, the socket, the log; only then the detach.
  // The whole file is read and checked once, modules included: a daemon
  // that would answer every client with "configuration error" does not
  // start.  The listener itself then keeps only the global section.
  message_list messages;
  if (!load_config(opt.config, false, &messages)) {
    startup_failure(text_of("failed to load config file %s\n", opt.config), messages);
  }
  held.start_messages.insert(messages.begin(), messages.end());
  check_modules(&messages);
  message_list global_messages;
  if (!load_config(opt.config, true, &global_messages)) {
    startup_failure(text_of("failed to load config file %s\n", opt.config), global_messages);
  }
  for (const std::string& m : messages) fputs(m.c_str(), stderr);
  adopt_log_settings();

  int listen_fd = open_socket_in(opt.port);
  if (listen_fd < 0) {
    int err = errno;
    startup_failure(text_of("bind failed on port %d\n", opt.port),
                    {text_of("%s\n", strerror(err))});
  }

  log_open();
  int log_err = log_open_error();
  if (log_err != 0) {
    fprintf(stderr, "failed to open log file %s : %s - using the system log\n", log_file_name(),
            strerror(log_err));
  }
  fflush(stderr);

  if (!opt.no_detach) become_daemon();

  for (const std::string& m : messages) log_message(MSG_ERROR, "%.1000s", m.c_str());
  log_message(MSG_INFO, "kavitd version %s starting\n", KAVIT_VERSION);
  // One look-up of the default module user and group here loads the name
  // services' modules once, and every connection process inherits them: a
  // group that the files lack ("nobody" on Debian) otherwise sends each
  // connection through a dlopen of the next service (CPU per authenticated
  // handshake 2.9 -> 1.95 ms, perf stat over 300 handshakes).
  getpwnam("nobody");
  getgrnam("nobody");
  endpwent();
  endgrent();
  accept_loop(listen_fd, serve_connection);
  log_message(MSG_INFO, "kavitd stopping\n");
  return 0;
}

int serve_connection(int fd) {
  // One deadline for the whole handshake: a client that trickles a byte now
  // and then must not hold a connection slot for ever.
  int deadline = HANDSHAKE_DEADLINE;
  if (opt.timeout > 0 && opt.timeout < deadline) deadline = opt.timeout;
  alarm(static_cast<unsigned>(deadline));

  message_list messages;
  int loaded = load_config(opt.config, false, &messages);
  adopt_log_settings();
  log_held(messages);

  set_socket_options(fd, "SO_KEEPALIVE");
  set_no_delay(fd);
  if (!loaded) {
    log_message(MSG_ERROR, "failed to load config file %s\n", opt.config);
    io_printf(fd, "%s%d\n", GREETING_PREFIX, PROTOCOL_VERSION);
    io_printf(fd, "@ERROR: configuration error\n");
    flush_output();
    return -1;
  }
  set_socket_options(fd, cfg_socket_options());

  send_greeting_and_motd(fd);

  char line[DAEMON_LINE_MAX + 1];
  if (!read_line(fd, line, DAEMON_FIRST_LINE_MAX)) return -1;
  int version = parse_greeting(line);
  if (!version_supported(version)) {
    io_printf(fd, "@ERROR: protocol startup error\n");
    flush_output();
    return -1;
  }
  proto.remote_version = version;

  if (!read_line(fd, line, DAEMON_FIRST_LINE_MAX)) return -1;
  module_request request = classify_module_line(line);
  if (request == REQUEST_LIST) {
    list_modules(fd);
    flush_output();
    return -1;
  }
  if (request == REQUEST_UNKNOWN_COMMAND) {
    io_printf(fd, "@ERROR: Unknown command '%s'\n", line);
    flush_output();
    return -1;
  }
  int module = find_module(line);
  if (module < 0) {
    io_printf(fd, "@ERROR: Unknown module '%s'\n", line);
    flush_output();
    return -1;
  }
  return serve_module(fd, module, line);
}

void list_modules(int fd) {
  for (int i = 0; i < module_count(); i++) {
    if (mod_list(i)) io_printf(fd, "%-15s\t%.900s\n", mod_name(i), mod_comment(i));
  }
}

int serve_module(int fd, int module, const char* requested_name) {
  std::string name = mod_name(module);
  // The name as the client wrote it is what its paths begin with.
  std::string client_module = requested_name != nullptr ? requested_name : name;
  std::string addr = client_addr(fd);
  std::string host = client_name(fd);

  if (!allow_access(addr.c_str(), host.c_str(), mod_hosts_allow(module), mod_hosts_deny(module))) {
    return refuse(fd,
                  text_of("kavit denied on module %s from %s (%s)\n", name.c_str(), host.c_str(),
                          addr.c_str()),
                  text_of("@ERROR: access denied to %s from %s (%s)\n", name.c_str(), host.c_str(),
                          addr.c_str()));
  }

  errno = 0;
  if (!claim_connection(cfg_lock_file(), cfg_max_connections())) {
    if (errno != 0) {
      const char* why = strerror(errno);
      return refuse(fd, text_of("failed to open lock file %s : %s\n", cfg_lock_file(), why),
                    text_of("@ERROR: failed to open lock file %s : %s\n", cfg_lock_file(), why));
    }
    int limit = cfg_max_connections();
    return refuse(fd, text_of("max connections (%d) reached\n", limit),
                  text_of("@ERROR: max connections (%d) reached - try again later\n", limit));
  }

  std::string reason;
  std::optional<std::string> user = auth_server(fd, module, addr.c_str(), AUTH_LEADER, &reason);
  if (!user) {
    std::string why = reason.empty() ? std::string() : " : " + reason;
    return refuse(fd,
                  text_of("auth failed on module %s from %s (%s)%s\n", name.c_str(), host.c_str(),
                          addr.c_str(), why.c_str()),
                  text_of("@ERROR: auth failed on module %s\n", name.c_str()));
  }

  if (mod_read_only(module)) opt.read_only = 1;

  uid_t uid = 0;
  gid_t gid = 0;
  switch (resolve_module_ids(module, &uid, &gid)) {
    case ID_BAD_UID:
      return refuse(fd, text_of("Invalid uid %s\n", mod_uid(module)), "@ERROR: invalid uid\n");
    case ID_BAD_GID:
      return refuse(fd, text_of("Invalid gid %s\n", mod_gid(module)), "@ERROR: invalid gid\n");
    case ID_OK:
      break;
  }

  if (!load_module_excludes(module)) {
    return refuse(fd, "", "@ERROR: configuration error\n");
  }

  log_open();

  std::string path = mod_path(module);
  check_leaks_before_root_change();
  if (chroot(path.c_str()) != 0) {
    return refuse(fd, text_of("chroot %s failed: %s\n", path.c_str(), strerror(errno)),
                  "@ERROR: chroot failed\n");
  }
  if (!push_dir("/", 0)) {
    return refuse(fd, text_of("chdir %s failed\n", path.c_str()), "@ERROR: chdir failed\n");
  }
  std::string identity_error = change_identity(uid, gid);
  if (!identity_error.empty()) return refuse(fd, "", identity_error);
  opt.is_root = getuid() == 0;

  io_printf(fd, "@KAVITD: OK\n");
  flush_output();

  option_lines lines;
  char line[DAEMON_LINE_MAX + 1];
  for (;;) {
    if (!read_line(fd, line, DAEMON_LINE_MAX)) return -1;
    if (line[0] == '\0') break;
    if (!add_option_line(&lines, client_module.c_str(), line, true)) return -1;
  }

  // The vector lives as long as the process: the settings point into it.
  int argc = static_cast<int>(lines.args.size());
  char** argv = new char*[static_cast<size_t>(argc) + 1];
  for (int i = 0; i < argc; i++) {
    argv[i] = strdup(lines.args[static_cast<size_t>(i)].c_str());
    if (argv[i] == nullptr) out_of_memory("serve_module");
  }
  argv[argc] = nullptr;

  // Whatever the lines say, this process is the server of the connection.
  // The daemon's own --timeout is the longest a client may ask for.
  int daemon_timeout = opt.timeout;
  opt.is_server = 1;
  int parsed = parse_command_line(argc, argv);
  opt.is_server = 1;
  opt.timeout = bounded_timeout(daemon_timeout, opt.timeout);

  if (lines.have_request) {
    const char* direction = opt.is_sender ? "on" : "to";
    std::string tail =
        user->empty() ? text_of(" from %s (%s)\n", host.c_str(), addr.c_str())
                      : text_of(" from %s@%s (%s)\n", user->c_str(), host.c_str(), addr.c_str());
    std::string head = text_of("kavit %s ", direction);
    size_t room = 1022 > head.size() + tail.size() ? 1022 - head.size() - tail.size() : 0;
    std::string request = fit_request(lines.request, room);
    log_message(MSG_INFO, "%s%s%s", head.c_str(), request.c_str(), tail.c_str());
  }

  io_set_timeout(opt.timeout);
  if (opt.verbose > 1) opt.verbose = 1;
  argc -= optind;
  argv += optind;
  optind = 0;

  if (proto.remote_version >= 18 && opt.is_sender) io_start_multiplex_out(fd);

  if (!parsed) {
    refuse_after_options(fd, "Error parsing options (unsupported option?) - aborting\n");
  }
  if (opt.read_only && !opt.is_sender) {
    refuse_after_options(fd, text_of("module %s is read only\n", name.c_str()));
  }

  // The handshake is over: from here the transfer's own --timeout rules.  A
  // deadline that came while the options were parsed still ends the
  // connection.
  alarm(0);
  check_pending_signal();
  if (!opt.is_sender) start_receiving_report(fd);
  held.module_server(fd, fd, argc, argv);
  cleanup_and_exit(1);  // not reached: the server role ends the process
}

}  // namespace kavit
