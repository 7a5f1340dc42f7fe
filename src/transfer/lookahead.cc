#include "transfer/lookahead.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flist/flist.h"
#include "run/settings.h"
#include "support/util.h"
#include "support/workers.h"

namespace kavit {

namespace {

// What the helper found at one path.
enum : uint32_t {
  AHEAD_PENDING = 0,  // not examined (yet)
  AHEAD_EXISTS = 1,
  AHEAD_MISSING = 2,  // ENOENT
  AHEAD_REDO = 3,     // the generator examines it itself
  AHEAD_TAKEN = 4,    // given out
};

// The fields of a status the generator reads, 32 bytes.  Devices, FIFOs
// and sockets keep their rdev in place of the size (theirs is 0).
struct ahead_status {
  int64_t size_or_rdev;
  int64_t mtime;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t state;
};

bool keeps_rdev(uint32_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Entries come in chunks, linked so that the helper can walk them while the
// list's reader appends more.
constexpr size_t CHUNK = 4096;
struct chunk {
  const file_entry** entries;  // released once the helper is done
  ahead_status* status;
  chunk* next;
};

// The helper wakes once per batch of arrived entries, not per entry.
constexpr size_t BATCH = 256;

// The helper's own resolution of directory parts: the last few directories,
// as the walk order returns to a parent after each subdirectory.
constexpr int DIR_SLOTS = 16;
struct dir_slot {
  std::string dir;
  int fd = -1;  // -1 with err set: the directory could not be resolved
  int err = 0;
  uint64_t used = 0;
};

struct string_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct lookahead_state {
  int root_fd = -1;
  struct stat root_st {};
  bool copy_links = false;
  bool strip_root = false;

  // Written by the list's reader; the helper reads entries below published.
  chunk* head = nullptr;
  chunk* tail = nullptr;
  size_t count = 0;
  worker_mutex lock;
  worker_cond arrived;
  size_t published GUARDED_BY(lock) = 0;
  bool ended GUARDED_BY(lock) = false;
  size_t announced = 0;  // the list reader's own copy of published
  std::thread helper;

  // The helper's own.
  dir_slot slots[DIR_SLOTS];
  uint64_t clock = 0;

  // After the list's end.
  std::vector<chunk*> chunks;
  std::vector<int32_t> arrival;  // sorted index -> position of arrival
  bool usable = false;
  bool forgotten = false;
  // Paths this process changed: true when what lies below changed too.
  std::unordered_map<std::string, bool, string_hash, std::equal_to<>> changed;
  bool all_changed = false;
};

// Never destroyed: a process may end (exit) while the helper still runs.
// Process-wide: one receiving run per process, and its helper reaches it.
lookahead_state* state = nullptr;

void close_slots(lookahead_state* s) {
  for (dir_slot& slot : s->slots) {
    if (slot.fd >= 0) close(slot.fd);
    slot = dir_slot{};
  }
}

// The directory dir (not empty) beneath the root, through no symbolic link;
// -1 with errno set when it cannot be.
int resolve_dir(lookahead_state* s, std::string_view dir) {
  dir_slot* victim = &s->slots[0];
  for (dir_slot& slot : s->slots) {
    if (slot.used != 0 && slot.dir == dir) {
      slot.used = ++s->clock;
      if (slot.fd < 0) errno = slot.err;
      return slot.fd;
    }
    if (slot.used < victim->used) victim = &slot;
  }
  std::string name(dir);
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  for (int attempt = 0; attempt < 4; attempt++) {
    fd = syscall(SYS_openat2, s->root_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  int err = fd < 0 ? errno : 0;
  if (victim->fd >= 0) close(victim->fd);
  victim->dir = std::move(name);
  victim->fd = static_cast<int>(fd);
  victim->err = err;
  victim->used = ++s->clock;
  errno = err;
  return victim->fd;
}

// Examines one entry's destination path the way the generator would.
void examine(lookahead_state* s, const file_entry* entry, ahead_status* out) {
  out->state = AHEAD_REDO;
  char path[MAXPATHLEN];
  size_t pos = 0;
  if (entry->dirname) {
    pos = strnlen(entry->dirname, MAXPATHLEN - 1);
    memcpy(path, entry->dirname, pos);
    if (pos >= MAXPATHLEN - 1) return;
    path[pos++] = '/';
  }
  size_t base_len = strnlen(entry->basename, MAXPATHLEN);
  if (pos + base_len > MAXPATHLEN - 1) return;
  memcpy(path + pos, entry->basename, base_len + 1);
  // The sort strips one leading "/" under --relative: the generator's path
  // is the rest.
  const char* p = path;
  if (s->strip_root && *p == '/') p++;
  if (*p == '\0' || *p == '/') return;
  const char* slash = strrchr(p, '/');
  const char* base = slash ? slash + 1 : p;
  if (*base == '\0' || strcmp(base, "..") == 0) return;

  int dirfd = s->root_fd;
  if (slash) {
    dirfd = resolve_dir(s, std::string_view(p, static_cast<size_t>(slash - p)));
    if (dirfd < 0) {
      if (errno == ENOENT) out->state = AHEAD_MISSING;
      return;
    }
  }
  struct stat st;
  if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) out->state = AHEAD_MISSING;
    return;
  }
  if (s->copy_links && S_ISLNK(st.st_mode)) return;
  if (keeps_rdev(st.st_mode) && st.st_size != 0) return;
  out->size_or_rdev =
      keeps_rdev(st.st_mode) ? static_cast<int64_t>(st.st_rdev) : static_cast<int64_t>(st.st_size);
  out->mtime = st.st_mtime;
  out->mode = st.st_mode;
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  out->state = AHEAD_EXISTS;
}

void helper_main(void* arg) {
  lookahead_state* s = static_cast<lookahead_state*>(arg);
  size_t done = 0;
  chunk* c = s->head;
  for (;;) {
    size_t avail;
    bool ended;
    {
      worker_lock hold(s->lock);
      while (s->published <= done && !s->ended) s->arrived.wait(hold);
      avail = s->published;
      ended = s->ended;
    }
    for (; done < avail; done++) {
      if (done > 0 && done % CHUNK == 0) c = c->next;
      size_t i = done % CHUNK;
      examine(s, c->entries[i], &c->status[i]);
    }
    if (ended) break;
  }
  close_slots(s);
}

void publish(lookahead_state* s, bool end) {
  {
    worker_lock hold(s->lock);
    s->published = s->count;
    s->announced = s->count;
    if (end) s->ended = true;
  }
  s->arrived.notify_one();
}

chunk* new_chunk() {
  chunk* c = new chunk;
  c->entries = new const file_entry*[CHUNK];
  // Zeroed: an entry never examined stays pending.
  c->status = new ahead_status[CHUNK]();
  c->next = nullptr;
  return c;
}

void watch_entry(const file_entry* entry) {
  lookahead_state* s = state;
  size_t i = s->count % CHUNK;
  if (s->count > 0 && i == 0) {
    chunk* c = new_chunk();
    s->tail->next = c;  // before the entries in it are published
    s->tail = c;
  }
  s->tail->entries[i] = entry;
  s->count++;
  if (s->count - s->announced >= BATCH) publish(s, false);
}

void watch_end() {
  lookahead_state* s = state;
  publish(s, true);
  worker_join(&s->helper);
  for (chunk* c = s->head; c; c = c->next) {
    delete[] c->entries;
    c->entries = nullptr;
    s->chunks.push_back(c);
  }
}

void watch_sorted(std::vector<int32_t>* arrival) {
  state->arrival = std::move(*arrival);
  state->usable = true;
}

// Constant: in relocated data only for its function pointers.
const list_watcher watcher = {watch_entry, watch_end, watch_sorted};

void release(lookahead_state* s) {
  for (chunk* c : s->chunks) {
    delete[] c->status;
    delete c;
  }
  s->chunks = {};
  s->arrival = {};
  s->changed = {};
  s->usable = false;
  if (s->root_fd >= 0) close(s->root_fd);
  s->root_fd = -1;
}

bool changed_at_or_above(lookahead_state* s, std::string_view path) {
  if (s->all_changed) return true;
  if (s->changed.empty()) return false;
  if (s->changed.find(path) != s->changed.end()) return true;
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] != '/') continue;
    auto it = s->changed.find(path.substr(0, i));
    if (it != s->changed.end() && it->second) return true;
  }
  return false;
}

}  // namespace

