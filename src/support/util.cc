/*
 * Small helpers over the C library: bounded string copying and formatting, path cleaning, a
 * tracked working directory, wildcard expansion, descriptor I/O, name lookups and file locks. Two
 * pieces of process-wide state sit behind them. push_dir and pop_dir keep a textual copy of the
 * working directory in step with chdir, and a handle saved by the first is consumed by the second.
 * glob_expand cuts an argument into pieces and hands them to glob_expand_one, which refills a
 * budget that the directory callbacks draw down while glob runs.
 */
#include "support/util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/cleanup.h"
#include "support/log.h"

namespace kavit {

namespace {

// Filled by the first push_dir, so the text is empty until then; it is also empty when getcwd
// failed.
struct working_dir {
  char current_dir[MAXPATHLEN] = {};
  bool current_dir_filled = false;
};
// Process-wide: a cache of the process's working directory.
working_dir cwd;

// Removes n characters at p, keeping the terminating NUL.
void remove_chars(char* p, size_t n) { memmove(p, p + n, strlen(p + n) + 1); }

// A pattern comes from a daemon's client, and a module may hold links that
// lead back up the tree: "*/*/*/*" over a directory of links to "." names
// without end.  So the directories glob reads are read through functions
// that stop at a budget of names (and at once when a signal, such as the
// handshake's deadline, is pending).
constexpr size_t GLOB_NAMES_MAX = 1000000;  // directory entries one argument may read
struct glob_budget {
  size_t glob_names_left = 0;
  bool glob_budget_spent = false;
};
// Process-wide: glob's directory functions take no context of their own.
glob_budget glob_reads;

void* glob_opendir(const char* name) { return opendir(name); }
void glob_closedir(void* dir) { closedir(static_cast<DIR*>(dir)); }
// A null return looks like the end of a directory to glob, which then finishes normally with a
// partial list. The flag is what tells a spent budget from a real end. The call that finds a
// directory's end costs one unit too.
dirent* glob_readdir(void* dir) {
  if (pending_signal != 0) return nullptr;
  if (glob_reads.glob_names_left == 0) {
    glob_reads.glob_budget_spent = true;
    return nullptr;
  }
  glob_reads.glob_names_left--;
  return readdir(static_cast<DIR*>(dir));
}
int glob_lstat(const char* name, struct stat* st) { return lstat(name, st); }
int glob_stat(const char* name, struct stat* st) { return stat(name, st); }

// Stores piece (or "." when empty) at argv[*argc] and replaces it by the
// names glob finds, never going past maxargs.
void glob_expand_one(const char* piece, char** argv, int* argc, int maxargs) {
  // The caller has checked *argc < maxargs, since this slot is written without a test.
  char* arg = strdup(piece[0] != '\0' ? piece : ".");
  if (arg == nullptr) out_of_memory("glob_expand");
  argv[*argc] = arg;
  glob_t globbuf;
  memset(&globbuf, 0, sizeof globbuf);
  globbuf.gl_opendir = glob_opendir;
  globbuf.gl_closedir = glob_closedir;
  globbuf.gl_readdir = glob_readdir;
  globbuf.gl_lstat = glob_lstat;
  globbuf.gl_stat = glob_stat;
  glob_reads.glob_names_left = GLOB_NAMES_MAX;
  glob_reads.glob_budget_spent = false;
  int result = glob(arg, GLOB_ALTDIRFUNC, nullptr, &globbuf);
  // A pending signal also cuts the reads short, so it is looked at before the partial result is
  // used.
  check_pending_signal();
  if (glob_reads.glob_budget_spent) {
    log_message(MSG_ERROR, "ERROR: expanding %s read more than %zu names - aborting\n", arg,
                GLOB_NAMES_MAX);
    cleanup_and_exit(1);
  }
  // No match or a glob error keeps the pattern itself as the argument, already stored in the slot.
  if (result != 0 || globbuf.gl_pathc == 0) {
    globfree(&globbuf);
    (*argc)++;
    return;
  }
  // The first match takes over the slot that held arg.
  free(arg);
  for (size_t i = 0; i < globbuf.gl_pathc && *argc < maxargs; i++) {
    // Copied because globfree releases the names that glob returned.
    char* name = strdup(globbuf.gl_pathv[i]);
    if (name == nullptr) out_of_memory("glob_expand");
    argv[(*argc)++] = name;
  }
  globfree(&globbuf);
}

}  // namespace

// Callers use their pointer straight after this call, so they rely on it not returning.
void out_of_memory(const char* operation) {
  log_message(MSG_ERROR, "ERROR: out of memory in %s\n", operation);
  cleanup_and_exit(1);
}

void buffer_overflow(const char* operation) {
  log_message(MSG_ERROR, "ERROR: buffer overflow in %s\n", operation);
  cleanup_and_exit(1);
}

// The limit leaves out the NUL: dest needs limit + 1 bytes.
char* copy_limited(char* dest, const char* src, size_t limit) {
  size_t n = strnlen(src, limit);
  memcpy(dest, src, n);
  dest[n] = '\0';
  return dest;
}

// The limit is for the whole result, without its NUL: "abc" plus "defg" with limit 5 gives "abcde"
// and returns 5. A dest already at the limit stays as it is.
size_t append_limited(char* dest, const char* src, size_t limit) {
  size_t len = strlen(dest);
  if (len >= limit) return len;
  size_t n = strnlen(src, limit - len);
  memcpy(dest + len, src, n);
  dest[len + n] = '\0';
  return len + n;
}

// Here limit counts the NUL, unlike in copy_limited, and must be at least 1. A result of -1 means
// either a format error, with buf empty, or a cut text, with buf still terminated and usable.
int vformat_bounded(char* buf, size_t limit, const char* format, va_list ap) {
  buf[0] = '\0';
  int n = vsnprintf(buf, limit, format, ap);
  if (n < 0) {
    buf[0] = '\0';
    return -1;
  }
  if (static_cast<size_t>(n) >= limit) return -1;  // cut; buf holds limit - 1 characters
  return n;
}

int format_bounded(char* buf, size_t limit, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vformat_bounded(buf, limit, format, ap);
  va_end(ap);
  return n;
}

// On failure the result is null and the old block is still the caller's, so keep the old pointer
// until the result is checked.
void* realloc_or_alloc(void* block, size_t size) {
  return block == nullptr ? malloc(size) : realloc(block, size);
}

// Compares bytes as unsigned, so the order doesn't depend on whether char is signed: byte 0xe9
// sorts after "z" (233 - 122 = 111).
int u_strcmp(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    x++;
    y++;
  }
  return static_cast<int>(*x) - static_cast<int>(*y);
}

