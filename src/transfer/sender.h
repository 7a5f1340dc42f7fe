#pragma once
// The sender: answers each request of the generator with the file's index,
// the echoed signature layout, the token stream against the receiver's blocks
// and the whole-file checksum, passing the generator's end markers on.

namespace kavit {

struct file_list;

// Answers until the generator's last end marker, then writes the final -1:
// 0.  -1 when the transfer had to be abandoned (logged, io_error set; no
// final marker).  A file that can no longer be opened is skipped (logged,
// io_error set) and the run goes on.
int send_files(file_list* list, int out_fd, int in_fd);

}  // namespace kavit
