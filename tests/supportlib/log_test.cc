/*
 * Checks where log messages go when the process is a client, a server, a daemon or a daemon with
 * multiplexed output, and what becomes of partial, overlong, nested and unknown-kind messages. The
 * global opt selects the route, so the fixture resets it around each test. Client and server cases
 * point a real descriptor at a scratch file and read the file back. Cases that open the daemon's
 * log or end the process run in a child made by EXPECT_EXIT, which reports through its exit code,
 * its standard error and the log file that the parent reads afterwards.
 */
#include "support/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "io/multiplex.h"
#include "run/settings.h"
#include "support/temp_dir.h"

namespace kavit {
namespace {

class LogTest : public testing::Test {
 protected:
  // Death tests here fork (the default style): the parent never opens the
  // daemon's log, so every child starts with the log closed.
  void SetUp() override { opt = settings{}; }
  // A test such as the server one changes opt in the parent process itself, so the change would
  // otherwise last into whatever runs next.
  void TearDown() override { opt = settings{}; }
};

// Runs fn with descriptor fd redirected to a file; returns what was written.
template <typename F>
std::string capture(int fd, FILE* stream, F fn) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "out";
  // Text already buffered belongs to the old target; without this flush it would land in the file
  // and be returned as output of fn.
  fflush(stream);
  int saved = dup(fd);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, fd);
  close(file);
  fn();
  // Must come before descriptor fd is restored, or text still in the stream's buffer would go to
  // the old target and be missing from the result.
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  return kavit_test::read_file(path);
}

TEST_F(LogTest, ClientRoutesInfoToStdoutAndErrorsToStderr) {
  std::string err;
  // The captures are nested so that one run of the messages fills both strings: the inner call
  // returns the stderr text and the outer one the stdout text.
  std::string out = capture(1, stdout, [&] {
    err = capture(2, stderr, [] {
      log_message(MSG_INFO, "info %d\n", 1);
      log_message(MSG_ERROR, "error %s\n", "two");
    });
  });
  EXPECT_EQ(out, "info 1\n");
  EXPECT_EQ(err, "error two\n");
}

TEST_F(LogTest, ServerSendsInfoToStderr) {
  // The same two messages as a client would print, but with is_server set stdout must stay empty,
  // and both must reach stderr in the order they were logged.
  opt.is_server = 1;
  std::string err;
  std::string out = capture(1, stdout, [&] {
    err = capture(2, stderr, [] {
      log_message(MSG_INFO, "from the server\n");
      log_message(MSG_ERROR, "trouble\n");
    });
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "from the server\ntrouble\n");
}

// The file is read between messages, while stdout is still redirected, which capture cannot do
// because it reads only once at the end. A carriage return releases the held text just as a
// newline would, and text after it waits again until log_flush.
TEST_F(LogTest, UnterminatedInfoWaitsForFlush) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "out";
  fflush(stdout);
  int saved = dup(1);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 1);
  close(file);
  log_message(MSG_INFO, "partial");
  std::string seen_before = kavit_test::read_file(path);
  log_message(MSG_INFO, "10 (1%%)\r");
  std::string seen_after_cr = kavit_test::read_file(path);
  log_message(MSG_INFO, " tail");
  std::string seen_tail = kavit_test::read_file(path);
  log_flush(MSG_INFO);
  std::string seen_flushed = kavit_test::read_file(path);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(seen_before, "");
  EXPECT_EQ(seen_after_cr, "partial10 (1%)\r");
  EXPECT_EQ(seen_tail, "partial10 (1%)\r");
  EXPECT_EQ(seen_flushed, "partial10 (1%)\r tail");
}

