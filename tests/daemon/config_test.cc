/*
 * Runs the config parser on texts held in memory and on real files. parse_text() hands pm_parse
 * handlers that append each section and parameter to one string, so a whole parse is compared as a
 * single ordered trace together with its result and messages. A handler returns 1 to go on and 0
 * to stop the parse. The last test goes through pm_process, which adds opening and reading the
 * file and has failures of its own.
 */
#include "daemon/config.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kavit {
namespace {

struct parse_outcome {
  int result;
  std::string events;  // "[section]" and "name=value;" in order
  std::string messages;
};

// With with_sections false the section handler stays empty, which tells the parser to stop at the
// first header instead of reporting it.
parse_outcome parse_text(const std::string& text, bool with_sections = true) {
  parse_outcome o{0, "", ""};
  section_handler sections;
  if (with_sections) {
    sections = [&](const std::string& name) {
      o.events += "[" + name + "]";
      return 1;
    };
  }
  message_list messages;
  o.result = pm_parse(
      text.data(), text.size(), sections,
      [&](const std::string& name, const std::string& value) {
        o.events += name + "=" + value + ";";
        return 1;
      },
      &messages);
  for (const std::string& m : messages) o.messages += m;
  return o;
}

// Blanks inside a name fold to one, but those inside a value stay: the continued name "max \", "
// connections" becomes "max connections", while "one\", "   two" keeps its three spaces. Bad lines
// differ in weight: a word without '=' is skipped with a message, a broken section header fails
// the whole parse. The row with a NUL byte passes its length, 30, so the text goes on past the
// NUL.
TEST(ConfigSyntax, TableOfTexts) {
  struct row {
    const char* what;
    std::string text;
    int result;
    const char* events;
    const char* message;  // a part of the messages, "" for none at all
  } rows[] = {
      {"blanks fold in names, value kept", "  max   connections =  4  \n", 1, "max connections=4;",
       ""},
      {"inner white space and # kept in values", "comment = a  b # c\n", 1, "comment=a  b # c;",
       ""},
      {"continued value", "exclude = one\\\n   two\n", 1, "exclude=one   two;", ""},
      {"section header", "[  my   mod  ] trailing words\npath = /x\n", 1, "[my mod]path=/x;", ""},
      {"empty section name", "[]\n", 0, "", "Empty section name in configuration file."},
      {"section without bracket", "[mod\npath=/x\n", 0, "",
       "params:Section() - Badly formed line in configuration file: mod"},
      {"section at end of file", "[mod", 0, "", "Unexpected EOF in the configuration file: mod"},
      {"word without equals is skipped", "lonely\npath = /x\n", 1, "path=/x;",
       "params:Parameter() - Ignoring badly formed line in configuration file: lonely"},
      {"line starting with equals fails", "= x\npath = /y\n", 0, "",
       "Invalid parameter name in config. file."},
      {"CR LF line ends", "path = /x\r\n[m]\r\nlist = no\r\n", 1, "path=/x;[m]list=no;", ""},
      {"comments only at line start", "# c\n ; c\npath = a;b\n", 1, "path=a;b;", ""},
      {"name cut at end of file", "path", 1, "", "Unexpected end-of-file at: path"},
      {"value at end of file without newline", "path = /x", 1, "path=/x;", ""},
      {"empty value", "path =\n", 1, "path=;", ""},
      {"continued name", "max \\\n connections = 2\n", 1, "max connections=2;", ""},
      {"backslash at line start dropped", "\\ path = /x\n", 1, "path=/x;", ""},
      {"NUL byte fails closed", std::string("path = /x\nhosts deny = *\0\nx=1\n", 30), 0, "",
       "NUL byte on line 2"},
      {"empty text", "", 1, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    parse_outcome o = parse_text(r.text);
    EXPECT_EQ(o.result, r.result);
    // Events are compared only on success, since handlers may already have run for the lines ahead
    // of a failure.
    if (r.result == 1) {
      EXPECT_EQ(o.events, r.events);
    }
    if (r.message[0] == '\0') {
      EXPECT_EQ(o.messages, "");
    } else {
      EXPECT_NE(o.messages.find(r.message), std::string::npos) << o.messages;
    }
    // Every failure must also leave this closing message, in addition to the one naming its cause.
    if (r.result == 0) {
      EXPECT_NE(
          o.messages.find("params:pm_process() - Failed.  Error returned from params:parse()."),
          std::string::npos);
    }
  }
}

// The unclosed "[other" would fail a full parse. The result is 1 because reading ends successfully
// at "[mod]", before that line is reached.
TEST(ConfigSyntax, WithoutSectionHandlerStopsAtFirstHeader) {
  parse_outcome o = parse_text("lock file = /l\n[mod]\npath = /x\n[other\n", false);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.events, "lock file=/l;");
}

TEST(ConfigSyntax, HandlerRefusalFailsTheParse) {
  message_list messages;
  std::string text = "a = 1\nb = 2\n";
  int seen = 0;
  int r = pm_parse(
      text.data(), text.size(), section_handler(),
      [&](const std::string&, const std::string&) { return ++seen < 2 ? 1 : 0; }, &messages);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(seen, 2);
}

TEST(ConfigFile, MissingEmptyNameAndNulInFile) {
  kavit_test::temp_dir tmp;
  message_list messages;
  // Accepts every parameter, so the failures below come from the file and not from a handler.
  auto ignore = [](const std::string&, const std::string&) { return 1; };
  EXPECT_EQ(pm_process("", section_handler(), ignore, &messages), 0);
  EXPECT_EQ(messages.back(), "params:OpenConfFile() - No configuration filename specified.\n");

  std::string missing = tmp / "none.conf";
  messages.clear();
  EXPECT_EQ(pm_process(missing.c_str(), section_handler(), ignore, &messages), 0);
  // The second line is the system's error text, so the comparison relies on its English wording.
  EXPECT_EQ(messages.back(), "params:OpenConfFile() - Unable to open configuration file \"" +
                                 missing + "\":\n\tNo such file or directory\n");

  std::string with_nul = tmp / "nul.conf";
  // The length of 12 counts the NUL; without it the string would end after "a = 1" and the file
  // would parse.
  kavit_test::write_file(with_nul, std::string("a = 1\0b = 2\n", 12));
  messages.clear();
  EXPECT_EQ(pm_process(with_nul.c_str(), section_handler(), ignore, &messages), 0);

  messages.clear();
  // A directory can be opened for reading but not read, so this reaches the read error rather than
  // the open error tested above.
  EXPECT_EQ(pm_process(tmp.path().c_str(), section_handler(), ignore, &messages), 0);
  EXPECT_NE(messages.back().find("Unable to read configuration file"), std::string::npos);
}

}  // namespace
}  // namespace kavit
