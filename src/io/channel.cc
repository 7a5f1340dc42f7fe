#include "io/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "io/multiplex.h"
#include "io/wire.h"
#include "run/cleanup.h"
#include "run/outcome.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

// Process-wide: the run's totals for the end-of-run report.
channel_totals io_totals;

namespace {

constexpr size_t OUTPUT_HEADER = 4;      // room for a data-frame header
constexpr size_t FRAME_DATA_MAX = 4092;  // a data frame carries at most this much
// Unframed output leaves in batches of up to 64 KiB: a sixteenth of the
// system calls of 4092-byte batches on a bulk stream, about a tenth less
// system time in a local copy of a large file (bench/e2e_bench.cc).  The
// bytes on the wire are the same whatever the batch size.  Framed output
// keeps its 4092-byte frames, whose boundaries are part of the stream, but
// a full frame does not leave on its own: it gets its header in place and
// the next frame starts behind it, so that up to 16 frames leave in one
// write rather than one write and one poll per frame.  A frame ends exactly
// where a 4092-byte buffer would have filled or where an explicit flush
// comes, so the bytes on the wire are those of one frame per write.
constexpr size_t OUTPUT_DATA = 64 * 1024 - OUTPUT_HEADER;
constexpr size_t OUTPUT_BLOCK = OUTPUT_HEADER + OUTPUT_DATA;
// write_vectored: below this a request is copied into the output buffer;
// at most this many pieces go into one system call.
constexpr size_t VECTORED_MIN = 16 * 1024;
constexpr int VECTORED_MAX = 256;
// One fill of the read-ahead area.  An unframed bulk stream is read up to
// 256 KiB at a time: each read from a full pipe wakes its writer, and
// 8 KiB fills would make two reads per 32 KiB literal in the receiver of a
// local copy (a tree of 20,000 files: about a ninth of the receiver's reads
// and a third of the sender's writes of 8 KiB fills).  A read takes only
// what is already waiting, so the larger fill never waits for more.  Framed input keeps
// 8 KiB fills, as a frame's data is read whole up to the fill size.
constexpr size_t READ_AHEAD_CHUNK = 256 * 1024;
constexpr size_t FRAMED_READ_AHEAD_CHUNK = 8192;
constexpr size_t DIRECT_READ_MIN = 1024;  // reads this long skip the read-ahead
constexpr int IDLE_WAKE_SECONDS = 60;     // wake-up period without --timeout
// A pipe of the default 64 KiB makes the two ends of a bulk stream take
// turns: the writer fills it and sleeps, the reader drains it and sleeps.
// With 1 MiB each end keeps working while the other does (a local copy of a
// 1 GiB file takes about 0.6 of the time it takes over 64 KiB pipes,
// bench/e2e_bench.cc).  256 KiB gets most of that where a system limit
// refuses 1 MiB.
constexpr int CHANNEL_PIPE_SIZES[] = {1 << 20, 256 << 10};

// Everything the channel keeps between calls.  One record, so that a reset
// (io_reset_state) is one assignment and nothing is forgotten.
struct channel_state {
  // Output buffering: OUTPUT_HEADER bytes of room for a frame header, then
  // count bytes waiting for fd.  Null block: writes go straight out.  When
  // framed, out_sealed bytes of whole frames (headers included) come first
  // and the frame being filled starts behind them.
  uint8_t* out_block = nullptr;
  size_t out_count = 0;
  size_t out_sealed = 0;
  int buffered_fd = -1;

  // Read-ahead: unread bytes at area[pos, pos + unread), all from source_fd.
  uint8_t* ra_area = nullptr;
  size_t ra_pos = 0;
  size_t ra_unread = 0;
  size_t ra_capacity = 0;
  int ra_source_fd = -1;
  int read_ahead_fd = -1;  // drained while a write waits; -1: none
  // Bytes of read_ahead_fd's stream handed to callers so far: the stream
  // position of the first unread byte of the area when it holds that input.
  uint64_t ra_delivered = 0;

