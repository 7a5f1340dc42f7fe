#include "delta/token.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delta/checksum.h"
#include "delta/deflate_token.h"
#include "delta/map_window.h"
#include "delta/signature.h"
#include "io/channel.h"
#include "io/wire.h"
#include "report/report.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

constexpr size_t SPARSE_PIECE = 1024;
// The compressed sender takes a 32-bit literal length; longer literal spans
// (only possible with block lengths near 2^31) go in pieces with no token.
constexpr int64_t DEFLATE_PIECE = int64_t{1} << 30;

// Largest stretch of a basis block copied at once.
constexpr int64_t BLOCK_PIECE = 16 * 65535;

// One buffer of zeros for the bytes a block has beyond the basis's end.
const char zero_piece[LITERAL_CHUNK] = {};

// The compressed reader's history: no distance reaches further back.
constexpr int64_t HISTORY = 32768;

// Whether a layout echoed by the sender is the one the basis gives: every
// block then lies inside the basis as it was opened.
bool layout_fits_basis(int32_t count, int32_t n, int32_t rem, const map_window* window) {
  int64_t size = window != nullptr ? window->file_size : 0;
  return count == (size + n - 1) / n && rem == size % n;
}

[[noreturn]] void write_failed(const char* name) {
  log_message(MSG_ERROR, "write failed on %s : %s\n", name, strerror(errno));
  cleanup_and_exit(1);
}

// The batch is emptied before it is written: an ending that comes in
// between (an interrupt under --partial) keeps a shorter prefix of the file,
// never a piece twice.
void flush_output_batch(token_receiver* t) {
  size_t n = t->output_fill;
  if (n == 0) return;
  t->output_fill = 0;
  t->output_batch = t->current_sink->take(t->current_sink->ctx, t->output_batch, n);
  if (t->output_batch == nullptr) out_of_memory("rebuild_file");
}

void write_while_idle(void* ctx) {
  auto* t = static_cast<token_receiver*>(ctx);
  if (t->current_sink != nullptr && !t->reading_into_batch) flush_output_batch(t);
}

// Room for at least want (<= OUTPUT_BATCH) more bytes in the batch.
char* output_space(token_receiver* t, size_t want) {
  if (t->output_batch == nullptr) {
    t->output_batch = static_cast<char*>(malloc(OUTPUT_BATCH));
    if (t->output_batch == nullptr) out_of_memory("rebuild_file");
  }
  if (OUTPUT_BATCH - t->output_fill < want) flush_output_batch(t);
  return t->output_batch + t->output_fill;
}

// The sink of a reply written to a descriptor on the receiving thread: each
// batch is summed and written as it is taken, and its buffer comes back.
struct descriptor_output {
  token_receiver* tokens;
  int fd;
  const char* name;
  sum_stream stream;
};

char* write_batch(void* ctx, char* buf, size_t len) {
  auto* out = static_cast<descriptor_output*>(ctx);
  stream_update(&out->stream, buf, len);
  ssize_t r = write_output(&out->tokens->sparse, out->fd, buf, len);
  if (r != static_cast<ssize_t>(len)) {
    if (r >= 0) errno = ENOSPC;
    write_failed(out->name);
  }
  return buf;
}

void end_written_file(void* ctx) {
  auto* out = static_cast<descriptor_output*>(ctx);
  if (finish_sparse(&out->tokens->sparse, out->fd) != 0) write_failed(out->name);
}

// The receiver's handling of len rebuilt bytes of a reply being written:
// seen by the token layer when they come from the basis, and added to the
// batch (the sink sums what it takes).  Bytes already in the batch
// (received straight into it) pass in_batch.
void deliver(token_receiver* t, const char* buf, size_t len, bool from_basis,
             bool in_batch = false) {
  if (from_basis) see_token(t, buf, static_cast<int32_t>(len));
  if (in_batch) {
    t->output_fill += len;
    return;
  }
  while (len > 0) {
    size_t piece = len < OUTPUT_BATCH ? len : OUTPUT_BATCH;
    char* to = output_space(t, piece);
    memcpy(to, buf, piece);
    t->output_fill += piece;
    buf += piece;
    len -= piece;
  }
}

