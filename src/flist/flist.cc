#include "flist/flist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "delta/checksum.h"
#include "flist/uidlist.h"
#include "io/channel.h"
#include "io/wire.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

// Directory texts are shared by many entries and live as long as the
// process: a bump arena keeps them at their own size with no per-text header.
// Every block (and every text too long for a block) is chained, so that all
// of them stay reachable and release_shared_texts can free them.
struct arena_block {
  arena_block* prev;
};
constexpr size_t ARENA_BLOCK = 64 * 1024;

// Process-wide: entries of every list, sent, received or listed locally,
// point into these texts for as long as the process lives.
struct text_arena {
  arena_block* blocks = nullptr;
  char* next = nullptr;
  size_t left = 0;
  // The text new_file_entry stored last, shared with the next equal one.
  const char* last_default = nullptr;
} texts;

char* arena_chain(size_t size) {
  arena_block* block = static_cast<arena_block*>(std::malloc(sizeof(arena_block) + size));
  if (!block) return nullptr;
  block->prev = texts.blocks;
  texts.blocks = block;
  return reinterpret_cast<char*>(block + 1);
}

char* arena_copy(const char* text, size_t len) {
  size_t need = len + 1;
  char* out;
  if (need > ARENA_BLOCK / 4) {
    out = arena_chain(need);
    if (!out) return nullptr;
  } else {
    if (need > texts.left) {
      texts.next = arena_chain(ARENA_BLOCK);
      if (!texts.next) {
        texts.left = 0;
        return nullptr;
      }
      texts.left = ARENA_BLOCK;
    }
    out = texts.next;
    texts.next += need;
    texts.left -= need;
  }
  std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

bool is_device_type(uint32_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode) || S_ISFIFO(mode);
}

// Writes "dirname/basename" (or basename) cut at 1023 characters.
void join_path(char* out, const file_entry* entry) {
  size_t pos = 0;
  if (entry->dirname) {
    size_t d = strnlen(entry->dirname, MAXPATHLEN - 1);
    std::memcpy(out, entry->dirname, d);
    pos = d;
    if (pos < MAXPATHLEN - 1) out[pos++] = '/';
  }
  size_t room = MAXPATHLEN - 1 - pos;
  size_t b = strnlen(entry->basename, room);
  std::memcpy(out + pos, entry->basename, b);
  out[pos + b] = '\0';
}

// Compares the virtual texts dirname "/" basename of two entries.
int compare_paths(const file_entry* a, const file_entry* b) {
  const char* as[3];
  const char* bs[3];
  int an = 0, bn = 0;
  if (a->dirname) {
    as[an++] = a->dirname;
    as[an++] = "/";
  }
  as[an++] = a->basename;
  if (b->dirname) {
    bs[bn++] = b->dirname;
    bs[bn++] = "/";
  }
  bs[bn++] = b->basename;
  int ai = 0, bi = 0;
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(as[0]);
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(bs[0]);
  for (;;) {
    while (*pa == 0 && ai + 1 < an) pa = reinterpret_cast<const unsigned char*>(as[++ai]);
    while (*pb == 0 && bi + 1 < bn) pb = reinterpret_cast<const unsigned char*>(bs[++bi]);
    if (*pa != *pb) return static_cast<int>(*pa) - static_cast<int>(*pb);
    if (*pa == 0) return 0;
    pa++;
    pb++;
  }
}

// True when the path would leave the directory it is placed under.
bool unsafe_path(const char* path) {
  if (path[0] == '/') return true;
  const char* p = path;
  for (;;) {
    const char* slash = std::strchr(p, '/');
    size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!slash) return false;
    p = slash + 1;
  }
}

