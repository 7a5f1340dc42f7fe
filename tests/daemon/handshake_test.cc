// The handshake's line routines, the socket options text and the peer's
// address for each family, on real loopback sockets.

#include "daemon/handshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/socket.h"
#include "driver/entry.h"

namespace kavit {
namespace {

TEST(Handshake, GreetingVersionsAndRange) {
  struct row {
    const char* line;
    // A number outside 11 to 30 is still returned, so "@KAVITD: 10" gives 10 and is then turned
    // down by version_supported. -1 is for lines that hold no usable version, such as a negative
    // number or one too large. A part after the dot is ignored.
    int version;
    bool supported;
  } rows[] = {
      {"@KAVITD: 19", 19, true},
      {"@KAVITD: 11", 11, true},
      {"@KAVITD: 30", 30, true},
      {"@KAVITD: 19.0", 19, true},
      {"@KAVITD: 10", 10, false},
      {"@KAVITD: 31", 31, false},
      {"@KAVITD: 0", 0, false},
      {"@KAVITD: -5", -1, false},
      {"@KAVITD: x", -1, false},
      {"@KAVITD:19", -1, false},
      {"@kavitd: 19", -1, false},
      {"", -1, false},
      {"@KAVITD: 4294967315", -1, false},  // would wrap to 19 in 32 bits
      {"@KAVITD: 99999999999999999999", -1, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(parse_greeting(r.line), r.version) << r.line;
    EXPECT_EQ(version_supported(parse_greeting(r.line)), r.supported) << r.line;
  }
}

// Commands match exactly: "#list" and the empty line ask for the listing, while "#lists" is an
// unknown command and not a module name. The same goes for the daemon's OK line, where one
// trailing space makes it ordinary text.
TEST(Handshake, ModuleAndDaemonLineKinds) {
  EXPECT_EQ(classify_module_line(""), REQUEST_LIST);
  EXPECT_EQ(classify_module_line("#list"), REQUEST_LIST);
  EXPECT_EQ(classify_module_line("#lists"), REQUEST_UNKNOWN_COMMAND);
  EXPECT_EQ(classify_module_line("pub"), REQUEST_MODULE);

  EXPECT_EQ(classify_daemon_line("@KAVITD: OK", true), LINE_OK);
  EXPECT_EQ(classify_daemon_line("@KAVITD: OK", false), LINE_TEXT);  // a piece of a longer line
  EXPECT_EQ(classify_daemon_line("@KAVITD: OK ", true), LINE_TEXT);
  EXPECT_EQ(classify_daemon_line("@KAVITD: AUTHREQD abc", true), LINE_AUTH);
  EXPECT_EQ(classify_daemon_line("@ERROR: no", true), LINE_ERROR);
  EXPECT_EQ(classify_daemon_line("hello", true), LINE_TEXT);
}

TEST(Handshake, MotdIsBoundedAndDisarmed) {
  // NUL and CR are dropped before the leader is looked for, otherwise "@\0KAVITD: OK" would turn
  // into a real protocol line after the check. A leader at the start of a line gets a space in
  // front; "x@KAVITD: no" has it mid-line and stays as it is. The explicit length carries the text
  // past its NULs.
  std::string in("hi\r\n@KAVITD: OK\n\0x@KAVITD: no\n@\0KAVITD: OK\n@\rKAVITD:EXIT", 56);
  EXPECT_EQ(motd_text(in.data(), in.size()),
            "hi\n @KAVITD: OK\nx@KAVITD: no\n @KAVITD: OK\n @KAVITD:EXIT");
  // A refusal's leader would fail the client's run: disarmed the same way.
  std::string err("@ERROR: x\n@\rERR\0OR: y\n @ERROR: z\n@ERROR", 39);
  // The third line already starts with a space and gets no second one. The last, "@ERROR" without
  // its colon, is not a leader and is left alone.
  EXPECT_EQ(motd_text(err.data(), err.size()), " @ERROR: x\n @ERROR: y\n @ERROR: z\n@ERROR");
  std::string big(100000, 'a');
  EXPECT_EQ(motd_text(big.data(), big.size()).size(), MOTD_MAX);
}

TEST(Handshake, RequestCutForTheLogLine) {
  EXPECT_EQ(fit_request("pub/a", 10), "pub/a");
  // The dots count towards the limit: of 12 characters, 7 are kept and "..." brings the result to
  // exactly 10.
  EXPECT_EQ(fit_request("pub/abcdefgh", 10), "pub/abc...");
  EXPECT_EQ(fit_request(std::string(2000, 'x'), 900).size(), 900u);
}

// A client may shorten the daemon's time-out, never lengthen or drop it.
TEST(Handshake, ClientTimeoutIsBoundedByTheDaemons) {
  const struct {
    // Zero stands for no time-out, so a plain minimum would be wrong: limit 4 with 0 asked gives
    // 4, and limit 0 with 30 asked gives 30.
    int limit, asked, expected;
  } rows[] = {
      {0, 0, 0}, {0, 30, 30}, {4, 0, 4}, {4, 100, 4}, {4, 2, 2}, {4, 4, 4},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(bounded_timeout(r.limit, r.asked), r.expected) << r.limit << " " << r.asked;
  }
}

TEST(Handshake, OptionLinesStopAtTheLimit) {
  option_lines lines;
  EXPECT_TRUE(add_option_line(&lines, "pub", "--server", false));
  EXPECT_TRUE(add_option_line(&lines, "pub", ".", false));
  EXPECT_TRUE(add_option_line(&lines, "pub", "pub/a", false));
  EXPECT_TRUE(lines.have_request);
  EXPECT_EQ(lines.request, "pub/a");
  // The list holds one element before any line is added, so three lines make four.
  int stored = 4;
  while (add_option_line(&lines, "pub", "pub/b", false)) stored++;
  // The call that fills the list stores its line and yet returns false, meaning there is no room
  // for more. The loop does not count that line, hence the 1 added here; the later call with
  // "pub/c" stores nothing.
  EXPECT_EQ(stored + 1, MAX_DAEMON_ARGS);
  EXPECT_EQ(lines.args.size(), static_cast<size_t>(MAX_DAEMON_ARGS));
  EXPECT_FALSE(add_option_line(&lines, "pub", "pub/c", false));
  EXPECT_EQ(lines.args.size(), static_cast<size_t>(MAX_DAEMON_ARGS));
}

// The prefix is removed in the client's own spelling, "PUB", leaving "/no-such-file-here" as the
// argument, while the request keeps the text as it was sent.
TEST(Handshake, PathsLoseTheModuleNameAsTheClientWroteIt) {
  option_lines lines;
  add_option_line(&lines, "PUB", ".", true);
  add_option_line(&lines, "PUB", "PUB/no-such-file-here", true);
  ASSERT_EQ(lines.args.size(), 3u);
  EXPECT_EQ(lines.args[2], "/no-such-file-here");
  EXPECT_EQ(lines.request, "PUB/no-such-file-here");
}

// A connected pair over the loopback of the family; the accepted end first.
bool loopback_pair(int family, const char* address, int* accepted, int* connected) {
  int listener = socket(family, SOCK_STREAM, 0);
  if (listener < 0) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    int zero = 0;
    // Turning V6ONLY off and binding to the any address lets an IPv4 client reach this IPv6
    // listener; bound to ::1 it would take IPv6 peers only.
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  }
  // The port was left at zero, so bind picks a free one and getsockname reads it back into ss for
  // the connect below.
  if (bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(listener);
    return false;
  }
  int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The client's family follows the address text, not the listener's family, which is how an IPv4
  // client meets an IPv6 listener.
  bool v4 = strchr(address, ':') == nullptr;
  int c = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  sockaddr_storage to{};
  socklen_t to_len;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &in->sin_addr);
    to_len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    to_len = sizeof *in6;
  }
  // This can finish before accept is called because the kernel completes the connection into the
  // listen queue, so one thread can play both ends.
  if (connect(c, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
    close(c);
    close(listener);
    return false;
  }
  *accepted = accept(listener, nullptr, nullptr);
  *connected = c;
  close(listener);
  return *accepted >= 0;
}

TEST(Socket, PeerAddressOfEachFamily) {
  int a, c;
  // IPv4 loopback is required, whereas the IPv6 cases below are passed over where the pair cannot
  // be made.
  ASSERT_TRUE(loopback_pair(AF_INET, "127.0.0.1", &a, &c));
  EXPECT_STREQ(client_addr(a), "127.0.0.1");
  close(a);
  close(c);
  // A dual-stack listener hands an IPv4 peer over as v4-mapped: still IPv4.
  if (loopback_pair(AF_INET6, "127.0.0.1", &a, &c)) {
    EXPECT_STREQ(client_addr(a), "127.0.0.1");
    close(a);
    close(c);
  }
  if (loopback_pair(AF_INET6, "::1", &a, &c)) {
    EXPECT_STREQ(client_addr(a), "::1");
    close(a);
    close(c);
  }
  // A Unix socket is a socket but has no internet address, so both lookups fall back to "UNKNOWN"
  // instead of failing.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_STREQ(client_addr(pair[0]), "UNKNOWN");
  EXPECT_STREQ(client_name(pair[0]), "UNKNOWN");
  EXPECT_EQ(is_a_socket(pair[0]), 1);
  close(pair[0]);
  close(pair[1]);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(is_a_socket(p[0]), 0);
  close(p[0]);
  close(p[1]);
}

TEST(Socket, OptionsTextIsAppliedWordByWord) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStderr();
  // Blanks and commas both separate words, and names are case-sensitive. The unknown last word is
  // reported and skipped, without undoing the options before it; SO_KEEPALIVE without a value
  // means 1.
  set_socket_options(fd, "SO_SNDBUF=65536 SO_KEEPALIVE,so_keepalive");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unknown socket option so_keepalive\n");
  int value = 0;
  socklen_t len = sizeof value;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
  EXPECT_EQ(value, 1);
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len);
  EXPECT_GE(value, 65536);  // the kernel doubles what it is given
  // A null and an empty text both stand for no options and must be accepted.
  set_socket_options(fd, nullptr);
  set_socket_options(fd, "");
  close(fd);
}

