#pragma once
// The TCP side of daemon transfers: the client's outgoing connection, the
// daemon's listening socket and accept loop, detaching from the terminal,
// the "socket options" text and the identification of a connection's peer.
// These routines report through log_message and return errors to their
// caller; only accept_loop ends the process itself.

#include <cstddef>

namespace kavit {

// Connects to host:port, trying every address the name resolves to (IPv6 and
// IPv4); each attempt waits at most timeout_seconds.  The connected socket is
// non-blocking, with Nagle's algorithm off (set_no_delay).  -1 after
// "unknown host: %s\n" or "failed to connect to %s port %d - %s\n".
int open_socket_out(const char* host, int port, int timeout_seconds);

// A listening stream socket on every local address at the port: a dual-stack
// [::] socket (IPV6_V6ONLY off), or 0.0.0.0 where IPv6 is missing.  Listens
// with a backlog of SOMAXCONN.  -1 with errno set when it cannot; the caller
// reports "bind failed on port %d\n".
int open_socket_in(int port);

// Accepts connections on the listening socket forever, one forked process per
// connection; the child runs handler(descriptor) and ends with its result as
// exit status.  Finished children are collected as they end.  Returns (with
// the socket closed) once SIGTERM or SIGINT arrives.
void accept_loop(int listen_fd, int (*handler)(int fd));

// Forks: the parent ends at once with status 0; the child leaves the
// terminal's session and puts /dev/null on descriptors 0, 1 and 2.
void become_daemon();

// Turns Nagle's algorithm off on a TCP socket: every write leaves at once.
// Both ends of a daemon connection write a line or a batch and then wait
// for the answer, and a small write held back until the peer's delayed
// acknowledgement would stall each such turn by tens of milliseconds.  Output
// is batched by the channel, so the segments stay large on a bulk stream.
void set_no_delay(int fd);

// 1 when fd is a socket.
int is_a_socket(int fd);

// Applies a text such as "SO_SNDBUF=65536 SO_KEEPALIVE" (words separated by
// blanks, tabs or commas); names not known and options that cannot be set
// are reported one by one.
void set_socket_options(int fd, const char* options);

// The peer's address as text (IPv4 dotted, a v4-mapped IPv6 peer in its IPv4
// form, other IPv6 peers in their text form; "UNKNOWN" for a peer of another
// family).  The result lives in a buffer that the next call overwrites.
// Ends the process when the socket has no peer.
const char* client_addr(int fd);

// The peer's verified host name, or "UNKNOWN".  Same buffer rule.
const char* client_name(int fd);

}  // namespace kavit
