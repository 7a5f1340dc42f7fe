#include "daemon/handshake.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon/auth.h"
#include "io/channel.h"
#include "support/util.h"

namespace kavit {

int parse_greeting(const char* line) {
  size_t prefix = strlen(GREETING_PREFIX);
  if (strncmp(line, GREETING_PREFIX, prefix) != 0) return -1;
  const char* digits = line + prefix;
  // strtol would skip blanks and take a sign, so "@KAVITD: -5" has to be turned away before it is
  // called.
  if (*digits < '0' || *digits > '9') return -1;
  errno = 0;
  char* end = nullptr;
  long value = strtol(digits, &end, 10);
  if (errno != 0 || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

module_request classify_module_line(const char* line) {
  if (line[0] == '\0' || strcmp(line, "#list") == 0) return REQUEST_LIST;
  if (line[0] == '#') return REQUEST_UNKNOWN_COMMAND;
  return REQUEST_MODULE;
}

daemon_line classify_daemon_line(const std::string& line, bool whole) {
  if (whole && line.compare(0, strlen(AUTH_LEADER), AUTH_LEADER) == 0) return LINE_AUTH;
  if (whole && line == "@KAVITD: OK") return LINE_OK;
  if (line.compare(0, 7, "@ERROR:") == 0) return LINE_ERROR;
  return LINE_TEXT;
}

bool version_supported(int version) {
  return version >= MIN_PROTOCOL_VERSION && version <= MAX_PROTOCOL_VERSION;
}

int bounded_timeout(int limit, int asked) {
  if (limit <= 0) return asked;
  if (asked <= 0 || asked > limit) return limit;
  return asked;
}

std::string motd_text(const char* data, size_t len) {
  if (len > MOTD_MAX) len = MOTD_MAX;
  // NUL bytes and carriage returns go first: a client drops both from what
  // it reads, so "@\rKAVITD: OK" would reach it as a daemon line.
  std::string plain;
  plain.reserve(len);
  for (size_t i = 0; i < len; i++) {
    if (data[i] != '\0' && data[i] != '\r') plain += data[i];
  }
  // A client obeys a line with either leader (a daemon line, or a refusal
  // that fails the run): a motd line gets a leading blank instead.
  static const char* const LEADERS[] = {"@KAVITD:", "@ERROR:"};
  std::string out;
  out.reserve(plain.size() + 16);
  size_t start = 0;
  while (start < plain.size()) {
    size_t end = plain.find('\n', start);
    end = end == std::string::npos ? plain.size() : end + 1;
    for (const char* leader : LEADERS) {
      if (plain.compare(start, strlen(leader), leader) == 0) out += ' ';
    }
    out.append(plain, start, end - start);
    start = end;
  }
  return out;
}

std::string fit_request(const std::string& request, size_t room) {
  if (request.size() <= room) return request;
  // Too little room even for the dots: room 2 gives "..".
  if (room < 3) return std::string("...").substr(0, room);
  return request.substr(0, room - 3) + "...";
}

bool add_option_line(option_lines* lines, const char* module, const char* line, bool expand) {
  if (lines->args.size() >= static_cast<size_t>(MAX_DAEMON_ARGS)) return false;
  if (!lines->after_dot) {
    lines->args.emplace_back(line);
    if (strcmp(line, ".") == 0) lines->after_dot = true;
    // The line that fills the vector is stored and still gives false: args starts with "kavitd",
    // so the 999th plain line makes 1000 entries.
    return lines->args.size() < static_cast<size_t>(MAX_DAEMON_ARGS);
  }
  if (!lines->have_request) {
    lines->have_request = true;
    lines->request = line;
  }
  if (!expand) {
    lines->args.emplace_back(line);
  } else {
    // Expansion may use only the entries still free: with 990 stored, room is 10.
    int room = MAX_DAEMON_ARGS - static_cast<int>(lines->args.size());
    std::vector<char*> expanded(static_cast<size_t>(room) + 1, nullptr);
    char* copy = strdup(line);
    if (copy == nullptr) out_of_memory("glob_expand");
    expanded[0] = copy;
    int count = 0;
    glob_expand(module, expanded.data(), &count, room);
    for (int i = 0; i < count; i++) {
      lines->args.emplace_back(expanded[static_cast<size_t>(i)]);
      free(expanded[static_cast<size_t>(i)]);
    }
    free(copy);  // glob_expand stores copies of its own
  }
  return lines->args.size() < static_cast<size_t>(MAX_DAEMON_ARGS);
}

}  // namespace kavit
