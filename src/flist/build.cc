#include "flist/build.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delta/checksum.h"
#include "exclude/exclude.h"
#include "flist/flist.h"
#include "flist/uidlist.h"
#include "io/channel.h"
#include "io/multiplex.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

// The list's output is flushed whenever this much is buffered.
constexpr size_t LIST_FLUSH_BYTES = 8 * 1024;

void remember_filesystem(list_builder* b, const char* path) {
  struct stat st;
  if (stat_path(path, &st) == 0) b->top_device = st.st_dev;
}

// stat when links are followed (--copy-links), else lstat.
int examine(const char* path, struct stat* st, bool follow_links) {
  return follow_links ? stat(path, st) : lstat(path, st);
}

// Whether an entry on a device other than top_device is left out.  A
// directory whose parent is on the argument's device is kept (a mount point
// shows up empty).
bool skip_other_filesystem(dev_t top_device, const char* path, const struct stat* st,
                           bool follow_links) {
  if (!S_ISDIR(st->st_mode)) return true;
  const char* slash = std::strrchr(path, '/');
  if (!slash) return false;
  char parent[MAXPATHLEN];
  size_t len = static_cast<size_t>(slash - path);
  std::memcpy(parent, path, len);
  parent[len] = '\0';
  struct stat parent_st;
  if (examine(parent, &parent_st, follow_links) != 0) return false;
  return parent_st.st_dev != top_device;
}

int not_excluded(const list_builder* b, const char* path, const struct stat* st) {
  if (is_excluded(path, b->dir_excludes, st)) {
    if (opt.verbose > 2) {
      char shown[MESSAGE_PATH_KEEP + 1];
      log_message(MSG_INFO, "excluding file %s\n", message_path(path, shown));
    }
    return 0;
  }
  return 1;
}

void send_file_name_in(list_builder* b, int fd, file_list* list, const char* path, int dir_fd,
                       const char* base, int recurse, uint32_t base_flags, bool follow_links);

// --relative: sends the leading directories of name once per change of its
// directory part, with links not followed whatever --copy-links says.
void send_implied_dirs(list_builder* b, int fd, file_list* list, const char* name) {
  const char* last_slash = std::strrchr(name, '/');
  if (!last_slash) return;
  size_t dir_len = static_cast<size_t>(last_slash - name);
  if (std::strncmp(b->implied_dirs_sent, name, dir_len) == 0 &&
      b->implied_dirs_sent[dir_len] == '\0') {
    return;
  }
  std::memcpy(b->implied_dirs_sent, name, dir_len);
  b->implied_dirs_sent[dir_len] = '\0';

  char leading[MAXPATHLEN];
  for (const char* p = std::strchr(name + 1, '/'); p; p = std::strchr(p + 1, '/')) {
    size_t len = static_cast<size_t>(p - name);
    std::memcpy(leading, name, len);
    leading[len] = '\0';
    send_file_name_in(b, fd, list, leading, AT_FDCWD, nullptr, 0, 0, false);
  }
}

}  // namespace

int stat_path(const char* path, struct stat* st) { return examine(path, st, opt.copy_links); }

