#pragma once
// Framing of a daemon's output (data frames and message frames) and the frame
// reader used by read_demux once multiplexed input is on.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace kavit {

constexpr int MPLX_BASE = 7;
constexpr size_t MPLX_MAX_MESSAGE = 1023;
// log_message holds at most this many characters of one text: the longest
// message text a peer's frame is taken with.
constexpr size_t LOG_TEXT_MAX = 1022;

// The header word of a frame: its tag (0 for data, else the message kind)
// and the length of what follows.
uint32_t frame_header(int tag, size_t len);

void io_start_multiplex_out(int fd);
void io_start_multiplex_in(int fd);
// 1 when sent as a message frame, 0 when multiplexed output is off.
int io_multiplex_write(int kind, const char* text, size_t len);

bool multiplex_out_on();
bool multiplex_in_on(int fd);
// Frame reader: delivers 1..len bytes of data from the multiplexed input.
size_t read_multiplexed(int fd, void* buf, size_t len);
// The next data bytes of the multiplexed input read with one readv straight
// into the pieces, guessing that full data frames follow the current one:
// the count delivered (from 1 up to the pieces' total), or 0 without reading
// while frame bytes wait in the reader's buffer.  What a guess got wrong (a
// shorter frame, a message, a header cut by the read) and all read behind it
// go back in front of the framed input, to be taken apart as usual.
size_t read_multiplexed_scattered(int fd, const struct iovec* iov, int count);
// Multiplexing off, frame state cleared; part of io_reset_state, which also
// resets the channel.  Alone it keeps the channel's buffers and version.
void multiplex_reset_state();

// A client that sends to a daemon: the daemon's receiving side may put its
// error and information messages, as message frames, where an index is due
// (before it ends on a fatal error) and after its last end marker (when
// files failed).  A header of that form is never a file index.
void expect_peer_messages(int fd);
bool peer_messages_expected(int fd);
// When header, read where an index was due, begins a message frame: reads
// and logs the message (an error counts as a failed file) and gives true.
bool take_peer_message(int fd, int32_t header);
// After the transfer: the peer's message frames, until it closes.
void read_closing_messages(int fd);
// Messages taken so far.
int peer_messages_seen();

}  // namespace kavit
