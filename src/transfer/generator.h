#pragma once
// The generator: the half of the receiving side that walks the file list,
// makes directories, symlinks and devices itself, and asks the sender for
// every regular file that is missing or differs (its index and the block
// signatures of the existing file).  Two phases, each ended by -1.

#include <sys/stat.h>

#include <cstdint>

namespace kavit {

struct file_list;
struct file_entry;

// Both phases: the whole list, then the indices the receiver sends back on
// redo_fd until its -1.  Returns once the second end marker is written (the
// first with a peer below protocol 13).  Requests are never held back to
// wait for a reply.
void generate_files(int out_fd, file_list* list, const char* local_name, int redo_fd);

// Handles one entry under the destination name path.  With out_fd -1 only
// directories may be passed (the receiver's last attribute pass).
void recv_generator(const char* path, file_list* list, int index, int out_fd);

// True when the existing regular file (status st) already equals entry:
// same size and either the same checksum (--checksum) or the same time.
bool file_matches(const char* path, const file_entry* entry, const struct stat* st);

}  // namespace kavit