// A superset of the entries whose path unsafe_path refuses after the sort
// (which only ever strips a leading "/"): a dirname that begins with "/" or
// is empty ("/name"), or a ".." in the dirname or as the basename.
bool may_leave(const file_entry* entry) {
  if (std::strcmp(entry->basename, "..") == 0) return true;
  const char* d = entry->dirname;
  if (!d) return false;
  if (d[0] == '/' || d[0] == '\0') return true;
  for (const char* p = std::strstr(d, ".."); p; p = std::strstr(p + 1, "..")) {
    if ((p == d || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) return true;
  }
  return false;
}

size_t put_int32(uint8_t* p, int32_t v) {
  encode_int32(p, v);
  return 4;
}

// The long-integer form of write_int64, encoded in place.
size_t put_int64(uint8_t* p, int64_t v) {
  if (proto.remote_version >= 16 && v > 2147483647) {
    encode_int32(p, -1);
    encode_uint64(p + 4, static_cast<uint64_t>(v));
    return 12;
  }
  encode_int32(p, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))));
  return 4;
}

// The sort orders full paths dirname "/" basename, which is the order of
// compare_entries.  Comparing whole paths again and again is what made the
// sort dominate building a list (performance-critical; see the benchmark),
// so every distinct directory text is ranked once, as the text
// dirname "/" ("" for an entry without one), and each entry is sorted by
// its directory's rank:
// - equal ranks: the directories are equal, the basenames decide;
// - directory A's text a proper prefix of B's (B's rank within A's
//   range): A's basename against the rest of B's path;
// - otherwise the ranks decide, since the paths differ inside both texts.
struct dir_rank {
  uint32_t rank;
  uint32_t last;      // highest rank whose text begins with this one
  uint32_t text_len;  // length of dirname "/", 0 without a dirname
  // Bytes that every basename under this rank begins with.  Names in one
  // directory often share a long start ("source_file_..."), so the sort
  // key holds the bytes after it.
  uint32_t lcp;
  const char* dirname;
};

// Self-contained so that comparisons never touch the entries, which lie
// all over memory once the sort has moved them around.
struct sort_key {
  file_entry* entry;
  const dir_rank* dir;  // null for a blanked entry
  const char* base;
  uint64_t head;  // basename bytes from dir->lcp on: 8, big-endian, zero-padded
  int32_t pos;    // position before the sort
};

uint64_t name_head(const char* name) {
  uint64_t head = 0;
  int i = 0;
  for (; i < 8 && name[i]; i++) head = (head << 8) | static_cast<unsigned char>(name[i]);
  return i == 0 ? 0 : head << (8 * (8 - i));
}

// Same rank, hence the same lcp.
int compare_bases(const sort_key& a, const sort_key& b) {
  if (a.head != b.head) return a.head < b.head ? -1 : 1;
  if ((a.head & 0xff) == 0) return 0;  // both ended within the head
  size_t skip = a.dir->lcp + 8;
  return u_strcmp(a.base + skip, b.base + skip);
}

// Compares a's basename with the rest of b's path from offset skip of its
// directory text ("dirname/").
int compare_tail(const char* base_a, const sort_key& b, size_t skip) {
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(base_a);
  const unsigned char* pd = reinterpret_cast<const unsigned char*>(b.dir->dirname) + skip;
  // b's directory text past skip: the rest of dirname, then "/".
  for (; *pd; pa++, pd++) {
    if (*pa != *pd) return static_cast<int>(*pa) - static_cast<int>(*pd);
  }
  if (*pa != '/') return static_cast<int>(*pa) - '/';
  return u_strcmp(reinterpret_cast<const char*>(pa + 1), b.base);
}

int compare_keys(const sort_key& a, const sort_key& b) {
  if (!a.dir) return b.dir ? -1 : 0;
  if (!b.dir) return 1;
  if (a.dir->rank == b.dir->rank) return compare_bases(a, b);
  if (a.dir->rank < b.dir->rank) {
    if (b.dir->rank <= a.dir->last) return compare_tail(a.base, b, a.dir->text_len);
    return -1;
  }
  if (a.dir->rank <= b.dir->last) return -compare_tail(b.base, a, b.dir->text_len);
  return 1;
}

