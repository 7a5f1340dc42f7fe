#include "daemon/handshake.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "io/channel.h"
#include "support/util.h"

namespace kavit {

int parse_greeting(const char* line) {
  size_t prefix = strlen(GREETING_PREFIX);
  if (strncmp(line, GREETING_PREFIX, prefix) != 0) return -1;
  const char* digits = line + prefix;
  if (*digits < '0' || *digits > '9') return -1;
  errno = 0;
  char* end = nullptr;
  long value = strtol(digits, &end, 10);
  if (errno != 0 || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

bool version_supported(int version) {
  return version >= MIN_PROTOCOL_VERSION && version <= MAX_PROTOCOL_VERSION;
}

std::string motd_text(const char* data, size_t len) {
  if (len > MOTD_MAX) len = MOTD_MAX;
  static const char LEADER[] = "@KAVITD:";
  std::string out;
  out.reserve(len + 16);
  bool line_start = true;
  for (size_t i = 0; i < len; i++) {
    char c = data[i];
    if (c == '\0') continue;
    if (line_start && c == '@' && len - i >= sizeof LEADER - 1 &&
        memcmp(data + i, LEADER, sizeof LEADER - 1) == 0) {
      out += ' ';
    }
    out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string fit_request(const std::string& request, size_t room) {
  if (request.size() <= room) return request;
  if (room < 3) return std::string("...").substr(0, room);
  return request.substr(0, room - 3) + "...";
}

bool add_option_line(option_lines* lines, const char* module, const char* line, bool expand) {
  if (lines->args.size() >= static_cast<size_t>(MAX_DAEMON_ARGS)) return false;
  if (!lines->after_dot) {
    lines->args.emplace_back(line);
    if (strcmp(line, ".") == 0) lines->after_dot = true;
    return lines->args.size() < static_cast<size_t>(MAX_DAEMON_ARGS);
  }
  if (!lines->have_request) {
    lines->have_request = true;
    lines->request = line;
  }
  if (!expand) {
    lines->args.emplace_back(line);
  } else {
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