  // Reentrancy: write_direct is running; a read has started a flush.
  int writing = 0;
  int reading = 0;

  int timeout = 0;          // seconds without I/O before the run ends; 0: none
  time_t last_io_time = 0;  // kept only while timeout is set
  int report_eof = 1;       // 0 while read_line runs: a hang-up there is quiet
  int eof_returns = 0;      // read_exact_or_eof runs: the end of input is no failure
  int filling = 0;          // fill_read_ahead runs
  int input_ended = 0;      // a read-ahead fill met the end of input

  write_function write_call = nullptr;

  // Lent writes (write_lent): the output whose position is tracked, and the
  // bytes written to it since the tracking began.
  int lend_fd = -1;
  int64_t lend_written = 0;

  // Called with idle_ctx before a read waits (set_input_idle_hook).
  void (*idle_hook)(void*) = nullptr;
  void* idle_ctx = nullptr;
};

// Process-wide: a process has one connection, which the exit path flushes.
channel_state chan;

// Poll timeout in milliseconds: the --timeout setting, or the idle period.
int wait_millis() {
  int seconds = chan.timeout > 0 ? chan.timeout : IDLE_WAKE_SECONDS;
  if (seconds > INT_MAX / 1000) return INT_MAX;
  return seconds * 1000;
}

void note_io_time() {
  if (chan.timeout != 0) chan.last_io_time = time(nullptr);
}

// Pending output always leaves before the process waits for input; a write
// started by this flush must not read ahead.

void flush_before_read() {
  chan.reading++;
  flush_output();
  chan.reading--;
}

// Only a pipe takes a new size; a socket or a terminal refuses the call and
// stays as it was, and so does a pipe when the limit for its user is reached.
void enlarge_pipe(int fd) {
#ifdef F_SETPIPE_SZ
  int saved_errno = errno;
  for (int size : CHANNEL_PIPE_SIZES) {
    int now = fcntl(fd, F_GETPIPE_SZ);
    if (now < 0 || now >= size || fcntl(fd, F_SETPIPE_SZ, size) >= 0) break;
  }
  errno = saved_errno;
#else
  (void)fd;
#endif
}

ssize_t do_write(int fd, const void* buf, size_t len) {
  if (chan.write_call) return chan.write_call(fd, buf, len);
  return ::write(fd, buf, len);
}

}  // namespace

void set_input_idle_hook(void (*hook)(void*), void* ctx) {
  chan.idle_hook = hook;
  chan.idle_ctx = ctx;
}

void check_io_timeout() {
  if (chan.timeout == 0) return;
  time_t now = time(nullptr);
  if (chan.last_io_time == 0) {
    chan.last_io_time = now;
    return;
  }
  time_t elapsed = now - chan.last_io_time;
  if (elapsed >= chan.timeout) {
    settle_received_files();  // the message may wait on a standard error nobody reads
    log_message(MSG_ERROR, "io timeout after %d second - exiting\n", static_cast<int>(elapsed));
    cleanup_and_exit(1);
  }
}

size_t read_timeout(int fd, void* buf, size_t len) {
  if (len == 0) return 0;  // a read of nothing must not look like end of input
  if (len > SSIZE_MAX) len = SSIZE_MAX;
  struct iovec one = {buf, len};
  return read_timeout_iov(fd, &one, 1);
}

