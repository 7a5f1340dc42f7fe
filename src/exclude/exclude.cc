#include "exclude/exclude.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "io/channel.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

// Settings: the run's exclusion rules, from the options before any list is made.
exclude_list_t exclude_list = nullptr;

namespace {

// Longest pattern text that travels in the list: the receiver holds it in a
// path-sized buffer.
constexpr size_t MAX_PATTERN_TEXT = MAXPATHLEN - 1;

// Constant: in relocated data only for its text pointers.
const char* const cvs_ignore_defaults[] = {
    "RCS",   "SCCS",        "CVS",          "CVS.adm", "RCSLOG", "cvslog.*", "tags",
    "TAGS",  ".make.state", ".nse_depinfo", "*~",      "#*",     ".#*",      ",*",
    "*.old", "*.bak",       "*.BAK",        "*.orig",  "*.rej",  ".del-*",   "*.a",
    "*.o",   "*.obj",       "*.so",         "*.Z",     "*.elc",  "*.ln",     "core",
};

char* copy_text(const char* text, const char* operation) {
  char* copy = strdup(text);
  if (!copy) out_of_memory(operation);
  return copy;
}

void free_pattern(exclude_pattern* p) {
  free(p->orig);
  free(p->pattern);
  delete p;
}

// A list's array is the tail of one allocation whose head keeps its length
// and room, so that adding a pattern neither walks the list nor copies it
// (the room doubles): a client may send hundreds of thousands of patterns.
struct list_head {
  size_t count;
  size_t room;  // pattern slots, the terminating null not counted
};
static_assert(sizeof(list_head) % alignof(exclude_pattern*) == 0);

list_head* head_of(exclude_list_t list) {
  return reinterpret_cast<list_head*>(reinterpret_cast<char*>(list) - sizeof(list_head));
}

exclude_list_t array_of(list_head* head) {
  return reinterpret_cast<exclude_list_t>(reinterpret_cast<char*>(head) + sizeof(list_head));
}

size_t list_length(exclude_list_t list) { return list ? head_of(list)->count : 0; }

// Appends p, growing the array when it is full.
void append_pattern(exclude_list_t* list, exclude_pattern* p) {
  list_head* head = *list ? head_of(*list) : nullptr;
  size_t count = head ? head->count : 0;
  if (!head || count == head->room) {
    size_t room = head ? head->room * 2 : 8;
    void* grown = realloc_or_alloc(head, sizeof(list_head) + (room + 1) * sizeof(exclude_pattern*));
    if (!grown) out_of_memory("add_exclude");
    head = static_cast<list_head*>(grown);
    head->count = count;
    head->room = room;
    *list = array_of(head);
  }
  (*list)[count] = p;
  (*list)[count + 1] = nullptr;
  head->count = count + 1;
}

// The text a pattern travels as, or null when it has none.  Include patterns
// carry an explicit "+ " because the peer adds everything as an exclude by
// default; an old peer knows no prefixes at all.
const char* wire_text(const exclude_pattern* p, char* buf, size_t buf_size) {
  const char* text = p->orig;
  if (p->include) {
    if (strncmp(text, "+ ", 2) != 0) {
      if (format_bounded(buf, buf_size, "+ %s", text) < 0) return nullptr;
      text = buf;
    }
  } else if (proto.remote_version < 19 && strncmp(text, "- ", 2) == 0) {
    text += 2;
  }
  return text;
}

}  // namespace

exclude_pattern* make_exclude(const char* text, int include) {
  exclude_pattern* p = new (std::nothrow) exclude_pattern();
  if (!p) out_of_memory("make_exclude");
  p->orig = copy_text(text, "make_exclude");

  const char* rest = text;
  if (strncmp(rest, "- ", 2) == 0) {
    rest += 2;
    p->include = 0;
  } else if (strncmp(rest, "+ ", 2) == 0) {
    rest += 2;
    p->include = 1;
  } else {
    p->include = include;
  }

  p->pattern = copy_text(rest, "make_exclude");
  if (strpbrk(rest, "*[?")) p->wildcard = 1;

  size_t len = strlen(p->pattern);
  if (len > 1 && p->pattern[len - 1] == '/') {
    p->pattern[len - 1] = '\0';
    p->directory_only = 1;
  }
  if (!strchr(p->pattern, '/')) p->last_component = 1;
  return p;
}

void free_exclude_list(exclude_list_t* list) {
  if (!*list) return;
  size_t n = list_length(*list);
  while (n > 0) free_pattern((*list)[--n]);
  free(head_of(*list));
  *list = nullptr;
}

void add_exclude(const char* text, exclude_list_t* list, int include) {
  if (strcmp(text, "!") == 0) {
    // On a daemon the list already holds the module's own patterns when a
    // client's options and pattern files are read; nothing may empty it.
    if (opt.daemon) return;
    if (opt.verbose > 2) log_message(MSG_INFO, "clearing exclude list\n");
    free_exclude_list(list);
    return;
  }

  append_pattern(list, make_exclude(text, include));

  // A message longer than the logger takes would end the run: patterns may be
  // up to a path long, so the trace shows at most 1000 characters of one.
  if (opt.verbose > 2) log_message(MSG_INFO, "add_exclude(%.1000s)\n", text);
}

