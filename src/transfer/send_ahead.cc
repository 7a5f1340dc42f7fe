#include "transfer/send_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "flist/flist.h"
#include "io/channel.h"
#include "io/wire.h"
#include "run/settings.h"
#include "support/util.h"
#include "support/workers.h"

namespace kavit {

namespace {

// The sender's choice of requests.  Process-wide: one sender per process.
struct send_ahead_state {
  bool enabled = false;
  const file_list* files = nullptr;
  int channel_fd = -1;
  uint64_t scanned_to = 0;  // requests up to here are queued or passed over
};
send_ahead_state state;

// The path the sender opens for an entry, or false when it would be cut.
bool source_path(const file_entry* entry, char* path) {
  path[0] = '\0';
  if (entry->basedir) {
    copy_limited(path, entry->basedir, MAXPATHLEN - 1);
    if (strlen(path) >= MAXPATHLEN - 1) return false;
    append_limited(path, "/", MAXPATHLEN - 1);
  }
  const char* name = entry_path(entry);
  if (strlen(path) + strlen(name) > MAXPATHLEN - 1) return false;
  append_limited(path, name, MAXPATHLEN - 1);
  return true;
}

}  // namespace

bool send_ahead_start(const file_list* list, int in_fd) {
  state.enabled = false;
  if (!threads_allowed(THREADS_SEND_AHEAD, thread_settings_of(opt))) return false;
  if (!ahead_start()) return false;  // the sender reads every file itself
  state.files = list;
  state.channel_fd = in_fd;
  state.scanned_to = 0;
  state.enabled = true;
  return true;
}

void send_ahead_stop() {
  if (!state.enabled) return;
  state.enabled = false;
  ahead_drop_all();
}

void send_ahead_scan() {
  if (!state.enabled) return;
  size_t len;
  uint64_t pos;
  const uint8_t* p = peek_read_ahead(state.channel_fd, &len, &pos);
  if (state.scanned_to < pos) state.scanned_to = pos;
  size_t off = static_cast<size_t>(state.scanned_to - pos);
  size_t header = 16;
  size_t held = ahead_count();
  bool added = false;
  int open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (opt.copy_links ? 0 : O_NOFOLLOW);
  char path[MAXPATHLEN];
  while (held < static_cast<size_t>(SEND_AHEAD_MAX_FILES)) {
    if (p == nullptr || off + header > len) break;
    int32_t index = decode_int32(p + off);
    int32_t count = decode_int32(p + off + 4);
    // An end marker, or what the sender's own loop will refuse: the scan
    // stops there and goes on once the sender has read past it.
    if (index < 0 || index >= state.files->count || count < 0 ||
        count > (1 << 24) / (4 + proto.strong_sum_length))
      break;
    size_t request =
        header + static_cast<size_t>(count) * (4 + static_cast<size_t>(proto.strong_sum_length));
    if (off + request > len) break;
    off += request;
    state.scanned_to = pos + off;
    const file_entry* entry = state.files->files[index];
    if (count != 0 || !entry->basename || !S_ISREG(entry->mode) ||
        entry->length >= AHEAD_FILE_LIMIT || !source_path(entry, path))
      continue;
    ahead_queue(path, open_flags, proto.checksum_seed, index, state.scanned_to);
    held++;
    added = true;
  }
  if (added) ahead_kick();
}

ahead_file* send_ahead_take(int index) {
  if (!state.enabled) return nullptr;
  size_t len;
  uint64_t pos;
  peek_read_ahead(state.channel_fd, &len, &pos);
  return ahead_take(index, pos);
}

void send_ahead_release(ahead_file* file) { ahead_release(file); }

}  // namespace kavit
