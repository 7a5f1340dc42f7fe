// Hostile and broken clients against a real daemon, spoken to byte by byte:
// whatever a client sends, its connection ends within a bound, nothing is
// served that was not asked for properly, and no process or connection slot
// is left behind.

#include <gtest/gtest.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

// A daemon with one open module and one that needs a password, at most one
// connection at a time, so that a slot left behind shows at once.
struct hostile_daemon {
  temp_dir tmp;
  daemon_runner d{tmp.path};
  std::string mod = tmp / "pub";
  bool started = false;

  explicit hostile_daemon(const std::vector<std::string>& extra = {}) {
    make_module_dir(mod);
    write_file(mod + "/hello.txt", "hello daemon\n");
    write_file(tmp / "secrets", "alice:secret\n", 0600);
    std::string why;
    started = d.start(d.base_globals() + "max connections = 1\n" + "[pub]\n  path = " + mod + "\n" +
                          "[auth]\n  path = " + mod + "\n  auth users = alice\n" +
                          "  secrets file = " + tmp / "secrets" + "\n",
                      &why, extra);
    EXPECT_TRUE(started) << why;
  }

  // The connection slot is free again and no connection process is left.
  void expect_clean(const std::string& what) {
    EXPECT_TRUE(wait_no_descendants(d.pid, 5000)) << what << ": processes left:\n"
                                                  << describe_processes(descendants(d.pid));
    raw_client probe;
    std::string reply = first_reply(probe, d.port, "auth");
    EXPECT_EQ(reply.rfind(kAuthLeader, 0), 0u) << what << ": the slot is still held: " << reply;
    probe.disconnect();
    EXPECT_TRUE(wait_no_descendants(d.pid, 5000)) << what;
    EXPECT_TRUE(d.alive()) << what << ": the listener ended\n" << read_file(d.output);
  }

