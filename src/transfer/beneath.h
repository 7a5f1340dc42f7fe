#pragma once
// Resolution of the receiving side's relative paths beneath the destination
// directory.  Once a root is set, a symbolic link met on the way is followed
// only while what it leads to stays inside the root (absolute link targets
// and ".." above the root are refused), the way openat2's RESOLVE_BENEATH
// resolves.  Absolute paths (chosen by the user: --temp-dir, a single-file
// destination) and every path while no root is set resolve as usual.

#include <sys/types.h>

#include "support/util.h"

namespace kavit {

// Anchors resolution at the current directory (the destination's top).
// 0, or -1 with errno set.
int beneath_set_root();
// Forgets the root (tests, and the daemon between modules).
void beneath_clear_root();
bool beneath_active();
// Drops any remembered resolution of path or of a directory below it (call
// when this process removes or renames it).
void beneath_forget(const char* path);

// A path split into a directory descriptor and its last component.  dirfd is
// AT_FDCWD (with last the whole path) when the path is not resolved beneath.
struct resolved_path {
  int dirfd = -1;
  const char* last = nullptr;
  unique_fd owned;  // unused: kept for callers that hold their own descriptor
  char buf[1024];
};

// Resolves every component of path but the last (following links within the
// root).  0, or -1 with errno set; a path that would leave the root gives
// EXDEV and its message is logged here, once.  dirfd stays valid across one
// more resolution (enough for the two paths of a rename), not beyond.
int resolve_parent(const char* path, resolved_path* out);

// openat beneath the root, the last component included (a final symlink is
// followed only within the root, never under O_NOFOLLOW).  -1 with errno set.
int open_beneath(const char* path, int flags, mode_t mode);

// True when the last failing resolution was refused for leaving the root.
bool last_resolve_escaped();

// Makes every resolution take the component-by-component path instead of
// openat2 (tests of the fallback used on kernels without it).
void beneath_force_fallback(bool on);

}  // namespace kavit