TEST(Socket, ListenerIsDualStackOrIpv4) {
  // Port 0 lets the system choose a free port, so the test cannot collide with a running daemon.
  int fd = open_socket_in(0);
  ASSERT_GE(fd, 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  if (ss.ss_family == AF_INET6) {
    // Starts at 1 so that a getsockopt that fails to fill it in does not pass for dual-stack.
    int v6only = 1;
    socklen_t l = sizeof v6only;
    getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &l);
    EXPECT_EQ(v6only, 0);
  } else {
    EXPECT_EQ(ss.ss_family, AF_INET);
  }
  close(fd);
}

// Colons inside a leading bracketed address are passed over, also after "u@": "[::1]:path" splits
// at 5. A slash before the colon makes the text a local path, even within brackets. "[::1]" with
// nothing after it gets no special treatment, so its first colon, at 1, counts.
TEST(HostSeparator, BracketedAddresses) {
  struct row {
    const char* text;
    int position;  // of the separator, -1 for none
  } rows[] = {
      {"host:path", 4}, {"[::1]:path", 5}, {"[::1]::mod", 5}, {"u@[::1]::mod", 7},
      {"./a:b", -1},    {"[a/b]:c", -1},   {"[::1]", 1},      {"u@host:p", 6},
  };
  for (const row& r : rows) {
    // The search takes a mutable char pointer, so each row is copied; the result points into this
    // copy and is turned into an offset while the copy is alive.
    std::string text = r.text;
    char* sep = find_host_separator(text.data());
    EXPECT_EQ(sep == nullptr ? -1 : static_cast<int>(sep - text.data()), r.position) << r.text;
  }
}

}  // namespace
}  // namespace kavit
