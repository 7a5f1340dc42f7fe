#include "transfer/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "run/outcome.h"
#include "run/settings.h"
#include "support/log.h"

namespace kavit {

namespace {

// The root every relative path is resolved beneath.
struct resolution_root {
  int root_fd = -1;
  bool force_fallback = false;
};
// Process-wide: a run resolves beneath one root, set once for the run.
resolution_root root;

// The directory part resolved last and its descriptor: consecutive entries
// share their directory, so most resolutions cost no system call.  A cached
// directory was inside the root when resolved and, moved within the tree,
// stays inside; this process forgets it when it removes or renames it.
// Two entries, so that the first of the two resolutions of a rename or a
// link stays open while the second is made.
struct cache_slot {
  std::string dir;
  unique_fd fd;
};
// Per thread: the receiver's file writers resolve paths of their own.
struct thread_resolution {
  bool escaped = false;
  int openat2_state = -1;  // -1 unknown, 0 unavailable, 1 works
  cache_slot cache[2];
};
// Per thread by nature: each resolving thread keeps its own (its cache has
// a constructor, so the compiler adds a __tls_guard beside it).
thread_local thread_resolution here;

constexpr int MAX_LINKS = 40;  // the kernel's own limit on links in one resolution

bool resolved_here(const char* path) { return root.root_fd >= 0 && path[0] != '/'; }

// A refused path is a file that could not be handled: the run says so.
void report_escape(const char* path) {
  here.escaped = true;
  note_file_failure();
  log_message(MSG_ERROR, "refusing %s : it leads outside the destination directory\n", path);
  errno = EXDEV;
}

// openat2 with RESOLVE_BENEATH; -2 when the kernel cannot do it (the caller
// then walks by hand), else its result.
int try_openat2(const char* path, int flags, mode_t mode) {
  if (root.force_fallback || opt.no_openat2 || here.openat2_state == 0) return -2;
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 8; attempt++) {
    long fd = syscall(SYS_openat2, root.root_fd, path, &how, sizeof how);
    if (fd >= 0) {
      here.openat2_state = 1;
      return static_cast<int>(fd);
    }
    if (errno == EAGAIN) continue;  // a concurrent rename under "..": try again
    if (here.openat2_state != 1 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
      here.openat2_state = 0;
      return -2;
    }
    return -1;
  }
  return -2;
}

// The component-by-component walk.  On success *dir_out is a descriptor of
// the directory holding the last component (owned by the caller) and last
// the component itself ("." when the path names a directory).
struct walker {
  std::vector<unique_fd> dirs;  // dirs[0] is a copy of the root
  int links = 0;

  int top() const { return dirs.back().get(); }

  int start() {
    dirs.clear();
    int fd = fcntl(root.root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    dirs.emplace_back(fd);
    return 0;
  }

  // Descends through every component of rest but the last; the last is
  // returned in *last.  0, -1 (errno), or -3 for an escape.
  int walk(std::string rest, std::string* last) {
    for (;;) {
      size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        if (rest == "..") {
          if (dirs.size() == 1) return -3;
          dirs.pop_back();
          rest = ".";
        }
        *last = rest.empty() ? "." : rest;
        return 0;
      }
      std::string comp = rest.substr(0, slash);
      rest.erase(0, slash + 1);
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") {
        if (dirs.size() == 1) return -3;
        dirs.pop_back();
        continue;
      }
      int fd = openat(top(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        dirs.emplace_back(fd);
        continue;
      }
      if (errno != ENOTDIR && errno != ELOOP) return -1;
      std::string target;
      int r = read_link(comp, &target);
      if (r != 0) return r;
      rest = target + "/" + rest;
    }
  }

