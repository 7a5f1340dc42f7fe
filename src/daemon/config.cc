/*
 * Turns a configuration text of "[section]" headers and "name = value" lines into calls of two
 * handlers, made in the order of the text. pm_process reads the whole file into memory and gives
 * it to pm_parse, which refuses NUL bytes and then runs one parser over the buffer. Each parser
 * method starts where the last one left the cursor, and a false from it or from a handler ends the
 * parse. Failures become 0, with the cause added to the message list when there is one. Handler
 * calls made before a failure are not undone, so a caller that gets 0 may already hold part of the
 * settings.
 */
#include "daemon/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kavit {

namespace {

constexpr const char* TAG_OPEN = "params:OpenConfFile() -";
constexpr const char* TAG_PROCESS = "params:pm_process() -";
constexpr const char* TAG_PARSE = "params:parse() -";
constexpr const char* TAG_SECTION = "params:Section() -";
constexpr const char* TAG_PARAMETER = "params:Parameter() -";

void add_message(message_list* messages, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void add_message(message_list* messages, const char* format, ...) {
  if (messages == nullptr) return;
  va_list ap;
  va_start(ap, format);
  char small[1024];
  va_list copy;
  // A va_list is used up by one vsnprintf, so the first try works on a copy and ap stays fresh for
  // the second.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(ap);
    return;
  }
  // n leaves out the NUL: 1023 characters still fit in small, 1024 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    messages->emplace_back(small, static_cast<size_t>(n));
  } else {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
    messages->push_back(std::move(text));
  }
  va_end(ap);
}

// Names and values in messages are shown at most this long: a runaway
// parameter line must not make one message megabytes long.
constexpr int SHOWN = 200;

// Newline and carriage return count as white here, so callers that care about line ends test for
// '\n' first.
bool is_white(int c) { return c != EOF && isspace(static_cast<unsigned char>(c)) != 0; }

// The position of a backslash that is the last non-white character of text,
// or -1.
long continuation_point(const std::string& text) {
  // The index is signed so that an empty or all-white text runs down to -1 and ends the loop.
  long i = static_cast<long>(text.size()) - 1;
  while (i >= 0 && is_white(static_cast<unsigned char>(text[static_cast<size_t>(i)]))) i--;
  if (i >= 0 && text[static_cast<size_t>(i)] == '\\') return i;
  return -1;
}

std::string without_trailing_white(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && is_white(static_cast<unsigned char>(text[end - 1]))) end--;
  return text.substr(0, end);
}

// Cuts text at its continuation backslash; the name keeps at most one blank
// before where the backslash was.
void join_name_line(std::string* text, long backslash) {
  text->resize(static_cast<size_t>(backslash));
  std::string kept = without_trailing_white(*text);
  // Must be compared before *text is overwritten. "max \" becomes "max " and "max\" becomes "max";
  // blanks that open the next line then fold into at most one.
  bool had_white = kept.size() != text->size();
  *text = kept;
  if (had_white && !text->empty()) text->push_back(' ');
}

// Appends c to a name, folding a run of white space into one blank.
void add_name_char(std::string* name, int c) {
  if (is_white(c)) {
    if (!name->empty() && name->back() != ' ') name->push_back(' ');
    return;
  }
  name->push_back(static_cast<char>(c));
}

// Borrows the text, the handlers and the message list, so all of them must outlive the parse.
struct parser {
  const char* pos;
  const char* end;
  const section_handler* on_section;
  const parameter_handler* on_parameter;
  message_list* messages;

  // The cast keeps a 0xFF byte apart from EOF. At the end the cursor stays put and every further
  // call gives EOF again.
  int next() { return pos < end ? static_cast<unsigned char>(*pos++) : EOF; }

  // Reads past white space other than newline; gives the first other character.
  int skip_blanks() {
    int c = next();
    while (c != '\n' && is_white(c)) c = next();
    return c;
  }

  // Reads up to and including the next newline, or to the end.
  void skip_to_line_end() {
    const void* nl = memchr(pos, '\n', static_cast<size_t>(end - pos));
    pos = nl != nullptr ? static_cast<const char*>(nl) + 1 : end;
  }

  // Entered with the "[" already consumed. A header broken off by a newline fails the whole parse,
  // whereas parameter() only reports such a line and goes on.
  bool section() {
    std::string name;
    int c = skip_blanks();
    for (;;) {
      if (c == EOF) {
        add_message(messages, "%s Unexpected EOF in the configuration file: %.*s\n", TAG_SECTION,
                    SHOWN, name.c_str());
        return false;
      }
      if (c == '\n') {
        long backslash = continuation_point(name);
        if (backslash < 0) {
          add_message(messages, "%s Badly formed line in configuration file: %.*s\n", TAG_SECTION,
                      SHOWN, name.c_str());
          return false;
        }
        join_name_line(&name, backslash);
      } else if (c == ']') {
        name = without_trailing_white(name);
        if (name.empty()) {
          add_message(messages, "%s Empty section name in configuration file.\n", TAG_SECTION);
          return false;
        }
        if (!(*on_section)(name)) return false;
        // Whatever follows the "]" on its line is ignored: "[a] x = 1" sets no x.
        skip_to_line_end();
        return true;
      } else {
        add_name_char(&name, c);
      }
      c = next();
    }
  }

