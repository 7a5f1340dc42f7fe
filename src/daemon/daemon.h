#pragma once
// The TCP daemon and the client side of a daemon connection.

namespace kavit {

// Runs kavitd; the result is the exit code.
int daemon_main();
// Transfer with a daemon: host, the path after "::", and the other arguments.
int daemon_client(char* host, char* path, int argc, char** argv);

}  // namespace kavit