// A reply without blocks (a whole file) is a string of literal runs of one
// full chunk each but the last two.  At a token with nothing read ahead,
// the runs that probably follow are read in one call straight into the
// batch, their length words beside it: the copy out of the read-ahead is
// saved for most of the file's bytes.  What the stream held instead (a
// shorter run, the end, the next reply) goes back in front of the stream,
// and the guessing stops for this reply.
constexpr int GUESSED_RUNS_MAX = static_cast<int>(OUTPUT_BATCH / LITERAL_CHUNK);
// Only for files this long: each time the guessing ends it costs copying
// back up to a batch of what followed, which a small file's reply (and the
// replies after it) would pay over and over.
constexpr int64_t GUESSED_FILE_MIN = int64_t{1} << 20;

// Reads full literal runs into to (room bytes) with one read; the bytes of
// the runs taken (a multiple of LITERAL_CHUNK, 0 when the next token is not
// such a run).  Anything read past them is returned to the channel.
size_t read_guessed_runs(token_receiver* t, int in_fd, char* to, size_t room) {
  uint8_t words[GUESSED_RUNS_MAX][4];
  struct iovec iov[2 * GUESSED_RUNS_MAX] = {};
  int guesses = 0;
  while (guesses < GUESSED_RUNS_MAX && static_cast<size_t>(guesses + 1) * LITERAL_CHUNK <= room) {
    iov[2 * guesses] = {words[guesses], 4};
    iov[2 * guesses + 1] = {to + static_cast<size_t>(guesses) * LITERAL_CHUNK,
                            static_cast<size_t>(LITERAL_CHUNK)};
    guesses++;
  }
  size_t beyond = read_scattered(in_fd, iov, 2 * guesses);
  size_t total = 0;
  for (int k = 0; k < guesses && beyond > 0; k++) {
    size_t word_bytes = beyond < 4 ? beyond : 4;
    size_t data_bytes = std::min(beyond - word_bytes, static_cast<size_t>(LITERAL_CHUNK));
    if (word_bytes < 4 || decode_int32(words[k]) != LITERAL_CHUNK) {
      // A different token, or only part of a length word: it and everything
      // read behind it go back.
      if (word_bytes == 4) t->guess_runs = false;
      std::string back;
      for (int j = k; j < guesses && back.size() < beyond; j++) {
        back.append(reinterpret_cast<char*>(words[j]), std::min<size_t>(4, beyond - back.size()));
        back.append(to + static_cast<size_t>(j) * LITERAL_CHUNK,
                    std::min(beyond - back.size(), static_cast<size_t>(LITERAL_CHUNK)));
      }
      read_ahead_return(in_fd, back.data(), back.size());
      return total;
    }
    if (data_bytes < static_cast<size_t>(LITERAL_CHUNK))
      read_bytes(in_fd, to + total + data_bytes, LITERAL_CHUNK - data_bytes);
    total += LITERAL_CHUNK;
    beyond -= word_bytes + data_bytes;
  }
  return total;
}

// A plain literal run read straight into the output batch (one copy fewer);
// 0 when the next token is not a literal run, which it then returns.
int32_t recv_literal_into_batch(token_receiver* t, int in_fd, char** data) {
  if (t->guess_runs && read_ahead_unread() == 0) {
    char* to = output_space(t, LITERAL_CHUNK);
    t->reading_into_batch = true;
    size_t got = read_guessed_runs(t, in_fd, to, OUTPUT_BATCH - t->output_fill);
    t->reading_into_batch = false;
    if (got > 0) {
      *data = to;
      return static_cast<int32_t>(got);
    }
  }
  int32_t v = read_int32(in_fd);
  if (v <= 0) return v;
  if (v > LITERAL_CHUNK) {
    log_message(MSG_ERROR, "ERROR: literal run of %d bytes in token stream exceeds %d\n", v,
                LITERAL_CHUNK);
    cleanup_and_exit(1);
  }
  char* to = output_space(t, static_cast<size_t>(v));
  t->reading_into_batch = true;
  read_bytes(in_fd, to, static_cast<size_t>(v));
  t->reading_into_batch = false;
  *data = to;
  return v;
}

}  // namespace

void flush_partial_output(token_receiver* t, int fd) {
  size_t n = t->output_fill;
  t->output_fill = 0;
  if (n > 0 && fd != -1) write_output(&t->sparse, fd, t->output_batch, n);
}