void lowercase(char* text) {
  for (; *text != '\0'; text++) {
    *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
  }
}

// Repeats until a pass changes nothing, because one removal can expose another: "a/.//b/" becomes
// "a/b" over several passes. A lone "/" is kept, ".." is left alone, and "./" becomes an empty
// string.
void clean_name(char* path) {
  if (path == nullptr) return;
  bool changed = true;
  while (changed) {
    changed = false;
    if (char* p = strstr(path, "/./")) {
      remove_chars(p + 1, 2);
      changed = true;
    }
    if (char* p = strstr(path, "//")) {
      remove_chars(p + 1, 1);
      changed = true;
    }
    if (strncmp(path, "./", 2) == 0) {
      remove_chars(path, 2);
      changed = true;
    }
    size_t len = strlen(path);
    if (len > 1 && path[len - 1] == '/') {
      path[len - 1] = '\0';
      changed = true;
    }
  }
}

// Returns null when chdir fails, with the cache still naming the old directory. With save set, the
// result is an allocated copy of the old name for pop_dir; without it, the result only signals
// success and points into the cache, so it must not go to pop_dir, which frees its argument.
char* push_dir(const char* dir, int save) {
  if (!cwd.current_dir_filled) {
    cwd.current_dir_filled = true;
    if (getcwd(cwd.current_dir, sizeof cwd.current_dir) == nullptr) cwd.current_dir[0] = '\0';
    cwd.current_dir[MAXPATHLEN - 1] = '\0';
  }
  if (chdir(dir) != 0) return nullptr;
  char* handle = cwd.current_dir;
  if (save) {
    handle = strdup(cwd.current_dir);
    if (handle == nullptr) out_of_memory("push_dir");
  }
  if (dir[0] == '/') {
    copy_limited(cwd.current_dir, dir, MAXPATHLEN - 1);
  } else {
    append_limited(cwd.current_dir, "/", MAXPATHLEN - 1);
    append_limited(cwd.current_dir, dir, MAXPATHLEN - 1);
  }
  clean_name(cwd.current_dir);
  return handle;
}

// Frees the handle even when chdir fails, and restores errno so that the caller sees chdir's error
// and not a side effect of free.
int pop_dir(char* handle) {
  int result = chdir(handle);
  if (result == 0) copy_limited(cwd.current_dir, handle, MAXPATHLEN - 1);
  int saved_errno = errno;
  free(handle);
  errno = saved_errno;
  return result == 0 ? 0 : -1;
}

const char* current_dir_name() { return cwd.current_dir; }

