/*
 * Carries out the receiving side's changes to the file system, from single calls up to whole file
 * moves. A typical change first asks refused whether the run may write, tells the look-ahead which
 * path is about to change, resolves the parent directory beneath the destination root, and then
 * acts on the last component through that directory's descriptor. On these wrappers rest temporary
 * files, attributes, recursive removal and hard links. A received file gets its name from
 * create_temp_file and its place from move_into_place, which renames it or, across file systems,
 * copies it to a neighbouring name first. Failures travel between the layers in errno, so cleanup
 * done between a failure and its message has to preserve it.
 */
#include "transfer/fsops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flist/flist.h"
#include "flist/hlink.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "support/log.h"
#include "support/util.h"
#include "transfer/beneath.h"
#include "transfer/lookahead.h"

namespace kavit {

namespace {

// A copy cut short must not pass for a whole one: it is removed, and errno
// keeps the cause for the caller's own message.
void discard_copy(const char* dest) {
  int saved_errno = errno;
  fs_unlink(dest);
  errno = saved_errno;
}

// 1 when the call must not touch the file system (it then gives `value`),
// with errno EROFS on a read-only module.
bool refused(int* result, int dry_value) {
  // The dry run is tested first, so with both settings on the caller gets dry_value and errno
  // stays as it was. When the answer is false *result is not written, and the caller must set it
  // from its own system call.
  if (opt.dry_run) {
    *result = dry_value;
    return true;
  }
  if (opt.read_only) {
    errno = EROFS;
    *result = -1;
    return true;
  }
  return false;
}

// The entry's path examined the way the list builder examines it: the link
// itself, or what it points to under --copy-links.
int stat_entry_path(const char* path, struct stat* st) {
  return opt.copy_links ? fs_stat(path, st) : fs_lstat(path, st);
}

int set_times_at(const char* path, int64_t modtime) {
  lookahead_note_change(path, false);  // the times of path alone
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  // The access time becomes the present moment and the modification time is set to a whole second.
  // The nanoseconds are cleared because the entry carries seconds only, which is also all that
  // apply_attributes compares.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(modtime);
  times[1].tv_nsec = 0;
  return utimensat(rp.dirfd, rp.last, times, AT_SYMLINK_NOFOLLOW);
}

#if defined(__linux__) && !defined(SYS_fchmodat2)
#define SYS_fchmodat2 452
#endif

// Sets the mode of the object an O_PATH descriptor holds (st is its status,
// dirfd/name where it was opened).  fchmodat2 does it directly (Linux 6.6);
// before that the descriptor's /proc name does; without /proc (a chroot) a
// regular file or directory is opened for real, which has no side effects,
// and checked to be the same object.
int chmod_pinned(int fd, const struct stat& st, int dirfd, const char* name, mode_t mode) {
  // The receiver's writer threads share this flag; it only ever turns false.
  static std::atomic<bool> have_fchmodat2{true};
  // Relaxed order is enough because the flag guards no other data: a thread that still reads true
  // makes one needless call, gets ENOSYS and goes on to the next method.
  if (have_fchmodat2.load(std::memory_order_relaxed)) {
    if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    // Any other error is the kernel's real answer about this object, and the older methods must
    // not be tried to get round it.
    if (errno != ENOSYS) return -1;
    have_fchmodat2.store(false, std::memory_order_relaxed);
  }
  char proc[64];
  // For descriptor 7 the name is /proc/self/fd/7. chmod follows it to the object the descriptor
  // holds, whatever the original name refers to by now.
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (chmod(proc, mode) == 0) return 0;
  // ENOENT here means that /proc is not there, since the descriptor itself is open. Other errors
  // concern the object and are final.
  if (errno != ENOENT) return -1;
  // Opening a device or a FIFO can block or act on the device, so for these types the last method
  // gives up instead.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // The name may have come to mean something else since st was read, so the open neither follows a
  // link, nor waits on a FIFO, nor takes a controlling terminal.
  unique_fd real(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!real) return -1;
  struct stat now;
  if (fstat(real.get(), &now) < 0) return -1;
  // Device and inode number together identify an object. Only when both match does the new
  // descriptor stand for the one that was pinned, and the mode is then set through the descriptor,
  // not the name.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    errno = EAGAIN;  // the name moved on to another object meanwhile
    return -1;
  }
  return fchmod(real.get(), mode);
}

// A xorshift generator for temporary name suffixes. The numbers only make clashes rare; that a
// name is unique rests on the exclusive create, so they must not be used where unpredictability
// matters.
uint32_t next_random() {
  // Each thread has its own state, so no lock is needed. The address of that state goes into the
  // seed, which keeps two threads seeded in the same microsecond apart.
  thread_local uint64_t state = 0;
  // Zero marks an unseeded state and is also the one value the shifts can never leave. From a
  // nonzero state they never reach zero, so seeding happens once per thread.
  if (state == 0) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    state = (static_cast<uint64_t>(tv.tv_sec) << 20) ^ static_cast<uint64_t>(tv.tv_usec) ^
            (static_cast<uint64_t>(getpid()) << 40) ^ 0x9e3779b97f4a7c15ull ^
            reinterpret_cast<uintptr_t>(&state);
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint32_t>(state >> 16);
}

}  // namespace