  // Greets, asks for the auth module and gives the challenge text.
  std::string challenge(raw_client& c) {
    std::string line = first_reply(c, d.port, "auth");
    if (line.rfind(kAuthLeader, 0) != 0) return "";
    return line.substr(strlen(kAuthLeader));
  }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(DaemonHostile, MalformedHandshakeLinesEndTheConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h;
  ASSERT_TRUE(h.started);

  // Each row's bytes go to a fresh connection; the daemon must close it
  // within the bound, never say "@KAVITD: OK", and send either nothing more
  // or the one expected "@ERROR:" line.
  struct row {
    const char* name;
    std::string bytes;
    const char* error_line;  // nullptr: any "@ERROR:" line or none
    bool ok_first = false;   // the module is served before the bad lines
  };
  const row rows[] = {
      {"overlong greeting", std::string(300, 'A') + "\n", nullptr},
      {"overlong module line", "@KAVITD: 19\n" + std::string(5000, 'p') + "\n", nullptr},
      {"NUL in the greeting", std::string("@KAVITD:\0 19\n", 13), nullptr},
      {"NUL in the module name", std::string("@KAVITD: 19\npu\0b\n", 18), nullptr},
      {"NUL after the module name", std::string("@KAVITD: 19\npub\0\n", 18), nullptr},
      {"binary garbage", random_bytes(8192, 7), nullptr},
      {"greeting that is not a client's", "HELLO\n", "@ERROR: protocol startup error"},
      {"version below the supported range", "@KAVITD: 10\n", "@ERROR: protocol startup error"},
      {"version above the supported range", "@KAVITD: 31\n", "@ERROR: protocol startup error"},
      {"version that overflows", "@KAVITD: 99999999999999999999\n",
       "@ERROR: protocol startup error"},
      {"unknown command", "@KAVITD: 19\n#shutdown\n", "@ERROR: Unknown command '#shutdown'"},
      {"unknown module", "@KAVITD: 19\nnosuch\n", "@ERROR: Unknown module 'nosuch'"},
      {"1001 argument lines", "@KAVITD: 19\npub\n" + repeat("-v\n", 1001), nullptr, true},
      {"1001 path lines", "@KAVITD: 19\npub\n--server\n--sender\n.\n" + repeat("pub/x\n", 1001),
       nullptr, true},
      {"argument lines that never end", "@KAVITD: 19\npub\n" + repeat("-v\n", 990), nullptr, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    raw_client c;
    ASSERT_TRUE(c.connect_to(h.d.port));
    c.send_all(r.bytes);  // may fail half-way once the daemon has given up
    if (std::string(r.name) == "argument lines that never end") {
      // Under the limit and without the closing empty line: the daemon may
      // wait, but only until the handshake deadline; this client gives up.
      std::string ok;
      EXPECT_TRUE(c.read_line(&ok) && c.read_line(&ok)) << "no answer to the module line";
      EXPECT_EQ(ok, "@KAVITD: OK");
      c.disconnect();
      h.expect_clean(r.name);
      continue;
    }
    EXPECT_TRUE(c.wait_closed(5000)) << "the daemon kept the connection open";
    // What follows the daemon's greeting (and the module's acceptance).
    std::string rest = c.pending;
    if (rest.rfind("@KAVITD: 19\n", 0) == 0) rest.erase(0, 12);
    if (r.ok_first) {
      EXPECT_EQ(rest.rfind("@KAVITD: OK\n", 0), 0u) << rest;
      if (rest.rfind("@KAVITD: OK\n", 0) == 0) rest.erase(0, 12);
    }
    EXPECT_FALSE(contains(rest, "@KAVITD: OK")) << rest;
    if (r.error_line) {
      EXPECT_EQ(rest, std::string(r.error_line) + "\n");
    } else {
      EXPECT_TRUE(rest.empty() ||
                  (rest.rfind("@ERROR: ", 0) == 0 && rest.find('\n') == rest.size() - 1))
          << "unexpected reply: " << rest;
    }
    c.disconnect();
    h.expect_clean(r.name);
  }
}

TEST(DaemonHostile, AuthenticationAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h;
  ASSERT_TRUE(h.started);
  const std::string refused = "@ERROR: auth failed on module auth";

  std::string old_challenge;
  {
    raw_client c;
    old_challenge = h.challenge(c);
    ASSERT_EQ(old_challenge.size(), 22u) << "challenge text: " << old_challenge;
    ASSERT_TRUE(c.send_all("alice " + auth_response("secret", old_challenge) + "\n"));
    std::string line;
    ASSERT_TRUE(c.read_line(&line));
    EXPECT_EQ(line, "@KAVITD: OK");
  }
  h.expect_clean("correct answer");

  // answer(challenge) gives the line the client sends.
  struct row {
    const char* name;
    std::function<std::string(const std::string&)> answer;
  };
  const row rows[] = {
      {"wrong password",
       [](const std::string& ch) { return "alice " + auth_response("secrets", ch) + "\n"; }},
      {"answer to an earlier challenge",
       [&](const std::string&) {
         return "alice " + auth_response("secret", old_challenge) + "\n";
       }},
      {"user in another case",
       [](const std::string& ch) { return "Alice " + auth_response("secret", ch) + "\n"; }},
      {"user not in auth users",
       [](const std::string& ch) { return "bob " + auth_response("secret", ch) + "\n"; }},
      {"no response word", [](const std::string&) { return std::string("alice\n"); }},
      {"empty line", [](const std::string&) { return std::string("\n"); }},
      {"response with a tail",
       [](const std::string& ch) { return "alice " + auth_response("secret", ch) + "x\n"; }},
      {"overlong user name",
       [](const std::string& ch) {
         return "alice" + std::string(300, 'e') + " " + auth_response("secret", ch) + "\n";
       }},
      {"overlong auth line",
       [](const std::string& ch) {
         return "alice " + auth_response("secret", ch) + std::string(5000, ' ') + "x\n";
       }},
      {"NUL in the auth line",
       [](const std::string& ch) {
         return std::string("alice\0 ", 7) + auth_response("secret", ch) + "\n";
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    raw_client c;
    std::string ch = h.challenge(c);
    ASSERT_EQ(ch.size(), 22u);
    EXPECT_NE(ch, old_challenge) << "a challenge repeated";
    c.send_all(r.answer(ch));
    EXPECT_TRUE(c.wait_closed(5000));
    EXPECT_FALSE(contains(c.pending, "@KAVITD: OK")) << c.pending;
    EXPECT_TRUE(c.pending.empty() || c.pending == refused + "\n") << c.pending;
    c.disconnect();
    h.expect_clean(r.name);
  }
  // The plain wrong password must say why, in the client's words.
  raw_client c;
  std::string ch = h.challenge(c);
  c.send_all("alice " + auth_response("wrong", ch) + "\n");
  std::string line;
  ASSERT_TRUE(c.read_line(&line));
  EXPECT_EQ(line, refused);
}

// A client that leaves out "--server" still gets a server: the daemon sends
// as the server does (its checksum seed and the file list, in multiplexed
// data frames) and never acts as a client of its own.
TEST(DaemonHostile, OptionLinesWithoutServerStillRunTheServer) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h;
  ASSERT_TRUE(h.started);
  raw_client c;
  ASSERT_EQ(first_reply(c, h.d.port, "pub"), "@KAVITD: OK");
  ASSERT_TRUE(c.send_all("--sender\n-r\n.\npub/\n\n"));
  std::string header;
  ASSERT_TRUE(c.read_bytes(4, &header)) << "no transfer data: " << c.pending;
  EXPECT_EQ(static_cast<unsigned char>(header[3]), 7u) << "not a data frame: " << hex(header);
  ASSERT_TRUE(c.send_all(le32(0)));  // an empty exclude list
  int64_t deadline = now_ms() + 5000;
  while (!contains(c.pending, "hello.txt") && now_ms() < deadline && !c.closed) c.fill(200);
  EXPECT_TRUE(contains(c.pending, "hello.txt")) << "no file list: " << hex(c.pending);
  c.disconnect();
  h.expect_clean("transfer without --server");
}

// A module's exclude patterns hold whatever the client sends: an "!" (which
// clears a list) in an option line, in the exclude list on the wire, or from
// the real client's command line is ignored on the daemon.
TEST(DaemonHostile, ClientCannotClearTheModuleExcludes) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  temp_dir tmp;
  std::string mod = tmp / "pub";
  make_module_dir(mod);
  write_file(mod + "/hello.txt", "hello\n");
  write_file(mod + "/key.secret", "not for clients\n");
  write_file(mod + "/bang", "!\n");
  daemon_runner d(tmp.path);
  std::string why;
  ASSERT_TRUE(
      d.start(d.base_globals() + "[pub]\n  path = " + mod + "\n  exclude = *.secret\n", &why))
      << why;

  struct row {
    const char* name;
    std::string option_lines;  // between the first lines and ".", each with its newline
    std::string exclude_list;  // what the client sends as its exclude list
  };
  const row rows[] = {
      {"--exclude=! option line", "--exclude=!\n", le32(0)},
      {"--exclude-from with a \"!\" line", "--exclude-from=/bang\n", le32(0)},
      {"\"!\" in the exclude list", "", le32(1) + "!" + le32(0)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    raw_client c;
    ASSERT_EQ(first_reply(c, d.port, "pub"), "@KAVITD: OK");
    c.send_all("--server\n--sender\n-r\n" + r.option_lines + ".\npub/\n\n" + r.exclude_list);
    int64_t deadline = now_ms() + 3000;
    while (!contains(c.pending, "hello.txt") && now_ms() < deadline && !c.closed) c.fill(100);
    c.fill(200);
    EXPECT_TRUE(contains(c.pending, "hello.txt")) << hex(c.pending);
    EXPECT_FALSE(contains(c.pending, "key.secret")) << "the module's exclude was cleared";
    c.disconnect();
    EXPECT_TRUE(wait_no_descendants(d.pid, 5000));
  }
  std::string out = tmp / "out";
  run_result r = run(d.client({"-r", "--exclude=!", "127.0.0.1::pub/", out + "/"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(exists(out + "/hello.txt"));
  EXPECT_FALSE(exists(out + "/key.secret"));
}

// Options meant for the daemon's own command line, sent as option lines,
// must not start a second listener inside the module.
TEST(DaemonHostile, DaemonOptionsInOptionLinesStartNoListener) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h;
  ASSERT_TRUE(h.started);
  int other = free_port();
  raw_client c;
  ASSERT_EQ(first_reply(c, h.d.port, "pub"), "@KAVITD: OK");
  c.send_all("--daemon\n--no-detach\n--port=" + std::to_string(other) +
             "\n--config=/hello.txt\n--server\n--sender\n-r\n.\npub/\n\n");
  int64_t deadline = now_ms() + 1500;
  bool listening = false;
  while (!listening && now_ms() < deadline) {
    // Only a listener of the daemon's own processes counts: a test running
    // beside this one may take the free port for its own daemon.
    listening = port_listening(other, h.d.pid);
    c.fill(50);
  }
  EXPECT_FALSE(listening) << "a client's option lines started a listener on " << other;
  c.disconnect();
  h.expect_clean("daemon options in option lines");
}

// One total deadline from accept to the end of the option lines: a client
// that trickles one byte a second is cut off at the daemon's --timeout (3 s)
// however busy it looks, and so is one that sends nothing at all.
TEST(DaemonHostile, SlowClientsAreClosedAtTheHandshakeDeadline) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h({"--timeout=3"});
  ASSERT_TRUE(h.started);

  struct slow {
    const char* name;
    std::string head;     // sent at once
    std::string trickle;  // then one byte a second
    raw_client c;
    int64_t start = 0;
    int64_t closed_after = -1;
    size_t sent = 0;
  };
  slow clients[3] = {
      {"silent", "", "", {}},
      {"greeting byte by byte", "", "@KAVITD: 19\nauth\n", {}},
      {"auth line byte by byte", "@KAVITD: 19\nauth\n", std::string(60, 'a'), {}},
  };
  for (slow& s : clients) {
    ASSERT_TRUE(s.c.connect_to(h.d.port)) << s.name;
    s.start = now_ms();
    if (!s.head.empty()) s.c.send_all(s.head);
  }
  int64_t next_byte = now_ms() + 1000;
  int64_t give_up = now_ms() + 10000;
  for (;;) {
    bool open = false;
    for (slow& s : clients) {
      if (s.closed_after >= 0) continue;
      while (s.c.fill(0)) {
      }
      if (s.c.closed) {
        s.closed_after = now_ms() - s.start;
      } else {
        open = true;
      }
    }
    if (!open || now_ms() > give_up) break;
    if (now_ms() >= next_byte) {
      for (slow& s : clients)
        if (s.closed_after < 0 && s.sent < s.trickle.size())
          s.c.send_all(s.trickle.substr(s.sent++, 1));
      next_byte += 1000;
    }
    usleep(20000);
  }
  for (slow& s : clients) {
    SCOPED_TRACE(s.name);
    ASSERT_GE(s.closed_after, 0) << "still open after 10 s";
    EXPECT_GE(s.closed_after, 2500);
    EXPECT_LE(s.closed_after, 6000);
    EXPECT_FALSE(contains(s.c.pending, "@KAVITD: OK"));
  }
  h.expect_clean("slow clients");
}

// The client goes away at every step of a valid handshake, by an orderly
// close and by a reset: each time the connection's process ends and its
// slot (the only one) is free for the next client.
TEST(DaemonHostile, DisconnectAtEveryHandshakeStep) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h;
  ASSERT_TRUE(h.started);
  int listener_fds = fd_count(h.d.pid);

  // The steps of a download from the auth module; "<answer>" is replaced by
  // the answer to the challenge read just before.
  const std::vector<std::string> steps = {
      "@KAV",        "ITD: 19\n",      "au",     "th\n",         "alice",
      " <answer>\n", "--server\n--se", "nder\n", "-r\n.\nauth/", "\n\n",
  };
  for (size_t cut = 0; cut <= steps.size(); cut++) {
    for (bool reset : {false, true}) {
      std::string what = "after step " + std::to_string(cut) + (reset ? " (reset)" : "");
      SCOPED_TRACE(what);
      raw_client c;
      ASSERT_TRUE(c.connect_to(h.d.port));
      std::string challenge;
      for (size_t i = 0; i < cut; i++) {
        std::string s = steps[i];
        size_t at = s.find("<answer>");
        if (at != std::string::npos) s.replace(at, 8, auth_response("secret", challenge));
        ASSERT_TRUE(c.send_all(s));
        if (s == "th\n") {  // the module line is complete: wait for the challenge
          std::string line;
          while (c.read_line(&line) && line.rfind(kAuthLeader, 0) != 0) {
          }
          ASSERT_EQ(line.rfind(kAuthLeader, 0), 0u) << line;
          challenge = line.substr(strlen(kAuthLeader));
        }
        if (at != std::string::npos) {
          std::string line;
          ASSERT_TRUE(c.read_line(&line));
          ASSERT_EQ(line, "@KAVITD: OK");
        }
      }
      if (cut == steps.size()) {
        std::string some;
        EXPECT_TRUE(c.read_bytes(4, &some)) << "the transfer did not start";
      }
      if (reset)
        c.abort_connection();
      else
        c.disconnect();
      h.expect_clean(what);
    }
  }
  EXPECT_EQ(fd_count(h.d.pid), listener_fds);
  struct stat st;
  ASSERT_EQ(stat(h.d.lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// The daemon's --timeout bounds every connection: a client may ask for a
// shorter one, but one that asks for none or a longer one and then stays
// silent is still closed at the daemon's 3 s, and its slot (the only one) is
// free for the next client.
TEST(DaemonHostile, ClientCannotLengthenTheDaemonTimeout) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h({"--timeout=3"});
  ASSERT_TRUE(h.started);
  for (const char* asked : {"--timeout=0", "--timeout=1000"}) {
    SCOPED_TRACE(asked);
    raw_client c;
    ASSERT_EQ(first_reply(c, h.d.port, "pub"), "@KAVITD: OK");
    // A sending daemon now waits for the exclude list, which never comes.
    ASSERT_TRUE(c.send_all(std::string("--server\n--sender\n") + asked + "\n-r\n.\npub/\n\n"));
    EXPECT_TRUE(c.wait_closed(15000)) << "still connected 15 s into a 3 s time-out";
    // The daemon's message, in a multiplexed frame.
    EXPECT_TRUE(contains(c.pending, "io timeout after")) << hex(c.pending);
    h.expect_clean(asked);
  }
}

// The handshake deadline (here the daemon's --timeout, 2 s) reaches the
// reading of an exclude file that a client's option line names: a FIFO in
// the module that the test keeps full of patterns never ends, and the
// connection is still closed, without serving, soon after the deadline.
TEST(DaemonHostile, HandshakeDeadlineStopsAClientNamedExcludeFile) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h({"--timeout=2"});
  ASSERT_TRUE(h.started);
  std::string fifo = h.mod + "/patterns";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  chmod(fifo.c_str(), 0666);
  // Held open for reading and writing, so that the daemon's open does not
  // wait for a writer and the pipe never reports an end.
  int wfd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(wfd, 0);
  fcntl(wfd, F_SETPIPE_SZ, 1 << 20);
  std::string lines;
  for (int i = 0; lines.size() < 65536; i++) lines += "pattern-" + std::to_string(i) + "*\n";
  auto top_up = [&] {
    while (write(wfd, lines.data(), lines.size()) > 0) {
    }
  };
  top_up();

  raw_client c;
  ASSERT_EQ(first_reply(c, h.d.port, "pub"), "@KAVITD: OK");
  ASSERT_TRUE(
      c.send_all("--server\n--sender\n-r\n--exclude-from=/patterns\n.\npub/\n\n" + le32(0)));
  int64_t give_up = now_ms() + 15000;
  while (!c.closed && now_ms() < give_up) {
    top_up();
    c.fill(5);
  }
  close(wfd);
  EXPECT_TRUE(c.closed) << "still connected 15 s into a 2 s deadline";
  // The transfer never started: at most the "@ERROR:"-free end of the
  // handshake, no data frame of a file list.
  EXPECT_FALSE(contains(c.pending, "hello.txt"));
  EXPECT_TRUE(contains(read_file(h.d.log), "connection handshake timed out")) << read_file(h.d.log);
  h.expect_clean("exclude file past the deadline");
}

// Control bytes a client sends in its user name and in its request reach
// the log file escaped ("\#033"), while the client's own messages on the
// wire keep the bytes it sent.
TEST(DaemonHostile, ControlBytesOfAClientAreEscapedInTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  hostile_daemon h;
  ASSERT_TRUE(h.started);
  {
    raw_client c;
    std::string challenge = h.challenge(c);
    ASSERT_FALSE(challenge.empty());
    c.send_all("ev\x1b[2Jil " + auth_response("secret", challenge) + "\n");
    EXPECT_TRUE(c.wait_closed(5000));
  }
  h.expect_clean("user name");
  {
    raw_client c;
    ASSERT_EQ(first_reply(c, h.d.port, "pub"), "@KAVITD: OK");
    c.send_all("--server\n--sender\n-r\n.\npub/\x1b]0;owned\x07\x7f\n\n" + le32(0));
    // The sender's complaint about the missing path, in a multiplexed frame.
    int64_t deadline = now_ms() + 5000;
    while (!c.closed && now_ms() < deadline) c.fill(100);
    EXPECT_TRUE(contains(c.pending, "\x1b]0;owned\x07\x7f")) << hex(c.pending);
  }
  h.expect_clean("request");
  std::string log = read_file(h.d.log);
  EXPECT_TRUE(contains(log, "user ev\\#033[2Jil ")) << log;
  EXPECT_TRUE(contains(log, "kavit on pub/\\#033]0;owned\\#007\\#177 from ")) << log;
  for (char ch : log) {
    unsigned char u = static_cast<unsigned char>(ch);
    EXPECT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7f)) << "raw byte " << int(u) << " in " << log;
  }
}

}  // namespace
}  // namespace e2e
