#include "daemon/access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace kavit {
namespace {

// Runs fn with standard error redirected; gives what was written there.
template <typename F>
std::string stderr_of(F fn) {
  kavit_test::temp_dir tmp;
  std::string path = tmp / "err";
  fflush(stderr);
  int saved = dup(2);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return kavit_test::read_file(path);
}

TEST(HostAccess, AllowDenyRule) {
  struct row {
    const char* allow;
    const char* deny;
    int result;
  } rows[] = {
      {nullptr, nullptr, 1},       {"", "", 1},
      {"10.0.0.1", nullptr, 1},    {"10.0.0.2", "", 0},
      {nullptr, "10.0.0.1", 0},    {"", "10.0.0.2", 1},
      {"10.0.0.1", "10.0.0.1", 1},                               // allow consulted first
      {"10.9.9.9", "10.0.0.1", 0}, {"10.9.9.9", "10.9.9.8", 1},  // neither list: allowed
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.allow ? r.allow : "(none)") + " / " + (r.deny ? r.deny : "(none)"));
    EXPECT_EQ(allow_access("10.0.0.1", "host.example", r.allow, r.deny), r.result);
  }
}

TEST(HostAccess, TokensAgainstClients) {
  struct row {
    const char* list;
    const char* addr;
    const char* host;
    int match;
    const char* message;  // expected on standard error, "" for none
  } rows[] = {
      // IPv4 addresses, bit counts and dotted masks.
      {"10.1.2.3", "10.1.2.3", "h", 1, ""},
      {"10.0.0.0/8", "10.200.3.4", "h", 1, ""},
      {"10.0.0.0/255.0.0.0", "10.200.3.4", "h", 1, ""},
      {"10.0.0.0/8", "11.0.0.1", "h", 0, ""},
      {"192.168.1.128/25", "192.168.1.200", "h", 1, ""},
      {"192.168.1.128/25", "192.168.1.100", "h", 0, ""},
      {"0.0.0.0/1", "127.0.0.1", "h", 1, ""},
      {"1.2.3.4/32", "1.2.3.4", "h", 1, ""},
      {"255.255.255.255", "255.255.255.255", "h", 1, ""},
      {"1.2.3.4/255.255.255.255", "1.2.3.4", "h", 1, ""},
      {"10.0.0.0/0", "10.0.0.1", "h", 0, "malformed mask in 10.0.0.0/0\n"},
      {"10.0.0.0/33", "10.0.0.1", "h", 0, "malformed mask in 10.0.0.0/33\n"},
      {"10.0.0.0/8x", "10.0.0.1", "h", 0, "malformed mask in 10.0.0.0/8x\n"},
      {"10.0.0.0/", "10.0.0.1", "h", 0, "malformed mask in 10.0.0.0/\n"},
      {"10.0.0.0/255.x", "10.0.0.1", "h", 0, "malformed mask in 10.0.0.0/255.x\n"},
      {"10.0.0.300", "10.0.0.1", "h", 0, "malformed address 10.0.0.300\n"},
      {"10.0.0.300 10.0.0.1", "10.0.0.1", "h", 1, "malformed address 10.0.0.300\n"},
      // Separators.
      {"a.example,10.0.0.1\tb", "10.0.0.1", "h", 1, ""},
      {" , ", "10.0.0.1", "h", 0, ""},
      // Host-name patterns, matched in lower case.
      {"*.EXAMPLE.org", "10.0.0.1", "Host.Example.ORG", 1, ""},
      {"host?.example.org", "10.0.0.1", "host1.example.org", 1, ""},
      {"*.example.org", "10.0.0.1", "example.org", 0, ""},
      {"unknown", "10.0.0.1", "UNKNOWN", 1, ""},
      {"*", "10.0.0.1", "", 0, ""},  // an empty name matches no pattern
      // A token that begins with a digit is an address, never a name pattern.
      {"1*", "10.0.0.1", "1host", 0, "malformed address 1*\n"},
      // IPv6 tokens and clients.
      {"2001:db8::/32", "2001:db8:1::5", "h", 1, ""},
      {"2001:DB8::/32", "2001:db9::5", "h", 0, ""},
      {"fe80::/10", "fe80::1%2", "h", 1, ""},
      {"::1", "::1", "h", 1, ""},
      {"2001:db8::1/128", "2001:db8::1", "h", 1, ""},
      {"2001:db8::/0", "2001:db8::1", "h", 0, "malformed mask in 2001:db8::/0\n"},
      {"2001:db8::/129", "2001:db8::1", "h", 0, "malformed mask in 2001:db8::/129\n"},
      {"2001:db8::/64.0", "2001:db8::1", "h", 0, "malformed mask in 2001:db8::/64.0\n"},
      {"2001:zz8::/32", "2001:db8::1", "h", 0, "malformed address 2001:zz8::/32\n"},
      // IPv4 tokens never match IPv6 clients; IPv4 clients meet IPv6 tokens
      // in their v4-mapped form.
      {"0.0.0.0/1", "::1", "h", 0, ""},
      {"10.0.0.1", "2001:db8::1", "h", 0, ""},
      {"::ffff:10.0.0.0/104", "10.1.2.3", "h", 1, ""},
      {"::ffff:10.0.0.1", "10.0.0.1", "h", 1, ""},
      {"2001:db8::/32", "10.0.0.1", "h", 0, ""},
      // No address: address tokens never match.
      {"10.0.0.1", "", "h", 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.list) + " vs " + r.addr + " / " + r.host);
    int got = -1;
    std::string err = stderr_of([&] { got = access_match(r.list, r.addr, r.host); });
    EXPECT_EQ(got, r.match);
    EXPECT_EQ(err, r.message);
  }
}

TEST(HostAccess, VerifiedNameOfLoopback) {
  // 127.0.0.1 has an entry in /etc/hosts on any sane machine (no name
  // server is asked); the name is kept only when its forward lookup gives the
  // address back.
  struct sockaddr_in in4;
  memset(&in4, 0, sizeof in4);
  in4.sin_family = AF_INET;
  in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char name[100];
  std::string err = stderr_of([&] {
    verified_host_name(reinterpret_cast<sockaddr*>(&in4), sizeof in4, name, sizeof name);
  });
  EXPECT_STRNE(name, "UNKNOWN") << err;
  EXPECT_EQ(err, "");

  // A v4-mapped peer is looked up as its IPv4 address.
  struct sockaddr_in6 mapped;
  memset(&mapped, 0, sizeof mapped);
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  char name6[100];
  verified_host_name(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, name6, sizeof name6);
  EXPECT_STREQ(name6, name);
}

}  // namespace
}  // namespace kavit
