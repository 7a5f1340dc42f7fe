#include "io/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "delta/checksum.h"
#include "driver/cleanup.h"
#include "driver/options.h"
#include "driver/stats.h"
#include "io/multiplex.h"
#include "io/wire.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

int32_t remote_version = 0;
int32_t checksum_seed = 0;
time_t last_io_time = 0;
int report_eof = 1;

namespace {

constexpr size_t OUTPUT_HEADER = 4;      // room for a data-frame header
constexpr size_t FRAME_DATA_MAX = 4092;  // a data frame carries at most this much
// Unframed output leaves in batches of up to 64 KiB: a sixteenth of the
// system calls of 4092-byte batches on a bulk stream (a local copy of a
// 1 GiB file over the enlarged pipes: 1.60 s -> 1.48 s, about a tenth less
// system time).  The bytes on the wire are the same whatever the batch size.
// Framed output keeps its 4092-byte frames, whose boundaries are part of
// the stream.
constexpr size_t OUTPUT_DATA = 64 * 1024 - OUTPUT_HEADER;
constexpr size_t OUTPUT_BLOCK = OUTPUT_HEADER + OUTPUT_DATA;
// One fill of the read-ahead area.  An unframed bulk stream is read up to
// 256 KiB at a time: each read from a full pipe wakes its writer, and with
// 8 KiB fills the receiver of a local copy made two reads per 32 KiB literal
// (a tree of 20,000 files, 1.4 GB: the receiver's 100,000 reads became
// 11,000, the sender's writes fell from about 80,000 to 27,000, and the copy
// took 3.39 s -> 3.15 s, best of five).  A read takes only what is already
// waiting, so the larger fill never waits for more.  Framed input keeps
// 8 KiB fills, as a frame's data is read whole up to the fill size.
constexpr size_t READ_AHEAD_CHUNK = 256 * 1024;
constexpr size_t FRAMED_READ_AHEAD_CHUNK = 8192;
constexpr size_t DIRECT_READ_MIN = 1024;   // reads this long skip the read-ahead
constexpr int IDLE_WAKE_SECONDS = 60;      // wake-up period without --timeout
// A pipe of the default 64 KiB makes the two ends of a bulk stream take
// turns: the writer fills it and sleeps, the reader drains it and sleeps.
// With 1 MiB each end keeps working while the other does (a local copy of a
// 1 GiB file: 2.4 s -> 1.4 s, bench/e2e_bench.cc).  256 KiB gets most of
// that where a system limit refuses 1 MiB.
constexpr int CHANNEL_PIPE_SIZES[] = {1 << 20, 256 << 10};

uint8_t* out_block = nullptr;
size_t out_count = 0;
int buffered_fd = -1;

uint8_t* ra_area = nullptr;
size_t ra_pos = 0;
size_t ra_unread = 0;
size_t ra_capacity = 0;
int ra_source_fd = -1;  // the descriptor the unread bytes came from
int read_ahead_fd = -1;

int writing = 0;
int reading = 0;

write_function write_call = nullptr;

// Poll timeout in milliseconds: the --timeout setting, or the idle period.
int wait_millis() {
  int seconds = opt.timeout > 0 ? opt.timeout : IDLE_WAKE_SECONDS;
  if (seconds > INT_MAX / 1000) return INT_MAX;
  return seconds * 1000;
}

void note_io_time() {
  if (opt.timeout != 0) last_io_time = time(nullptr);
}

// Pending output always leaves before the process waits for input; a write
// started by this flush must not read ahead.
void (*idle_hook)() = nullptr;

void flush_before_read() {
  reading++;
  flush_output();
  reading--;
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
  if (write_call) return write_call(fd, buf, len);
  return ::write(fd, buf, len);
}

}  // namespace

void set_input_idle_hook(void (*hook)()) { idle_hook = hook; }

void check_io_timeout() {
  if (opt.timeout == 0) return;
  time_t now = time(nullptr);
  if (last_io_time == 0) {
    last_io_time = now;
    return;
  }
  time_t elapsed = now - last_io_time;
  if (elapsed >= opt.timeout) {
    log_message(MSG_ERROR, "io timeout after %d second - exiting\n", static_cast<int>(elapsed));
    cleanup_and_exit(1);
  }
}

