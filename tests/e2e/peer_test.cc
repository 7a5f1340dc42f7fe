// The built program as a receiving server, driven by a scripted client that
// speaks the version exchange byte by byte and then hangs up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "io/wire.h"

namespace kavit {
namespace {

struct server_run {
  std::string out;  // what the server wrote on its standard output
  std::string err;
  int status = -1;
};

std::string int32_bytes(int32_t v) {
  uint8_t b[4];
  encode_int32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// Starts "kavit --server [option] . dir", writes input, closes the server's
// input (unless the client is to stay silent instead) and collects both
// output streams until the server ends (at most 10 seconds).
server_run run_server(const std::string& input, const char* option = nullptr, bool hang_up = true) {
  char dir[] = "/tmp/kavit_peer_XXXXXX";
  server_run run;
  if (!mkdtemp(dir)) return run;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (option != nullptr) {
      execl(KAVIT_BINARY, KAVIT_BINARY, "--server", option, ".", dir, static_cast<char*>(nullptr));
    } else {
      execl(KAVIT_BINARY, KAVIT_BINARY, "--server", ".", dir, static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "short write to the server";
  }
  if (hang_up) close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  time_t deadline = time(nullptr) + 10;
  while (open_streams > 0 && time(nullptr) < deadline) {
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_streams--;
      }
    }
  }
  if (open_streams > 0) kill(pid, SIGKILL);
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  waitpid(pid, &run.status, 0);
  if (!hang_up) close(in[1]);
  rmdir(dir);
  return run;
}

TEST(ScriptedClient, ServerSendsVersionAndSeedThenReportsTheHangUp) {
  time_t before = time(nullptr);
  server_run run = run_server(int32_bytes(19));
  ASSERT_EQ(run.out.size(), 8u) << run.err;
  EXPECT_EQ(run.out.substr(0, 4), int32_bytes(19));
  int32_t seed = decode_int32(reinterpret_cast<const uint8_t*>(run.out.data() + 4));
  EXPECT_GE(seed, static_cast<int32_t>(before));
  EXPECT_LE(seed, static_cast<int32_t>(time(nullptr)));
  EXPECT_NE(run.err.find("unexpected EOF in read_timeout\n"), std::string::npos) << run.err;
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
}

// A client that goes silent after the version exchange, with the channel
// still open: --timeout ends the server.
TEST(ScriptedClient, SilentClientTimesOut) {
  time_t start = time(nullptr);
  server_run run = run_server(int32_bytes(19), "--timeout=1", false);
  EXPECT_LE(time(nullptr) - start, 5);
  EXPECT_EQ(run.out.size(), 8u);
  bool reported = run.err.find("io timeout after 1 second - exiting\n") != std::string::npos ||
                  run.err.find("io timeout after 2 second - exiting\n") != std::string::npos;
  EXPECT_TRUE(reported) << run.err;
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
}

TEST(ScriptedClient, Version11GetsNoSeed) {
  server_run run = run_server(int32_bytes(11));
  EXPECT_EQ(run.out, int32_bytes(19));
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
}

TEST(ScriptedClient, VersionsOutsideTheRangeAreRefused) {
  for (int32_t version : {10, 31}) {
    SCOPED_TRACE(version);
    server_run run = run_server(int32_bytes(version) + int32_bytes(0));
    EXPECT_EQ(run.out, int32_bytes(19));
    EXPECT_EQ(run.err,
              "protocol version mismatch - is your shell clean?\n"
              "(see the kavit man page for an explanation)\n");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
  }
}

}  // namespace
}  // namespace kavit
