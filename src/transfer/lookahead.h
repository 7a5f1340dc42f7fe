#pragma once
// The generator's look-ahead: while the file list still arrives, a helper
// thread of the receiving process examines each destination path (an lstat
// beneath the destination, the order of arrival being the sender's walk
// order, one directory after the other), so that the walk of the
// destination overlaps the sender's walk of the source instead of following
// it.  The generator's first pass then uses a result in place of its own
// examination only when it is still what an examination would give now:
//   - it succeeded or failed with ENOENT; any other failure is examined
//     again in place, so that its message is the generator's own;
//   - the path was resolved without meeting a symbolic link (a link is for
//     the generator's own resolution beneath the destination to follow or
//     refuse), and, under --copy-links, is not a link itself;
//   - this process changed nothing at the path or above it since (every
//     change to the destination tree goes through the wrappers of fsops,
//     which report it with lookahead_note_change).
// The helper logs nothing and ends before the list is sorted: no thread is
// left when the receiving side forks.  It keeps 32 bytes per entry (plus 4
// for the sorted order) until the generator's first pass ends.

#include <sys/stat.h>

#include <cstdint>

namespace kavit {

struct list_watcher;

// Starts the helper for a destination given by name (null: the current
// directory), which must be an existing directory; otherwise, and when the
// run cannot use a helper, returns null and nothing runs.  The result is
// the watcher to hand to recv_file_list.
const list_watcher* lookahead_start(const char* name);

// After the destination became the current directory: keeps the results
// when it is the directory the helper examined, else drops them.  A
// single-file destination (local_name) drops them too.
void lookahead_adopt(bool single_file);
// In a forked process that is not the generator (the receiver): the results
// are never used there and changes are not recorded.
void lookahead_forget();
// The end of the generator's first pass: every result is released.
void lookahead_finish();

// The status of list entry index (sorted) at path, as examined ahead: 1 with
// *st filled (the fields the generator reads: mode, size, mtime, uid, gid,
// rdev), 0 for a path that does not exist (errno ENOENT), -1 when the
// caller must examine the path itself.  Each result is given out once.
int lookahead_take(int index, const char* path, struct stat* st);

// This process changed the destination at path (a name relative to the
// destination); with below, what lies beneath path may have changed too.
void lookahead_note_change(const char* path, bool below);

}  // namespace kavit
