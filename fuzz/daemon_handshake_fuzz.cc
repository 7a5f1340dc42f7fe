// Arbitrary bytes as the lines of a daemon handshake, seen from both ends:
// the greeting and module line a daemon reads, the option lines it collects
// into an argument vector, the message of the day it sends, the request cut
// for its log, and the lines a client classifies.  Nothing may crash, and
// each routine keeps its promise (bounded vector, no line of the motd that a
// client would obey, a cut that fits).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/handshake.h"

namespace {

std::vector<std::string> split_lines(const char* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (data[i] != '\r' && data[i] != '\0') {
      line += data[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<std::string> lines = split_lines(text, size);

  for (const std::string& line : lines) {
    int version = kavit::parse_greeting(line.c_str());
    if (version < -1) abort();
    if (version >= 0 && line.compare(0, 9, "@KAVITD: ") != 0) abort();
    kavit::module_request request = kavit::classify_module_line(line.c_str());
    if (request == kavit::REQUEST_MODULE && (line.empty() || line[0] == '#')) abort();
    kavit::daemon_line kind = kavit::classify_daemon_line(line, size % 2 == 0);
    if (kind == kavit::LINE_OK && line != "@KAVITD: OK") abort();
  }

  // The option lines: never more than the limit, "." first switches to paths.
  kavit::option_lines collected;
  for (const std::string& line : lines) {
    if (line.empty()) break;
    if (!kavit::add_option_line(&collected, "pub", line.c_str(), false)) break;
  }
  if (collected.args.size() > static_cast<size_t>(kavit::MAX_DAEMON_ARGS)) abort();
  if (collected.have_request && !collected.after_dot) abort();

  // The motd: no NUL or carriage return (a client drops both), no line that begins with "@KAVITD:",
  // at most the limit plus one blank per line.
  std::string motd = kavit::motd_text(text, size);
  if (motd.find('\0') != std::string::npos || motd.find('\r') != std::string::npos) abort();
  if (motd.compare(0, 8, "@KAVITD:") == 0 || motd.find("\n@KAVITD:") != std::string::npos) abort();
  size_t kept = size < kavit::MOTD_MAX ? size : kavit::MOTD_MAX;
  if (motd.size() > 2 * kept) abort();

  // The request cut for the log line.
  std::string request(text, size);
  for (size_t room : {size_t{0}, size_t{2}, size_t{3}, size_t{40}, size / 2, size}) {
    std::string cut = kavit::fit_request(request, room);
    if (cut.size() > room) abort();
    if (request.size() <= room && cut != request) abort();
  }
  return 0;
}