size_t read_timeout_iov(int fd, const struct iovec* iov, int count) {
  flush_before_read();
  // Without a time-out the wait can only end in a read, so the read is tried
  // first and the wait happens only when nothing is there: one system call
  // instead of two for every small read that finds its bytes waiting.
  bool wait = chan.timeout != 0;
  bool idle_told = chan.idle_hook == nullptr;
  for (;;) {
    check_pending_signal();
    if (wait) {
      pollfd p{fd, POLLIN, 0};
      if (!idle_told && poll(&p, 1, 0) == 0) {
        idle_told = true;
        chan.idle_hook(chan.idle_ctx);
      }
      int ready = poll(&p, 1, wait_millis());
      if (ready <= 0) {
        check_io_timeout();
        continue;
      }
    }
    ssize_t n = count == 1 ? ::read(fd, iov[0].iov_base, iov[0].iov_len) : ::readv(fd, iov, count);
    if (n > 0) {
      io_totals.bytes_read += n;
      note_io_time();
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      // A daemon that tells why it stopped closes after its messages, which
      // may still be waiting in the read-ahead area: they are read first.
      if (chan.eof_returns || (chan.filling && peer_messages_expected(fd))) {
        chan.input_ended = 1;
        return 0;
      }
      // A peer that took the same interrupt may be gone already.
      check_pending_signal();
      settle_received_files();  // the message may wait on a standard error nobody reads
      // The peer's own messages said why: its end is no further news.
      if (peer_messages_seen() > 0) cleanup_and_exit(transfer_exit_code());
      if (chan.report_eof) log_message(MSG_ERROR, "unexpected EOF in read_timeout\n");
      cleanup_and_exit(1);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!idle_told) {
        idle_told = true;
        chan.idle_hook(chan.idle_ctx);
      }
      if (wait) usec_sleep(100);
      wait = true;
      continue;
    }
    settle_received_files();
    log_message(MSG_ERROR, "read error: %s\n", strerror(errno));
    cleanup_and_exit(1);
  }
}

void read_exact(int fd, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    size_t n = read_timeout(fd, p, len);
    p += n;
    len -= n;
  }
}

bool read_exact_or_eof(int fd, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    size_t n = read_ahead_take(fd, p, len);
    if (n == 0) {
      flush_before_read();
      chan.eof_returns = 1;
      n = read_timeout(fd, p, len);
      chan.eof_returns = 0;
      if (n == 0) return false;
    }
    p += n;
    len -= n;
  }
  return true;
}

size_t read_demux(int fd, void* buf, size_t len) {
  if (multiplex_in_on(fd)) return read_multiplexed(fd, buf, len);
  return read_timeout(fd, buf, len);
}

void fill_read_ahead(int fd) {
  if (fd == -1 || chan.input_ended) return;
  if (chan.ra_unread == 0) {
    chan.ra_pos = 0;
    chan.ra_source_fd = fd;
  } else if (chan.ra_source_fd != fd) {
    return;  // never mix two inputs in one area
  }
  size_t chunk = multiplex_in_on(fd) ? FRAMED_READ_AHEAD_CHUNK : READ_AHEAD_CHUNK;
  size_t tail = chan.ra_capacity - chan.ra_pos - chan.ra_unread;
  if (tail < chunk) {
    // Move the unread bytes down only when that frees at least as much as it
    // copies; otherwise grow geometrically.  A large backlog that is consumed
    // a few bytes at a time then costs linear, not quadratic, copying.
    if (chan.ra_pos >= chan.ra_unread && chan.ra_pos + tail >= chunk) {
      memmove(chan.ra_area, chan.ra_area + chan.ra_pos, chan.ra_unread);
      chan.ra_pos = 0;
    } else {
      size_t wanted = chan.ra_pos + chan.ra_unread + chunk;
      size_t capacity = chan.ra_capacity * 2 > wanted ? chan.ra_capacity * 2 : wanted;
      void* grown = realloc_or_alloc(chan.ra_area, capacity);
      if (!grown) out_of_memory("read check");
      chan.ra_area = static_cast<uint8_t*>(grown);
      chan.ra_capacity = capacity;
    }
  }
  chan.filling = 1;
  chan.ra_unread += read_demux(fd, chan.ra_area + chan.ra_pos + chan.ra_unread, chunk);
  chan.filling = 0;
}

