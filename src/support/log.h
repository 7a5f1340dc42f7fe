#pragma once
// Every message of the program goes through log_message with a kind; this
// module routes it to the terminal streams, the multiplexed channel, a log
// file or the system log depending on the process's role.

#include <cstddef>

namespace kavit {

enum : int {
  MSG_ERROR = 1,  // errors and warnings
  MSG_INFO = 2,   // information, progress, listings, help text
};

// Formats (at most 1022 characters) and routes the text.  A longer text ends
// the process with code 1; a message logged while one is being written by
// this process is dropped.
void log_message(int kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Messages of the calling thread go to sink instead of being written (a
// worker thread whose messages the main line logs later, in order); null
// restores normal logging.  The text is at most 1022 characters, cut if longer.
using message_sink = void (*)(void* ctx, int kind, const char* text, size_t len);
void set_thread_message_sink(message_sink sink, void* ctx);

// The daemon's messages travel to the client over the channel once its
// output is multiplexed: io_start_multiplex_out (io/multiplex.h) registers
// its writer here, which returns 0 when it does not take the text (the text
// is then logged to the daemon's log destination).
using message_forwarder = int (*)(int kind, const char* text, size_t len);
void set_message_forwarder(message_forwarder forwarder);

// Outside the daemon flushes the stream that the kind goes to.
void log_flush(int kind);

// In a daemon process: each error message is also written, in one
// non-blocking write, to fd (-1: none), so that the connection can pass it
// on to the client; a full pipe drops it.
void set_error_copy_fd(int fd);

// Opens the daemon's log destination once per process.  A "log file" that
// cannot be opened is reported to the system log, which takes its place.
void log_open();
// The error that kept log_open from opening the "log file", else 0.
int log_open_error();
// While on, a daemon's messages before its log is open go to standard error
// instead of opening the log: the stand-alone start reports there until its
// log destination is known.  A super-server's start turns it off at once.
void log_start_on_stderr(bool on);
// Opens the "log file" again by its name (after the old one was moved away);
// when that fails the old file stays in use and the failure is logged there.
// Nothing to do for the system log.
void log_reopen();

// Writes one line straight to the daemon's log destination (the log file,
// else the system log), never to the multiplexed channel; for the daemon's
// own records such as the totals of a transfer.  A text too long is dropped.
void log_to_destination(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The text as the daemon's log file and system log get it: every byte below
// 0x20 and 0x7f, but a final newline, written as a backslash, "#" and three
// octal digits ("\#033").  Cut at a whole byte or escape to fit room (at
// least 1) with its NUL; gives the length.
size_t escape_log_text(const char* text, char* out, size_t room);
constexpr size_t LOG_ESCAPED_MAX = 5 * 1024;  // room for any logged line escaped

// Daemon-wide log settings ("log file", "syslog facility"), set by the daemon's
// configuration reader before log_open.  The text must outlive the logger's
// use of it.  An empty or null name means the system log.
void set_log_file(const char* name);
void set_syslog_facility(int facility);
// The "log file" set last ("" when none was).
const char* log_file_name();

}  // namespace kavit
