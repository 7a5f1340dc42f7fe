#pragma once
// Program start, classification of the path arguments and starting the peer.

#include <sys/types.h>

#include <vector>

namespace kavit {

// The whole program: settings, signals, then daemon, server or client.
// Returns the exit code (main passes it to cleanup_and_exit).
int kavit_main(int argc, char** argv);
// Classifies the path arguments (splitting them in place) and runs the client.
int client_entry(int argc, char** argv);
// Position of the host separator ':' or nullptr: a '/' before the first ':'
// makes the text a local path.
char* find_host_separator(char* text);
// The argument vector do_cmd starts, null-terminated.  Every text is a copy
// of its own (free_command releases them).  Ends the process when the shell
// command has no words or the host would read as an option.
std::vector<char*> build_remote_command(const char* cmd, const char* machine, const char* user,
                                        const char* path);
void free_command(std::vector<char*>* args);
// Starts the peer (remote shell, or a local child under local_transfer) and
// returns its process id with the two channel descriptors.
pid_t do_cmd(const char* cmd, const char* machine, const char* user, const char* path, int* in_fd,
             int* out_fd);
// Runs command[0] with its standard input and output on two new pipes; in_fd
// reads from it, out_fd writes to it (both non-blocking).  Fatal on failure.
pid_t spawn_piped_child(char** command, int* in_fd, int* out_fd);
// Forks a child that becomes the server (is_sender inverted) on two pipes.
pid_t spawn_local_child(int argc, char** argv, int* in_fd, int* out_fd);

}  // namespace kavit
