#pragma once
// The protocol steps of each role once the peer is connected.
//
// Descriptors: in_fd reads from the peer and out_fd writes to it.  They may
// be one and the same descriptor (a socket to or from a daemon): the one
// routine that closes channel ends, do_recv, then closes neither.  Apart
// from that the process ending closes the channel.  The channel is made
// non-blocking before the files travel.

#include <sys/types.h>

namespace kavit {

struct file_list;

// The client's side of a transfer.  child_pid is the process started for the
// peer (remote shell or local server child) that is waited for at the end;
// -1 when there is none (a daemon connection).  As sender: sends the list
// and the files, waits for the child and ends the process through
// cleanup_and_exit (never returns).  As receiver: returns the exit code
// (the worse of this side's and the child's).
int client_run(int in_fd, int out_fd, pid_t child_pid, int argc, char** argv);

// A server (started by a remote shell, the local child, or a daemon
// connection once its module is set up): the version exchange, then
// server_sender or server_recv by opt.is_sender.  Never returns.
[[noreturn]] void server_entry(int in_fd, int out_fd, int argc, char** argv);
// argv[0] is the directory to send from ("." from a client; entered unless
// --relative), the rest the paths, which lose that directory's prefix.  Ends
// through cleanup_and_exit: 0, 23 when files failed, 1 on a fatal error.
[[noreturn]] void server_sender(int in_fd, int out_fd, int argc, char** argv);
// argv[0] is the destination directory (entered, except in the daemon,
// which has already entered the module), argv[1] when given the destination
// name.  Ends through cleanup_and_exit with do_recv's code.
[[noreturn]] void server_recv(int in_fd, int out_fd, int argc, char** argv);

// The receiving side: forks.  The child is the receiver: it reads the
// replies from in_fd, closes out_fd (unless it is in_fd), tells the parent
// through the redo pipe which files to ask for again, and leaves with
// _exit.  The parent is the generator: it closes in_fd (unless it is
// out_fd; a caller must not read from in_fd afterwards), sends the requests
// on out_fd, waits for the child and returns the worse exit code of the two.
// local_name is the single-file destination or null (destination = current
// directory).  Fatal errors end the process.
int do_recv(int in_fd, int out_fd, file_list* flist, char* local_name);

// Decides the destination from its name: an existing directory, or one made
// now when the list has several entries, becomes the current directory and
// the result is null; otherwise the destination is one file and the result
// is name.  Null name: null (stay in the current directory).  A failure
// (several entries into a file, a directory that cannot be made or
// entered) ends the process.
char* get_local_name(file_list* flist, char* name);

}  // namespace kavit