const list_watcher* lookahead_start(const char* name) {
  if (state) {
    if (state->helper.joinable()) return nullptr;  // one list at a time
    release(state);
    delete state;
    state = nullptr;
  }
  if (!threads_allowed(THREADS_LOOKAHEAD, thread_settings_of(opt))) return nullptr;
  int fd = open(name ? name : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  lookahead_state* s = new lookahead_state;
  s->root_fd = fd;
  if (fstat(fd, &s->root_st) != 0) {
    close(fd);
    delete s;
    return nullptr;
  }
  s->copy_links = opt.copy_links != 0;
  s->strip_root = opt.relative != 0;
  s->head = s->tail = new_chunk();
  state = s;
  // The helper takes no signals: the process's own thread handles them.
  if (!worker_start(&s->helper, helper_main, s)) {
    state = nullptr;  // the chunk and the record are left: one per process at most
    close(fd);
    return nullptr;
  }
  return &watcher;
}

void lookahead_adopt(bool single_file) {
  lookahead_state* s = state;
  if (!s || !s->usable) return;
  struct stat here;
  if (single_file || stat(".", &here) != 0 || here.st_dev != s->root_st.st_dev ||
      here.st_ino != s->root_st.st_ino) {
    release(s);
  }
}

void lookahead_forget() {
  if (state) {
    state->usable = false;
    state->forgotten = true;
  }
}

void lookahead_finish() {
  if (state && !state->forgotten) release(state);
}

int lookahead_take(int index, const char* path, struct stat* st) {
  lookahead_state* s = state;
  if (!s || !s->usable || index < 0 || static_cast<size_t>(index) >= s->arrival.size()) return -1;
  size_t a = static_cast<size_t>(s->arrival[static_cast<size_t>(index)]);
  if (a >= s->chunks.size() * CHUNK) return -1;
  ahead_status& r = s->chunks[a / CHUNK]->status[a % CHUNK];
  uint32_t found = r.state;
  if (found != AHEAD_EXISTS && found != AHEAD_MISSING) return -1;
  r.state = AHEAD_TAKEN;
  if (changed_at_or_above(s, path)) return -1;
  if (found == AHEAD_MISSING) {
    errno = ENOENT;
    return 0;
  }
  memset(st, 0, sizeof *st);
  st->st_mode = r.mode;
  st->st_uid = r.uid;
  st->st_gid = r.gid;
  st->st_mtime = static_cast<time_t>(r.mtime);
  if (keeps_rdev(r.mode)) {
    st->st_rdev = static_cast<dev_t>(r.size_or_rdev);
  } else {
    st->st_size = static_cast<off_t>(r.size_or_rdev);
  }
  st->st_nlink = 1;
  return 1;
}

void lookahead_note_change(const char* path, bool below) {
  lookahead_state* s = state;
  if (!s || !s->usable) return;
  std::string_view p(path);
  while (p.size() > 2 && p.substr(0, 2) == "./") p.remove_prefix(2);
  if (p.empty() || p[0] == '/' || (below && p == ".")) {
    // A name not relative to the destination, or the destination itself
    // and what it holds.
    s->all_changed = true;
    return;
  }
  auto it = s->changed.find(p);
  if (it == s->changed.end()) {
    s->changed.emplace(std::string(p), below);
  } else if (below) {
    it->second = true;
  }
}

}  // namespace kavit
