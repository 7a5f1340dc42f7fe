#include "io/multiplex.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "io/channel.h"
#include "io/wire.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "support/log.h"

namespace kavit {

namespace {

constexpr size_t FRAME_HEADER = 4;
constexpr uint32_t FRAME_LENGTH_MASK = 0xFFFFFF;

// The multiplexing state: one record, reset by one assignment.
struct multiplex_state {
  bool out = false;  // output leaves in frames
  bool in = false;   // input from in_fd arrives in frames
  int out_fd = -1;
  int in_fd = -1;
  size_t frame_remaining = 0;  // data bytes of the current incoming data frame
  // Framed input as it came from in_fd, headers included: raw[pos, end) is
  // not yet taken apart.  Reading the socket in large pieces instead of one
  // header and one frame at a time halves the reads of a pull at least (a
  // 256 MiB pull made 141,000 reads).  A read takes only what is waiting.
  std::vector<uint8_t> raw;
  size_t raw_pos = 0;
  size_t raw_end = 0;
  // The descriptor the peer's messages may arrive on unframed, and how
  // many have.
  int peer_message_fd = -1;
  int peer_messages = 0;
};

constexpr size_t RAW_INPUT_CHUNK = 64 * 1024;
// Reads of at least this much skip the raw buffer (read_multiplexed_scattered):
// on a bulk stream each byte is then copied once, by the kernel.
constexpr size_t SCATTERED_READ_MIN = 1024;

// Process-wide: a process has one connection, whose frames these are.
multiplex_state mplx;

// Exactly len bytes of the framed input, through the raw buffer.
void read_framed(int fd, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    if (mplx.raw_pos == mplx.raw_end) {
      if (len >= RAW_INPUT_CHUNK) {
        read_exact(fd, p, len);  // a large piece goes straight to its place
        return;
      }
      if (mplx.raw.size() < RAW_INPUT_CHUNK) mplx.raw.resize(RAW_INPUT_CHUNK);
      mplx.raw_pos = 0;
      mplx.raw_end = read_timeout(fd, mplx.raw.data(), mplx.raw.size());
    }
    size_t n = mplx.raw_end - mplx.raw_pos;
    if (n > len) n = len;
    memcpy(p, mplx.raw.data() + mplx.raw_pos, n);
    mplx.raw_pos += n;
    p += n;
    len -= n;
  }
}

}  // namespace

uint32_t frame_header(int tag, size_t len) {
  return (static_cast<uint32_t>(MPLX_BASE + tag) << 24) | static_cast<uint32_t>(len);
}

void io_start_multiplex_out(int fd) {
  set_buffered_fd(fd);
  flush_output();  // anything still buffered leaves unframed
  start_output_buffering(fd);
  mplx.out_fd = fd;
  mplx.out = true;
  set_message_forwarder(io_multiplex_write);
}

void io_start_multiplex_in(int fd) {
  mplx.in_fd = fd;
  flush_output();
  if (read_ahead_unread() != 0) {
    static const char text[] = "ERROR: data in read buffer at mplx start\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    cleanup_and_exit(1);
  }
  mplx.in = true;
}

int io_multiplex_write(int kind, const char* text, size_t len) {
  if (!mplx.out) return 0;
  // Only message kinds may travel as messages (tag 0 would inject the text
  // into the data stream), and a frame started while another is half written
  // would corrupt both: the caller then logs the text its own way.
  if ((kind != MSG_ERROR && kind != MSG_INFO) || write_in_progress()) return 0;
  flush_output();
  uint8_t frame[FRAME_HEADER + MPLX_MAX_MESSAGE];
  do {
    // A text longer than one frame travels as several consecutive messages.
    size_t n = len < MPLX_MAX_MESSAGE ? len : MPLX_MAX_MESSAGE;
    encode_int32(frame, static_cast<int32_t>(frame_header(kind, n)));
    memcpy(frame + FRAME_HEADER, text, n);
    write_direct(mplx.out_fd, frame, n + FRAME_HEADER);
    text += n;
    len -= n;
  } while (len > 0);
  return 1;
}

bool multiplex_out_on() { return mplx.out; }

bool multiplex_in_on(int fd) { return mplx.in && fd == mplx.in_fd; }

size_t read_multiplexed(int fd, void* buf, size_t len) {
  if (len == 0) return 0;
  for (;;) {
    // A read of some size with nothing waiting in the buffer goes straight
    // into place, several frames at once; a guess that went wrong left what
    // it read in the buffer, taken apart below.
    if (len >= SCATTERED_READ_MIN && mplx.raw_pos == mplx.raw_end) {
      struct iovec one = {buf, len};
      size_t n = read_multiplexed_scattered(fd, &one, 1);
      if (n > 0 || mplx.raw_pos == mplx.raw_end) return n;
    }
    if (mplx.frame_remaining > 0) {
      size_t n = len < mplx.frame_remaining ? len : mplx.frame_remaining;
      read_framed(fd, buf, n);
      mplx.frame_remaining -= n;
      return n;
    }
    uint8_t head[FRAME_HEADER];
    read_framed(fd, head, sizeof head);
    uint32_t header = static_cast<uint32_t>(decode_int32(head));
    size_t length = header & FRAME_LENGTH_MASK;
    int tag = static_cast<int8_t>(header >> 24) - MPLX_BASE;
    if (tag == 0) {
      mplx.frame_remaining = length;  // an empty data frame is simply skipped
      continue;
    }
    if (tag != MSG_ERROR && tag != MSG_INFO) {
      log_message(MSG_ERROR, "unexpected tag %d\n", tag);
      cleanup_and_exit(1);
    }
    if (length > MPLX_MAX_MESSAGE) {
      log_message(MSG_ERROR, "multiplexing overflow %d\n\n", static_cast<int>(length));
      cleanup_and_exit(1);
    }
    char text[MPLX_MAX_MESSAGE + 1];
    read_framed(fd, text, length);
    text[length] = '\0';
    // A sending daemon's per-file failures reach this side only as its error
    // messages (its own exit code travels nowhere): each one counts here, so
    // that the run ends with 23 as it does over a remote shell.
    if (tag == MSG_ERROR) note_file_failure();
    // One more character than log_message holds: hand it over in two pieces
    // rather than end the run over a message the peer may send.
    if (strlen(text) > LOG_TEXT_MAX) {
      log_message(tag, "%.*s", static_cast<int>(LOG_TEXT_MAX), text);
      log_message(tag, "%s", text + LOG_TEXT_MAX);
    } else {
      log_message(tag, "%s", text);
    }
  }
}