void read_buffered(int fd, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  if (fd == chan.read_ahead_fd) chan.ra_delivered += len;
  // Only the read-ahead descriptor is filled: waiting on it for a read of some
  // other input could wait for bytes that never come.
  if (chan.ra_unread < len && len < DIRECT_READ_MIN && fd == chan.read_ahead_fd)
    fill_read_ahead(fd);
  while (len > 0) {
    if (chan.ra_unread > 0 && fd == chan.ra_source_fd) {
      size_t n = len < chan.ra_unread ? len : chan.ra_unread;
      memcpy(p, chan.ra_area + chan.ra_pos, n);
      chan.ra_pos += n;
      chan.ra_unread -= n;
      p += n;
      len -= n;
      continue;
    }
    flush_before_read();
    size_t n = read_demux(fd, p, len);
    p += n;
    len -= n;
  }
}

size_t read_ahead_take(int fd, void* buf, size_t len) {
  if (chan.ra_unread == 0 || fd != chan.ra_source_fd) return 0;
  size_t n = len < chan.ra_unread ? len : chan.ra_unread;
  memcpy(buf, chan.ra_area + chan.ra_pos, n);
  chan.ra_pos += n;
  chan.ra_unread -= n;
  return n;
}

size_t read_scattered(int fd, const struct iovec* iov, int count) {
  if (chan.ra_unread != 0 || count < 1) return 0;
  if (multiplex_in_on(fd)) return read_multiplexed_scattered(fd, iov, count);
  return read_timeout_iov(fd, iov, count);
}

void read_ahead_return(int fd, const void* bytes, size_t len) {
  if (len == 0) return;
  if (chan.ra_unread != 0) buffer_overflow("read_ahead_return");
  if (chan.ra_capacity < len) {
    void* grown = realloc_or_alloc(chan.ra_area, len);
    if (!grown) out_of_memory("read check");
    chan.ra_area = static_cast<uint8_t*>(grown);
    chan.ra_capacity = len;
  }
  memcpy(chan.ra_area, bytes, len);
  chan.ra_pos = 0;
  chan.ra_unread = len;
  chan.ra_source_fd = fd;
}

int32_t read_int32(int fd) {
  uint8_t b[4];
  read_buffered(fd, b, sizeof b);
  return decode_int32(b);
}

int64_t read_int64(int fd) {
  int32_t v = read_int32(fd);
  if (v == -1 && proto.remote_version >= 16) {
    uint8_t b[8];
    read_buffered(fd, b, sizeof b);
    return static_cast<int64_t>(decode_uint64(b));
  }
  return v;
}

uint8_t read_byte(int fd) {
  uint8_t b;
  read_buffered(fd, &b, 1);
  return b;
}

void read_bytes(int fd, void* buf, size_t len) { read_buffered(fd, buf, len); }

void read_text(int fd, char* buf, size_t len) {
  read_buffered(fd, buf, len);
  buf[len] = '\0';
}

int read_line(int fd, char* buf, size_t limit) {
  // A hang-up in the middle of a line ends the process without a message;
  // whatever the line's outcome, later reads report one again.
  int saved_report_eof = chan.report_eof;
  chan.report_eof = 0;
  int complete = 0;
  size_t stored = 0;
  while (stored < limit) {
    char c;
    read_bytes(fd, &c, 1);
    if (c == '\0') break;
    if (c == '\n') {
      complete = 1;
      break;
    }
    if (c == '\r') continue;
    buf[stored++] = c;
  }
  buf[stored] = '\0';
  chan.report_eof = saved_report_eof;
  return complete;
}