TEST_F(LogTest, LengthLimitIs1022Characters) {
  // The newline counts towards the limit: 1021 letters and the newline make 1022, the longest
  // message that is written.
  std::string fits(1021, 'a');
  std::string err = capture(2, stderr, [&] { log_message(MSG_ERROR, "%s\n", fits.c_str()); });
  EXPECT_EQ(err, fits + "\n");  // 1022 characters written whole

  // One letter more makes 1023 with the newline. The message is then not cut: the process exits
  // with code 1, and the exit(0) after the call is there to show up as a wrong code if log_message
  // returns.
  std::string too_long(1022, 'b');
  EXPECT_EXIT(
      {
        log_message(MSG_ERROR, "%s\n", too_long.c_str());
        exit(0);
      },
      testing::ExitedWithCode(1), "^$");  // nothing printed
}

TEST_F(LogTest, UnknownKindEndsTheProcess) {
  EXPECT_EXIT(
      {
        log_message(7, "never shown\n");
        exit(0);
      },
      testing::ExitedWithCode(1), "^$");
  // The empty pattern matches whatever is printed, so only the exit code is checked for log_flush.
  EXPECT_EXIT(
      {
        log_flush(7);
        exit(0);
      },
      testing::ExitedWithCode(1), "");
}

// A stream whose writes log another message: the nested one must be dropped.
ssize_t nested_write(void*, const char* buf, size_t size) {
  // This runs while the outer log_message is still writing, so it is a true nested call. If it
  // were not dropped, its text would appear in the child's stderr and break the match.
  log_message(MSG_ERROR, "nested message\n");
  // Writes straight to descriptor 2, because a death test matches its pattern against the child's
  // stderr, not its stdout.
  return static_cast<ssize_t>(write(2, buf, size));
}

// Replaces the global stdout, so it is called only inside a death test's child, where the change
// ends with the process.
void route_stdout_through_nested_writer() {
  cookie_io_functions_t io = {nullptr, nested_write, nullptr, nullptr};
  FILE* f = fopencookie(nullptr, "w", io);
  // Without buffering, output reaches nested_write during log_message and not at some later flush,
  // when there would be no nesting to test.
  setvbuf(f, nullptr, _IONBF, 0);
  stdout = f;
}

// The second outer message shows that the guard against nesting is released once the first is
// done. Exit code 3 sets a normal finish apart from the code 1 that the logger's own failures use.
TEST_F(LogTest, MessageWhileWritingIsDropped) {
  EXPECT_EXIT(
      {
        route_stdout_through_nested_writer();
        log_message(MSG_INFO, "outer message\n");
        log_message(MSG_INFO, "second outer\n");
        fflush(stderr);
        _exit(3);
      },
      testing::ExitedWithCode(3), "^outer message\nsecond outer\n$");
}

