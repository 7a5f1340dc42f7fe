// The daemon started by a real super-server, one process per connection with
// the socket on its standard input: systemd-socket-activate in inetd mode, on
// an IPv4 socket and on a dual-stack socket whose IPv4 peers arrive as
// v4-mapped addresses.

#include <gtest/gtest.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

bool have_ipv6_loopback() {
  return contains(read_file("/proc/net/if_inet6"), "00000000000000000000000000000001");
}

// A super-server on a free port, stopped by its process id.
struct super_server {
  pid_t pid = -1;
  int port = -1;
  std::string output;

  // listen_on(port) gives the -l argument.
  bool start(const std::string& dir, const std::function<std::string(int)>& listen_on,
             const std::string& conf, std::string* why) {
    output = dir + "/activate.out";
    for (int attempt = 0; attempt < 5; attempt++) {
      port = free_port();
      unlink(output.c_str());
      pid = spawn({"systemd-socket-activate", "--inetd", "-a", "-l", listen_on(port),
                   kavit_binary(), "--daemon", "--config=" + conf},
                  output);
      int status;
      bool died;
      if (wait_listening(port, pid, 10000, &died, &status)) return true;
      if (!died) stop_pid(pid);
      pid = -1;
      *why = read_file(output);
    }
    return false;
  }
  ~super_server() {
    if (pid > 0) stop_pid(pid);
  }
};

class DaemonInetd : public ::testing::TestWithParam<int> {};

TEST_P(DaemonInetd, ListingDownloadUploadAndHostRules) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon serves modules only as root";
  KAVIT_NEED_TOOL("systemd-socket-activate", "systemd");
  const bool dual_stack = GetParam() == 1;
  if (dual_stack && !have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";

  temp_dir tmp;
  std::string mod = tmp / "pub", inbox = tmp / "inbox";
  make_module_dir(mod);
  make_module_dir(inbox);
  write_file(mod + "/a.txt", text_bytes(50000, 4));
  write_file(mod + "/d/b.bin", random_bytes(70000, 5));
  make_symlink("a.txt", mod + "/link");
  std::string conf = tmp / "kavitd.conf", log = tmp / "kavitd.log";
  write_file(conf,
             "log file = " + log + "\nlock file = " + tmp / "lock" + "\nmax connections = 4\n" +
                 "[pub]\n  path = " + mod + "\n  comment = files for all\n" +
                 "  hosts allow = 127.0.0.1\n" + "[inbox]\n  path = " + inbox +
                 "\n  read only = no\n  uid = 0\n  gid = 0\n" + "[closed]\n  path = " + mod +
                 "\n  hosts deny = 127.0.0.0/8\n",
             0644, 0);
  super_server s;
  std::string why;
  ASSERT_TRUE(s.start(
      tmp.path,
      [&](int port) {
        return dual_stack ? std::to_string(port) : "127.0.0.1:" + std::to_string(port);
      },
      conf, &why))
      << why;
  auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {kavit_binary(), "--port=" + std::to_string(s.port)});
    return run(args);
  };

  run_result list = client({"127.0.0.1::"});
  EXPECT_TRUE(contains(list.out, "pub            \tfiles for all\n")) << list.out << list.err;
  EXPECT_TRUE(contains(list.out, "inbox")) << list.out;

  std::string out = tmp / "out";
  run_result down = client({"-rlt", "127.0.0.1::pub/", out + "/"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(compare_trees(snapshot(mod), snapshot(out), CMP_TIMES), "");

  run_result up = client({"-rlt", mod + "/", "127.0.0.1::inbox/"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(compare_trees(snapshot(mod), snapshot(inbox), CMP_TIMES), "");

  // The peer counts as 127.0.0.1 for the host rules, also when the socket
  // hands it over as ::ffff:127.0.0.1.
  raw_client c;
  std::string refusal = first_reply(c, s.port, "closed");
  EXPECT_EQ(refusal.rfind("@ERROR: access denied to closed from ", 0), 0u) << refusal;
  EXPECT_TRUE(contains(refusal, "(127.0.0.1)")) << refusal;
  c.disconnect();

  if (dual_stack) {
    // A real IPv6 peer keeps its own text form and matches no IPv4 token.
    raw_client c6;
    ASSERT_TRUE(c6.connect_to(s.port, 5000, "::1"));
    c6.send_all("@KAVITD: 19\npub\n");
    std::string greeting, line;
    ASSERT_TRUE(c6.read_line(&greeting) && c6.read_line(&line)) << c6.pending;
    EXPECT_EQ(line.rfind("@ERROR: access denied to pub from ", 0), 0u) << line;
    EXPECT_TRUE(contains(line, "(::1)")) << line;
  }

  // Every line of the log names the peer by its IPv4 address.
  int64_t deadline = now_ms() + 3000;
  while (!contains(read_file(log), "kavit denied on module closed") && now_ms() < deadline)
    usleep(20000);
  std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "kavit denied on module closed from")) << text;
  EXPECT_TRUE(contains(text, "(127.0.0.1)")) << text;
  EXPECT_FALSE(contains(text, "::ffff:")) << text;
  EXPECT_TRUE(wait_no_descendants(s.pid, 5000)) << describe_processes(descendants(s.pid));
}

INSTANTIATE_TEST_SUITE_P(Sockets, DaemonInetd, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param ? std::string("DualStack") : std::string("Ipv4");
                         });

}  // namespace
}  // namespace e2e