namespace {

// write_direct for a list of pieces, written in order with as few calls as
// the descriptor takes.  The write is tried first and the wait comes only
// when the descriptor is full; the read-ahead drains while it waits.
// request is the length a failure reports.  The pieces are consumed.
void write_iov_direct(int fd, struct iovec* iov, int count, size_t request, bool lend = false) {
  chan.writing++;
  bool read_ahead = chan.reading == 0 && chan.read_ahead_fd != -1 && !chan.input_ended &&
                    (chan.ra_unread == 0 || chan.ra_source_fd == chan.read_ahead_fd);
  while (count > 0 && iov[0].iov_len == 0) {
    iov++;
    count--;
  }
  while (count > 0) {
    check_pending_signal();
    ssize_t n = lend ? ::vmsplice(fd, iov, static_cast<size_t>(count), SPLICE_F_NONBLOCK)
                     : ::writev(fd, iov, count);
    if (n > 0) {
      io_totals.bytes_written += n;
      if (fd == chan.lend_fd) chan.lend_written += n;
      note_io_time();
      size_t left = static_cast<size_t>(n);
      while (count > 0 && left >= iov[0].iov_len) {
        left -= iov[0].iov_len;
        iov++;
        count--;
      }
      if (count > 0) {
        iov[0].iov_base = static_cast<uint8_t*>(iov[0].iov_base) + left;
        iov[0].iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {chan.read_ahead_fd, POLLIN, 0}};
      int ready = poll(fds, read_ahead ? 2 : 1, wait_millis());
      if (ready <= 0) {
        check_io_timeout();
        continue;
      }
      if (read_ahead && fds[1].revents != 0) fill_read_ahead(chan.read_ahead_fd);
      continue;
    }
    check_pending_signal();  // a broken pipe's SIGPIPE ends the process quietly
    settle_received_files();
    log_message(MSG_ERROR, "erroring writing %zu bytes - exiting\n", request);
    cleanup_and_exit(1);
  }
  chan.writing--;
}

}  // namespace

namespace {

// Walks the pieces of a write_vectored request.
struct piece_cursor {
  const struct iovec* iov;
  int count;
  int index = 0;
  size_t offset = 0;  // into iov[index]

  // The next at most len bytes that lie in one piece; empty at the end.
  struct iovec take(size_t len) {
    while (index < count && offset == iov[index].iov_len) {
      index++;
      offset = 0;
    }
    if (index == count) return {nullptr, 0};
    size_t n = iov[index].iov_len - offset;
    if (n > len) n = len;
    struct iovec out = {static_cast<uint8_t*>(iov[index].iov_base) + offset, n};
    offset += n;
    return out;
  }
};

// Copies the next len bytes of the pieces into the output buffer.
void buffer_pieces(int fd, piece_cursor* at, size_t len) {
  while (len > 0) {
    struct iovec p = at->take(len);
    writefd(fd, p.iov_base, p.iov_len);
    len -= p.iov_len;
  }
}

// Framed output of total bytes straight from the pieces.  The frame being
// filled is completed from them in the buffer; every whole frame behind it
// leaves with its header from a table beside its data, which is not copied;
// what is left starts the next frame in the buffer.  The frames are those
// writefd would make: each ends where 4092 bytes of data fill it.
void write_framed_vectored(int fd, const struct iovec* iov, int count, size_t total) {
  constexpr int FRAMES_PER_CALL = 64;
  piece_cursor at{iov, count};
  size_t fill = chan.out_count == 0 ? 0 : FRAME_DATA_MAX - chan.out_count;
  buffer_pieces(fd, &at, fill);
  size_t frames = (total - fill) / FRAME_DATA_MAX;
  // The buffer now holds only whole frames; they go first, in the same call.
  uint8_t heads[FRAMES_PER_CALL][OUTPUT_HEADER];
  struct iovec local[VECTORED_MAX];
  int n = 0;
  int heads_used = 0;
  if (chan.out_sealed > 0) local[n++] = {chan.out_block, chan.out_sealed};
  size_t request = chan.out_sealed + frames * (OUTPUT_HEADER + FRAME_DATA_MAX);
  auto send = [&] {
    write_iov_direct(fd, local, n, request);
    chan.out_sealed = 0;
    n = 0;
    heads_used = 0;
  };
  for (size_t f = 0; f < frames; f++) {
    if (heads_used == FRAMES_PER_CALL || n + 2 > VECTORED_MAX) send();
    encode_int32(heads[heads_used], static_cast<int32_t>((static_cast<uint32_t>(MPLX_BASE) << 24) +
                                                         static_cast<uint32_t>(FRAME_DATA_MAX)));
    local[n++] = {heads[heads_used++], OUTPUT_HEADER};
    size_t left = FRAME_DATA_MAX;
    while (left > 0) {
      if (n == VECTORED_MAX) send();
      local[n] = at.take(left);
      left -= local[n++].iov_len;
    }
  }
  if (n > 0) send();
  buffer_pieces(fd, &at, total - fill - frames * FRAME_DATA_MAX);
}

}  // namespace

