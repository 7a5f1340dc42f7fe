#pragma once
// The daemon's connection protocol (the line handshake, the checks and the
// change of identity before a module is served) and its client side.

#include <sys/types.h>

namespace kavit {

// The protocol roles sit above the daemon (driver/roles.h): its caller hands
// in the one it runs.  server_role must not return (server_entry);
// client_role returns the exit code (client_run).
using server_role = void (*)(int in_fd, int out_fd, int argc, char** argv);
using client_role = int (*)(int in_fd, int out_fd, pid_t child_pid, int argc, char** argv);

// Runs kavitd: one connection from a super-server on standard input, or the
// stand-alone listener; every module's transfer runs server.  The result is
// the exit code.
int daemon_main(server_role server);

// The handshake of one accepted connection; the result is the connection
// process's exit status (-1 after a refusal or a listing).
int serve_connection(int fd);

// Checks, root change, identity and option lines for one module, then the
// transfer as the server.  -1 when the module is refused; otherwise it does
// not return.  requested_name is the module name as the client wrote it.
int serve_module(int fd, int module, const char* requested_name);

// One "%-15s\t%s\n" line per listable module.
void list_modules(int fd);

// Transfer with a daemon: host (may begin with "USER@"; an IPv6 address in
// brackets), the path after "::", and the other arguments; the transfer runs
// client on the connection.  Exit code.
int daemon_client(char* host, char* path, int argc, char** argv, client_role client);

}  // namespace kavit