namespace {

// The deletion pass lists the destination while the generator replaces
// entries of the wrong type in it: a name read from a directory that is gone
// (ENOENT), no longer a link (EINVAL from readlink) or whose directory became
// a file (ENOTDIR) by the time it is examined is simply not there to delete.
// base: the entry was read from its directory (not named by an argument).
bool vanished_while_listed(const list_builder* b, const char* base) {
  return b->local_listing && base && (errno == ENOENT || errno == ENOTDIR || errno == EINVAL);
}

// make_file for path, which names base inside the open directory dir_fd
// when base is set.  Examining base relative to the directory costs the
// system one name lookup instead of a walk down the whole path, the bulk of
// listing a tree (performance-critical; see the benchmark).  The result is
// the same, since the walk's working directory never changes meanwhile.
// follow_links: examine what a symbolic link points to (--copy-links).
file_entry* make_file_in(list_builder* b, const char* path, int dir_fd, const char* base,
                         bool follow_links) {
  char name[MAXPATHLEN];
  copy_limited(name, path, MAXPATHLEN - 1);
  clean_name(name);

  char shown[MESSAGE_PATH_KEEP + 1];
  struct stat st;
  int r = base ? fstatat(dir_fd, base, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW)
               : examine(name, &st, follow_links);
  if (r != 0) {
    if (vanished_while_listed(b, base)) return nullptr;
    proto.io_error = 1;
    log_message(MSG_ERROR, "%s: %s\n", message_path(name, shown), std::strerror(errno));
    return nullptr;
  }
  if (S_ISDIR(st.st_mode) && !opt.recursive) {
    log_message(MSG_INFO, "skipping directory %s\n", message_path(name, shown));
    return nullptr;
  }
  if (opt.one_file_system && st.st_dev != b->top_device &&
      skip_other_filesystem(b->top_device, name, &st, follow_links)) {
    return nullptr;
  }
  if (!not_excluded(b, name, &st)) return nullptr;
  if (opt.verbose > 2) log_message(MSG_INFO, "make_file(%s)\n", message_path(name, shown));

  file_entry* entry = new_entry_split(name, &b->last_dirname, "make_file");
  entry->modtime = st.st_mtime;
  entry->length = st.st_size;
  entry->mode = st.st_mode;
  entry->uid = st.st_uid;
  entry->gid = st.st_gid;
  entry->rdev = st.st_rdev;
  entry->dev = st.st_dev;
  entry->inode = st.st_ino;

  if (S_ISLNK(st.st_mode)) {
    // One byte more than a target may have: a longer target would be cut
    // without notice, and the receiver would make a link to somewhere else.
    char target[MAXPATHLEN];
    ssize_t len =
        base ? readlinkat(dir_fd, base, target, MAXPATHLEN) : readlink(name, target, MAXPATHLEN);
    if (len > MAXPATHLEN - 1) {
      len = -1;
      errno = ENAMETOOLONG;
    }
    if (len < 0) {
      if (vanished_while_listed(b, base)) {
        std::free(entry);
        return nullptr;
      }
      proto.io_error = 1;
      log_message(MSG_ERROR, "readlink %s : %s\n", message_path(name, shown), std::strerror(errno));
      std::free(entry);
      return nullptr;
    }
    entry->link = strndup(target, static_cast<size_t>(len));
    if (!entry->link) out_of_memory("make_file");
  }

  if (opt.checksum && !b->local_listing) {
    entry->sum = static_cast<char*>(std::calloc(1, SUM_LENGTH));
    if (!entry->sum) out_of_memory("md4 sum");
    if (S_ISREG(st.st_mode)) whole_file_checksum(name, entry->sum, st.st_size);
  }

  if (b->base_dir) {
    entry->basedir = share_text(b->base_dir, std::strlen(b->base_dir), &b->last_basedir);
    if (!entry->basedir) out_of_memory("make_file");
  }

  if (!S_ISDIR(st.st_mode) && !b->local_listing) stats.size_total += st.st_size;
  return entry;
}

void send_file_name_in(list_builder* b, int fd, file_list* list, const char* path, int dir_fd,
                       const char* base, int recurse, uint32_t base_flags, bool follow_links) {
  file_entry* entry = make_file_in(b, path, dir_fd, base, follow_links);
  if (!entry) return;
  grow_file_list(list, "send_file_name");

  bool stored = entry->basename[0] != '\0';
  if (stored) {
    list->files[list->count++] = entry;
    send_file_entry(&b->wire, entry, fd, base_flags);
    // The receiving side examines its own paths as the entries arrive: it
    // gets them in small pieces, not one full buffer at a time.  (Framed
    // output keeps its frames as they are.)
    if (fd != -1 && output_pending() >= LIST_FLUSH_BYTES && !multiplex_out_on()) flush_output();
  }
  if (S_ISDIR(entry->mode) && recurse) {
    char dir[MAXPATHLEN];
    copy_limited(dir, entry_path(entry), MAXPATHLEN - 1);
    exclude_list_t saved = b->dir_excludes;
    scan_directory(b, fd, list, dir);
    b->dir_excludes = saved;
  }
  if (!stored) {
    free_entry(entry);
    std::free(entry);
  }
}

}  // namespace

file_entry* make_file(const char* path) {
  list_builder b;
  return make_file_in(&b, path, AT_FDCWD, nullptr, opt.copy_links);
}

void send_file_name(list_builder* b, int fd, file_list* list, const char* path, int recurse,
                    uint32_t base_flags) {
  send_file_name_in(b, fd, list, path, AT_FDCWD, nullptr, recurse, base_flags, opt.copy_links);
}

