// The client against a scripted daemon that goes wrong on purpose: it plays
// the handshake properly, then sends what a broken or hostile daemon might.
// The client must end within a bound, with a non-zero exit code and its
// reason, and write nothing outside its destination.

#include <gtest/gtest.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

std::string frame(int tag, const std::string& payload) {
  uint32_t h = (static_cast<uint32_t>(tag + 7) << 24) | static_cast<uint32_t>(payload.size());
  return le32(static_cast<int32_t>(h)) + payload;
}

// One connection, served by a forked child that follows script; the script
// gets the accepted connection and returns when it is done.
struct scripted_daemon {
  int port = -1;
  pid_t pid = -1;

  explicit scripted_daemon(const std::function<void(raw_client&)>& script) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(s);
      return;
    }
    port = ntohs(a.sin_port);
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(30);
      raw_client c;
      c.fd = accept(s, nullptr, nullptr);
      if (c.fd >= 0) {
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        script(c);
        shutdown(c.fd, SHUT_WR);  // the client sees the end at once
        c.wait_closed(10000);
      }
      _exit(0);
    }
    close(s);
  }
  ~scripted_daemon() {
    if (pid > 0) stop_pid(pid, 100);
  }
};

// The daemon's side of a handshake for a pull: greeting, the client's
// greeting and module line, "@KAVITD: OK", the option lines up to the empty
// one.  False when the client did not get that far.
bool accept_module(raw_client& c, const std::string& before_ok = "") {
  std::string line;
  if (!c.send_all("@KAVITD: 19\n") || !c.read_line(&line) || !c.read_line(&line)) return false;
  if (!c.send_all(before_ok + "@KAVITD: OK\n")) return false;
  while (c.read_line(&line))
    if (line.empty()) return true;
  return false;
}

TEST(DaemonClientHostile, BrokenDaemonsEndTheClientCleanly) {
  struct row {
    const char* name;
    std::function<void(raw_client&)> script;
    std::vector<std::string> extra;  // client options
    const char* err;                 // expected on standard error ("" for any)
  };
  const std::string seed = frame(0, le32(12345));
  const row rows[] = {
      {"frame with an unknown tag",
       [&](raw_client& c) {
         if (accept_module(c)) c.send_all(seed + frame(3, "boo"));
       },
       {},
       "unexpected tag 3"},
      {"frame header of tag -7",
       [&](raw_client& c) {
         if (accept_module(c)) c.send_all(seed + le32(0x00000005) + "hello");
       },
       {},
       "unexpected tag -7"},
      {"message frame over 1023 bytes",
       [&](raw_client& c) {
         if (accept_module(c)) c.send_all(seed + frame(1, std::string(1024, 'm')));
       },
       {},
       "multiplexing overflow 1024"},
      {"data frame that promises 16 MiB and stops",
       [&](raw_client& c) {
         if (accept_module(c)) c.send_all(le32(0x07FFFFFF) + "abcd");
       },
       {},
       ""},
      {"close right after OK", [&](raw_client& c) { accept_module(c); }, {}, ""},
      {"silence after OK",
       [&](raw_client& c) {
         if (accept_module(c)) c.wait_closed(20000);
       },
       {"--timeout=2"},
       ""},
      {"silence before OK",
       [&](raw_client& c) {
         c.send_all("@KAVITD: 19\n");
         c.wait_closed(20000);
       },
       {"--timeout=2"},
       ""},
      {"a flood of lines and no OK",
       [&](raw_client& c) {
         std::string lines;
         for (int i = 0; i < 2000; i++) lines += "line " + std::to_string(i) + "\n";
         c.send_all("@KAVITD: 19\n");
         for (int i = 0; i < 10 && c.send_all(lines); i++) {
         }
       },
       {},
       ""},
      {"a challenge again and again",
       [&](raw_client& c) {
         std::string many;
         for (int i = 0; i < 2000; i++) many += "@KAVITD: AUTHREQD AAAAAAAAAAAAAAAAAAAAAA\n";
         c.send_all("@KAVITD: 19\n" + many);
       },
       {},
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir tmp;
    scripted_daemon d(r.script);
    ASSERT_GT(d.port, 0);
    std::vector<std::string> argv{kavit_binary(), "--port=" + std::to_string(d.port), "-r"};
    argv.insert(argv.end(), r.extra.begin(), r.extra.end());
    argv.insert(argv.end(), {"alice@127.0.0.1::pub/", tmp / "dst/"});
    int64_t t0 = now_ms();
    run_options o;
    o.timeout_seconds = 20;
    o.env = {"KAVIT_PASSWORD=secret"};
    run_result res = run(argv, o);
    int64_t took = now_ms() - t0;
    EXPECT_FALSE(res.timed_out) << "the client hung";
    EXPECT_NE(res.exit_code, 0) << res.err;
    EXPECT_NE(res.exit_code, -1) << "ended by signal " << res.signal << "\n" << res.err;
    EXPECT_LT(took, 15000);
    if (*r.err) {
      EXPECT_TRUE(contains(res.err, r.err)) << res.err;
    }
    EXPECT_FALSE(exists(tmp / "dst")) << "the client wrote into its destination";
  }
}

}  // namespace
}  // namespace e2e
