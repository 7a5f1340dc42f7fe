#include "delta/deflate_token.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "compress/deflate.h"
#include "compress/deflate_split.h"
#include "compress/inflate.h"
#include "delta/map_window.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "support/log.h"
#include "support/util.h"
#include "support/workers.h"

namespace kavit {

namespace {

constexpr int32_t LITERAL_INPUT = 32768;  // literal bytes handed to the compressor at once
constexpr int32_t OUTPUT_AREA = 32768;    // the receiver's decompressed pieces
constexpr int32_t MAX_RUN = 65536;        // blocks in one run: the first and up to 65535 more
constexpr uint32_t SYNC_TAIL = 4;         // 00 00 FF FF, the empty stored block of a sync flush
// The history a back-reference can reach: only this much of the end of a run
// of matched blocks can matter to the literal data after it.
constexpr int64_t HISTORY_REACH = 32768;

// --- sender ------------------------------------------------------------------

// The helpers that compress long literal stretches: threads that serve
// every stream of the process for its whole life; none when the policy
// keeps this run on one thread (or they cannot be had).
split_deflater* compress_helpers() {
  static split_deflater* helpers = [] {
    split_deflater* sd = nullptr;
    if (threads_allowed(THREADS_COMPRESS, thread_settings_of(opt))) {
      int n = worker_processors_allowed();
      sd = split_deflater_create(COMP_DEFAULT_LEVEL, -15, 8, STRATEGY_DEFAULT, n < 8 ? n : 8);
    }
    return sd;
  }();
  return helpers;
}

[[noreturn]] void fatal(const char* text) {
  log_message(MSG_ERROR, "%s", text);
  cleanup_and_exit(1);
}

void start_sender_file(deflate_sender* s) {
  if (!s->ready) {
    s->z = compress_stream{};
    if (deflate_init(&s->z, COMP_DEFAULT_LEVEL, COMP_DEFLATED, -15, 8, STRATEGY_DEFAULT,
                     COMP_ENGINE_VERSION, int(sizeof(compress_stream))) != COMP_OK) {
      fatal("compression init failed\n");
    }
    s->area = static_cast<uint8_t*>(malloc(MAX_DATA_PIECE + 2));
    if (s->area == nullptr) out_of_memory("send_deflated_token");
    s->split = compress_helpers();
    s->ready = true;
  } else {
    deflate_reset(&s->z);
    split_deflater_reset(s->split);
  }
  s->previous = 0;
  s->flush_pending = false;
  s->history_start = s->history_end = 0;
}

// Gives the compressor the tail of the matched data collected so far.
// Performance-critical under -z: a re-sync of a large file is mostly
// matched data, and inserting all of it cost about half the sender's time.
void insert_history(deflate_sender* s, map_window* window) {
  int64_t start = s->history_end - s->history_start > HISTORY_REACH ? s->history_end - HISTORY_REACH
                                                                    : s->history_start;
  int64_t len = s->history_end - start;
  s->history_start = s->history_end = 0;
  if (len <= 0) return;
  s->z.in_next = reinterpret_cast<const uint8_t*>(map_ptr(window, start, len));
  s->z.in_avail = uint32_t(len);
  s->z.out_next = s->area;
  s->z.out_avail = MAX_DATA_PIECE;
  int r = deflate(&s->z, FLUSH_INSERT_ONLY);
  if (r != COMP_OK || s->z.in_avail != 0) {
    log_message(MSG_ERROR, "deflate on token returned %d (%d bytes left)\n", r, int(s->z.in_avail));
    cleanup_and_exit(1);
  }
}

void write_run(deflate_sender* s, int fd) {
  int64_t r = int64_t(s->run_start) - s->previous;
  int32_t count = s->last_token - s->run_start;
  if (r >= 0 && r <= 63) {
    write_byte(fd, uint8_t((count == 0 ? FLAG_NEAR_BLOCK : FLAG_NEAR_RUN) + r));
  } else {
    write_byte(fd, count == 0 ? FLAG_BLOCK : FLAG_BLOCK_RUN);
    write_int32(fd, s->run_start);
  }
  if (count != 0) {
    write_byte(fd, uint8_t(count & 0xff));
    write_byte(fd, uint8_t(count >> 8));
  }
  s->previous = s->last_token;
}

// Compresses n literal bytes at offset (from data instead when it is given)
// and sends them as FLAG_DATA pieces.  Before a token the stretch ends with a
// sync flush whose last 4 bytes are held back: the receiver adds them itself.
// All input is in the compressor's window when it returns.
void send_literals(deflate_sender* s, int fd, int32_t token, map_window* window, int64_t offset,
                   const char* data, int32_t n) {
  int flush = FLUSH_NONE;
  s->z.in_avail = 0;
  s->z.out_avail = 0;
  uint8_t* const piece_start = s->area + 2;
  do {
    if (s->z.in_avail == 0 && n > 0) {
      int32_t take = n < LITERAL_INPUT ? n : LITERAL_INPUT;
      const char* in = data != nullptr ? data : map_ptr(window, offset, take);
      if (data != nullptr) data += take;
      s->z.in_next = reinterpret_cast<const uint8_t*>(in);
      s->z.in_avail = uint32_t(take);
      offset += take;
      n -= take;
    }
    if (s->z.out_avail == 0) {
      s->z.out_next = piece_start;
      s->z.out_avail = MAX_DATA_PIECE;
      if (flush != FLUSH_NONE) {
        std::memmove(piece_start, piece_start + MAX_DATA_PIECE - SYNC_TAIL, SYNC_TAIL);
        s->z.out_next += SYNC_TAIL;
        s->z.out_avail -= SYNC_TAIL;
      }
    }
    if (n == 0 && token != -2) flush = FLUSH_SYNC;
    int r = deflate_split(&s->z, s->split, flush);
    if (r != COMP_OK) {
      log_message(MSG_ERROR, "deflate returned %d\n", r);
      cleanup_and_exit(1);
    }
    if (n == 0 || s->z.out_avail == 0) {
      int32_t piece = MAX_DATA_PIECE - int32_t(s->z.out_avail);
      if (flush != FLUSH_NONE) piece -= SYNC_TAIL;
      if (piece > 0) {
        s->area[0] = uint8_t(FLAG_DATA + (piece >> 8));
        s->area[1] = uint8_t(piece & 0xff);
        write_bytes(fd, s->area, size_t(piece) + 2);
      }
    }
  } while (n > 0 || s->z.out_avail == 0);
  s->flush_pending = token == -2;
}

// --- receiver ----------------------------------------------------------------

enum rx_state_kind { RX_START = 0, RX_IDLE, RX_RUN, RX_INFLATE, RX_DRAIN };

const uint8_t sync_tail[SYNC_TAIL] = {0x00, 0x00, 0xff, 0xff};

bool source_byte(token_source* src, uint8_t* b) { return src->read(src->arg, b, 1); }

int32_t set_fault(token_fault* fault, int kind, int result, int count) {
  fault->kind = kind;
  fault->result = result;
  fault->count = count;
  return 0;
}

// A block index the caller can be given as -(b + 1).
bool valid_block(int64_t b) { return b >= 0 && b < INT32_MAX; }

bool wire_read(void* arg, void* buf, size_t len) {
  read_bytes(*static_cast<int*>(arg), buf, len);
  return true;
}

[[noreturn]] void report_fault(const token_fault& f) {
  switch (f.kind) {
    case FAULT_INFLATE_INIT:
      log_message(MSG_ERROR, "inflate init failed\n");
      break;
    case FAULT_INFLATE:
      log_message(MSG_ERROR, "inflate returned %d (%d bytes)\n", f.result, f.count);
      break;
    case FAULT_INFLATE_FLUSH:
      log_message(MSG_ERROR, "inflate flush returned %d (%d bytes)\n", f.result, f.count);
      break;
    case FAULT_LOST_SYNC:
      log_message(MSG_ERROR, "decompressor lost sync!\n");
      break;
    case FAULT_SEE:
      log_message(MSG_ERROR, "inflate (token) returned %d\n", f.result);
      break;
    case FAULT_RUN_COUNT:
      log_message(MSG_ERROR, "ERROR: run of 0 blocks in compressed token stream\n");
      break;
    case FAULT_BLOCK_INDEX:
      log_message(MSG_ERROR, "ERROR: invalid block index %d in compressed token stream\n", f.count);
      break;
    default:
      log_message(MSG_ERROR, "ERROR: compressed token stream ended early\n");
      break;
  }
  cleanup_and_exit(1);
}

}  // namespace

namespace {

void send_deflated(deflate_sender* s, int fd, int32_t token, map_window* window, int64_t offset,
                   const char* data, int32_t n, int32_t block_len) {
  if (s->last_token == -1) {
    start_sender_file(s);
    s->run_start = token;
  } else if (s->last_token == -2) {
    s->run_start = token;
  } else if (n > 0 || token != s->last_token + 1 ||
             int64_t(token) >= int64_t(s->run_start) + MAX_RUN) {
    write_run(s, fd);
    s->run_start = token;
  }
  s->last_token = token;

  // Nothing to compress and nothing to close: a bare "no token" call.
  if (n > 0 || (s->flush_pending && token != -2)) {
    if (s->history_end > s->history_start) insert_history(s, window);
    send_literals(s, fd, token, window, offset, data, n);
  }
  offset += n;

  if (token == -1) {
    write_byte(fd, FLAG_END);
    s->history_start = s->history_end = 0;
  } else if (token >= 0 && block_len > 0) {
    // The block joins the history: literal data after it may refer back into
    // it.  A block that continues the collected range extends it.
    int64_t avail = window->file_size - offset;
    if (avail > block_len) avail = block_len;
    if (avail < 0) avail = 0;
    if (avail > 0) {
      if (s->history_end > s->history_start && s->history_end != offset) insert_history(s, window);
      if (s->history_end == s->history_start) s->history_start = s->history_end = offset;
      s->history_end += avail;
    }
  }
}

}  // namespace

void send_deflated_token(deflate_sender* s, int fd, int32_t token, map_window* window,
                         int64_t offset, int32_t n, int32_t block_len) {
  send_deflated(s, fd, token, window, offset, nullptr, n, block_len);
}

void send_deflated_literals(deflate_sender* s, int fd, int32_t token, const char* data, int32_t n) {
  send_deflated(s, fd, token, nullptr, 0, data, n, 0);
}

int32_t decode_deflated_token(deflate_receiver* d, token_source* src, char** data,
                              token_fault* fault) {
  for (;;) {
    switch (d->state) {
      case RX_START:
        if (!d->ready) {
          d->z = compress_stream{};
          if (inflate_init(&d->z, -15, COMP_ENGINE_VERSION, int(sizeof(compress_stream))) !=
              COMP_OK) {
            return set_fault(fault, FAULT_INFLATE_INIT, 0, 0);
          }
          d->in = static_cast<uint8_t*>(malloc(MAX_DATA_PIECE));
          d->out = static_cast<uint8_t*>(malloc(OUTPUT_AREA));
          if (d->in == nullptr || d->out == nullptr) out_of_memory("recv_deflated_token");
          d->ready = true;
        } else {
          inflate_reset(&d->z);
        }
        d->block = 0;
        d->saved_flag = 0;
        d->state = RX_IDLE;
        break;

      case RX_IDLE:
      case RX_DRAIN: {
        uint8_t flag;
        if (d->saved_flag != 0) {
          flag = uint8_t(d->saved_flag & 0xff);
          d->saved_flag = 0;
        } else if (!source_byte(src, &flag)) {
          return set_fault(fault, FAULT_INPUT_END, 0, 0);
        }
        if ((flag & 0xC0) == FLAG_DATA) {
          uint8_t low;
          if (!source_byte(src, &low)) return set_fault(fault, FAULT_INPUT_END, 0, 0);
          // Six bits and a byte: never more than the input area holds.
          size_t len = size_t(flag & 0x3F) << 8 | low;
          if (len > 0 && !src->read(src->arg, d->in, len)) {
            return set_fault(fault, FAULT_INPUT_END, 0, 0);
          }
          d->z.in_next = d->in;
          d->z.in_avail = uint32_t(len);
          d->state = RX_INFLATE;
          break;
        }
        if (d->state == RX_DRAIN) {
          // The compressed stretch before this flag ended in a sync flush:
          // deliver what it still holds, then close it with the held-back tail.
          d->z.in_next = d->in;
          d->z.in_avail = 0;
          d->z.out_next = d->out;
          d->z.out_avail = OUTPUT_AREA;
          int r = inflate(&d->z, FLUSH_SYNC);
          int32_t produced = OUTPUT_AREA - int32_t(d->z.out_avail);
          if (r != COMP_OK && r != COMP_BUF_ERROR) {
            return set_fault(fault, FAULT_INFLATE_FLUSH, r, produced);
          }
          if (produced > 0 && r != COMP_BUF_ERROR) {
            d->saved_flag = flag + 0x10000;
            *data = reinterpret_cast<char*>(d->out);
            return produced;
          }
          if (inflate_sync_point(&d->z) != 1) return set_fault(fault, FAULT_LOST_SYNC, 0, 0);
          d->z.in_next = sync_tail;
          d->z.in_avail = SYNC_TAIL;
          inflate(&d->z, FLUSH_SYNC);
          d->state = RX_IDLE;
        }
        if (flag == FLAG_END) {
          d->state = RX_START;
          return 0;
        }
        bool run;
        if (flag & 0x80) {
          d->block += flag & 0x3F;
          run = (flag & 0x40) != 0;
        } else {
          uint8_t b[4];
          if (!src->read(src->arg, b, 4)) return set_fault(fault, FAULT_INPUT_END, 0, 0);
          d->block = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                             uint32_t(b[3]) << 24);
          run = (flag & 1) != 0;
        }
        if (!valid_block(d->block)) {
          return set_fault(fault, FAULT_BLOCK_INDEX, 0, int(d->block));
        }
        if (run) {
          uint8_t b[2];
          if (!src->read(src->arg, b, 2)) return set_fault(fault, FAULT_INPUT_END, 0, 0);
          d->run = int32_t(b[0]) | int32_t(b[1]) << 8;
          if (d->run == 0) return set_fault(fault, FAULT_RUN_COUNT, 0, 0);
          if (!valid_block(d->block + d->run)) {
            return set_fault(fault, FAULT_BLOCK_INDEX, 0, int(d->block + d->run));
          }
          d->state = RX_RUN;
        }
        return int32_t(-(d->block + 1));
      }

      case RX_INFLATE: {
        d->z.out_next = d->out;
        d->z.out_avail = OUTPUT_AREA;
        int r = inflate(&d->z, FLUSH_NONE);
        int32_t produced = OUTPUT_AREA - int32_t(d->z.out_avail);
        if (r != COMP_OK) return set_fault(fault, FAULT_INFLATE, r, produced);
        if (d->z.in_avail == 0) d->state = RX_DRAIN;
        if (produced > 0) {
          *data = reinterpret_cast<char*>(d->out);
          return produced;
        }
        break;
      }

      case RX_RUN:
        d->block++;
        if (--d->run == 0) d->state = RX_IDLE;
        return int32_t(-(d->block + 1));

      default:
        d->state = RX_START;
        break;
    }
  }
}

