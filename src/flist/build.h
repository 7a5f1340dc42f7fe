#pragma once
// Building the file list on the sending side: walking the arguments, making
// one entry per path that survives the exclusion rules and streaming each
// entry as it is made.  With descriptor -1 the same walk lists a local tree
// without sending anything (the receiver's deletion pass).

#include <sys/stat.h>

#include <cstdint>

#include "exclude/exclude.h"
#include "flist/flist.h"

namespace kavit {

// One walk of send_file_list: what the entries made meanwhile share and the
// sending side of the list's encoding.
struct list_builder {
  list_coder wire;
  // While one argument is listed from its own directory: that directory as
  // written, shared by every entry made meanwhile as its basedir.
  const char* base_dir = nullptr;
  // Device of the argument being listed (--one-file-system).
  dev_t top_device = 0;
  // --relative: directory part of the last argument whose leading
  // directories were sent.
  char implied_dirs_sent[MAXPATHLEN] = {};
  // A listing for the deletion pass (descriptor -1): those entries are
  // compared by name only, so they carry no checksum and do not count
  // towards the transfer's size.
  bool local_listing = false;
  const char* last_dirname = nullptr;
  const char* last_basedir = nullptr;
  // The patterns of the directory being listed (its ".cvsignore" under
  // --cvs-exclude), applying to its direct entries only.
  exclude_list_t dir_excludes = nullptr;
};

// Walks the arguments in order and returns the sorted list (never null).
// fd >= 0: sends every entry, the end byte and the trailer (name lists from
// protocol 15, io_error from 17) and sets file_list_bytes and file_count.
// fd == -1: a local listing (e.g. send_file_list(-1, 1, &dir) with
// --recursive on): nothing is written, no implied --relative directories, no
// trailer, no counters, no checksums; free it with free_file_list.
// Per-path failures are logged and set io_error; a failed pop_dir is fatal.
file_list* send_file_list(int fd, int argc, char** argv);

// Makes the entry for path, appends and sends it (an empty basename, "/"
// under --relative, is neither), and under recurse descends into a directory.
void send_file_name(list_builder* b, int fd, file_list* list, const char* path, int recurse,
                    uint32_t base_flags);

// Examines one path: null when it cannot be examined (logged, io_error
// set), is a directory without --recursive, lies on another file system
// under --one-file-system, or is excluded.
file_entry* make_file(const char* path);

// Lists the entries of one directory (in the order the system returns them)
// through send_file_name, with the directory's ".cvsignore" under
// --cvs-exclude applying to its direct entries only.
void scan_directory(list_builder* b, int fd, file_list* list, const char* dir);

// stat under --copy-links, else lstat.  0 or -1 with errno set.
int stat_path(const char* path, struct stat* st);

}  // namespace kavit