void release_token_receiver(token_receiver* t) {
  release_deflate_receiver(&t->deflated);
  free(t->literal_buffer);
  free(t->output_batch);
  *t = token_receiver{};
}

void release_token_sender(token_sender* s) { release_deflate_sender(&s->deflated); }

void plain_send_token(int fd, int32_t token, map_window* window, int64_t offset, int64_t len) {
  while (len > 0) {
    int32_t piece = len < LITERAL_CHUNK ? static_cast<int32_t>(len) : LITERAL_CHUNK;
    write_int32(fd, piece);
    write_bytes(fd, map_ptr(window, offset, piece), static_cast<size_t>(piece));
    offset += piece;
    len -= piece;
  }
  if (token != -2) write_int32(fd, -(token + 1));
}

void send_token(token_sender* s, int fd, int32_t token, map_window* window, int64_t offset,
                int64_t len, int32_t block_len) {
  if (!opt.compress) {
    plain_send_token(fd, token, window, offset, len);
    return;
  }
  while (len > DEFLATE_PIECE) {
    send_deflated_token(&s->deflated, fd, -2, window, offset, static_cast<int32_t>(DEFLATE_PIECE),
                        0);
    offset += DEFLATE_PIECE;
    len -= DEFLATE_PIECE;
  }
  send_deflated_token(&s->deflated, fd, token, window, offset, static_cast<int32_t>(len),
                      block_len);
}

int32_t simple_recv_token(token_receiver* t, int fd, char** data) {
  if (t->literal_buffer == nullptr) {
    t->literal_buffer = static_cast<char*>(malloc(LITERAL_CHUNK));
    if (t->literal_buffer == nullptr) out_of_memory("simple_recv_token");
  }
  int32_t v = read_int32(fd);
  if (v <= 0) return v;
  // A run longer than one chunk is never sent; refusing it keeps the buffer's
  // bound and the peer's claims in one place.
  if (v > LITERAL_CHUNK) {
    log_message(MSG_ERROR, "ERROR: literal run of %d bytes in token stream exceeds %d\n", v,
                LITERAL_CHUNK);
    cleanup_and_exit(1);
  }
  read_bytes(fd, t->literal_buffer, static_cast<size_t>(v));
  *data = t->literal_buffer;
  return v;
}

int32_t recv_token(token_receiver* t, int fd, char** data) {
  if (opt.compress) return recv_deflated_token(&t->deflated, fd, data);
  return simple_recv_token(t, fd, data);
}

void see_token(token_receiver* t, const char* buf, int32_t len) {
  if (opt.compress) see_deflated_block(&t->deflated, buf, len);
}

