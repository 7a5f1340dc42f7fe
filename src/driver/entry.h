#pragma once
// Program start, classification of the path arguments and starting the peer.

#include <sys/types.h>

namespace kavit {

int kavit_main(int argc, char** argv);
int client_entry(int argc, char** argv);
// Position of the host separator ':' or nullptr: a '/' before the first ':'
// makes the text a local path.
char* find_host_separator(char* text);
pid_t do_cmd(const char* cmd, const char* machine, const char* user, const char* path,
             int* in_fd, int* out_fd);
pid_t spawn_piped_child(char** command, int* in_fd, int* out_fd);
pid_t spawn_local_child(int argc, char** argv, int* in_fd, int* out_fd);

}  // namespace kavit