// Compares the directory texts dirname "/" of two entries (null: "").
bool dir_text_less(const char* a, const char* b) {
  if (!a) return b != nullptr;
  if (!b) return false;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  unsigned cx = *x ? *x : '/';
  unsigned cy = *y ? *y : '/';
  if (cx != cy) return cx < cy;
  if (!*x && !*y) return false;  // equal texts
  // One ended where the other has a "/": the shorter text "a/" against
  // "a/...": the shorter is a proper prefix and comes first.
  return !*x;
}

// Whether the text of prefix ("dirname/", or "" for null) begins the text
// of dir.
bool dir_text_begins(const char* prefix, size_t prefix_len, const char* dir) {
  if (!prefix) return true;
  if (!dir) return false;
  return std::strncmp(prefix, dir, prefix_len) == 0 &&
         (dir[prefix_len] == '/' || dir[prefix_len] == '\0');
}

// Sorts the entries into keys (stable: equal paths keep their order of
// arrival, so both ends keep the same copy of a duplicate).  The temporary
// tables are per run of entries sharing one directory text, so they stay
// small beside the list.
void sort_keys(file_entry** files, int count, std::vector<dir_rank>* ranks,
               std::vector<sort_key>* keys) {
  keys->resize(static_cast<size_t>(count));
  // One table slot per run of entries holding the same dirname pointer;
  // until the ranks are known a key's head holds its slot.
  std::vector<const char*> dirnames;
  const char* last_ptr = nullptr;
  for (int i = 0; i < count; i++) {
    file_entry* e = files[i];
    sort_key& k = (*keys)[static_cast<size_t>(i)];
    k = {e, nullptr, e->basename, 0, i};
    if (!e->basename) continue;
    if (dirnames.empty() || e->dirname != last_ptr) {
      dirnames.push_back(e->dirname);
      last_ptr = e->dirname;
    }
    k.head = dirnames.size() - 1;
  }

  std::vector<uint32_t> order(dirnames.size());
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t x, uint32_t y) { return dir_text_less(dirnames[x], dirnames[y]); });
  ranks->assign(dirnames.size(), dir_rank{});
  uint32_t rank = 0;
  for (size_t i = 0; i < order.size(); i++) {
    const char* d = dirnames[order[i]];
    // Equal texts (one directory stored twice) share a rank.
    if (i > 0 && dir_text_less(dirnames[order[i - 1]], d)) rank++;
    uint32_t len = d ? static_cast<uint32_t>(std::strlen(d)) + 1 : 0;
    (*ranks)[order[i]] = {rank, rank, len, 0, d};
  }
  // The texts that begin with a given one follow it as one block in sorted
  // order; a stack of open prefixes finds where each block ends.
  std::vector<uint32_t> open;
  for (size_t i = 0; i <= order.size(); i++) {
    while (!open.empty()) {
      const dir_rank& top = (*ranks)[open.back()];
      if (i < order.size() &&
          dir_text_begins(top.dirname, top.text_len ? top.text_len - 1 : 0, dirnames[order[i]])) {
        break;
      }
      (*ranks)[open.back()].last = (*ranks)[order[i - 1]].rank;
      open.pop_back();
    }
    if (i < order.size()) open.push_back(order[i]);
  }

  // The start shared by all basenames of each rank.
  std::vector<const char*> first(rank + 1, nullptr);
  std::vector<uint32_t> lcp(rank + 1, 0);
  for (const sort_key& k : *keys) {
    if (!k.base) continue;
    uint32_t r = (*ranks)[k.head].rank;
    if (!first[r]) {
      first[r] = k.base;
      lcp[r] = static_cast<uint32_t>(std::strlen(k.base));
      continue;
    }
    uint32_t n = 0;
    while (n < lcp[r] && k.base[n] == first[r][n]) n++;
    lcp[r] = n;
  }
  for (dir_rank& d : *ranks) d.lcp = lcp[d.rank];

  for (sort_key& k : *keys) {
    if (!k.base) continue;
    k.dir = &(*ranks)[k.head];
    k.head = name_head(k.base + k.dir->lcp);
  }
  std::stable_sort(keys->begin(), keys->end(),
                   [](const sort_key& a, const sort_key& b) { return compare_keys(a, b) < 0; });
}