namespace {

// The one body of every reply read: the rebuilt data goes to sink in
// batches, or nowhere when sink is null (the reply is dropped).
int rebuild_reply(token_receiver* t, int in_fd, map_window* window, const output_sink* sink,
                  const char* name, int64_t expected_length, char* sender_sum, bool* has_sum) {
  *has_sum = false;
  int32_t count = read_int32(in_fd);
  int32_t n = read_int32(in_fd);
  int32_t rem = read_int32(in_fd);
  check_sum_layout(count, n, rem, name);
  // The generator described this basis; a layout it could not have sent
  // would have blocks read from beyond the basis (or made of nothing but
  // zeros, as long as the peer likes).  The reply is read and dropped.
  bool refused = false;
  if (sink != nullptr && count > 0 && !layout_fits_basis(count, n, rem, window)) {
    log_message(MSG_ERROR,
                "ERROR: block layout count=%d n=%d rem=%d for %s does not fit its basis of %lld "
                "bytes\n",
                count, n, rem, name,
                static_cast<long long>(window != nullptr ? window->file_size : 0));
    refused = true;
    sink = nullptr;
  }
  bool writing = sink != nullptr;

  int64_t position = 0;
  int64_t dropped_history = 0;  // bytes the compressed reader has decoded or seen
  char* data = nullptr;
  t->output_fill = 0;
  t->reading_into_batch = false;
  t->current_sink = sink;
  if (writing) set_input_idle_hook(write_while_idle, t);
  // Plain literals to a file go straight into the output batch; those of a
  // whole file in several runs at once, unless each run's own line or step
  // is wanted.
  bool direct = writing && !opt.compress;
  t->guess_runs = direct && count == 0 && expected_length >= GUESSED_FILE_MIN && opt.verbose <= 3 &&
                  !opt.progress;
  for (;;) {
    int32_t token = direct ? recv_literal_into_batch(t, in_fd, &data) : recv_token(t, in_fd, &data);
    if (token == 0) break;
    progress_update(position, expected_length);
    if (token > 0) {
      if (opt.verbose > 3) {
        log_message(MSG_INFO, "data recv %d at %lld\n", token, static_cast<long long>(position));
      }
      stats.literal_bytes += token;
      position += token;
      if (!writing) {
        dropped_history += token;
        continue;
      }
      cleanup.got_literal = 1;
      deliver(t, data, static_cast<size_t>(token), false, direct);
      continue;
    }
    int32_t block = -(token + 1);
    if (block >= count) {
      log_message(MSG_ERROR, "ERROR: invalid block reference %d (count=%d) in %s\n", block, count,
                  name);
      cleanup_and_exit(1);
    }
    if (window == nullptr && writing) {
      log_message(MSG_ERROR, "ERROR: block reference %d in %s with no basis file\n", block, name);
      cleanup_and_exit(1);
    }
    int64_t offset = static_cast<int64_t>(block) * n;
    int32_t len = (block == count - 1 && rem != 0) ? rem : n;
    stats.matched_bytes += len;
    if (opt.verbose > 3) {
      log_message(MSG_INFO, "chunk[%d] of size %d at %lld offset=%lld\n", block, len,
                  static_cast<long long>(offset), static_cast<long long>(position));
    }
    if (!writing) {
      // A dropped reply is neither written nor checked.  Only the compressed
      // reader needs the block, and only so that the distances that follow
      // stay within what it has decoded: once it holds a full history, no
      // later block matters, whatever lengths the peer claims.
      if (opt.compress && dropped_history < HISTORY) {
        int64_t piece = len < HISTORY - dropped_history ? len : HISTORY - dropped_history;
        see_token(t, zero_piece, static_cast<int32_t>(piece));
        dropped_history += piece;
      }
      position += len;
      continue;
    }
    // The basis may be shorter than the layout the sender echoes (it changed
    // after the generator read it, or the reply is dropped with no basis):
    // the missing bytes count as zeros and the file checksum decides.
    // A long block is copied in pieces, so that the window stays near its
    // usual size whatever block length the peer claims; the pieces are
    // whole multiples of the compressed layer's 65535-byte stored blocks,
    // which therefore sees the same blocks as with one piece.
    int64_t avail = 0;
    if (window != nullptr && offset < window->file_size) {
      avail = window->file_size - offset < len ? window->file_size - offset : len;
      for (int64_t done = 0; done < avail;) {
        int64_t piece = avail - done < BLOCK_PIECE ? avail - done : BLOCK_PIECE;
        deliver(t, map_ptr(window, offset + done, piece), static_cast<size_t>(piece), true);
        done += piece;
      }
    }
    for (int64_t left = len - avail; left > 0;) {
      size_t piece = left < LITERAL_CHUNK ? static_cast<size_t>(left) : LITERAL_CHUNK;
      deliver(t, zero_piece, piece, true);
      left -= static_cast<int64_t>(piece);
    }
    position += len;
  }
  progress_end();

  if (writing) {
    set_input_idle_hook(nullptr, nullptr);
    flush_output_batch(t);
    if (position > 0 && sink->end != nullptr) sink->end(sink->ctx);
  }
  t->current_sink = nullptr;

  if (proto.remote_version >= 14) {
    read_bytes(in_fd, sender_sum, SUM_LENGTH);
    if (opt.verbose > 2) log_message(MSG_INFO, "got file_sum\n");
    *has_sum = true;
  }
  return refused ? -1 : 1;
}

}  // namespace

