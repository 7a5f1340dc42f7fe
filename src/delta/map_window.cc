#include "delta/map_window.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/util.h"

namespace kavit {

// The window is filled with pread rather than viewed through mmap: a file
// that shrinks under a mapping faults with SIGBUS when the vanished pages are
// touched, while a short read just leaves the rest of the window to zeros.

namespace {

// A short read leaves zeros, and the window says so.
void fill_from_file(map_window* w, char* dest, int64_t offset, int64_t want) {
  if (!pread_or_zeros(w->fd, dest, offset, want)) w->short_read = true;
  w->bytes_copied += want;
}

}  // namespace

bool pread_or_zeros(int fd, char* dest, int64_t offset, int64_t want) {
  int64_t got = 0;
  while (got < want) {
    ssize_t r = pread(fd, dest + got, static_cast<size_t>(want - got), offset + got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  if (got == want) return true;
  memset(dest + got, 0, static_cast<size_t>(want - got));
  return false;
}

map_window* map_file(int fd, int64_t size) {
  map_window* window = new (std::nothrow) map_window;
  if (window == nullptr) out_of_memory("map_file");
  window->fd = fd;
  window->file_size = size;
  return window;
}

bool changed_since_open(int fd, const struct stat& at_open) {
  struct stat now;
  if (fstat(fd, &now) != 0) return true;
  if (now.st_size != at_open.st_size || now.st_mtim.tv_sec != at_open.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != at_open.st_mtim.tv_nsec)
    return true;
  // The change time also moves when a name of the file is removed or added,
  // which leaves its bytes alone (a file deleted while it is read arrives as
  // it was read); every write moves the modification time as well.  fstat
  // does not wait for an unlink under way, so the stat at the open may show
  // the link count already dropped to 0 with the change time not yet moved:
  // a file with no name left counts only by size and modification time.
  bool ctime_moved = now.st_ctim.tv_sec != at_open.st_ctim.tv_sec ||
                     now.st_ctim.tv_nsec != at_open.st_ctim.tv_nsec;
  return ctime_moved && now.st_nlink == at_open.st_nlink && now.st_nlink > 0;
}

void note_change_since_open(map_window* window) {
  if (window->watched && changed_since_open(window->fd, window->at_open)) window->short_read = true;
}

const char* map_ptr_refill(map_window* w, int64_t offset, int64_t len) {
  if (len <= 0 || offset < 0 || offset >= w->file_size) return nullptr;
  if (len > w->file_size - offset) len = w->file_size - offset;
  int64_t old_start = w->window_start;
  int64_t old_end = old_start + w->window_len;
  if (offset >= old_start && offset + len <= old_end) return w->buffer + (offset - old_start);

  int64_t start = offset <= 65536 ? 0 : (offset - 65536) / 32768 * 32768;
  int64_t wlen = offset + len - start;
  if (wlen < MAP_WINDOW_SIZE) wlen = MAP_WINDOW_SIZE;
  if (wlen > w->file_size - start) wlen = w->file_size - start;

  // Moving forward over part of the old window keeps that part instead of
  // reading it again.
  int64_t keep = 0;
  if (w->window_len > 0 && start >= old_start && start < old_end) {
    keep = old_end - start;
    if (keep > wlen) keep = wlen;
  }
  if (w->buffer_size < wlen) {
    char* fresh = static_cast<char*>(malloc(static_cast<size_t>(wlen)));
    if (fresh == nullptr) out_of_memory("map_ptr");
    if (keep > 0) memcpy(fresh, w->buffer + (start - old_start), static_cast<size_t>(keep));
    w->bytes_copied += keep;
    free(w->buffer);
    w->buffer = fresh;
    w->buffer_size = wlen;
  } else if (keep > 0 && start > old_start) {
    memmove(w->buffer, w->buffer + (start - old_start), static_cast<size_t>(keep));
    w->bytes_copied += keep;
  }
  fill_from_file(w, w->buffer + keep, start + keep, wlen - keep);
  w->window_start = start;
  w->window_len = wlen;
  return w->buffer + (offset - start);
}

void unmap_window(map_window* window) {
  if (window == nullptr) return;
  free(window->buffer);
  *window = map_window{};
  delete window;
}

}  // namespace kavit