TEST_F(LogTest, DaemonLogFileLineHasTimeStamp) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "kavitd.log";
  EXPECT_EXIT(
      {
        opt.daemon = 1;
        opt.saved_umask = 0;
        set_log_file(path.c_str());
        log_message(MSG_INFO, "kavitd version %s starting\n", KAVIT_VERSION);
        log_message(MSG_ERROR, "second line\n");
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  // The child has exited by now, and what it set in opt stayed in its own copy of memory, so the
  // parent only shares the file with it.
  std::string text = kavit_test::read_file(path);
  std::regex line(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  kavitd version 2\\.1\\.1 starting\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  second line\n");
  // regex_match has to cover the whole text, so an extra or missing line fails as surely as a
  // malformed time stamp.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The child sets saved_umask to 0, which masks nothing, and the write bits for group and others
  // must be clear even so.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "log file must not be writable by others";
}

TEST_F(LogTest, DaemonWritesNothingToTerminalStreams) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "kavitd.log";
  EXPECT_EXIT(
      {
        opt.daemon = 1;
        set_log_file(path.c_str());
        log_message(MSG_ERROR, "only in the file\n");
        log_flush(MSG_ERROR);  // nothing to do in the daemon
        _exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  // Searches for the text instead of comparing the whole file, because the line begins with a time
  // stamp that changes from run to run.
  EXPECT_NE(kavit_test::read_file(path).find("only in the file\n"), std::string::npos);
}

// Control bytes reach the daemon's log file escaped, every one but the line's
// final newline; a multiplexed message keeps its bytes as they are.
TEST_F(LogTest, DaemonLogEscapesControlBytes) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "kavitd.log";
  // Once io_start_multiplex_out has run, the second message goes to the pipe as a frame. Its
  // header holds the length 6 in the first byte (four characters of "raw ", the escape byte and
  // the newline) and the kind 8 in the last. The comparison uses sizeof want - 1 to leave out the
  // literal's closing zero byte.
  EXPECT_EXIT(
      {
        opt.daemon = 1;
        set_log_file(path.c_str());
        log_message(MSG_INFO, "user %s\n", "a\033[2J\007\tb\177\r\nforged \\#033 \xc3\xa9");
        int p[2];
        if (pipe(p) != 0) _exit(4);
        io_start_multiplex_out(p[1]);
        log_message(MSG_ERROR, "raw \033\n");
        char got[16];
        ssize_t n = read(p[0], got, sizeof got);
        const char want[] =
            "\x06\0\0\x08"
            "raw \033\n";
        _exit(n == static_cast<ssize_t>(sizeof want - 1) && memcmp(got, want, sizeof want - 1) == 0
                  ? 0
                  : 2);
      },
      testing::ExitedWithCode(0), "^$");
  std::string text = kavit_test::read_file(path);
  // The two leading spaces are the gap after the time stamp. Each control byte becomes a
  // backslash, "#" and three octal digits, so the carriage return and newline inside the message
  // turn into 015 and 012 and the entry stays on one line. The bytes c3 a9 and the "\#033" already
  // spelled out in the message pass unchanged.
  std::string want = "  user a\\#033[2J\\#007\\#011b\\#177\\#015\\#012forged \\#033 \xc3\xa9\n";
  ASSERT_GE(text.size(), want.size()) << text;
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
  EXPECT_EQ(text.find("raw"), std::string::npos);

  // Cut at a whole escape when the room ends inside one.
  char out[8];
  // "ab" and one five-character escape make 7, which with the terminator fills the 8 bytes
  // exactly; "cd" is left out.
  EXPECT_EQ(escape_log_text("ab\033cd", out, sizeof out), 7u);
  EXPECT_STREQ(out, "ab\\#033");
  // Here "abc" and the escape would need 8 characters and a terminator, 9 bytes in all, so the
  // whole escape is dropped and 3 is returned.
  EXPECT_EQ(escape_log_text("abc\033", out, 8), 3u);
  EXPECT_STREQ(out, "abc");
}

// A daemon connection that has switched to multiplexed output sends its
// messages to the client as frames of their kind, and logs nothing itself.
TEST_F(LogTest, MultiplexedDaemonSendsMessagesToThePeer) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "kavitd.log";
  // Two messages give two frames back to back, each with its own length and kind: 10 bytes of kind
  // 8 for the error, then 5 bytes of kind 9 for the information.
  EXPECT_EXIT(
      {
        opt.daemon = 1;
        set_log_file(path.c_str());
        int p[2];
        if (pipe(p) != 0) _exit(4);
        io_start_multiplex_out(p[1]);
        log_message(MSG_ERROR, "bad %s\n", "thing");
        log_message(MSG_INFO, "note\n");
        char got[64];
        ssize_t n = read(p[0], got, sizeof got);
        const char want[] =
            "\x0a\0\0\x08"
            "bad thing\n"
            "\x05\0\0\x09"
            "note\n";
        _exit(n == static_cast<ssize_t>(sizeof want - 1) && memcmp(got, want, sizeof want - 1) == 0
                  ? 0
                  : 2);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(kavit_test::read_file(path).find("thing"), std::string::npos);
}

}  // namespace
}  // namespace kavit