int fs_unlink(const char* path) {
  int r;
  if (refused(&r, 0)) return r;
  // Noted before the attempt, so a removal that then fails has still been announced as a change.
  lookahead_note_change(path, true);
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  return unlinkat(rp.dirfd, rp.last, 0);
}

int fs_symlink(const char* target, const char* path) {
  int r;
  if (refused(&r, 0)) return r;
  lookahead_note_change(path, true);
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  return symlinkat(target, rp.dirfd, rp.last);
}

int fs_link(const char* existing, const char* path) {
  int r;
  if (refused(&r, 0)) return r;
  lookahead_note_change(path, true);
  resolved_path from;
  resolved_path to;
  if (resolve_parent(existing, &from) < 0 || resolve_parent(path, &to) < 0) return -1;
  // With no flags linkat does not follow a symbolic link named by existing; the new name becomes
  // another link to the symbolic link itself.
  return linkat(from.dirfd, from.last, to.dirfd, to.last, 0);
}

int fs_chown(const char* path, uid_t uid, gid_t gid) {
  int r;
  if (refused(&r, 0)) return r;
  lookahead_note_change(path, true);  // who may look beneath
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  // An id of -1 leaves that half of the ownership alone, which apply_attributes uses to change
  // only the user or only the group. A symbolic link is changed itself, not its target.
  return fchownat(rp.dirfd, rp.last, uid, gid, AT_SYMLINK_NOFOLLOW);
}

int fs_mknod(const char* path, mode_t mode, uint64_t dev) {
  int r;
  if (refused(&r, 0)) return r;
  lookahead_note_change(path, true);
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  return mknodat(rp.dirfd, rp.last, mode, static_cast<dev_t>(dev));
}

int fs_rmdir(const char* path) {
  int r;
  if (refused(&r, 0)) return r;
  lookahead_note_change(path, true);
  // A remembered descriptor would keep the removed directory open and be used again if the name is
  // recreated. For "a/b" this drops "a/b" and "a/b/c" but keeps "a/bc" and the parent "a".
  beneath_forget(path);
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  return unlinkat(rp.dirfd, rp.last, AT_REMOVEDIR);
}

int fs_open(const char* path, int flags, mode_t mode) {
  int r;
  // A dry run gives -1 without setting errno, so the caller must not take errno as the reason. On
  // a read-only module every open through here fails with EROFS, whatever the flags ask for.
  if (opt.dry_run) return -1;
  if (refused(&r, -1)) return r;
  if (flags & O_CREAT) lookahead_note_change(path, true);
  return open_beneath(path, flags, mode);
}