void write_direct(int fd, const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  chan.writing++;
  // Bytes still unread from another input would block the fill; polling the
  // read-ahead descriptor then would only spin.
  bool read_ahead = chan.reading == 0 && chan.read_ahead_fd != -1 && !chan.input_ended &&
                    (chan.ra_unread == 0 || chan.ra_source_fd == chan.read_ahead_fd);
  unsigned shrink = 0;
  size_t done = 0;
  while (done < len) {
    check_pending_signal();
    pollfd fds[2] = {{fd, POLLOUT, 0}, {chan.read_ahead_fd, POLLIN, 0}};
    int ready = poll(fds, read_ahead ? 2 : 1, wait_millis());
    if (ready <= 0) {
      check_io_timeout();
      continue;
    }
    if (read_ahead && fds[1].revents != 0) fill_read_ahead(chan.read_ahead_fd);
    if (fds[0].revents == 0) continue;
    size_t remaining = len - done;
    size_t attempt = shrink < 64 ? remaining >> shrink : 0;
    if (attempt == 0) attempt = 1;
    if (attempt > SSIZE_MAX) attempt = SSIZE_MAX;
    ssize_t n = do_write(fd, p + done, attempt);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      shrink++;
      continue;
    }
    if (n <= 0) {
      check_pending_signal();  // a broken pipe's SIGPIPE ends the process quietly
      settle_received_files();
      log_message(MSG_ERROR, "erroring writing %zu bytes - exiting\n", len);
      cleanup_and_exit(1);
    }
    shrink = 0;
    done += static_cast<size_t>(n);
    io_totals.bytes_written += n;
    if (fd == chan.lend_fd) chan.lend_written += n;
    note_io_time();
  }
  chan.writing--;
}

void write_vectored(int fd, const struct iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; i++) total += iov[i].iov_len;
  // A scripted write function sees the writes it always saw, and a small
  // request is cheaper copied: both take the buffered path, which puts the
  // same bytes on the wire.
  if (chan.write_call != nullptr || total < VECTORED_MIN ||
      (chan.out_block != nullptr && fd != chan.buffered_fd)) {
    for (int i = 0; i < count; i++) writefd(fd, iov[i].iov_base, iov[i].iov_len);
    return;
  }
  if (multiplex_out_on()) {
    write_framed_vectored(fd, iov, count, total);
    return;
  }
  // What the output buffer holds goes first, in the same system call.
  struct iovec local[VECTORED_MAX + 1];
  int n = 0;
  size_t buffered = chan.out_block != nullptr ? chan.out_count : 0;
  if (buffered > 0) local[n++] = {chan.out_block + OUTPUT_HEADER, buffered};
  for (int i = 0; i < count; i++) {
    if (n == VECTORED_MAX + 1) {
      // More pieces than one call takes: the rest follow in another.
      write_iov_direct(fd, local, n, buffered + total);
      if (buffered > 0) chan.out_count = 0;
      buffered = 0;
      n = 0;
    }
    if (iov[i].iov_len > 0) local[n++] = iov[i];
  }
  write_iov_direct(fd, local, n, buffered + total);
  if (buffered > 0) chan.out_count = 0;
}

bool output_can_lend(int fd) {
  struct stat st;
  int queued = 0;
  return !multiplex_out_on() && chan.write_call == nullptr &&
         (chan.out_block == nullptr || fd == chan.buffered_fd) && fstat(fd, &st) == 0 &&
         S_ISFIFO(st.st_mode) && ioctl(fd, FIONREAD, &queued) == 0;
}

