#include "support/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "run/cleanup.h"
#include "run/settings.h"
#include "support/util.h"

namespace kavit {

size_t escape_log_text(const char* text, char* out, size_t room) {
  size_t len = strlen(text);
  size_t n = 0;
  for (size_t i = 0; i < len && n + 1 < room; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool final_newline = c == '\n' && i + 1 == len;
    if ((c >= 0x20 && c != 0x7f) || final_newline) {
      out[n++] = static_cast<char>(c);
      continue;
    }
    if (n + 5 >= room) break;
    snprintf(out + n, 6, "\\#%03o", c);
    n += 5;
  }
  out[n] = '\0';
  return n;
}

namespace {

// Each thread's own: a message being logged, and where the thread's
// messages go instead when another thread logs them.
struct thread_log {
  int busy = 0;
  // A thread that keeps its messages for another to log (see set_thread_message_sink).
  message_sink sink = nullptr;
  void* sink_ctx = nullptr;
};
// Per thread by nature: each thread keeps its own.
thread_local thread_log this_thread;

// The process's logger: its destinations and where errors are copied.
struct logger {
  message_forwarder forwarder = nullptr;
  int opened = 0;
  int log_file_fd = -1;        // the daemon's open "log file", or -1
  int log_file_errno = 0;      // why the "log file" could not be opened
  int starting_on_stderr = 0;  // see log_start_on_stderr
  int error_copy_fd = -1;      // see set_error_copy_fd
  // The daemon's settings: "log file" and "syslog facility".
  const char* log_file = "";
  int syslog_facility = LOG_DAEMON;
  char time_stamp[200];
};
// Process-wide: one logger for every message of the process.
logger logs;

}  // namespace

void set_log_file(const char* name) { logs.log_file = name; }
void set_syslog_facility(int facility) { logs.syslog_facility = facility; }
const char* log_file_name() { return logs.log_file; }

namespace {

// The log file is written through a plain descriptor: one write per line, so
// connection processes appending to the same file never interleave a line.
void write_to_log(int priority, const char* raw) {
  // A daemon's lines carry a peer's texts (user names, requests, file
  // names): their control bytes must not act on the terminal of whoever
  // reads the log, nor start a line of their own.
  char text[LOG_ESCAPED_MAX];
  escape_log_text(raw, text, sizeof text);
  if (logs.log_file_fd >= 0) {
    time_t now = time(nullptr);
    struct tm local;
    logs.time_stamp[0] = '\0';
    if (localtime_r(&now, &local) != nullptr) {
      strftime(logs.time_stamp, sizeof logs.time_stamp, "%Y/%m/%d %T", &local);
    }
    char line[sizeof logs.time_stamp + sizeof text + 4];
    int len = snprintf(line, sizeof line, "%s  %s", logs.time_stamp, text);
    if (len > 0) {
      size_t n =
          static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
      ssize_t ignored = write(logs.log_file_fd, line, n);
      (void)ignored;
    }
    return;
  }
  syslog(priority, "%s", text);
}

void open_system_log();

FILE* stream_for(int kind) {
  if (kind == MSG_ERROR) return stderr;
  if (kind == MSG_INFO) return opt.is_server ? stderr : stdout;
  return nullptr;
}

}  // namespace

void log_open() {
  if (logs.opened) return;
  logs.opened = 1;
  // Loads the time-zone data now, while the files are still reachable (a
  // module may change its root directory later), for the log file's time
  // stamps and the system log's alike.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (logs.log_file != nullptr && logs.log_file[0] != '\0') {
    // The process runs with a umask of 0; the log file must not come out
    // writable by everyone, so the creation mode is given explicitly.
    logs.log_file_fd = open(logs.log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                            0644 & ~opt.saved_umask);
    if (logs.log_file_fd >= 0) return;
    // The lines must go somewhere an operator looks: the system log, under
    // the daemon's own identity and facility, says why first.
    int err = errno;
    logs.log_file_errno = err;
    open_system_log();
    syslog(LOG_WARNING, "failed to open log file %.900s : %s - using the system log\n",
           logs.log_file, strerror(err));
    return;
  }
  open_system_log();
}