void scan_directory(list_builder* b, int fd, file_list* list, const char* dir) {
  char shown[MESSAGE_PATH_KEEP + 1];
  DIR* d = opendir(dir);
  if (!d) {
    if (b->local_listing && (errno == ENOENT || errno == ENOTDIR)) return;
    proto.io_error = 1;
    log_message(MSG_ERROR, "opendir(%s): %s\n", message_path(dir, shown), std::strerror(errno));
    return;
  }

  char name[MAXPATHLEN];
  copy_limited(name, dir, MAXPATHLEN - 1);
  size_t len = std::strlen(name);
  if (len == 0 || name[len - 1] != '/') {
    if (len == MAXPATHLEN - 1) {
      proto.io_error = 1;
      log_message(MSG_ERROR, "skipping long-named directory %s\n", message_path(name, shown));
      closedir(d);
      return;
    }
    name[len++] = '/';
    name[len] = '\0';
  }

  b->dir_excludes = nullptr;
  if (opt.cvs_exclude) {
    if (len + 10 > MAXPATHLEN - 1) {
      proto.io_error = 1;
      log_message(MSG_INFO, "cannot cvs-exclude in long-named directory %s\n",
                  message_path(name, shown));
    } else {
      std::memcpy(name + len, ".cvsignore", 11);
      b->dir_excludes = read_exclude_file(name, nullptr, 0, 0);
      name[len] = '\0';
    }
  }

  for (;;) {
    errno = 0;
    struct dirent* di = readdir(d);
    if (!di) {
      if (errno != 0) {
        proto.io_error = 1;
        name[len] = '\0';
        log_message(MSG_ERROR, "readdir(%s): %s\n", message_path(name, shown),
                    std::strerror(errno));
      }
      break;
    }
    const char* base = di->d_name;
    if (base[0] == '.' && (base[1] == '\0' || (base[1] == '.' && base[2] == '\0'))) continue;
    size_t base_len = std::strlen(base);
    if (len + base_len > MAXPATHLEN - 1) {
      // Cutting the name would list some other path.
      proto.io_error = 1;
      std::string whole = std::string(name, len) + base;
      log_message(MSG_ERROR, "%s : %s\n", message_path(whole.c_str(), shown),
                  std::strerror(ENAMETOOLONG));
      continue;
    }
    std::memcpy(name + len, base, base_len + 1);
    send_file_name_in(b, fd, list, name, dirfd(d), name + len, opt.recursive, 0, opt.copy_links);
  }

  if (b->dir_excludes) add_exclude("!", &b->dir_excludes, 0);
  closedir(d);
}

file_list* send_file_list(int fd, int argc, char** argv) {
  bool progress = opt.verbose && opt.recursive && !opt.is_server && fd != -1;
  if (progress) {
    log_message(MSG_INFO, "building file list ... ");
    log_flush(MSG_INFO);
  }
  int64_t start = io_totals.bytes_written;
  file_list* list = new_file_list("send_file_list");
  if (fd != -1) start_output_buffering(fd);
  list_builder b;
  b.local_listing = fd == -1;

  for (int i = 0; i < argc; i++) {
    char shown[MESSAGE_PATH_KEEP + 1];
    if (std::strlen(argv[i]) > MAXPATHLEN - 1) {
      // A cut name could list some other path.
      proto.io_error = 1;
      log_message(MSG_ERROR, "%s : %s\n", message_path(argv[i], shown),
                  std::strerror(ENAMETOOLONG));
      continue;
    }
    char buf[MAXPATHLEN];
    copy_limited(buf, argv[i], MAXPATHLEN - 1);
    size_t len = std::strlen(buf);
    if (len > 1 && buf[len - 1] == '/') append_limited(buf, ".", MAXPATHLEN - 1);

    struct stat st;
    if (stat_path(buf, &st) != 0) {
      proto.io_error = 1;
      log_message(MSG_ERROR, "%s : %s\n", message_path(buf, shown), std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode) && !opt.recursive) {
      log_message(MSG_INFO, "skipping directory %s\n", message_path(buf, shown));
      continue;
    }

    char* name = buf;
    const char* base = nullptr;
    if (opt.relative) {
      if (fd != -1 && std::strchr(name, '/')) send_implied_dirs(&b, fd, list, name);
    } else if (char* slash = std::strrchr(name, '/')) {
      *slash = '\0';
      base = slash == buf ? "/" : buf;
      name = slash + 1;
    }
    if (!*name) name = const_cast<char*>(".");

    if (base && *base) {
      char* saved_dir = push_dir(base, 1);
      if (!saved_dir) {
        proto.io_error = 1;
        log_message(MSG_ERROR, "push_dir %s : %s\n", message_path(base, shown),
                    std::strerror(errno));
        continue;
      }
      b.base_dir = base;
      if (opt.one_file_system) remember_filesystem(&b, name);
      send_file_name(&b, fd, list, name, opt.recursive, FL_TOP_LEVEL);
      b.base_dir = nullptr;
      if (pop_dir(saved_dir) != 0) {
        log_message(MSG_ERROR, "pop_dir %s : %s\n", message_path(base, shown),
                    std::strerror(errno));
        cleanup_and_exit(1);
      }
    } else {
      if (opt.one_file_system) remember_filesystem(&b, name);
      send_file_name(&b, fd, list, name, opt.recursive, FL_TOP_LEVEL);
    }
  }

  if (fd != -1) send_file_entry(&b.wire, nullptr, fd, 0);
  if (progress) log_message(MSG_INFO, "done\n");

  // The trailer depends on nothing the sort changes (the ids were recorded
  // as the entries went out): it goes first, so that the receiving side
  // sorts its copy while this side sorts its own.
  if (fd != -1) {
    if (proto.remote_version >= 15) send_uid_list(fd);
    if (proto.remote_version >= 17) write_int32(fd, proto.io_error);
    end_output_buffering();
    stats.file_list_bytes = static_cast<int32_t>(io_totals.bytes_written - start);
  }
  sort_file_list(list, 0);
  if (fd != -1) stats.file_count = list->count;
  if (opt.verbose > 2) log_message(MSG_INFO, "send_file_list done\n");
  return list;
}

}  // namespace kavit
