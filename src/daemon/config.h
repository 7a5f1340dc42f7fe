#pragma once
// The reader of the daemon configuration file's syntax: sections and
// "name = value" lines, handed to two callbacks that give them meaning
// (daemon/params).  It never logs and never ends the process: every message
// it produces is appended to the caller's list, because when the file is read
// the daemon may not know yet where its log goes.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kavit {

// Messages for the caller to route (all are errors or warnings, MSG_ERROR);
// each text ends with its own newline.
using message_list = std::vector<std::string>;

// Called with a section's name (inner white space runs folded to one blank);
// 0 fails the whole parse.
using section_handler = std::function<int(const std::string& name)>;
// Called with a parameter's name (folded likewise) and its value (trailing
// white space removed, inner white space kept); 0 fails the whole parse.
using parameter_handler = std::function<int(const std::string& name, const std::string& value)>;

// The largest configuration file read; a bigger one fails to load.
constexpr size_t MAX_CONFIG_SIZE = 16 << 20;

// Opens and parses the file.  1 on success, 0 on failure (the reason is in
// messages).  Without a section handler parsing stops, with success, at the
// first section header.  A file holding a NUL byte fails to load.
int pm_process(const char* file_name, const section_handler& on_section,
               const parameter_handler& on_parameter, message_list* messages);

// The same parser over text already in memory (tests, fuzzing).
int pm_parse(const char* text, size_t len, const section_handler& on_section,
             const parameter_handler& on_parameter, message_list* messages);

}  // namespace kavit