size_t read_multiplexed_scattered(int fd, const struct iovec* iov, int count) {
  if (mplx.raw_pos != mplx.raw_end || count < 1) return 0;
  // The pieces cut where frames are guessed to end, a header slot between
  // them: the rest of the current frame first, then full frames.
  constexpr int SLOTS_MAX = 512;
  constexpr size_t FULL_FRAME = 4092;
  constexpr int HEADS_MAX = SLOTS_MAX / 2;
  struct iovec slots[SLOTS_MAX];
  int head_of[SLOTS_MAX];  // the header a slot reads, or -1 for data
  uint8_t heads[HEADS_MAX][FRAME_HEADER];
  int n = 0, heads_used = 0;
  size_t frame_left = mplx.frame_remaining;
  for (int i = 0; i < count && n < SLOTS_MAX; i++) {
    uint8_t* p = static_cast<uint8_t*>(iov[i].iov_base);
    size_t len = iov[i].iov_len;
    while (len > 0 && n < SLOTS_MAX) {
      if (frame_left == 0) {
        if (heads_used == HEADS_MAX || n + 2 > SLOTS_MAX) break;
        head_of[n] = heads_used;
        slots[n++] = {heads[heads_used++], FRAME_HEADER};
        frame_left = FULL_FRAME;
      }
      size_t k = len < frame_left ? len : frame_left;
      head_of[n] = -1;
      slots[n++] = {p, k};
      frame_left -= k;
      p += k;
      len -= k;
    }
  }
  if (n > 0 && head_of[n - 1] >= 0) n--;  // a header with no data behind it
  if (n == 0) return 0;
  size_t got = read_timeout_iov(fd, slots, n);
  if (got == 0) return 0;  // the end of input, where a caller takes it
  // Data up to the first header that is not a full data frame's (or that
  // the read cut) is in place; from that header on, it all goes back.
  const uint32_t full = frame_header(0, FULL_FRAME);
  size_t delivered = 0;
  size_t remaining = mplx.frame_remaining;
  int s = 0;
  for (; s < n && got > 0; s++) {
    size_t k = got < slots[s].iov_len ? got : slots[s].iov_len;
    if (head_of[s] >= 0) {
      if (k < FRAME_HEADER || static_cast<uint32_t>(decode_int32(heads[head_of[s]])) != full) break;
      remaining = FULL_FRAME;
    } else {
      delivered += k;
      remaining -= k;
    }
    got -= k;
  }
  mplx.frame_remaining = remaining;
  if (got > 0) {
    if (mplx.raw.size() < RAW_INPUT_CHUNK) mplx.raw.resize(RAW_INPUT_CHUNK);
    if (mplx.raw.size() < got) mplx.raw.resize(got);
    mplx.raw_pos = 0;
    mplx.raw_end = 0;
    for (; got > 0; s++) {
      size_t k = got < slots[s].iov_len ? got : slots[s].iov_len;
      memcpy(mplx.raw.data() + mplx.raw_end, slots[s].iov_base, k);
      mplx.raw_end += k;
      got -= k;
    }
  }
  return delivered;
}

void multiplex_reset_state() { mplx = multiplex_state{}; }

void expect_peer_messages(int fd) { mplx.peer_message_fd = fd; }

bool peer_messages_expected(int fd) { return fd != -1 && fd == mplx.peer_message_fd; }

bool take_peer_message(int fd, int32_t header) {
  if (!peer_messages_expected(fd)) return false;
  uint32_t h = static_cast<uint32_t>(header);
  int tag = static_cast<int>(h >> 24) - MPLX_BASE;
  size_t length = h & FRAME_LENGTH_MASK;
  if ((tag != MSG_ERROR && tag != MSG_INFO) || length > LOG_TEXT_MAX) return false;
  char text[MPLX_MAX_MESSAGE + 1];
  read_bytes(fd, text, length);
  text[length] = '\0';
  mplx.peer_messages++;
  if (tag == MSG_ERROR) note_file_failure();
  log_message(tag, "%s", text);
  return true;
}

void read_closing_messages(int fd) {
  for (;;) {
    uint8_t head[FRAME_HEADER];
    if (!read_exact_or_eof(fd, head, sizeof head)) return;
    if (!take_peer_message(fd, decode_int32(head))) {
      log_message(MSG_ERROR, "unexpected data after the end of the transfer\n");
      cleanup_and_exit(1);
    }
  }
}

int peer_messages_seen() { return mplx.peer_messages; }

}  // namespace kavit