int32_t checksum_bytes_in_force() {
  int32_t n = proto.strong_sum_length;
  if (n < 0) return 0;
  return n > SUM_LENGTH ? SUM_LENGTH : n;
}

}  // namespace

const char* share_text(const char* text, size_t len, const char** last) {
  if (*last && std::strncmp(*last, text, len) == 0 && (*last)[len] == '\0') return *last;
  char* copy = arena_copy(text, len);
  if (!copy) return nullptr;
  *last = copy;
  return copy;
}

file_list* new_file_list(const char* operation) {
  file_list* list = static_cast<file_list*>(std::malloc(sizeof(file_list)));
  if (!list) out_of_memory(operation);
  list->count = 0;
  list->capacity = 1000;
  list->strip_begin = list->strip_end = 0;
  list->files = static_cast<file_entry**>(std::malloc(sizeof(file_entry*) * 1000));
  if (!list->files) out_of_memory(operation);
  return list;
}

void grow_file_list(file_list* list, const char* operation) {
  if (list->count < list->capacity) return;
  int64_t capacity =
      list->capacity < 1000 ? list->capacity + 1000 : static_cast<int64_t>(list->capacity) * 2;
  if (capacity > INT32_MAX / 2) out_of_memory(operation);
  void* files = realloc_or_alloc(list->files, sizeof(file_entry*) * static_cast<size_t>(capacity));
  if (!files) out_of_memory(operation);
  list->files = static_cast<file_entry**>(files);
  list->capacity = static_cast<int32_t>(capacity);
}

void add_to_file_list(file_list* list, file_entry* entry, const char* operation) {
  grow_file_list(list, operation);
  list->files[list->count++] = entry;
}

file_entry* new_entry_split(const char* path, const char** last_dirname, const char* operation) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  size_t base_len = std::strlen(base);
  // One allocation holds the record and its basename.
  file_entry* entry = static_cast<file_entry*>(std::malloc(sizeof(file_entry) + base_len + 1));
  if (!entry) out_of_memory(operation);
  std::memset(entry, 0, sizeof(file_entry));
  entry->basename = reinterpret_cast<char*>(entry + 1);
  std::memcpy(entry->basename, base, base_len + 1);
  if (slash) {
    entry->dirname = share_text(path, static_cast<size_t>(slash - path),
                                last_dirname ? last_dirname : &texts.last_default);
    if (!entry->dirname) out_of_memory(operation);
  }
  return entry;
}

file_entry* new_file_entry(const char* path, const char* operation) {
  return new_entry_split(path, nullptr, operation);
}

const char* entry_path(const file_entry* entry) {
  static char buffers[10][MAXPATHLEN];
  static int next = 0;
  if (!entry || !entry->basename) return nullptr;
  char* out = buffers[next];
  next = (next + 1) % 10;
  join_path(out, entry);
  return out;
}

