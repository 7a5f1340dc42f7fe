#pragma once
// The text side of a daemon connection that both ends share: the greeting,
// the message of the day as sent, the option lines a daemon collects, and
// the request as its log line shows it.  Pure routines, no I/O.

#include <cstddef>
#include <string>
#include <vector>

namespace kavit {

constexpr const char* GREETING_PREFIX = "@KAVITD: ";
constexpr size_t DAEMON_FIRST_LINE_MAX = 199;  // the daemon's greeting and module reads
constexpr size_t DAEMON_LINE_MAX = 1023;       // every other handshake line
constexpr int MAX_DAEMON_ARGS = 1000;          // argument vector entries, "kavitd" included
constexpr size_t MOTD_MAX = 64 * 1024;         // bytes of the motd file sent
constexpr int HANDSHAKE_DEADLINE = 120;        // seconds from accept to the last option line

// The version of a "@KAVITD: N" line (text may follow the number), or -1
// when the line is not a greeting or the number does not fit an int.
int parse_greeting(const char* line);

// What the client's module line asks for.
enum module_request { REQUEST_LIST, REQUEST_UNKNOWN_COMMAND, REQUEST_MODULE };
module_request classify_module_line(const char* line);

// What a daemon's line means to the client before "@KAVITD: OK".
enum daemon_line { LINE_AUTH, LINE_OK, LINE_ERROR, LINE_TEXT };
// A line cut into pieces (whole false) is always text or an error.
daemon_line classify_daemon_line(const std::string& line, bool whole);

// Whether this program speaks with a peer of that version.
bool version_supported(int version);

// The I/O time-out of a daemon connection: the client's (asked, 0 for none)
// when the daemon sets no limit (0) or the client asks for a shorter one,
// else the daemon's.
int bounded_timeout(int limit, int asked);

// The motd file's bytes as sent: at most MOTD_MAX of them, NUL bytes dropped,
// and a line that begins with "@KAVITD:" or "@ERROR:" gets a leading blank so
// that no client takes it for a daemon line or a refusal.
std::string motd_text(const char* data, size_t len);

// The request for the log line: whole when it has at most room characters,
// else cut to room - 3 characters followed by "...".
std::string fit_request(const std::string& request, size_t room);

// The argument vector a daemon builds from the option lines.
struct option_lines {
  std::vector<std::string> args{"kavitd"};
  bool after_dot = false;  // the "." line has been read: paths follow
  bool have_request = false;
  std::string request;  // the first path line as received
};

// Stores one line.  Lines after the "." line are paths: with expand set
// they pass through glob_expand (module name as the client wrote it), else
// they are stored as they are.  False when the vector is full (the daemon
// drops the connection).
bool add_option_line(option_lines* lines, const char* module, const char* line, bool expand);

}  // namespace kavit