int64_t write_lent(int fd, const struct iovec* iov, int count) {
  // The buffer's bytes go first, copied: its memory is used again at once.
  flush_output();
  if (chan.out_block != nullptr && chan.out_count != 0) buffer_overflow("write_lent");
  if (chan.lend_fd != fd) {
    chan.lend_fd = fd;
    chan.lend_written = 0;
  }
  struct iovec local[VECTORED_MAX];
  size_t total = 0;
  int n = 0;
  for (int i = 0; i < count; i++) {
    if (n == VECTORED_MAX) {
      write_iov_direct(fd, local, n, total, true);
      n = 0;
      total = 0;
    }
    if (iov[i].iov_len > 0) {
      local[n++] = iov[i];
      total += iov[i].iov_len;
    }
  }
  write_iov_direct(fd, local, n, total, true);
  return chan.lend_written;
}

int64_t output_taken(int fd) {
  int queued = 0;
  if (fd != chan.lend_fd || ioctl(fd, FIONREAD, &queued) != 0) return -1;
  // Bytes that were in the pipe before the tracking began count as ours
  // until they are read: the answer can only be too low, never too high.
  return chan.lend_written - queued;
}

namespace {

// The frame being filled gets its data-frame header and joins the whole
// frames in front of it.
void seal_frame() {
  encode_int32(chan.out_block + chan.out_sealed,
               static_cast<int32_t>((static_cast<uint32_t>(MPLX_BASE) << 24) +
                                    static_cast<uint32_t>(chan.out_count)));
  chan.out_sealed += OUTPUT_HEADER + chan.out_count;
  chan.out_count = 0;
}

// Whether another whole frame fits behind the sealed ones.
bool frame_fits() { return chan.out_sealed + OUTPUT_HEADER + FRAME_DATA_MAX <= OUTPUT_BLOCK; }

}  // namespace

void flush_output() {
  if ((chan.out_count == 0 && chan.out_sealed == 0) || chan.writing != 0 ||
      chan.out_block == nullptr)
    return;
  if (multiplex_out_on()) {
    if (chan.out_count != 0) seal_frame();
    write_direct(chan.buffered_fd, chan.out_block, chan.out_sealed);
    chan.out_sealed = 0;
  } else {
    write_direct(chan.buffered_fd, chan.out_block + OUTPUT_HEADER, chan.out_count);
  }
  chan.out_count = 0;
}

size_t output_pending() { return chan.out_count + chan.out_sealed; }

void writefd(int fd, const void* buf, size_t len) {
  if (chan.out_block == nullptr) {
    write_direct(fd, buf, len);
    return;
  }
  // Buffered bytes all go to one descriptor; a write meant for another would
  // silently join that stream and corrupt it.
  if (fd != chan.buffered_fd) {
    log_message(MSG_ERROR, "writefd: descriptor %d written while output to %d is buffered\n", fd,
                chan.buffered_fd);
    cleanup_and_exit(1);
  }
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  bool framed = multiplex_out_on();
  size_t batch = framed ? FRAME_DATA_MAX : OUTPUT_DATA;
  while (len > 0) {
    if (chan.out_count >= batch || (framed && chan.out_count == 0 && !frame_fits())) {
      flush_output();
      // Only a write from inside write_direct could find the buffer full and
      // the flush refused; going on would overrun the block or the frame.
      if (chan.out_count != 0 || chan.out_sealed != 0) buffer_overflow("writefd");
    }
    size_t room = batch - chan.out_count;
    size_t n = len < room ? len : room;
    memcpy(chan.out_block + chan.out_sealed + OUTPUT_HEADER + chan.out_count, p, n);
    chan.out_count += n;
    p += n;
    len -= n;
    if (chan.out_count == batch) {
      if (framed) seal_frame();
      if (!framed || !frame_fits()) flush_output();
    }
  }
}

void write_int32(int fd, int32_t value) {
  uint8_t b[4];
  encode_int32(b, value);
  writefd(fd, b, sizeof b);
}

