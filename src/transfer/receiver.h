#pragma once
// The receiver: rebuilds every file the sender sends into a temporary file
// beside the destination (or in --temp-dir), verifies it, and moves it into
// place; reports mismatches to the generator through the redo pipe; runs the
// --delete pass first and the hard-link and directory-attribute passes last.

#include <cstdint>

namespace kavit {

struct file_list;
struct file_entry;

// Receives until the sender's last end marker.  0 when every file arrived,
// 23 when some could not be created, rebuilt or verified (each logged).
int recv_files(int in_fd, file_list* list, const char* local_name, int redo_fd);

// "dir/.name.XXXXXX" for dir/name (in --temp-dir when set).  1, or 0 after
// logging "filename too long" when the result would not fit 1023 characters.
int make_temp_name(char* buf, const char* name);

// Removes destination files that the sender's list lacks, beneath each
// top-level directory of the list.  Skipped (with a message) after a
// sender-side I/O error.
void delete_pass(file_list* list);

// Removes one local file or empty directory (a non-empty one stays, silently).
void remove_entry(const file_entry* entry);

// Directories already scanned (peers below protocol 19 only).
void add_delete_entry(const file_entry* entry);
bool already_scanned(const file_list* list, int index);

// Forgets the scanned directories and the redo indices not yet written
// (tests).
void reset_receiver_state();

}  // namespace kavit