int rebuild_file(token_receiver* t, int in_fd, map_window* window, int out_fd, const char* name,
                 int64_t expected_length) {
  char sender_sum[SUM_LENGTH];
  bool has_sum = false;
  if (out_fd == -1)
    return rebuild_reply(t, in_fd, window, nullptr, name, expected_length, sender_sum, &has_sum);
  descriptor_output out{t, out_fd, name, {}};
  stream_init(&out.stream, proto.checksum_seed);
  output_sink sink{write_batch, &out, end_written_file};
  int result = rebuild_reply(t, in_fd, window, &sink, name, expected_length, sender_sum, &has_sum);
  if (result == 1 && has_sum) {
    char sum[SUM_LENGTH];
    stream_end(&out.stream, sum);
    if (memcmp(sum, sender_sum, SUM_LENGTH) != 0) return 0;
  }
  return result;
}

int rebuild_file_into(token_receiver* t, int in_fd, map_window* window, const output_sink* sink,
                      const char* name, int64_t expected_length, char* sender_sum, bool* has_sum) {
  return rebuild_reply(t, in_fd, window, sink, name, expected_length, sender_sum, has_sum);
}

namespace {

// Zero bytes at the start of buf (len when all are), a word at a time.
size_t leading_zeros(const char* buf, size_t len) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= len; i += 8) {
    memcpy(&w, buf + i, 8);
    if (w != 0) break;
  }
  while (i < len && buf[i] == 0) i++;
  return i;
}

// Zero bytes at the end of buf.
size_t trailing_zeros(const char* buf, size_t len) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= len; i += 8) {
    memcpy(&w, buf + len - i - 8, 8);
    if (w != 0) break;
  }
  while (i < len && buf[len - 1 - i] == 0) i++;
  return i;
}

}  // namespace

ssize_t write_output(sparse_writer* sp, int fd, const char* buf, size_t len) {
  if (!opt.sparse) return write_until_stuck(fd, buf, len);
  // Pieces of SPARSE_PIECE bytes through write_sparse_chunk; a run of
  // all-zero pieces becomes one seek instead of one per piece (same file,
  // same position, same last byte and hole flag).
  size_t total = 0;
  off_t skip = 0;
  while (total < len) {
    size_t piece = len - total < SPARSE_PIECE ? len - total : SPARSE_PIECE;
    if (leading_zeros(buf + total, piece) == piece) {
      sp->last_byte = 0;
      sp->hole = true;
      skip += static_cast<off_t>(piece);
      total += piece;
      continue;
    }
    if (skip > 0 && lseek(fd, skip, SEEK_CUR) < 0) {
      total -= static_cast<size_t>(skip);
      return total > 0 ? static_cast<ssize_t>(total) : -1;
    }
    skip = 0;
    ssize_t r = write_sparse_chunk(sp, fd, buf + total, piece);
    if (r <= 0) return total > 0 ? static_cast<ssize_t>(total) : r;
    total += static_cast<size_t>(r);
    if (static_cast<size_t>(r) != piece) break;
  }
  if (skip > 0 && lseek(fd, skip, SEEK_CUR) < 0) {
    total -= static_cast<size_t>(skip);
    return total > 0 ? static_cast<ssize_t>(total) : -1;
  }
  return static_cast<ssize_t>(total);
}

ssize_t write_sparse_chunk(sparse_writer* sp, int fd, const char* buf, size_t len) {
  if (len == 0) return 0;
  size_t lead = leading_zeros(buf, len);
  size_t trail = trailing_zeros(buf + lead, len - lead);

  sp->last_byte = buf[len - 1];
  if (lead == len || trail > 0) sp->hole = true;

  if (lead > 0 && lseek(fd, static_cast<off_t>(lead), SEEK_CUR) < 0) return -1;
  if (lead == len) return static_cast<ssize_t>(len);

  size_t middle = len - lead - trail;
  ssize_t r = write_until_stuck(fd, buf + lead, middle);
  if (r != static_cast<ssize_t>(middle)) return r <= 0 ? r : static_cast<ssize_t>(lead) + r;

  if (trail > 0 && lseek(fd, static_cast<off_t>(trail), SEEK_CUR) < 0) return -1;
  return static_cast<ssize_t>(len);
}

int finish_sparse(sparse_writer* sp, int fd) {
  if (!sp->hole) return 0;
  if (lseek(fd, -1, SEEK_CUR) < 0) return -1;
  return write(fd, &sp->last_byte, 1) == 1 ? 0 : -1;
}

}  // namespace kavit