void write_int64(int fd, int64_t value) {
  if (proto.remote_version >= 16 && value > 0x7FFFFFFF) {
    uint8_t b[12];
    encode_int32(b, -1);
    encode_uint64(b + 4, static_cast<uint64_t>(value));
    writefd(fd, b, sizeof b);
    return;
  }
  write_int32(fd, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))));
}

void write_byte(int fd, uint8_t value) { writefd(fd, &value, 1); }

void write_bytes(int fd, const void* buf, size_t len) { writefd(fd, buf, len); }

void write_text(int fd, const char* text) { writefd(fd, text, strlen(text)); }

void io_printf(int fd, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vformat_bounded(text, 1023, format, ap);
  va_end(ap);
  if (n == -1) cleanup_and_exit(1);
  write_text(fd, text);
}

void start_output_buffering(int fd) {
  if (chan.out_block != nullptr) return;
  chan.buffered_fd = fd;
  ending_hooks.flush_output = flush_output;  // the process's ending flushes what is buffered
  chan.out_block = static_cast<uint8_t*>(malloc(OUTPUT_BLOCK));
  if (chan.out_block == nullptr) out_of_memory("writefd");
  chan.out_count = 0;
  chan.out_sealed = 0;
}

void end_output_buffering() {
  flush_output();
  if (multiplex_out_on()) return;
  if (chan.out_count != 0) return;  // a refused flush keeps its data
  free(chan.out_block);
  chan.out_block = nullptr;
}

void set_read_ahead_fd(int fd) { chan.read_ahead_fd = fd; }

void clear_read_ahead_fd() { chan.read_ahead_fd = -1; }

void exchange_versions(int out_fd, int in_fd, bool server) {
  // The first exchange on a new channel: both descriptors get room for a
  // bulk stream.
  enlarge_pipe(out_fd);
  if (in_fd != out_fd) enlarge_pipe(in_fd);
  if (proto.remote_version == 0) {
    if (server) {
      proto.remote_version = read_int32(in_fd);
      write_int32(out_fd, PROTOCOL_VERSION);
    } else {
      write_int32(out_fd, PROTOCOL_VERSION);
      proto.remote_version = read_int32(in_fd);
    }
  }
  if (proto.remote_version < MIN_PROTOCOL_VERSION || proto.remote_version > MAX_PROTOCOL_VERSION) {
    log_message(MSG_ERROR, "protocol version mismatch - is your shell clean?\n");
    log_message(MSG_ERROR, "(see the kavit man page for an explanation)\n");
    cleanup_and_exit(1);
  }
  if (proto.remote_version > MIN_PROTOCOL_VERSION) {
    if (server) {
      proto.checksum_seed = static_cast<int32_t>(static_cast<uint32_t>(time(nullptr)));
      write_int32(out_fd, proto.checksum_seed);
    } else {
      proto.checksum_seed = read_int32(in_fd);
    }
  }
}

void set_buffered_fd(int fd) { chan.buffered_fd = fd; }

size_t read_ahead_unread() { return chan.ra_unread; }

const uint8_t* peek_read_ahead(int fd, size_t* len, uint64_t* position) {
  *position = chan.ra_delivered;
  *len = 0;
  if (fd != chan.read_ahead_fd || chan.ra_source_fd != fd || multiplex_in_on(fd)) return nullptr;
  *len = chan.ra_unread;
  return chan.ra_area + chan.ra_pos;
}

bool write_in_progress() { return chan.writing != 0; }

void io_set_write_function(write_function fn) { chan.write_call = fn; }

void io_set_timeout(int seconds) {
  chan.timeout = seconds;
  chan.last_io_time = 0;
}

void io_reset_state() {
  proto.remote_version = 0;
  proto.checksum_seed = 0;
  io_totals = channel_totals{};
  free(chan.out_block);
  free(chan.ra_area);
  chan = channel_state{};
  multiplex_reset_state();
}

}  // namespace kavit