int fs_chmod(const char* path, mode_t mode) {
  int r;
  if (refused(&r, 0)) return r;
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  // Never through a symlink: its target may lie anywhere.  The name is
  // pinned to one object first, and the mode set on that object: a link
  // swapped in between the check and the change is never followed.
  unique_fd fd(openat(rp.dirfd, rp.last, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  // Who may look beneath it.  The permissions are set again after every
  // change of times (apply_attributes): the same bits again change nothing.
  if ((st.st_mode & 07777) != (mode & 07777)) lookahead_note_change(path, true);
  // The caller may pass a whole st_mode. The mask removes the file type, so 0100644 becomes 0644,
  // while the set-id and sticky bits are kept.
  return chmod_pinned(fd.get(), st, rp.dirfd, rp.last, mode & 07777);
}

int fs_rename(const char* from, const char* to) {
  int r;
  if (refused(&r, 0)) return r;
  lookahead_note_change(from, true);
  lookahead_note_change(to, true);
  // Both names change meaning: after "a" is renamed to "b", a remembered "a/sub" would still lead
  // into the moved directory, and a remembered "b" to whatever was replaced.
  beneath_forget(from);
  beneath_forget(to);
  resolved_path a;
  resolved_path b;
  if (resolve_parent(from, &a) < 0 || resolve_parent(to, &b) < 0) return -1;
  return renameat(a.dirfd, a.last, b.dirfd, b.last);
}

int fs_mkdir(const char* path, mode_t mode) {
  int r;
  if (refused(&r, 0)) return r;
  lookahead_note_change(path, true);
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  return mkdirat(rp.dirfd, rp.last, mode);
}

// Fills in the six X characters of the caller's buffer and returns that same pointer, or null with
// errno set, except in a dry run, where errno is left alone. Nothing is created, so the caller
// must open the name with O_EXCL and be ready for it to fail.
char* fs_mktemp(char* path_template) {
  if (opt.dry_run) return nullptr;
  if (opt.read_only) {
    errno = EROFS;
    return nullptr;
  }
  size_t len = strlen(path_template);
  if (len < 6 || strcmp(path_template + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Only a name: the exclusive create that follows is what claims it.
  for (int attempt = 0; attempt < 100; attempt++) {
    // The 62 letters and digits are the whole array without its final NUL, so the remainder is
    // always a valid index and never picks the terminator.
    for (size_t i = len - 6; i < len; i++) path_template[i] = letters[next_random() % 62];
    struct stat st;
    if (fs_lstat(path_template, &st) < 0) {
      // A missing parent directory gives ENOENT as well, so the name then passes as free.
      // create_temp_file relies on this: its open fails with ENOENT and it can make the parents.
      if (errno == ENOENT) return path_template;
      // Another random suffix cannot bring the path back inside the root, and every further
      // attempt would log the refusal again.
      if (last_resolve_escaped()) return nullptr;
    }
  }
  errno = EEXIST;
  return nullptr;
}

// Creates the file with a single resolution of its directory and one system call for each name
// tried. Gives the open descriptor with path_template holding the chosen name, -2 when the path
// leads outside the root, or -1 for anything else. No message is logged here except the one for an
// escape.
int fs_create_temp(char* path_template, mode_t perms) {
  if (opt.dry_run || opt.read_only) return -1;
  size_t len = strlen(path_template);
  if (len < 6 || strcmp(path_template + len - 6, "XXXXXX") != 0) return -1;
  resolved_path rp;
  if (resolve_parent(path_template, &rp) < 0) return last_resolve_escaped() ? -2 : -1;
  // The last component is the one resolve_parent copied out: its X
  // characters are filled in there and in the template alike.
  size_t last_len = strlen(rp.last);
  if (last_len < 6) return -1;
  // For a path resolved beneath the root, last points into rp.buf, and the template needs its own
  // copy of each letter because the caller goes on to use that name. Otherwise last is
  // path_template itself and the two writes land on the same byte. Both are writable, so the cast
  // is sound.
  char* mine = const_cast<char*>(rp.last) + last_len - 6;
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; attempt++) {
    for (size_t i = 0; i < 6; i++) {
      char c = letters[next_random() % 62];
      mine[i] = c;
      path_template[len - 6 + i] = c;
    }
    int fd = openat(rp.dirfd, rp.last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
    if (fd >= 0) return fd;
    // Only a name already taken is worth another suffix. Errors such as a missing directory would
    // be the same for every name.
    if (errno != EEXIST) break;
  }
  // The X characters are put back because create_temp_file hands the same template to fs_mktemp,
  // which rejects one that does not end in them.
  memcpy(path_template + len - 6, "XXXXXX", 6);
  return -1;
}

// Tries the quick way first, then goes through fs_mktemp and fs_open, which can repair a missing
// parent directory and yield the errno for the message. On success the caller owns the descriptor
// and path_template holds the real name.
int create_temp_file(char* path_template, mode_t perms) {
  int fast = fs_create_temp(path_template, perms);
  if (fast >= 0) return fast;
  // The refusal has already been logged by the resolution; going on to fs_mktemp would only log it
  // a second time.
  if (fast == -2) {
    log_message(MSG_ERROR, "mktemp %s failed\n", path_template);
    return -1;
  }
  if (!fs_mktemp(path_template)) {
    log_message(MSG_ERROR, "mktemp %s failed\n", path_template);
    return -1;
  }
  int fd = fs_open(path_template, O_WRONLY | O_CREAT | O_EXCL, perms);
  // Under --relative the directories above the file may not exist yet. They are made once and the
  // same name is opened again; a second failure is final.
  if (fd < 0 && opt.relative && errno == ENOENT) {
    char copy[MAXPATHLEN];
    copy_limited(copy, path_template, MAXPATHLEN - 1);
    create_parent_dirs(copy);
    fd = fs_open(path_template, O_WRONLY | O_CREAT | O_EXCL, perms);
  }
  if (fd < 0) log_message(MSG_ERROR, "open %s : %s\n", path_template, strerror(errno));
  return fd;
}

int fs_stat(const char* path, struct stat* st) {
  if (!beneath_active() || path[0] == '/') return stat(path, st);
  // O_PATH needs no read permission on the file and does not open a device or FIFO for use, so any
  // object that can be reached can be examined. A final link is followed, but only within the
  // root.
  int fd = open_beneath(path, O_PATH, 0);
  if (fd < 0) return -1;
  int r = fstat(fd, st);
  int saved = errno;
  close(fd);
  errno = saved;
  return r;
}

int fs_lstat(const char* path, struct stat* st) {
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  return fstatat(rp.dirfd, rp.last, st, AT_SYMLINK_NOFOLLOW);
}

int fs_fstat(int fd, struct stat* st) { return fstat(fd, st); }

// Brings times, owner and mode in line with the entry, in that order. A null st makes it examine
// the path itself; a given st must describe the path as it is now, because all comparisons use it.
// Returns 1 when something was changed; 0 can mean either that nothing differed or that a step
// failed and was logged.
int apply_attributes(const char* path, const file_entry* entry, const struct stat* st, int report) {
  if (opt.dry_run) return 0;
  struct stat own;
  if (!st) {
    if (stat_entry_path(path, &own) != 0) {
      log_message(MSG_ERROR, "stat %s : %s\n", path, strerror(errno));
      return 0;
    }
    st = &own;
  }
  int updated = 0;
  bool is_link = S_ISLNK(st->st_mode);

  if (opt.times && !is_link && st->st_mtime != entry->modtime) {
    if (set_times_at(path, entry->modtime) != 0 && !S_ISDIR(st->st_mode)) {
      log_message(MSG_ERROR, "failed to set times on %s : %s\n", path, strerror(errno));
      return 0;
    }
    updated = 1;
  }

  if (opt.is_root || !opt.daemon) {
    // Only root may give a file to another user, so the owner is compared for root alone. The
    // group is tried for other users too, since they may change to a group they belong to.
    bool change_owner = opt.is_root && opt.owner && st->st_uid != entry->uid;
    bool change_group = opt.group && st->st_gid != entry->gid;
    if (change_owner || change_group) {
      uid_t uid =
          opt.is_root && opt.owner ? static_cast<uid_t>(entry->uid) : static_cast<uid_t>(-1);
      gid_t gid = opt.group ? static_cast<gid_t>(entry->gid) : static_cast<gid_t>(-1);
      if (fs_chown(path, uid, gid) != 0) {
        // Without --owner and at low verbosity a refused group change is passed over quietly, and
        // the permissions below are still set.
        if (opt.owner || opt.verbose > 1) {
          log_message(MSG_ERROR, "chown %s : %s\n", path, strerror(errno));
          return 0;
        }
      } else {
        updated = 1;
      }
    }
  }

  // This must follow the chown, which can clear the set-id bits while st still shows the old mode.
  // An entry mode of 0104755 leaves 0104000 after & ~0777, so any update above sets the mode again
  // even when it equals st_mode.
  if (opt.perms && !is_link &&
      (st->st_mode != entry->mode || (updated && (entry->mode & ~0777u)))) {
    if (fs_chmod(path, entry->mode) != 0) {
      log_message(MSG_ERROR, "failed to set permissions on %s : %s\n", path, strerror(errno));
      return 0;
    }
    updated = 1;
  }

  if (report && opt.verbose > 1) {
    if (updated)
      log_message(MSG_INFO, "%s\n", path);
    else
      log_message(MSG_INFO, "%s is uptodate\n", path);
  }
  return updated;
}

// The same steps as apply_attributes, done through an open descriptor: no name is resolved, no
// link can be met, and the path serves only for messages. The order matters here for the same
// reason, with the mode last.
int apply_attributes_fd(int fd, const char* path, const file_entry* entry) {
  if (opt.dry_run) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    log_message(MSG_ERROR, "stat %s : %s\n", path, strerror(errno));
    return 0;
  }
  int updated = 0;
  if (opt.times && st.st_mtime != entry->modtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(entry->modtime);
    times[1].tv_nsec = 0;
    int r;
    // When refused answers true it has already put the result in r; otherwise the system call
    // supplies it. The dry run returned above, so a refusal here means a read-only module and r is
    // -1.
    if (!refused(&r, 0)) r = futimens(fd, times);
    if (r != 0) {
      log_message(MSG_ERROR, "failed to set times on %s : %s\n", path, strerror(errno));
      return 0;
    }
    updated = 1;
  }
  if (opt.is_root || !opt.daemon) {
    bool change_owner = opt.is_root && opt.owner && st.st_uid != entry->uid;
    bool change_group = opt.group && st.st_gid != entry->gid;
    if (change_owner || change_group) {
      uid_t uid =
          opt.is_root && opt.owner ? static_cast<uid_t>(entry->uid) : static_cast<uid_t>(-1);
      gid_t gid = opt.group ? static_cast<gid_t>(entry->gid) : static_cast<gid_t>(-1);
      int r;
      if (!refused(&r, 0)) r = fchown(fd, uid, gid);
      if (r != 0) {
        if (opt.owner || opt.verbose > 1) {
          log_message(MSG_ERROR, "chown %s : %s\n", path, strerror(errno));
          return 0;
        }
      } else {
        updated = 1;
      }
    }
  }
  if (opt.perms && (st.st_mode != entry->mode || (updated && (entry->mode & ~0777u)))) {
    int r;
    if (!refused(&r, 0)) r = fchmod(fd, entry->mode & 07777);
    if (r != 0) {
      log_message(MSG_ERROR, "failed to set permissions on %s : %s\n", path, strerror(errno));
      return 0;
    }
    updated = 1;
  }
  return updated;
}

// Removes whatever the path names, trying the cheapest call first, and gives 0 once it is gone. A
// path that does not exist counts as removed, also when it disappears between two steps.
int remove_path(const char* path) {
  if (fs_unlink(path) == 0 || errno == ENOENT) return 0;
  // fs_lstat below can overwrite errno, and for anything but a directory it is the unlink's error
  // that explains the failure.
  int unlink_errno = errno;
  struct stat st;
  if (fs_lstat(path, &st) != 0) {
    log_message(MSG_ERROR, "stat(%s) : %s\n", path, strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_message(MSG_ERROR, "unlink(%s) : %s\n", path, strerror(unlink_errno));
    return -1;
  }
  if (fs_rmdir(path) == 0 || errno == ENOENT) return 0;
  // The contents are deleted only when both --force and --recursive are given and the directory is
  // merely not empty. Systems may report that as either ENOTEMPTY or EEXIST.
  if (!(opt.force && opt.recursive && (errno == ENOTEMPTY || errno == EEXIST))) {
    log_message(MSG_ERROR, "rmdir(%s) : %s\n", path, strerror(errno));
    return -1;
  }
  int fd = open_beneath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    log_message(MSG_ERROR, "opendir(%s): %s\n", path, strerror(errno));
    // fdopendir takes over the descriptor only when it succeeds, after which closedir closes it.
    // On failure it still belongs to this function.
    if (fd >= 0) close(fd);
    return -1;
  }
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    char child[MAXPATHLEN];
    if (format_bounded(child, MAXPATHLEN, "%s/%s", path, d->d_name) < 0) {
      log_message(MSG_ERROR, "rmdir(%s) : %s\n", path, strerror(ENAMETOOLONG));
      closedir(dir);
      return -1;
    }
    if (opt.verbose > 0) log_message(MSG_INFO, "deleting %s\n", child);
    // Each level of the recursion keeps its directory open and its own path buffer on the stack.
    // The first child that cannot be removed ends the whole walk, and what was deleted before it
    // stays deleted.
    if (remove_path(child) != 0) {
      closedir(dir);
      return -1;
    }
  }
  closedir(dir);
  if (fs_rmdir(path) != 0) {
    log_message(MSG_ERROR, "rmdir(%s) : %s\n", path, strerror(errno));
    return -1;
  }
  return 0;
}

namespace {

// True only when the temporary file itself was renamed into place. False covers failures but also
// a completed copy across file systems, so a caller must not read it as an error; failures are
// recorded through note_file_failure.
bool move_into_place_as(const char* final_name, const char* temp_name, const file_entry* entry,
                        bool attributes_set) {
  if (opt.backup) {
    char backup[MAXPATHLEN];
    if (strlen(final_name) + strlen(opt.suffix) > MAXPATHLEN - 1) {
      log_message(MSG_ERROR, "backup filename too long\n");
      note_file_failure();
      return false;
    }
    format_bounded(backup, MAXPATHLEN, "%s%s", final_name, opt.suffix);
    // ENOENT means there is no old file to keep, which is normal for a new one.
    if (fs_rename(final_name, backup) != 0 && errno != ENOENT) {
      log_message(MSG_ERROR, "rename %s %s : %s\n", final_name, backup, strerror(errno));
      note_file_failure();
      return false;
    }
  }
  if (fs_rename(temp_name, final_name) == 0) {
    if (!attributes_set) apply_attributes(final_name, entry, nullptr, 0);
    return true;
  }
  // An escape from the root is reported with EXDEV too, the same errno a rename across file
  // systems gives. Only the latter may be answered with a copy.
  if (errno == EXDEV && !last_resolve_escaped()) {
    // The temporary file is on another file system (--temp-dir).  Copy it to
    // a new name beside the destination and rename that, so that a copy that
    // fails half-way never replaces the old file.
    char beside[MAXPATHLEN];
    const char* slash = strrchr(final_name, '/');
    // "dir/file" gives "dir/.file.XXXXXX" and "file" gives ".file.XXXXXX". Staying in the same
    // directory keeps the later rename within one file system.
    int ok = slash ? format_bounded(beside, MAXPATHLEN, "%.*s/.%s.XXXXXX",
                                    static_cast<int>(slash - final_name), final_name, slash + 1)
                   : format_bounded(beside, MAXPATHLEN, ".%s.XXXXXX", final_name);
    if (ok < 0 || !fs_mktemp(beside)) {
      log_message(MSG_ERROR, "copy %s -> %s : %s\n", temp_name, final_name,
                  strerror(ok < 0 ? ENAMETOOLONG : errno));
      note_file_failure();
    } else if (copy_file(temp_name, beside, entry->mode & 0777) != 0) {
      log_message(MSG_ERROR, "copy %s -> %s : %s\n", temp_name, final_name, strerror(errno));
      fs_unlink(beside);
      note_file_failure();
    } else if (fs_rename(beside, final_name) != 0) {
      log_message(MSG_ERROR, "rename %s -> %s : %s\n", beside, final_name, strerror(errno));
      fs_unlink(beside);
      note_file_failure();
    } else {
      // The copy is a new file made with only the basic permission bits, so it needs its
      // attributes even when attributes_set says the temporary file had them.
      apply_attributes(final_name, entry, nullptr, 0);
    }
  } else {
    log_message(MSG_ERROR, "rename %s -> %s : %s\n", temp_name, final_name, strerror(errno));
    note_file_failure();
  }
  fs_unlink(temp_name);
  return false;
}

}  // namespace

void move_into_place(const char* final_name, const char* temp_name, const file_entry* entry) {
  move_into_place_as(final_name, temp_name, entry, false);
}

// For a temporary file that already carries its final attributes: a rename keeps them, so they are
// not set again.
bool move_into_place_prepared(const char* final_name, const char* temp_name,
                              const file_entry* entry) {
  return move_into_place_as(final_name, temp_name, entry, true);
}

int create_parent_dirs(char* path) {
  while (*path == '/') path++;
  while (strncmp(path, "./", 2) == 0) path += 2;
  // For "a/b/f" this makes "a" and then "a/b", and leaves "f" alone. The string is cut at each
  // slash for the call and mended afterwards, so it must be writable. Failures are ignored, as
  // most often the directory exists already; the caller finds out from its next open.
  for (char* p = strchr(path, '/'); p != nullptr; p = strchr(p + 1, '/')) {
    *p = '\0';
    fs_mkdir(path, 0777 & ~opt.saved_umask);
    *p = '/';
  }
  return 0;
}

int set_modtime(const char* path, time_t modtime) {
  int result;
  if (refused(&result, 0)) return result;
  lookahead_note_change(path, false);
  struct utimbuf times;
  times.actime = time(nullptr);
  times.modtime = modtime;
  return utime(path, &times);
}

int copy_file(const char* source, const char* dest, mode_t mode) {
  int ifd = open(source, O_RDONLY | O_CLOEXEC);
  if (ifd < 0) {
    log_message(MSG_ERROR, "open %s: %s\n", source, strerror(errno));
    return -1;
  }
  // The old name is removed so that the exclusive create below starts a new file, and does not
  // write into one that may have other hard links.
  if (fs_unlink(dest) != 0 && errno != ENOENT) {
    log_message(MSG_ERROR, "unlink %s: %s\n", dest, strerror(errno));
    close(ifd);
    return -1;
  }
  int ofd = fs_open(dest, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, mode);
  if (ofd < 0) {
    log_message(MSG_ERROR, "open %s: %s\n", dest, strerror(errno));
    close(ifd);
    return -1;
  }
  char buf[8192];
  ssize_t got;
  while ((got = read_retry(ifd, buf, sizeof buf)) > 0) {
    if (write_full(ofd, buf, static_cast<size_t>(got)) < 0) {
      int write_errno = errno;
      log_message(MSG_ERROR, "write %s: %s\n", dest, strerror(write_errno));
      close(ifd);
      close(ofd);
      errno = write_errno;
      discard_copy(dest);
      return -1;
    }
  }
  // Kept before the two closes, which may change errno. It means something only when got is
  // negative, and that is tested after both descriptors are closed.
  int read_errno = errno;
  close(ifd);
  if (close(ofd) != 0) {
    // A delayed write error (a full disk on some file systems) shows here.
    log_message(MSG_ERROR, "close %s: %s\n", dest, strerror(errno));
    discard_copy(dest);
    return -1;
  }
  if (got < 0) {
    log_message(MSG_ERROR, "read %s: %s\n", source, strerror(read_errno));
    errno = read_errno;
    discard_copy(dest);
    return -1;
  }
  return 0;
}

namespace {

// A destination path examined the way the generator examines it, resolved
// beneath the destination like every other path the receiver uses.
int stat_destination(const char* path, struct stat* st) {
  return opt.copy_links ? fs_stat(path, st) : fs_lstat(path, st);
}

// Links the later member of a group to the member before it.
void make_hard_link(const file_entry* earlier, const file_entry* later) {
  char path[MAXPATHLEN];
  char prev_path[MAXPATHLEN];
  copy_limited(path, entry_path(later), MAXPATHLEN - 1);
  copy_limited(prev_path, entry_path(earlier), MAXPATHLEN - 1);

  struct stat prev_st;
  if (stat_destination(prev_path, &prev_st) != 0) return;  // the first member was not created
  struct stat st;
  int result = 0;
  if (stat_destination(path, &st) == 0) {
    // Same device and inode: the two names are already linked, as after an earlier run, and
    // nothing needs doing.
    if (st.st_dev == prev_st.st_dev && st.st_ino == prev_st.st_ino) return;
    // link does not replace an existing name, so the old one has to go first. If it cannot be
    // removed, result stays nonzero and the link is not attempted.
    result = fs_unlink(path);
  }
  if (result == 0) result = fs_link(prev_path, path);
  // A member that could not be linked is missing at the destination: the
  // run says so, with the reason, whatever the verbosity.
  if (result != 0) note_file_failure();
  if (opt.verbose > 0 || result != 0) {
    int err = errno;
    char shown[451], prev_shown[451];
    const char* a = message_path(path, shown, 450);
    const char* b = message_path(prev_path, prev_shown, 450);
    if (result == 0) {
      log_message(MSG_INFO, "%s => %s\n", a, b);
    } else {
      log_message(MSG_ERROR, "link %s => %s : %s\n", a, b, std::strerror(err));
    }
  }
}

}  // namespace

void finish_hard_links() {
  const file_entry* earlier;
  const file_entry* later;
  // Pairs are handled in table order because each member is linked to the one before it. In a
  // group A, B, C, B must share A's inode before C is linked to B, or C would keep B's old file.
  for (int i = 1; i < hard_link_table_size(); i++) {
    if (hard_link_pair(i, &earlier, &later)) make_hard_link(earlier, later);
  }
}

}  // namespace kavit