void send_file_entry(list_coder* coder, const file_entry* entry, int fd, uint32_t base_flags) {
  if (fd == -1) return;
  if (!entry) {
    write_byte(fd, 0);
    return;
  }
  char name[MAXPATHLEN];
  join_path(name, entry);
  size_t name_len = std::strlen(name);

  uint32_t flags = base_flags;
  if (entry->mode == coder->mode) flags |= FL_SAME_MODE;
  if (entry->rdev == coder->rdev) flags |= FL_SAME_RDEV;
  if (entry->uid == coder->uid) flags |= FL_SAME_UID;
  if (entry->gid == coder->gid) flags |= FL_SAME_GID;
  if (entry->modtime == coder->modtime) flags |= FL_SAME_TIME;

  size_t prefix = 0;
  size_t limit = std::min<size_t>(255, std::min(name_len, coder->name_len));
  while (prefix < limit && name[prefix] == coder->name[prefix]) prefix++;
  size_t suffix = name_len - prefix;
  if (prefix > 0) flags |= FL_SAME_PREFIX;
  if (suffix > 255) flags |= FL_LONG_NAME;
  if (flags == 0) flags = S_ISDIR(entry->mode) ? FL_LONG_NAME : FL_TOP_LEVEL;

  // The whole entry is encoded here and written once: at most
  // 1 + 1 + 4 + 1023 + 12 + 6 * 4 + 4 + 1023 + 16 bytes.
  uint8_t buf[2 * MAXPATHLEN + 128];
  size_t n = 0;
  buf[n++] = static_cast<uint8_t>(flags);
  if (flags & FL_SAME_PREFIX) buf[n++] = static_cast<uint8_t>(prefix);
  if (flags & FL_LONG_NAME) {
    n += put_int32(buf + n, static_cast<int32_t>(suffix));
  } else {
    buf[n++] = static_cast<uint8_t>(suffix);
  }
  std::memcpy(buf + n, name + prefix, suffix);
  n += suffix;
  n += put_int64(buf + n, entry->length);
  if (!(flags & FL_SAME_TIME)) {
    n += put_int32(buf + n, static_cast<int32_t>(static_cast<uint64_t>(entry->modtime)));
  }
  if (!(flags & FL_SAME_MODE)) n += put_int32(buf + n, static_cast<int32_t>(entry->mode));
  if (opt.owner && !(flags & FL_SAME_UID)) {
    add_uid(entry->uid);
    n += put_int32(buf + n, static_cast<int32_t>(entry->uid));
  }
  if (opt.group && !(flags & FL_SAME_GID)) {
    add_gid(entry->gid);
    n += put_int32(buf + n, static_cast<int32_t>(entry->gid));
  }
  if (opt.devices && is_device_type(entry->mode) && !(flags & FL_SAME_RDEV)) {
    n += put_int32(buf + n, static_cast<int32_t>(static_cast<uint32_t>(entry->rdev)));
  }
  if (opt.links && S_ISLNK(entry->mode)) {
    const char* target = entry->link ? entry->link : "";
    size_t len = strnlen(target, MAXPATHLEN - 1);
    n += put_int32(buf + n, static_cast<int32_t>(len));
    std::memcpy(buf + n, target, len);
    n += len;
  }
  if (opt.hard_links && S_ISREG(entry->mode)) {
    n += put_int32(buf + n, static_cast<int32_t>(static_cast<uint32_t>(entry->dev)));
    n += put_int32(buf + n, static_cast<int32_t>(static_cast<uint32_t>(entry->inode)));
  }
  if (opt.checksum) {
    int32_t len = checksum_bytes_in_force();
    if (entry->sum) {
      std::memcpy(buf + n, entry->sum, static_cast<size_t>(len));
    } else {
      std::memset(buf + n, 0, static_cast<size_t>(len));
    }
    n += static_cast<size_t>(len);
  }
  write_bytes(fd, buf, n);

  coder->mode = entry->mode;
  coder->rdev = entry->rdev;
  coder->uid = entry->uid;
  coder->gid = entry->gid;
  coder->modtime = entry->modtime;
  std::memcpy(coder->name, name, name_len + 1);
  coder->name_len = name_len;
}

