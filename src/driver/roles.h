#pragma once
// The protocol steps of each role after the peer is connected.

#include <sys/types.h>

namespace kavit {

struct file_list;

// On the sending side does not return.
int client_run(int in_fd, int out_fd, pid_t child_pid, int argc, char** argv);
[[noreturn]] void server_entry(int in_fd, int out_fd, int argc, char** argv);
[[noreturn]] void server_sender(int in_fd, int out_fd, int argc, char** argv);
[[noreturn]] void server_recv(int in_fd, int out_fd, int argc, char** argv);
int do_recv(int in_fd, int out_fd, file_list* flist, char* local_name);
char* get_local_name(file_list* flist, char* name);

}  // namespace kavit