int log_open_error() { return logs.log_file_errno; }

void set_message_forwarder(message_forwarder fn) { logs.forwarder = fn; }
void log_start_on_stderr(bool on) { logs.starting_on_stderr = on ? 1 : 0; }

void log_reopen() {
  if (logs.log_file_fd < 0) return;  // the system log needs nothing
  int fd = open(logs.log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                0644 & ~opt.saved_umask);
  if (fd < 0) {
    // The old file (renamed, perhaps) is still better than no log at all.
    int err = errno;
    log_message(MSG_ERROR, "failed to reopen log file %.900s : %s - writing on to the old one\n",
                logs.log_file, strerror(err));
    return;
  }
  // The same descriptor number: a line written meanwhile goes to one file
  // or the other, never nowhere.
  if (fd != logs.log_file_fd) {
    dup3(fd, logs.log_file_fd, O_CLOEXEC);
    close(fd);
  }
}

void log_to_destination(int priority, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int len = vformat_bounded(buf, sizeof buf - 1, format, ap);
  va_end(ap);
  if (len < 0) return;
  log_open();
  write_to_log(priority, buf);
}

namespace {

void open_system_log() { openlog("kavitd", LOG_PID | LOG_NDELAY, logs.syslog_facility); }

}  // namespace

void set_error_copy_fd(int fd) { logs.error_copy_fd = fd; }

void log_message(int kind, const char* format, ...) {
  if (this_thread.busy) return;
  this_thread.busy = 1;

  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int len = vformat_bounded(buf, sizeof buf - 1, format, ap);
  va_end(ap);
  if (this_thread.sink != nullptr) {
    // Such a thread never ends the process itself: a text too long is cut.
    if (len < 0) len = static_cast<int>(strnlen(buf, sizeof buf - 1));
    this_thread.sink(this_thread.sink_ctx, kind, buf, static_cast<size_t>(len));
    this_thread.busy = 0;
    return;
  }
  if (len < 0) cleanup_and_exit(1);  // busy stays set: messages while exiting are dropped

  if (opt.daemon && !logs.opened && logs.starting_on_stderr) {
    // The daemon is still starting (its command line, its configuration):
    // the operator reads standard error, and the log is not chosen yet.
    if (fwrite(buf, 1, static_cast<size_t>(len), stderr) == static_cast<size_t>(len)) {
      fflush(stderr);
    }
    this_thread.busy = 0;
    return;
  }
  if (opt.daemon) {
    if (kind == MSG_ERROR && logs.error_copy_fd >= 0 && len > 0) {
      // One write of at most 1023 bytes: whole or not at all on a pipe.
      ssize_t ignored = write(logs.error_copy_fd, buf, static_cast<size_t>(len));
      (void)ignored;
    }
    log_open();
    if (logs.forwarder == nullptr || !logs.forwarder(kind, buf, static_cast<size_t>(len))) {
      write_to_log(kind == MSG_ERROR ? LOG_WARNING : LOG_INFO, buf);
    }
    this_thread.busy = 0;
    return;
  }

  FILE* f = stream_for(kind);
  if (f == nullptr) cleanup_and_exit(1);
  if (len > 0) {
    if (fwrite(buf, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) {
      cleanup_and_exit(1);
    }
    char last = buf[len - 1];
    if (last == '\n' || last == '\r') fflush(f);
  }
  this_thread.busy = 0;
}

void set_thread_message_sink(message_sink sink, void* ctx) {
  this_thread.sink = sink;
  this_thread.sink_ctx = ctx;
}

void log_flush(int kind) {
  if (opt.daemon) return;
  FILE* f = stream_for(kind);
  if (f == nullptr) cleanup_and_exit(1);
  fflush(f);
}

}  // namespace kavit