size_t read_timeout(int fd, void* buf, size_t len) {
  if (len == 0) return 0;  // a read of nothing must not look like end of input
  if (len > SSIZE_MAX) len = SSIZE_MAX;
  flush_before_read();
  // Without a time-out the wait can only end in a read, so the read is tried
  // first and the wait happens only when nothing is there: one system call
  // instead of two for every small read that finds its bytes waiting.
  bool wait = opt.timeout != 0;
  bool idle_told = idle_hook == nullptr;
  for (;;) {
    if (wait) {
      pollfd p{fd, POLLIN, 0};
      if (!idle_told && poll(&p, 1, 0) == 0) {
        idle_told = true;
        idle_hook();
      }
      int ready = poll(&p, 1, wait_millis());
      if (ready <= 0) {
        check_io_timeout();
        continue;
      }
    }
    ssize_t n = ::read(fd, buf, len);
    if (n > 0) {
      stats.bytes_read += n;
      note_io_time();
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      if (report_eof) log_message(MSG_ERROR, "unexpected EOF in read_timeout\n");
      cleanup_and_exit(1);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!idle_told) {
        idle_told = true;
        idle_hook();
      }
      if (wait) usec_sleep(100);
      wait = true;
      continue;
    }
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

size_t read_demux(int fd, void* buf, size_t len) {
  if (multiplex_in_on(fd)) return read_multiplexed(fd, buf, len);
  return read_timeout(fd, buf, len);
}

void fill_read_ahead(int fd) {
  if (fd == -1) return;
  if (ra_unread == 0) {
    ra_pos = 0;
    ra_source_fd = fd;
  } else if (ra_source_fd != fd) {
    return;  // never mix two inputs in one area
  }
  size_t chunk = multiplex_in_on(fd) ? FRAMED_READ_AHEAD_CHUNK : READ_AHEAD_CHUNK;
  size_t tail = ra_capacity - ra_pos - ra_unread;
  if (tail < chunk) {
    // Move the unread bytes down only when that frees at least as much as it
    // copies; otherwise grow geometrically.  A large backlog that is consumed
    // a few bytes at a time then costs linear, not quadratic, copying.
    if (ra_pos >= ra_unread && ra_pos + tail >= chunk) {
      memmove(ra_area, ra_area + ra_pos, ra_unread);
      ra_pos = 0;
    } else {
      size_t wanted = ra_pos + ra_unread + chunk;
      size_t capacity = ra_capacity * 2 > wanted ? ra_capacity * 2 : wanted;
      void* grown = realloc_or_alloc(ra_area, capacity);
      if (!grown) out_of_memory("read check");
      ra_area = static_cast<uint8_t*>(grown);
      ra_capacity = capacity;
    }
  }
  ra_unread += read_demux(fd, ra_area + ra_pos + ra_unread, chunk);
}

void read_buffered(int fd, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  // Only the read-ahead descriptor is filled: waiting on it for a read of some
  // other input could wait for bytes that never come.
  if (ra_unread < len && len < DIRECT_READ_MIN && fd == read_ahead_fd) fill_read_ahead(fd);
  while (len > 0) {
    if (ra_unread > 0 && fd == ra_source_fd) {
      size_t n = len < ra_unread ? len : ra_unread;
      memcpy(p, ra_area + ra_pos, n);
      ra_pos += n;
      ra_unread -= n;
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

int32_t read_int32(int fd) {
  uint8_t b[4];
  read_buffered(fd, b, sizeof b);
  return decode_int32(b);
}

int64_t read_int64(int fd) {
  int32_t v = read_int32(fd);
  if (v == -1 && remote_version >= 16) {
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
  report_eof = 0;
  size_t stored = 0;
  while (stored < limit) {
    char c;
    read_bytes(fd, &c, 1);
    if (c == '\0') {
      buf[stored] = '\0';
      return 0;
    }
    if (c == '\n') {
      buf[stored] = '\0';
      report_eof = 1;
      return 1;
    }
    if (c == '\r') continue;
    buf[stored++] = c;
  }
  buf[stored] = '\0';
  return 0;
}

void write_direct(int fd, const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  writing++;
  // Bytes still unread from another input would block the fill; polling the
  // read-ahead descriptor then would only spin.
  bool read_ahead =
      reading == 0 && read_ahead_fd != -1 && (ra_unread == 0 || ra_source_fd == read_ahead_fd);
  unsigned shrink = 0;
  size_t done = 0;
  while (done < len) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {read_ahead_fd, POLLIN, 0}};
    int ready = poll(fds, read_ahead ? 2 : 1, wait_millis());
    if (ready <= 0) {
      check_io_timeout();
      continue;
    }
    if (read_ahead && fds[1].revents != 0) fill_read_ahead(read_ahead_fd);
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
      log_message(MSG_ERROR, "erroring writing %zu bytes - exiting\n", len);
      cleanup_and_exit(1);
    }
    shrink = 0;
    done += static_cast<size_t>(n);
    stats.bytes_written += n;
    note_io_time();
  }
  writing--;
}

void flush_output() {
  if (out_count == 0 || writing != 0 || out_block == nullptr) return;
  if (multiplex_out_on()) {
    encode_int32(out_block, static_cast<int32_t>((static_cast<uint32_t>(MPLX_BASE) << 24) +
                                                 static_cast<uint32_t>(out_count)));
    write_direct(buffered_fd, out_block, out_count + OUTPUT_HEADER);
  } else {
    write_direct(buffered_fd, out_block + OUTPUT_HEADER, out_count);
  }
  out_count = 0;
}

void writefd(int fd, const void* buf, size_t len) {
  if (out_block == nullptr) {
    write_direct(fd, buf, len);
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t batch = multiplex_out_on() ? FRAME_DATA_MAX : OUTPUT_DATA;
  while (len > 0) {
    if (out_count >= batch) {
      flush_output();
      // Only a write from inside write_direct could find the buffer full and
      // the flush refused; going on would overrun the block or the frame.
      if (out_count != 0) buffer_overflow("writefd");
    }
    size_t room = batch - out_count;
    size_t n = len < room ? len : room;
    memcpy(out_block + OUTPUT_HEADER + out_count, p, n);
    out_count += n;
    p += n;
    len -= n;
    if (out_count == batch) flush_output();
  }
}

void write_int32(int fd, int32_t value) {
  uint8_t b[4];
  encode_int32(b, value);
  writefd(fd, b, sizeof b);
}

void write_int64(int fd, int64_t value) {
  if (remote_version >= 16 && value > 0x7FFFFFFF) {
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
  if (out_block != nullptr) return;
  buffered_fd = fd;
  out_block = static_cast<uint8_t*>(malloc(OUTPUT_BLOCK));
  if (out_block == nullptr) out_of_memory("writefd");
  out_count = 0;
}

void end_output_buffering() {
  flush_output();
  if (multiplex_out_on()) return;
  if (out_count != 0) return;  // a refused flush keeps its data
  free(out_block);
  out_block = nullptr;
}

void set_read_ahead_fd(int fd) { read_ahead_fd = fd; }

void clear_read_ahead_fd() { read_ahead_fd = -1; }

void exchange_versions(int out_fd, int in_fd) {
  // The first exchange on a new channel: both descriptors get room for a
  // bulk stream.
  enlarge_pipe(out_fd);
  if (in_fd != out_fd) enlarge_pipe(in_fd);
  if (remote_version == 0) {
    if (opt.is_server) {
      remote_version = read_int32(in_fd);
      write_int32(out_fd, PROTOCOL_VERSION);
    } else {
      write_int32(out_fd, PROTOCOL_VERSION);
      remote_version = read_int32(in_fd);
    }
  }
  if (remote_version < MIN_PROTOCOL_VERSION || remote_version > MAX_PROTOCOL_VERSION) {
    log_message(MSG_ERROR, "protocol version mismatch - is your shell clean?\n");
    log_message(MSG_ERROR, "(see the kavit man page for an explanation)\n");
    cleanup_and_exit(1);
  }
  if (opt.verbose >= 3) {
    log_message(MSG_INFO, "local_version=%d remote_version=%d\n", PROTOCOL_VERSION, remote_version);
  }
  if (remote_version > MIN_PROTOCOL_VERSION) {
    if (opt.is_server) {
      checksum_seed = static_cast<int32_t>(static_cast<uint32_t>(time(nullptr)));
      write_int32(out_fd, checksum_seed);
    } else {
      checksum_seed = read_int32(in_fd);
    }
  }
  set_strong_sum_length();
}

void set_buffered_fd(int fd) { buffered_fd = fd; }

size_t read_ahead_unread() { return ra_unread; }

bool write_in_progress() { return writing != 0; }

void io_set_write_function(write_function fn) { write_call = fn; }

void io_reset_state() {
  idle_hook = nullptr;
  remote_version = 0;
  checksum_seed = 0;
  last_io_time = 0;
  report_eof = 1;
  free(out_block);
  out_block = nullptr;
  out_count = 0;
  buffered_fd = -1;
  free(ra_area);
  ra_area = nullptr;
  ra_pos = ra_unread = ra_capacity = 0;
  ra_source_fd = -1;
  read_ahead_fd = -1;
  writing = reading = 0;
  write_call = nullptr;
  multiplex_reset_state();
}

}  // namespace kavit