  // Reads the link comp in the current directory: 0 with its target, -1
  // (ENOTDIR when comp is not a link, ELOOP past the limit) or -3 for an
  // absolute target.
  int read_link(const std::string& comp, std::string* target) {
    char buf[MAXPATHLEN];
    ssize_t n = readlinkat(top(), comp.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      errno = ENOTDIR;
      return -1;
    }
    if (++links > MAX_LINKS) {
      errno = ELOOP;
      return -1;
    }
    buf[n] = '\0';
    if (buf[0] == '/') return -3;
    *target = buf;
    return 0;
  }
};

int walk_parent(const char* path, const char* shown, walker* w, std::string* last) {
  if (w->start() < 0) return -1;
  int r = w->walk(path, last);
  if (r == -3) {
    report_escape(shown);
    return -1;
  }
  return r;
}

int fallback_open(const char* path, int flags, mode_t mode) {
  walker w;
  std::string last;
  if (walk_parent(path, path, &w, &last) < 0) return -1;
  for (;;) {
    int fd = openat(w.top(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 && (flags & O_PATH) && !(flags & O_NOFOLLOW)) {
      // O_PATH | O_NOFOLLOW opens a final link itself; the caller asked for
      // what it points to, as openat2 gives (or refuses) it.
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        close(fd);
        fd = -1;
        errno = ELOOP;
      }
    }
    if (fd >= 0 || (flags & O_NOFOLLOW)) return fd;
    if (errno != ELOOP && errno != ENOTDIR) return -1;
    int saved = errno;
    std::string target;
    int r = w.read_link(last, &target);
    if (r == -3) {
      report_escape(path);
      return -1;
    }
    if (r < 0) {
      if (errno == ENOTDIR) errno = saved;  // not a link: the open's own error
      return -1;
    }
    r = w.walk(target, &last);
    if (r == -3) {
      report_escape(path);
      return -1;
    }
    if (r < 0) return -1;
  }
}

}  // namespace

int beneath_set_root() {
  int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  beneath_clear_root();
  root.root_fd = fd;
  return 0;
}

void beneath_clear_root() {
  if (root.root_fd >= 0) close(root.root_fd);
  root.root_fd = -1;
  for (cache_slot& slot : here.cache) {
    slot.dir.clear();
    slot.fd.reset();
  }
}

void beneath_forget(const char* path) {
  size_t len = strlen(path);
  for (cache_slot& slot : here.cache) {
    if (slot.fd && slot.dir.compare(0, len, path) == 0 &&
        (slot.dir.size() == len || slot.dir[len] == '/')) {
      slot.dir.clear();
      slot.fd.reset();
    }
  }
}

bool beneath_active() { return root.root_fd >= 0; }

bool last_resolve_escaped() { return here.escaped; }

void beneath_force_fallback(bool on) { root.force_fallback = on; }

int resolve_parent(const char* path, resolved_path* out) {
  here.escaped = false;
  out->owned.reset();
  if (!resolved_here(path)) {
    out->dirfd = AT_FDCWD;
    out->last = path;
    return 0;
  }
  const char* slash = strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  if (*last == '\0' || strcmp(last, "..") == 0) last = ".";
  if (strlen(last) >= sizeof out->buf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!slash) {
    if (strcmp(path, "..") == 0) {
      report_escape(path);
      return -1;
    }
    out->dirfd = root.root_fd;
    copy_limited(out->buf, last, sizeof out->buf - 1);
    out->last = out->buf;
    return 0;
  }
  std::string dir(path, static_cast<size_t>(slash - path));
  if (strcmp(slash + 1, "..") == 0) dir = path;  // "a/.." names a directory itself
  if (dir.empty()) dir = ".";
  copy_limited(out->buf, last, sizeof out->buf - 1);
  out->last = out->buf;
  for (cache_slot& slot : here.cache) {
    if (slot.fd && slot.dir == dir) {
      out->dirfd = slot.fd.get();
      return 0;
    }
  }
  int fd = try_openat2(dir.c_str(), O_PATH | O_DIRECTORY, 0);
  if (fd == -1 && errno == EXDEV) {
    report_escape(path);
    return -1;
  }
  if (fd == -2) {
    walker w;
    std::string tail;
    if (walk_parent((dir + "/.").c_str(), path, &w, &tail) < 0) return -1;
    fd = w.dirs.back().release();
  }
  if (fd < 0) return -1;
  here.cache[1] = std::move(here.cache[0]);
  here.cache[0].fd.reset(fd);
  here.cache[0].dir = dir;
  out->dirfd = fd;
  return 0;
}

int open_beneath(const char* path, int flags, mode_t mode) {
  here.escaped = false;
  if (!resolved_here(path)) return open(path, flags | O_CLOEXEC, mode);
  int fd = try_openat2(path, flags, mode);
  if (fd == -1 && errno == EXDEV) {
    report_escape(path);
    return -1;
  }
  if (fd != -2) return fd;
  return fallback_open(path, flags, mode);
}

}  // namespace kavit
