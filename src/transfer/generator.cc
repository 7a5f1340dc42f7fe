#include "transfer/generator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "delta/map_window.h"
#include "delta/signature.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "support/log.h"
#include "support/util.h"
#include "transfer/beneath.h"
#include "transfer/fsops.h"
#include "transfer/lookahead.h"
#include "transfer/phase.h"

namespace kavit {

namespace {

// The destination path examined the way the list builder examines a source:
// the link itself, or what it points to under --copy-links.  Resolved beneath
// the destination.
int stat_destination(const char* path, struct stat* st) {
  return opt.copy_links ? fs_stat(path, st) : fs_lstat(path, st);
}

// readlink beneath the destination; the length read, or -1.
ssize_t read_destination_link(const char* path, char* buf, size_t size) {
  resolved_path rp;
  if (resolve_parent(path, &rp) < 0) return -1;
  // readlinkat adds no terminator and cuts a long target short, so the caller keeps one byte free
  // and terminates the text itself.
  return readlinkat(rp.dirfd, rp.last, buf, size);
}

// Sockets and FIFOs are included because mknod creates them as well.
bool is_device_type(uint32_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode) || S_ISFIFO(mode);
}

// An empty sum set leaves nothing to match against, so the whole file has to be sent. In a dry run
// the index goes alone, and the reader of out_fd must expect the same.
void request_whole_file(int index, int out_fd) {
  write_int32(out_fd, index);
  if (!opt.dry_run) send_sum_set(nullptr, out_fd);
}

// What is known of the directories that files go into.  A directory that
// cannot hold a new file (missing, not a directory, not writable, on a
// read-only file system) is reported once and no file's data is asked for
// into it; a directory that could not be created is reported once and
// nothing below it is asked for or made.  A request only asked for data
// the receiver would then throw away, and every entry below a missing
// directory would repeat the same failure.
struct known_dirs {
  std::vector<std::string> unwritable_dirs{};  // reported, exact names
  std::vector<std::string> uncreated_dirs{};   // reported, with everything below
  std::string last_writable_dir{};
};
// Process-wide: the run's one destination tree and what it reported of it.
known_dirs dirs;

bool is_below(const char* path, const std::string& dir) {
  if (dir == ".") return path[0] != '/';
  size_t n = dir.size();
  return strncmp(path, dir.c_str(), n) == 0 && path[n] == '/';
}

bool below_uncreated(const char* path) {
  for (auto it = dirs.uncreated_dirs.rbegin(); it != dirs.uncreated_dirs.rend(); ++it) {
    if (is_below(path, *it)) return true;
  }
  return false;
}

// The directory a new file for path is made in: the temporary directory, or
// the part of path before its last "/".
std::string holding_dir(const char* path) {
  if (opt.temp_dir != nullptr) return opt.temp_dir;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// Whether a new file for path can be made; reports the directory the first
// time it cannot.
bool dir_can_hold(const char* path) {
  std::string dir = holding_dir(path);
  if (dir == dirs.last_writable_dir) return true;
  for (const std::string& d : dirs.unwritable_dirs) {
    if (d == dir) return false;
  }
  bool plain = opt.temp_dir != nullptr || dir[0] == '/';
  unique_fd fd(plain ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : open_beneath(dir.c_str(), O_RDONLY | O_DIRECTORY, 0));
  int err = 0;
  if (!fd) {
    err = errno;
  } else if (faccessat(fd.get(), ".", W_OK, AT_EACCESS) != 0) {
    err = errno;
  }
  // Under --relative the receiver makes missing parents itself.
  if (err == 0 || (err == ENOENT && opt.relative)) {
    dirs.last_writable_dir = dir;
    return true;
  }
  log_message(MSG_ERROR, "cannot create files in %s : %s\n", dir.c_str(), strerror(err));
  dirs.unwritable_dirs.push_back(dir);
  return false;
}

void make_directory(const char* path, const file_entry* entry, bool exists, const struct stat* st,
                    bool listed) {
  if (opt.dry_run) return;
  if (exists && !S_ISDIR(st->st_mode)) {
    if (fs_unlink(path) != 0) {
      log_message(MSG_ERROR, "unlink %s : %s\n", path, strerror(errno));
      note_file_failure();
      if (listed) dirs.uncreated_dirs.push_back(path);
      return;
    }
    exists = false;
  }
  if (!exists && listed && !dir_can_hold(path)) {
    dirs.uncreated_dirs.push_back(path);
    note_file_failure();
    return;
  }
  if (!exists && fs_mkdir(path, entry->mode & 07777) != 0 && errno != EEXIST) {
    bool made = false;
    if (opt.relative && errno == ENOENT) {
      char copy[MAXPATHLEN];
      copy_limited(copy, path, MAXPATHLEN - 1);
      create_parent_dirs(copy);
      made = fs_mkdir(path, entry->mode & 07777) == 0 || errno == EEXIST;
    }
    if (!made) {
      log_message(MSG_ERROR, "mkdir %s : %s (2)\n", path, strerror(errno));
      note_file_failure();
      if (listed) dirs.uncreated_dirs.push_back(path);
      return;
    }
  }
  // The receiver's last pass sets attributes again; the directory was
  // already listed by the generator's pass.  An existing directory's status
  // is the one just examined.
  if (apply_attributes(path, entry, exists ? st : nullptr, 0) && opt.verbose > 0 && listed)
    log_message(MSG_INFO, "%s/\n", path);
}

void make_symlink(const char* path, const file_entry* entry, bool exists, const struct stat* st) {
  const char* target = entry->link ? entry->link : "";
  if (opt.safe_links && unsafe_symlink(target, path)) {
    if (opt.verbose > 0) log_message(MSG_INFO, "ignoring unsafe symlink %s -> %s\n", path, target);
    return;
  }
  if (exists) {
    char buf[MAXPATHLEN];
    // On anything but a symlink readlinkat fails with EINVAL, so n is -1 and the object is
    // replaced below.
    ssize_t n = read_destination_link(path, buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = '\0';
      if (strcmp(buf, target) == 0) {
        apply_attributes(path, entry, st, 1);
        return;
      }
    }
  }
  // The result is not needed: if something is left in the way, fs_symlink fails with EEXIST and
  // that is logged.
  remove_path(path);
  if (fs_symlink(target, path) != 0) {
    log_message(MSG_ERROR, "link %s -> %s : %s\n", path, target, strerror(errno));
    note_file_failure();
    return;
  }
  apply_attributes(path, entry, nullptr, 0);
  if (opt.verbose > 0) log_message(MSG_INFO, "%s -> %s\n", path, target);
}

void make_device(const char* path, const file_entry* entry, bool exists, const struct stat* st) {
  // st_mode holds type and permissions together, so a node that differs only in its permissions is
  // made anew too.
  if (exists && st->st_mode == entry->mode && static_cast<uint64_t>(st->st_rdev) == entry->rdev) {
    apply_attributes(path, entry, st, 1);
    return;
  }
  remove_path(path);
  if (opt.verbose > 2) {
    log_message(MSG_INFO, "mknod(%s,0%o,0x%x)\n", path, entry->mode,
                static_cast<unsigned>(entry->rdev));
  }
  if (fs_mknod(path, entry->mode, entry->rdev) != 0) {
    log_message(MSG_ERROR, "mknod %s : %s\n", path, strerror(errno));
    note_file_failure();
    return;
  }
  apply_attributes(path, entry, nullptr, 0);
  if (opt.verbose > 0) log_message(MSG_INFO, "%s\n", path);
}

void request_regular_file(const char* path, const file_entry* entry, int index, int out_fd,
                          bool exists, int stat_errno, const struct stat* st) {
  bool asks = !opt.dry_run;  // a dry run writes nothing, so any directory will do
  if (!exists) {
    if (stat_errno == ENOENT) {
      if (asks && !dir_can_hold(path)) {
        note_file_failure();
        return;
      }
      request_whole_file(index, out_fd);
      return;
    }
    // A parent that is missing or not a directory is said once, here.
    if (asks && !dir_can_hold(path)) {
      note_file_failure();
      return;
    }
    if (opt.verbose > 1) log_message(MSG_ERROR, "recv_generator failed to open %s\n", path);
    note_file_failure();
    return;
  }
  if (!S_ISREG(st->st_mode)) {
    if (asks && !dir_can_hold(path)) {
      note_file_failure();
      return;
    }
    if (remove_path(path) != 0) {
      note_file_failure();
      return;
    }
    request_whole_file(index, out_fd);
    return;
  }
  if (opt.update && st->st_mtime > entry->modtime) {
    if (opt.verbose > 1) log_message(MSG_INFO, "%s is newer\n", path);
    return;
  }
  if (file_matches(path, entry, st)) {
    apply_attributes(path, entry, st, 1);
    return;
  }
  if (opt.dry_run) {
    write_int32(out_fd, index);
    return;
  }
  if (!dir_can_hold(path)) {
    note_file_failure();
    return;
  }
  if (opt.whole_file) {
    request_whole_file(index, out_fd);
    return;
  }
  unique_fd fd(open_beneath(path, O_RDONLY | O_NONBLOCK, 0));
  if (!fd) {
    log_message(MSG_ERROR, "failed to open %s : %s\n", path, strerror(errno));
    log_message(MSG_ERROR, "skipping %s\n", path);
    note_file_failure();
    return;
  }
  // The size now, not the size of the stat above: a basis that changed in
  // between is described as it is.
  struct stat now;
  int64_t size = fstat(fd.get(), &now) == 0 && S_ISREG(now.st_mode) ? now.st_size : 0;
  unique_map_window window(size > 0 ? map_file(fd.get(), size) : nullptr);
  if (opt.verbose > 3) log_message(MSG_INFO, "gen mapped %s of size %lld\n", path, (long long)size);
  sum_set* sums =
      generate_sums(window.get(), size, choose_block_length(entry->length, opt.block_size));
  if (opt.verbose > 2) log_message(MSG_INFO, "sending sums for %d\n", index);
  write_int32(out_fd, index);
  send_sum_set(sums, out_fd);
  free_sum_set(sums);
}

}  // namespace

bool file_matches(const char* path, const file_entry* entry, const struct stat* st) {
  if (st->st_size != entry->length) return false;
  if (opt.checksum && S_ISREG(st->st_mode)) {
    char sum[SUM_LENGTH];
    // Read beneath the destination, and through no link that took the
    // file's place since it was examined.
    unique_fd fd(open_beneath(
        path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (opt.copy_links ? 0 : O_NOFOLLOW), 0));
    if (!fd) return false;
    whole_file_checksum_fd(fd.get(), sum, st->st_size);
    return entry->sum && memcmp(sum, entry->sum, static_cast<size_t>(proto.strong_sum_length)) == 0;
  }
  return !opt.ignore_times && st->st_mtime == entry->modtime;
}

namespace {

// One entry, its destination path examined (exists, or the errno of the
// failed examination).
void handle_entry(const char* path, file_list* list, int index, int out_fd, bool exists,
                  int stat_errno, const struct stat* st) {
  const file_entry* entry = list->files[index];
  if (!opt.dry_run && below_uncreated(path)) {
    note_file_failure();  // its directory's failure was reported
    return;
  }
  if (S_ISDIR(entry->mode)) {
    // The receiver's last pass sets attributes only: a directory still
    // missing then is one the generator could not make, and said so.
    if (out_fd < 0 && (!exists || !S_ISDIR(st->st_mode))) return;
    make_directory(path, entry, exists, st, out_fd >= 0);
    return;
  }
  if (S_ISLNK(entry->mode) && opt.links) {
    make_symlink(path, entry, exists, st);
    return;
  }
  if (is_device_type(entry->mode) && opt.is_root && opt.devices) {
    make_device(path, entry, exists, st);
    return;
  }
  if (opt.hard_links && is_later_link(entry)) {
    if (opt.verbose > 1) log_message(MSG_INFO, "%s is a hard link\n", entry_path(entry));
    return;
  }
  if (!S_ISREG(entry->mode)) {
    log_message(MSG_INFO, "skipping non-regular file %s\n", path);
    return;
  }
  if (out_fd < 0) return;  // the receiver's pass handles directories only
  request_regular_file(path, entry, index, out_fd, exists, stat_errno, st);
}

// The first pass's visit of an entry: what the look-ahead found, when it
// still holds, else an examination now.
void first_visit(const char* path, file_list* list, int index, int out_fd, bool ahead) {
  if (opt.verbose > 2) log_message(MSG_INFO, "recv_generator(%s,%d)\n", path, index);
  struct stat st;
  // A result of 1 means the path exists, 0 that it could not be examined, and a negative one that
  // there is no answer yet. With 0, errno must hold the reason, because it is read below as after
  // a failed stat_destination.
  int found = ahead ? lookahead_take(index, path, &st) : -1;
  if (found < 0) found = stat_destination(path, &st) == 0 ? 1 : 0;
  handle_entry(path, list, index, out_fd, found == 1, found == 1 ? 0 : errno, &st);
}

}  // namespace

void recv_generator(const char* path, file_list* list, int index, int out_fd) {
  if (opt.verbose > 2) log_message(MSG_INFO, "recv_generator(%s,%d)\n", path, index);
  struct stat st;
  // Examined anew, since the path may have changed after the first pass.
  bool exists = stat_destination(path, &st) == 0;
  handle_entry(path, list, index, out_fd, exists, exists ? 0 : errno, &st);
}

void generate_files(int out_fd, file_list* list, const char* local_name, int redo_fd) {
  if (opt.verbose > 2) {
    log_message(MSG_INFO, "generator starting pid=%d count=%d\n", (int)getpid(), list->count);
  }
  for (int i = 0; i < list->count; i++) {
    file_entry* entry = list->files[i];
    if (!entry->basename) continue;
    uint32_t saved_mode = entry->mode;
    // Until the receiver's last pass the directory must stay writable for us.
    if (!opt.is_root && S_ISDIR(entry->mode)) entry->mode |= 0200;
    first_visit(local_name ? local_name : entry_path(entry), list, i, out_fd, !local_name);
    entry->mode = saved_mode;
  }
  lookahead_finish();

  if (opt.verbose > 2) log_message(MSG_INFO, "generate_files phase=%d\n", 1);
  write_int32(out_fd, -1);
  begin_generator_phase2();
  if (proto.remote_version < 13) return;

  for (;;) {
    int32_t index = read_int32(redo_fd);
    if (index == -1) break;
    if (index < 0 || index >= list->count || !list->files[index]->basename) {
      log_message(MSG_ERROR, "Invalid file index %d in generate_files (count=%d)\n", index,
                  list->count);
      cleanup_and_exit(1);
    }
    file_entry* entry = list->files[index];
    recv_generator(local_name ? local_name : entry_path(entry), list, index, out_fd);
  }
  if (opt.verbose > 2) log_message(MSG_INFO, "generate_files phase=%d\n", 2);
  write_int32(out_fd, -1);
}

}  // namespace kavit
