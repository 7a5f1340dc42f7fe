// Both ends of a daemon connection send each write at once (Nagle's
// algorithm off): a small write held back until the peer acknowledges the
// one before would cost a delayed acknowledgement, tens of milliseconds, at
// every turn of the handshake.  The socket of each end is looked at from
// here, through a copy of the process's descriptor (pidfd_getfd), once the
// connection is in an observable state.

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

// TCP_NODELAY of the TCP sockets pid holds (one entry per socket; a socket
// of another kind is left out).  Empty when the process cannot be looked at.
std::vector<int> no_delay_of(pid_t pid) {
  std::vector<int> values;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return values;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    char target[64];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0 || strncmp(target, "socket:[", 8) != 0) continue;
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, atoi(e->d_name), 0));
    if (copy < 0) continue;
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0) values.push_back(value);
    close(copy);
  }
  if (d != nullptr) closedir(d);
  close(pidfd);
  return values;
}

TEST(DaemonNoDelay, ClientSocketSendsAtOnce) {
  temp_dir tmp;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  pid_t client = spawn({kavit_binary(), "--port=" + std::to_string(ntohs(a.sin_port)),
                        "127.0.0.1::mod/file", tmp.path + "/"},
                       tmp.path + "/client.out");
  ASSERT_GT(client, 0);
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the client did not connect";
  int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  close(s);
  ASSERT_GE(fd, 0);
  // Its greeting is written after the connection is made: from then on the
  // socket is as the client keeps it.
  std::string line;
  ASSERT_TRUE(read_line_from(fd, &line, 10000));
  EXPECT_EQ(line, "@KAVITD: 19");
  EXPECT_EQ(no_delay_of(client), std::vector<int>{1});
  close(fd);
  stop_pid(client, 5000);
}

TEST(DaemonNoDelay, DaemonConnectionSendsAtOnce) {
  temp_dir tmp;
  make_module_dir(tmp.path + "/mod");
  daemon_runner d(tmp.path);
  std::string why;
  ASSERT_TRUE(d.start(d.base_globals() + "[mod]\n  path = " + tmp.path + "/mod\n", &why)) << why;
  raw_client c;
  ASSERT_TRUE(c.connect_to(d.port));
  // The greeting comes after the connection's socket options are set.
  std::string greeting;
  ASSERT_TRUE(c.read_line(&greeting, 10000));
  EXPECT_EQ(greeting, "@KAVITD: 19");
  std::vector<pid_t> connection = children_of(d.pid);
  ASSERT_EQ(connection.size(), 1u);
  EXPECT_EQ(no_delay_of(connection[0]), std::vector<int>{1});
  c.disconnect();
}

}  // namespace
}  // namespace e2e
