#pragma once
// Host access for a daemon module: the "hosts allow" and "hosts deny" lists,
// matched against the client's address text and its verified host name.
// Malformed tokens are reported through log_message (MSG_ERROR) and match
// nothing; the other tokens of the list are still tried.

#include <sys/socket.h>

#include <cstddef>

namespace kavit {

// 1 when the client may use the module, 0 when refused.  Empty or null lists
// count as missing: neither list serves everyone; with both set the allow list
// is consulted first, and a host matching neither is allowed.
int allow_access(const char* addr, const char* host, const char* allow_list, const char* deny_list);

// 1 when any token of the list (separated by blanks, commas, tabs) matches.
// Host-name patterns are matched in lower case.
int access_match(const char* list, const char* addr, const char* host);

// fnmatch of the token against a non-empty host name.
int host_matches(const char* host, const char* token);

// Address tokens: a token holding ":" is an IPv6 address with an optional
// "/prefix" (1..128); a token that begins with a digit is an IPv4 address with
// an optional "/bits" (1..32) or dotted "/mask".  IPv4 tokens match only IPv4
// clients; an IPv4 client is compared with IPv6 tokens as its v4-mapped form
// (::ffff:a.b.c.d).  addr is the client's text: dotted IPv4 (v4-mapped peers
// are passed in their IPv4 form) or IPv6.
int address_matches(const char* addr, const char* token);

// The peer's host name, verified: the reverse lookup of the peer's address,
// kept only when a forward lookup of that name gives the same address (IPv4 or
// IPv6; a v4-mapped peer compares as IPv4).  Otherwise "UNKNOWN", with
// "reverse name lookup failed\n" or "reverse name lookup mismatch - spoofed
// address?\n" logged.  At most 99 characters into name (100 bytes).
const char* verified_host_name(const struct sockaddr* peer, socklen_t peer_len, char* name,
                               size_t name_size);

}  // namespace kavit