// Judges by text alone whether target climbs above the top of the tree that link_path is relative
// to. For link "a/b/l" the depth is 2, so "../../x" goes 1, 0, 1 and is accepted, while
// "../../../x" reaches -1 and is reported unsafe.
bool unsafe_symlink(const char* target, const char* link_path) {
  if (target == nullptr || target[0] == '\0' || target[0] == '/') return true;

  // The pieces are scanned in place: no copy is needed.
  auto pieces = [](const char* s, auto&& visit) {
    while (*s != '\0') {
      const char* end = strchr(s, '/');
      size_t len = end ? static_cast<size_t>(end - s) : strlen(s);
      if (len > 0 && !visit(s, len)) return;
      s += len;
      if (*s == '/') s++;
    }
  };
  auto is = [](const char* p, size_t len, const char* word) {
    return len == strlen(word) && strncmp(p, word, len) == 0;
  };

  int depth = 0;
  pieces(link_path != nullptr ? link_path : "", [&](const char* p, size_t len) {
    if (is(p, len, "..")) {
      // Only the pieces after the last ".." count as depth, which gives the target less room to
      // climb.
      depth = 0;
    } else if (!is(p, len, ".")) {
      depth++;
    }
    return true;
  });
  depth--;  // the last piece is the link itself

  pieces(target, [&](const char* p, size_t len) {
    if (is(p, len, "..")) {
      depth--;
    } else if (!is(p, len, ".")) {
      depth++;
    }
    // Stops at the first dip below zero, so a later piece cannot bring the depth back up.
    return depth >= 0;
  });
  return depth < 0;
}

// Splits at a space followed by the module name and a slash: for module "mod" the separator is "
// mod/", 5 characters, and "x mod/y" gives "x" and "y". Other spaces stay inside a piece. An empty
// piece before a separator becomes ".", an empty last one is dropped.
void glob_expand(const char* module, char** argv, int* argc, int maxargs) {
  const char* arg = argv[*argc];
  if (arg == nullptr || arg[0] == '\0') return;
  size_t module_len = strlen(module);
  if (strncmp(arg, module, module_len) == 0) arg += module_len;

  char* rest = strdup(arg);
  if (rest == nullptr) out_of_memory("glob_expand");
  size_t sep_len = module_len + 2;
  char* sep = static_cast<char*>(malloc(sep_len + 1));
  if (sep == nullptr) out_of_memory("glob_expand");
  snprintf(sep, sep_len + 1, " %s/", module);

  char* piece = rest;
  char* p;
  while (*argc < maxargs && (p = strstr(piece, sep)) != nullptr) {
    *p = '\0';
    glob_expand_one(piece, argv, argc, maxargs);
    piece = p + sep_len;
  }
  if (piece[0] != '\0' && *argc < maxargs) glob_expand_one(piece, argv, argc, maxargs);
  free(sep);
  free(rest);
}

int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns count or -1; after an error the caller can't tell how much was written. A full
// non-blocking descriptor counts as an error here, unlike in write_until_stuck.
ssize_t write_full(int fd, const void* buf, size_t count) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return n;
    }
    if (n == 0) {  // no progress and no error: refuse to spin
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Bytes already written take precedence over an error, which is reported only when nothing went
// out.
ssize_t write_until_stuck(int fd, const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = write(fd, buf + done, len - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return done > 0 ? static_cast<ssize_t>(done) : r;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Makes one successful read at most, so the result may be shorter than size; 0 means end of file
// when size is positive.
ssize_t read_retry(int fd, void* buf, ssize_t size) {
  if (size <= 0) return size;
  ssize_t n;
  do {
    n = read(fd, buf, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  return n;
}

void usec_sleep(int usec) {
  // Linux refuses a microsecond field of a second or more, so the whole
  // seconds are carried over.
  struct timeval tv;
  tv.tv_sec = usec / 1000000;
  tv.tv_usec = usec % 1000000;
  // Not restarted after a signal, so the sleep may end early.
  select(0, nullptr, nullptr, nullptr, &tv);
}

// Returns 1 when found; otherwise 0, with *uid untouched.
int name_to_uid(const char* name, uid_t* uid) {
  if (name == nullptr || name[0] == '\0') return 0;
  struct passwd* pw = getpwnam(name);
  if (pw == nullptr) return 0;
  *uid = pw->pw_uid;
  return 1;
}

int name_to_gid(const char* name, gid_t* gid) {
  if (name == nullptr || name[0] == '\0') return 0;
  struct group* gr = getgrnam(name);
  if (gr == nullptr) return 0;
  *gid = gr->gr_gid;
  return 1;
}

// Doesn't wait: 0 means the lock is held elsewhere or fcntl failed. The lock belongs to the
// process, is not inherited across fork, and goes away when the process closes any descriptor of
// that file.
int lock_range(int fd, off_t offset, off_t length) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  return fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
}

}  // namespace kavit