void receive_file_entry(list_coder* coder, file_entry** slot, uint32_t flags, int fd) {
  size_t prefix = (flags & FL_SAME_PREFIX) ? read_byte(fd) : 0;
  int64_t suffix = (flags & FL_LONG_NAME) ? read_int32(fd) : read_byte(fd);
  // The name is built from the previous one: a prefix longer than that name
  // would take stale bytes, a suffix that does not fit would overrun.
  if (prefix > coder->name_len || suffix < 0 ||
      suffix >= static_cast<int64_t>(MAXPATHLEN - prefix)) {
    buffer_overflow("receive_file_entry");
  }
  char name[MAXPATHLEN];
  std::memcpy(name, coder->name, prefix);
  read_bytes(fd, name + prefix, static_cast<size_t>(suffix));
  size_t raw_len = prefix + static_cast<size_t>(suffix);
  name[raw_len] = '\0';
  std::memcpy(coder->name, name, raw_len + 1);
  coder->name_len = raw_len;

  clean_name(name);
  file_entry* entry = new_entry_split(name, &coder->last_dirname, "receive_file_entry");
  *slot = entry;  // from here the caller's list holds it, whatever follows

  entry->flags = flags;
  entry->length = read_int64(fd);
  // No file has a negative size; one would also break every sum of sizes.
  if (entry->length < 0) {
    char shown[MESSAGE_PATH_KEEP + 1];
    log_message(MSG_ERROR, "ERROR: invalid file length %lld for %s\n",
                static_cast<long long>(entry->length), message_path(name, shown));
    cleanup_and_exit(1);
  }
  entry->modtime = (flags & FL_SAME_TIME) ? coder->modtime : read_int32(fd);
  entry->mode = (flags & FL_SAME_MODE) ? coder->mode : static_cast<uint32_t>(read_int32(fd));
  if (opt.owner) {
    entry->uid = (flags & FL_SAME_UID) ? coder->uid : static_cast<uint32_t>(read_int32(fd));
  }
  if (opt.group) {
    entry->gid = (flags & FL_SAME_GID) ? coder->gid : static_cast<uint32_t>(read_int32(fd));
  }
  if (opt.devices && is_device_type(entry->mode)) {
    entry->rdev = (flags & FL_SAME_RDEV)
                      ? coder->rdev
                      : static_cast<uint64_t>(static_cast<int64_t>(read_int32(fd)));
  }
  if (opt.links && S_ISLNK(entry->mode)) {
    int32_t len = read_int32(fd);
    // A sender reads at most 1023 bytes of a target.
    if (len < 0 || len >= MAXPATHLEN) buffer_overflow("receive_file_entry");
    entry->link = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    if (!entry->link) out_of_memory("receive_file_entry 2");
    read_text(fd, entry->link, static_cast<size_t>(len));
  }
  if (opt.hard_links && S_ISREG(entry->mode)) {
    entry->dev = static_cast<uint64_t>(static_cast<int64_t>(read_int32(fd)));
    entry->inode = static_cast<uint32_t>(read_int32(fd));
  }
  if (opt.checksum) {
    entry->sum = static_cast<char*>(std::calloc(1, SUM_LENGTH));
    if (!entry->sum) out_of_memory("md4 sum");
    read_bytes(fd, entry->sum, static_cast<size_t>(checksum_bytes_in_force()));
  }

  coder->mode = entry->mode;
  coder->rdev = entry->rdev;
  coder->uid = entry->uid;
  coder->gid = entry->gid;
  coder->modtime = entry->modtime;

  if (!opt.perms) entry->mode &= ~static_cast<uint32_t>(opt.saved_umask);
  *slot = entry;
}