int pattern_matches(const char* path, const exclude_pattern* p, const struct stat* st) {
  const char* name = path;
  if (p->last_component) {
    const char* slash = strrchr(path, '/');
    if (slash) name = slash + 1;
  }
  if (!*name) return 0;

  if (p->directory_only && !(st && S_ISDIR(st->st_mode))) return 0;

  const char* pat = p->pattern;
  int anchored = 0;
  if (*pat == '/' && *name != '/') {
    pat++;
    anchored = 1;
  }

  if (p->wildcard) return fnmatch(pat, name, 0) == 0;

  size_t n = strlen(name);
  size_t m = strlen(pat);
  if (m > n) return 0;
  if (strcmp(name + (n - m), pat) != 0) return 0;
  if (m == n) return 1;
  if (anchored) return 0;
  return name[n - m - 1] == '/';
}

int is_excluded(const char* path, exclude_list_t local_list, const struct stat* st) {
  for (exclude_list_t list : {exclude_list, local_list}) {
    if (!list) continue;
    for (size_t i = 0; list[i]; i++) {
      if (pattern_matches(path, list[i], st)) return !list[i]->include;
    }
  }
  return 0;
}

exclude_list_t read_exclude_file(const char* file, exclude_list_t list, int fatal, int include) {
  FILE* f = nullptr;
  if (fatal) {
    // Asked for by name: any readable file will do, a pipe included.
    f = fopen(file, "r");
    if (!f) {
      log_message(MSG_ERROR, "%.960s : %s\n", file, strerror(errno));
      cleanup_and_exit(1);
    }
  } else {
    // An optional file found in a tree (".cvsignore") is read only when it is
    // a regular file: a FIFO planted under that name would block the walk.
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return list;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(f = fdopen(fd, "r"))) {
      close(fd);
      return list;
    }
  }

  // A line longer than the buffer arrives in pieces, each taken as a line.
  // A file without end (a FIFO) must not outlive a daemon's handshake
  // deadline, nor a local run its interruption: every line checks for a
  // recorded signal.
  char line[MAXPATHLEN];
  while (fgets(line, sizeof line, f)) {
    check_pending_signal();
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len == 0) continue;
    add_exclude(line, &list, include);
  }

  // A file that opens but cannot be read (a directory, an I/O error) must not
  // pass for an empty pattern file when the patterns were asked for.  A read
  // that a signal interrupted ends as that signal does.
  check_pending_signal();
  if (ferror(f) && fatal) {
    int err = errno;
    fclose(f);
    log_message(MSG_ERROR, "%.960s : %s\n", file, strerror(err));
    cleanup_and_exit(1);
  }
  fclose(f);
  return list;
}

void add_exclude_file(const char* file, int fatal, int include) {
  if (!file || !*file) return;
  exclude_list = read_exclude_file(file, exclude_list, fatal, include);
}

void add_exclude_line(const char* text) {
  if (!text || !*text) return;
  char* copy = strdup(text);
  if (!copy) out_of_memory("add_exclude_line");
  char* p = copy;
  while (*p) {
    while (*p == ' ') p++;
    if (!*p) break;
    char* word = p;
    while (*p && *p != ' ') p++;
    if (*p) *p++ = '\0';
    add_exclude(word, &exclude_list, 0);
  }
  free(copy);
}

void add_cvs_excludes() {
  for (const char* pattern : cvs_ignore_defaults) add_exclude(pattern, &exclude_list, 0);

  const char* home = getenv("HOME");
  if (home && strlen(home) <= 1011) {
    char fname[MAXPATHLEN];
    if (format_bounded(fname, sizeof fname, "%s/.cvsignore", home) >= 0)
      add_exclude_file(fname, 0, 0);
  }

  add_exclude_line(getenv("CVSIGNORE"));
}

void send_exclude_list(int fd) {
  size_t n = list_length(exclude_list);

  // Check everything before the first byte goes out, so the peer never sees
  // half a list.
  char buf[MAXPATHLEN + 2];
  for (size_t i = 0; i < n; i++) {
    const exclude_pattern* p = exclude_list[i];
    if (p->include && proto.remote_version < 19) {
      log_message(MSG_ERROR, "remote kavit does not support include syntax - aborting\n");
      cleanup_and_exit(1);
    }
    const char* text = wire_text(p, buf, sizeof buf);
    if (!text || strlen(text) > MAX_PATTERN_TEXT) {
      log_message(MSG_ERROR, "exclude pattern too long to send (over %zu characters): %.40s...\n",
                  MAX_PATTERN_TEXT, p->orig);
      cleanup_and_exit(1);
    }
  }

  for (size_t i = 0; i < n; i++) {
    const char* text = wire_text(exclude_list[i], buf, sizeof buf);
    size_t len = strlen(text);
    if (len == 0) continue;  // a 0 length would end the list
    write_int32(fd, static_cast<int32_t>(len));
    write_bytes(fd, text, len);
  }
  write_int32(fd, 0);
}

void recv_exclude_list(int fd) {
  char line[MAXPATHLEN];
  for (;;) {
    int32_t len = read_int32(fd);
    if (len == 0) break;
    if (len < 0 || static_cast<size_t>(len) > MAX_PATTERN_TEXT)
      buffer_overflow("recv_exclude_list");
    read_bytes(fd, line, static_cast<size_t>(len));
    line[len] = '\0';
    // The peer may add patterns but never empty the list: patterns a daemon
    // module set before the exchange stay in force.
    if (strcmp(line, "!") == 0) continue;
    add_exclude(line, &exclude_list, 0);
  }
}

}  // namespace kavit
