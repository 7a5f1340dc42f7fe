#pragma once
// The byte-stream layer both ends use: waiting reads with a time-out, buffered
// non-blocking writes, the read-ahead that keeps draining input while a write
// is blocked, the integer encodings, text lines and the version exchange.
// Every failure here is fatal (message, then cleanup_and_exit(1)).

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "run/protocol.h"  // remote_version, checksum_seed

namespace kavit {

constexpr int PROTOCOL_VERSION = 19;
constexpr int MIN_PROTOCOL_VERSION = 11;
constexpr int MAX_PROTOCOL_VERSION = 30;

// Bytes this process has read from and written to its descriptors through
// this layer, framing included: the figures of the end-of-run report.  A
// receiving client replaces them with the server's own when they arrive.
struct channel_totals {
  int64_t bytes_read = 0;
  int64_t bytes_written = 0;
};
extern channel_totals io_totals;

// Reading: each delivers or ends the process.
size_t read_timeout(int fd, void* buf, size_t len);
void read_exact(int fd, void* buf, size_t len);
// Like read_exact, but the end of input is no failure: false when it came
// before len bytes were read.
bool read_exact_or_eof(int fd, void* buf, size_t len);
size_t read_demux(int fd, void* buf, size_t len);
void fill_read_ahead(int fd);
void read_buffered(int fd, void* buf, size_t len);
// read_timeout into several pieces, filled in order (one readv).
size_t read_timeout_iov(int fd, const struct iovec* iov, int count);
// For a reader that knows what the stream probably holds next and reads it
// straight into place: read_ahead_take moves up to len bytes that the
// read-ahead holds for fd into buf (the count moved); read_scattered is one
// read_timeout_iov, or 0 without reading while the read-ahead holds bytes
// or fd carries frames; read_ahead_return puts bytes read too far back in
// front of the stream (the read-ahead must be empty).
size_t read_ahead_take(int fd, void* buf, size_t len);
size_t read_scattered(int fd, const struct iovec* iov, int count);
void read_ahead_return(int fd, const void* bytes, size_t len);
int32_t read_int32(int fd);
int64_t read_int64(int fd);
uint8_t read_byte(int fd);
void read_bytes(int fd, void* buf, size_t len);
// len bytes then a NUL; buf holds len + 1 bytes.
void read_text(int fd, char* buf, size_t len);
// One line of at most limit characters into buf (limit + 1 bytes); 1 on a
// complete line, 0 on a NUL byte or a line too long.  CRs are dropped.  End
// of input while the line is read ends the process without a message (a
// peer that hangs up during a handshake line); later reads report it again.
int read_line(int fd, char* buf, size_t limit);

// Called (when set) before a read waits for input that has not arrived yet:
// a reader that holds finished work back can pass it on while it waits.
// hook is called with ctx.
void set_input_idle_hook(void (*hook)(void*), void* ctx);

// Writing.  Once start_output_buffering(fd) has run, every write_* call
// (writefd and all built on it) must name that same fd: a write to another
// descriptor while output is buffered ends the process with a message, as
// it is a fault in the caller.  write_direct is never buffered.
void write_direct(int fd, const void* buf, size_t len);
// The pieces in order, as that many writefd calls would put them on the
// wire.  Unframed output of some size leaves straight from the pieces,
// behind what the output buffer held, in one system call where the
// descriptor takes it all: the bulk path, which saves copying every byte
// into the buffer.
void write_vectored(int fd, const struct iovec* iov, int count);

// Lent writes, for a bulk stream into a pipe whose reader copies what it
// reads (a local transfer's own child): the pieces go into the pipe by
// reference instead of being copied, so their memory must stay unchanged
// until output_taken has reached the position write_lent returned.  A
// reader that moved the pages on without copying them (splice) would see
// them change, which is why only this system's own child is lent to.
// output_can_lend says whether fd takes lent writes (an unframed pipe).
bool output_can_lend(int fd);
// Writes what the output buffer holds (copied), then the pieces, lent; the
// channel's output position after them.
int64_t write_lent(int fd, const struct iovec* iov, int count);
// The output position up to which the peer has read; -1 when fd has had
// no lent write.
int64_t output_taken(int fd);
void writefd(int fd, const void* buf, size_t len);
void write_int32(int fd, int32_t value);
void write_int64(int fd, int64_t value);
void write_byte(int fd, uint8_t value);
void write_bytes(int fd, const void* buf, size_t len);
void write_text(int fd, const char* text);
void io_printf(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void flush_output();
// Bytes written to the output buffer and not yet flushed.
size_t output_pending();
void start_output_buffering(int fd);
void end_output_buffering();
void set_read_ahead_fd(int fd);
void clear_read_ahead_fd();
// What has arrived from the read-ahead descriptor fd and not been read yet,
// left where it is (nothing is read or waited for): *len bytes, none when fd
// is not that descriptor or its input is framed.  *position is where the
// first of them lies in fd's stream (the bytes read from it so far); the
// pointer is valid until the next read.
const uint8_t* peek_read_ahead(int fd, size_t* len, uint64_t* position);

// Seconds of silence after which a wait ends the run ("io timeout"); 0 waits
// for ever.  The entry point sets --timeout; the generator turns it off for
// its second phase, where it waits on the receiver rather than the peer.
void io_set_timeout(int seconds);
void check_io_timeout();

// The protocol versions (the server reads first, the client writes first),
// then the checksum seed, sent by the server to a peer above version 11.
// A remote_version already set (a daemon connection learns it from the
// greeting line) skips the binary exchange: only the range check and the
// seed follow.  A version outside MIN..MAX ends the process.
void exchange_versions(int out_fd, int in_fd, bool server);

// Hooks the multiplexed channel uses.
// Makes fd the descriptor the output buffer is flushed to (buffer or not).
void set_buffered_fd(int fd);
// Bytes read ahead and not yet consumed.
size_t read_ahead_unread();
// True while write_direct runs: a frame written now would land inside another.
bool write_in_progress();

// The write call write_direct uses; null restores write(2).  Lets tests
// script partial writes and EAGAIN.
using write_function = ssize_t (*)(int fd, const void* buf, size_t len);
void io_set_write_function(write_function fn);

// Resets every piece of channel state, the multiplexing included, to its
// start value (tests, and a forked child that starts afresh).
void io_reset_state();

}  // namespace kavit