file_list* recv_file_list(int fd, const list_watcher* watcher) {
  bool progress = opt.verbose && opt.recursive && !opt.is_server;
  if (progress) {
    log_message(MSG_INFO, "receiving file list ... ");
    log_flush(MSG_INFO);
  }
  int64_t start = io_totals.bytes_read;
  // The program never unwinds from its fatal path, it exits; a process that
  // does (a fuzz target) gets the partial list released here, the entry
  // being read included (the slot after the last entry is kept null until
  // one is read into it).
  auto release = [](file_list* l) {
    if (l->count < l->capacity && l->files[l->count] != nullptr) l->count++;
    free_file_list(l);
  };
  std::unique_ptr<file_list, decltype(release)> guard(new_file_list("recv_file_list"), release);
  file_list* list = guard.get();
  list_coder coder;
  list->files[0] = nullptr;

  // Whether an arriving path could leave the destination once sorted (it
  // begins with "/" or holds ".."): a superset checked while the list still
  // arrives, so that the exact check after the sort is skipped when none did.
  bool maybe_unsafe = false;
  for (uint32_t flags = read_byte(fd); flags != 0; flags = read_byte(fd)) {
    grow_file_list(list, "recv_file_list");
    file_entry** slot = &list->files[list->count];
    *slot = nullptr;
    receive_file_entry(&coder, slot, flags, fd);
    if (!maybe_unsafe) maybe_unsafe = may_leave(*slot);
    if (watcher) watcher->entry(*slot);
    if (S_ISREG((*slot)->mode)) add_size_total((*slot)->length);
    list->count++;
    if (list->count < list->capacity) list->files[list->count] = nullptr;
    if (opt.verbose > 2) {
      char shown[MESSAGE_PATH_KEEP + 1];
      log_message(MSG_INFO, "recv_file_name(%s)\n", message_path(entry_path(*slot), shown));
    }
  }
  if (opt.verbose > 2) log_message(MSG_INFO, "received %d names\n", list->count);

  if (watcher) {
    watcher->end();
    std::vector<int32_t> arrival;
    sort_file_list(list, opt.relative, &arrival);
    watcher->sorted(&arrival);
  } else {
    sort_file_list(list, opt.relative);
  }
  for (int i = 0; maybe_unsafe && i < list->count; i++) {
    const char* path = entry_path(list->files[i]);
    if (path && unsafe_path(path)) {
      char shown[MESSAGE_PATH_KEEP + 1];
      log_message(MSG_ERROR, "ERROR: refusing file list entry %s: it leaves the destination\n",
                  message_path(path, shown));
      cleanup_and_exit(1);
    }
  }
  if (progress) log_message(MSG_INFO, "done\n");

  if (fd != -1) {
    if (proto.remote_version >= 15) recv_uid_list(fd, list);
    if (proto.remote_version >= 17) proto.io_error |= read_int32(fd);
  }
  if (opt.verbose > 2) log_message(MSG_INFO, "recv_file_list done\n");

  stats.file_list_bytes = static_cast<int32_t>(io_totals.bytes_read - start);
  stats.file_count = list->count;
  return guard.release();
}

int compare_entries(const file_entry* a, const file_entry* b) {
  if (!a->basename) return b->basename ? -1 : 0;
  if (!b->basename) return 1;
  if (a->dirname == b->dirname) return u_strcmp(a->basename, b->basename);
  return compare_paths(a, b);
}