  // c is the first character of the name, already taken by parse().
  bool parameter(int c) {
    std::string name;
    for (;;) {
      if (c == EOF) {
        add_message(messages, "%s Unexpected end-of-file at: %.*s\n", TAG_PARAMETER, SHOWN,
                    name.c_str());
        // A last line without "=" is reported but does not fail the parse.
        return true;
      }
      if (c == '\n') {
        long backslash = continuation_point(name);
        if (backslash < 0) {
          add_message(messages, "%s Ignoring badly formed line in configuration file: %.*s\n",
                      TAG_PARAMETER, SHOWN, name.c_str());
          return true;
        }
        join_name_line(&name, backslash);
      } else if (c == '=') {
        name = without_trailing_white(name);
        if (name.empty()) {
          add_message(messages, "%s Invalid parameter name in config. file.\n", TAG_PARAMETER);
          return false;
        }
        break;
      } else {
        add_name_char(&name, c);
      }
      c = next();
    }

    std::string value;
    c = skip_blanks();
    while (c != EOF) {
      if (c == '\n') {
        // With "a \" followed by "  b" the backslash is at 2, the value is cut to "a " and ends as
        // "a   b": blanks are kept here, unlike in names. A backslash right before the end of the
        // text stays in the value.
        long backslash = continuation_point(value);
        if (backslash < 0) break;
        // The next line's leading white space stands where the backslash was.
        value.resize(static_cast<size_t>(backslash));
      } else if (c != '\r') {
        // Carriage returns are dropped anywhere in a value, so CR LF line ends do not reach the
        // handler.
        value.push_back(static_cast<char>(c));
      }
      c = next();
    }
    return (*on_parameter)(name, without_trailing_white(value)) != 0;
  }

  bool parse() {
    int c = skip_blanks();
    while (c != EOF) {
      switch (c) {
        case '\n':
          c = skip_blanks();
          break;
        case '\\':
          // A backslash at the start of a line is dropped.
          c = skip_blanks();
          break;
        case '#':
        case ';':
          // A comment ends at its newline even after a backslash.
          skip_to_line_end();
          c = skip_blanks();
          break;
        case '[':
          // Without a section handler the first header ends the parse as a success, so only the
          // parameters before it are delivered.
          if (!*on_section) return true;
          if (!section()) return false;
          c = skip_blanks();
          break;
        default:
          if (!parameter(c)) return false;
          c = skip_blanks();
          break;
      }
    }
    return true;
  }
};

}  // namespace

int pm_parse(const char* text, size_t len, const section_handler& on_section,
             const parameter_handler& on_parameter, message_list* messages) {
  // A NUL byte would end the text early in any reader that stops at one and
  // silently drop every later line, access rules included: the file is refused.
  if (const void* nul = memchr(text, '\0', len)) {
    size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text);
    size_t line = 1;
    // Adds 1 for each newline before the NUL: in "a\nb" followed by a NUL, at is 3 and line is 2.
    for (size_t i = 0; i < at; i++) line += text[i] == '\n';
    add_message(messages, "%s NUL byte on line %zu of the configuration file.\n", TAG_PARSE, line);
    add_message(messages, "%s Failed.  Error returned from params:parse().\n", TAG_PROCESS);
    return 0;
  }
  parser p{text, text + len, &on_section, &on_parameter, messages};
  if (!p.parse()) {
    add_message(messages, "%s Failed.  Error returned from params:parse().\n", TAG_PROCESS);
    return 0;
  }
  return 1;
}

int pm_process(const char* file_name, const section_handler& on_section,
               const parameter_handler& on_parameter, message_list* messages) {
  if (file_name == nullptr || file_name[0] == '\0') {
    add_message(messages, "%s No configuration filename specified.\n", TAG_OPEN);
    return 0;
  }
  int fd = open(file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    add_message(messages, "%s Unable to open configuration file \"%s\":\n\t%s\n", TAG_OPEN,
                file_name, strerror(errno));
    return 0;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may change errno.
      int err = errno;
      close(fd);
      add_message(messages, "%s Unable to read configuration file \"%s\":\n\t%s\n", TAG_OPEN,
                  file_name, strerror(err));
      return 0;
    }
    if (n == 0) break;
    // Tested before appending, so text never exceeds the limit; a file of exactly MAX_CONFIG_SIZE
    // bytes passes.
    if (text.size() + static_cast<size_t>(n) > MAX_CONFIG_SIZE) {
      close(fd);
      add_message(messages, "%s Configuration file \"%s\" is larger than %zu bytes.\n", TAG_OPEN,
                  file_name, MAX_CONFIG_SIZE);
      return 0;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  // Handlers run only now, so a file that cannot be read in full triggers none of them.
  return pm_parse(text.data(), text.size(), on_section, on_parameter, messages);
}

}  // namespace kavit
