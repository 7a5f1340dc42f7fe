#pragma once
// A read window over an open file: a pointer to any stretch of it, refilled
// with pread as requests move.  Bytes the file no longer holds (it shrank
// after the window was opened) read as zeros; nothing here can fault.

#include <sys/stat.h>

#include <cstdint>
#include <memory>

namespace kavit {

// Smallest window that a refill reads: a new window starts between 65536 and
// 98303 bytes before the requested offset (or at 0) and covers at least this.
constexpr int64_t MAP_WINDOW_SIZE = 1048576;

struct map_window {
  char* buffer = nullptr;    // owned; holds window_len bytes of the file
  int64_t buffer_size = 0;   // capacity of buffer
  int fd = -1;               // the open file; owned by the caller
  int64_t window_len = 0;    // bytes in the current window, 0 before the first read
  int64_t file_size = 0;     // the size given to map_file; no request reaches beyond it
  int64_t window_start = 0;  // file offset of buffer[0]
  // Set when a read delivered fewer bytes than the size promised (the file
  // shrank, or a read failed): some of what the window gave out was zeros
  // that the file does not hold.  Also set by note_change_since_open when
  // the file was written meanwhile: what went out may mix two versions.
  bool short_read = false;
  // What fstat gave at the open, for note_change_since_open; watched only
  // when the opener stored it.
  bool watched = false;
  struct stat at_open = {};
  int64_t bytes_copied = 0;  // bytes moved or read into the buffer, for benchmarks and tests
};

// Opens a window on fd for size bytes.  Reads nothing yet: the first map_ptr
// does.  Never fails (allocation failure ends the process).
map_window* map_file(int fd, int64_t size);

// Out-of-line part of map_ptr: moves the window.  Ends the process (exit 1)
// when the buffer cannot be allocated.
const char* map_ptr_refill(map_window* window, int64_t offset, int64_t len);

// Pointer to min(len, file_size - offset) bytes of the file from offset;
// nullptr when that is 0 or less, or when offset is negative.  Valid until the
// next map_ptr or unmap_window on this window.
inline const char* map_ptr(map_window* window, int64_t offset, int64_t len) {
  if (len > 0 && offset >= window->window_start &&
      offset + len <= window->window_start + window->window_len) {
    return window->buffer + (offset - window->window_start);
  }
  return map_ptr_refill(window, offset, len);
}

// Whether the file open as fd is no longer what fstat gave at its open
// (at_open): another size, modification time or change time, to the
// nanosecond; a change time moved along with the link count alone is a name
// removed or added, not a change.  A file that can no longer be examined
// counts as changed.
bool changed_since_open(int fd, const struct stat& at_open);

// Reads want bytes at offset into dest, as far as the file goes (a read
// interrupted by a signal is resumed); the rest is zeros (a file that shrank,
// or a read error).  True when every byte came from the file.
bool pread_or_zeros(int fd, char* dest, int64_t offset, int64_t want);
// After the last read of a watched window's file: a file changed since its
// open sets short_read.
void note_change_since_open(map_window* window);

// Frees the buffer and the record; the descriptor stays open.  Accepts nullptr.
void unmap_window(map_window* window);

struct map_window_deleter {
  void operator()(map_window* window) const { unmap_window(window); }
};
using unique_map_window = std::unique_ptr<map_window, map_window_deleter>;

}  // namespace kavit