int see_deflated_data(deflate_receiver* d, const char* buf, int32_t len, token_fault* fault) {
  if (!d->ready || len <= 0) return 0;
  uint8_t header[5];
  int32_t block_left = 0;  // bytes of the open stored block still to feed
  bool open = false;
  d->z.in_avail = 0;
  do {
    if (d->z.in_avail == 0 && len > 0) {
      if (!open) {
        block_left = len < 65535 ? len : 65535;
        header[0] = 0x00;  // a stored block, not the final one
        header[1] = uint8_t(block_left & 0xff);
        header[2] = uint8_t(block_left >> 8);
        header[3] = uint8_t(~block_left & 0xff);
        header[4] = uint8_t((~block_left >> 8) & 0xff);
        d->z.in_next = header;
        d->z.in_avail = 5;
        open = true;
      } else {
        d->z.in_next = reinterpret_cast<const uint8_t*>(buf);
        d->z.in_avail = uint32_t(block_left);
        buf += block_left;
        len -= block_left;
        open = false;
      }
    }
    d->z.out_next = d->out;
    d->z.out_avail = OUTPUT_AREA;
    int r = inflate(&d->z, FLUSH_SYNC);
    // Nothing left to do is no error when everything has been fed: the last
    // call may find the output area exactly filled by the one before.  With
    // input left it means the decoder is stuck, and going on would loop.
    bool done_already = r == COMP_BUF_ERROR && d->z.in_avail == 0 && len == 0;
    if (r != COMP_OK && !done_already) {
      set_fault(fault, FAULT_SEE, r, 0);
      return -1;
    }
  } while (len > 0 || d->z.out_avail == 0);
  return 0;
}

void release_deflate_sender(deflate_sender* s) {
  if (s->ready) {
    deflate_end(&s->z);
    free(s->area);
  }
  *s = deflate_sender{};
}

void release_deflate_receiver(deflate_receiver* d) {
  if (d->ready) {
    inflate_end(&d->z);
    free(d->in);
    free(d->out);
  }
  *d = deflate_receiver{};
}

int32_t recv_deflated_token(deflate_receiver* d, int fd, char** data) {
  token_source src{&fd, wire_read};
  token_fault fault;
  int32_t token = decode_deflated_token(d, &src, data, &fault);
  if (fault.kind != FAULT_NONE) report_fault(fault);
  return token;
}

void see_deflated_block(deflate_receiver* d, const char* buf, int32_t len) {
  token_fault fault;
  if (see_deflated_data(d, buf, len, &fault) != 0) report_fault(fault);
}

}  // namespace kavit