void sort_file_list(file_list* list, int strip_root, std::vector<int32_t>* arrival) {
  if (arrival) arrival->clear();
  if (!list || list->count == 0) return;
  std::vector<dir_rank> ranks;
  std::vector<sort_key> keys;
  sort_keys(list->files, list->count, &ranks, &keys);
  if (arrival) {
    arrival->resize(static_cast<size_t>(list->count));
    for (size_t i = 0; i < keys.size(); i++) (*arrival)[i] = keys[i].pos;
  }

  // Each entry is compared with the one just before it only: of three equal
  // paths the first and the third stay named.
  bool prev_named = keys[0].dir != nullptr;
  list->files[0] = keys[0].entry;
  for (int i = 1; i < list->count; i++) {
    const sort_key& prev = keys[static_cast<size_t>(i - 1)];
    const sort_key& cur = keys[static_cast<size_t>(i)];
    list->files[i] = cur.entry;
    bool named = cur.dir != nullptr;
    if (prev_named && named && compare_keys(prev, cur) == 0) {
      if (opt.verbose > 1 && !opt.is_server) {
        char shown[MESSAGE_PATH_KEEP + 1];
        log_message(MSG_INFO, "removing duplicate name %s from file list %d\n",
                    message_path(entry_path(prev.entry), shown), i - 1);
      }
      free_entry(cur.entry);
      named = false;
    }
    prev_named = named;
  }

  if (strip_root) {
    // The paths that begin with "/" sort as one block; find it before the
    // shared texts change.
    int first = -1, last = -1;
    for (int i = 0; i < list->count; i++) {
      const char* d = list->files[i]->dirname;
      if (d && (d[0] == '/' || d[0] == '\0')) {
        if (first < 0) first = i;
        last = i;
      }
    }
    if (first >= 0) {
      list->strip_begin = first;
      list->strip_end = last + 1;
    }
    for (int i = 0; i < list->count; i++) {
      file_entry* entry = list->files[i];
      if (!entry->dirname) continue;
      if (entry->dirname[0] == '/') {
        // Shared text: changed in place once, seen by every entry holding it.
        char* text = const_cast<char*>(entry->dirname);
        std::memmove(text, text + 1, std::strlen(text));
      }
      if (entry->dirname[0] == '\0') entry->dirname = nullptr;
    }
  }

  if (opt.verbose > 3) {
    for (int i = 0; i < list->count; i++) {
      const file_entry* e = list->files[i];
      char dir_shown[451], base_shown[451];
      log_message(MSG_INFO, "[%d] i=%d %s %s mode=0%o len=%d\n", static_cast<int>(getpid()), i,
                  message_path(e->dirname ? e->dirname : "", dir_shown, 450),
                  message_path(e->basename ? e->basename : "", base_shown, 450), e->mode,
                  static_cast<int>(e->length));
    }
  }
}

namespace {

// Bisects positions lo..hi (inclusive), sorted by path.
int find_in_range(const file_list* list, int lo, int hi, const file_entry* entry) {
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int probe = mid;
    while (probe <= hi && !list->files[probe]->basename) probe++;
    if (probe > hi) {
      // Only blanked entries from mid to hi: look below.
      hi = mid - 1;
      continue;
    }
    int r = compare_entries(list->files[probe], entry);
    if (r == 0) return probe;
    if (r < 0) {
      lo = probe + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

}  // namespace

int find_entry(const file_list* list, const file_entry* entry) {
  if (!list || list->count == 0 || !entry || !entry->basename) return -1;
  if (list->strip_end <= list->strip_begin) return find_in_range(list, 0, list->count - 1, entry);
  // Each range is in path order by itself.
  int found = find_in_range(list, 0, list->strip_begin - 1, entry);
  if (found < 0) found = find_in_range(list, list->strip_begin, list->strip_end - 1, entry);
  if (found < 0) found = find_in_range(list, list->strip_end, list->count - 1, entry);
  return found;
}

const char* message_path(const char* path, char* buf, size_t keep) {
  size_t len = std::strlen(path);
  if (len <= keep) return path;
  std::memcpy(buf, "...", 3);
  std::memcpy(buf + 3, path + len - (keep - 3), keep - 3 + 1);
  return buf;
}

void free_entry(file_entry* entry) {
  if (!entry) return;
  std::free(entry->link);
  std::free(entry->sum);
  std::memset(entry, 0, sizeof(file_entry));
}

void free_file_list(file_list* list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) {
    free_entry(list->files[i]);
    std::free(list->files[i]);
  }
  std::free(list->files);
  std::free(list);
}

void release_shared_texts() {
  while (texts.blocks) {
    arena_block* prev = texts.blocks->prev;
    std::free(texts.blocks);
    texts.blocks = prev;
  }
  texts = text_arena{};
}

}  // namespace kavit
