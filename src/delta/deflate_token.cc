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

compress_stream tx;
split_deflater* tx_split = nullptr;  // helpers for long literal stretches, or none
bool tx_ready = false;
uint8_t* tx_area = nullptr;  // 2 header bytes + MAX_DATA_PIECE
int32_t tx_last_token = -1;
int32_t tx_run_start = 0;
int32_t tx_previous = 0;  // last block of the last run written
bool tx_flush_pending = false;
// Matched data not yet given to the compressor: the file range
// [tx_history_start, tx_history_end) of consecutive matched blocks.  Only its
// last HISTORY_REACH bytes enter the history, and only once literal data
// follows; the receiver still sees every block, so both windows end alike.
int64_t tx_history_start = 0;
int64_t tx_history_end = 0;

[[noreturn]] void fatal(const char* text) {
  log_message(MSG_ERROR, "%s", text);
  cleanup_and_exit(1);
}

void start_sender_file() {
  if (!tx_ready) {
    tx = compress_stream{};
    if (deflate_init(&tx, COMP_DEFAULT_LEVEL, COMP_DEFLATED, -15, 8, STRATEGY_DEFAULT,
                     COMP_ENGINE_VERSION, int(sizeof(compress_stream))) != COMP_OK) {
      fatal("compression init failed\n");
    }
    tx_area = static_cast<uint8_t*>(malloc(MAX_DATA_PIECE + 2));
    if (tx_area == nullptr) out_of_memory("send_deflated_token");
    if (threads_allowed(THREADS_COMPRESS, thread_settings_of(opt))) {
      int helpers = worker_processors_allowed();
      tx_split = split_deflater_create(COMP_DEFAULT_LEVEL, -15, 8, STRATEGY_DEFAULT,
                                       helpers < 8 ? helpers : 8);
    }
    tx_ready = true;
  } else {
    deflate_reset(&tx);
    split_deflater_reset(tx_split);
  }
  tx_previous = 0;
  tx_flush_pending = false;
  tx_history_start = tx_history_end = 0;
}

// Gives the compressor the tail of the matched data collected so far.
// Performance-critical under -z: a re-sync of a large file is mostly
// matched data, and inserting all of it cost about half the sender's time.
void insert_history(map_window* window) {
  int64_t start = tx_history_end - tx_history_start > HISTORY_REACH ? tx_history_end - HISTORY_REACH
                                                                    : tx_history_start;
  int64_t len = tx_history_end - start;
  tx_history_start = tx_history_end = 0;
  if (len <= 0) return;
  tx.in_next = reinterpret_cast<const uint8_t*>(map_ptr(window, start, len));
  tx.in_avail = uint32_t(len);
  tx.out_next = tx_area;
  tx.out_avail = MAX_DATA_PIECE;
  int r = deflate(&tx, FLUSH_INSERT_ONLY);
  if (r != COMP_OK || tx.in_avail != 0) {
    log_message(MSG_ERROR, "deflate on token returned %d (%d bytes left)\n", r, int(tx.in_avail));
    cleanup_and_exit(1);
  }
}

void write_run(int fd) {
  int64_t r = int64_t(tx_run_start) - tx_previous;
  int32_t count = tx_last_token - tx_run_start;
  if (r >= 0 && r <= 63) {
    write_byte(fd, uint8_t((count == 0 ? FLAG_NEAR_BLOCK : FLAG_NEAR_RUN) + r));
  } else {
    write_byte(fd, count == 0 ? FLAG_BLOCK : FLAG_BLOCK_RUN);
    write_int32(fd, tx_run_start);
  }
  if (count != 0) {
    write_byte(fd, uint8_t(count & 0xff));
    write_byte(fd, uint8_t(count >> 8));
  }
  tx_previous = tx_last_token;
}

// Compresses n literal bytes at offset (from data instead when it is given)
// and sends them as FLAG_DATA pieces.  Before a token the stretch ends with a
// sync flush whose last 4 bytes are held back: the receiver adds them itself.
// All input is in the compressor's window when it returns.
void send_literals(int fd, int32_t token, map_window* window, int64_t offset, const char* data,
                   int32_t n) {
  int flush = FLUSH_NONE;
  tx.in_avail = 0;
  tx.out_avail = 0;
  uint8_t* const piece_start = tx_area + 2;
  do {
    if (tx.in_avail == 0 && n > 0) {
      int32_t take = n < LITERAL_INPUT ? n : LITERAL_INPUT;
      const char* in = data != nullptr ? data : map_ptr(window, offset, take);
      if (data != nullptr) data += take;
      tx.in_next = reinterpret_cast<const uint8_t*>(in);
      tx.in_avail = uint32_t(take);
      offset += take;
      n -= take;
    }
    if (tx.out_avail == 0) {
      tx.out_next = piece_start;
      tx.out_avail = MAX_DATA_PIECE;
      if (flush != FLUSH_NONE) {
        std::memmove(piece_start, piece_start + MAX_DATA_PIECE - SYNC_TAIL, SYNC_TAIL);
        tx.out_next += SYNC_TAIL;
        tx.out_avail -= SYNC_TAIL;
      }
    }
    if (n == 0 && token != -2) flush = FLUSH_SYNC;
    int r = deflate_split(&tx, tx_split, flush);
    if (r != COMP_OK) {
      log_message(MSG_ERROR, "deflate returned %d\n", r);
      cleanup_and_exit(1);
    }
    if (n == 0 || tx.out_avail == 0) {
      int32_t piece = MAX_DATA_PIECE - int32_t(tx.out_avail);
      if (flush != FLUSH_NONE) piece -= SYNC_TAIL;
      if (piece > 0) {
        tx_area[0] = uint8_t(FLAG_DATA + (piece >> 8));
        tx_area[1] = uint8_t(piece & 0xff);
        write_bytes(fd, tx_area, size_t(piece) + 2);
      }
    }
  } while (n > 0 || tx.out_avail == 0);
  tx_flush_pending = token == -2;
}

// --- receiver ----------------------------------------------------------------

enum rx_state_kind { RX_START, RX_IDLE, RX_RUN, RX_INFLATE, RX_DRAIN };

compress_stream rx;
bool rx_ready = false;
uint8_t* rx_in = nullptr;   // MAX_DATA_PIECE bytes
uint8_t* rx_out = nullptr;  // OUTPUT_AREA bytes
int rx_state = RX_START;
int64_t rx_block = 0;
int32_t rx_run = 0;
int32_t rx_saved_flag = 0;  // flag + 0x10000, so that a saved FLAG_END differs from none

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
      log_message(MSG_ERROR, "ERROR: invalid block index %d in compressed token stream\n",
                  f.count);
      break;
    default:
      log_message(MSG_ERROR, "ERROR: compressed token stream ended early\n");
      break;
  }
  cleanup_and_exit(1);
}

}  // namespace

namespace {

void send_deflated(int fd, int32_t token, map_window* window, int64_t offset, const char* data,
                   int32_t n, int32_t block_len) {
  if (tx_last_token == -1) {
    start_sender_file();
    tx_run_start = token;
  } else if (tx_last_token == -2) {
    tx_run_start = token;
  } else if (n > 0 || token != tx_last_token + 1 || int64_t(token) >= int64_t(tx_run_start) + MAX_RUN) {
    write_run(fd);
    tx_run_start = token;
  }
  tx_last_token = token;

  // Nothing to compress and nothing to close: a bare "no token" call.
  if (n > 0 || (tx_flush_pending && token != -2)) {
    if (tx_history_end > tx_history_start) insert_history(window);
    send_literals(fd, token, window, offset, data, n);
  }
  offset += n;

  if (token == -1) {
    write_byte(fd, FLAG_END);
    tx_history_start = tx_history_end = 0;
  } else if (token >= 0 && block_len > 0) {
    // The block joins the history: literal data after it may refer back into
    // it.  A block that continues the collected range extends it.
    int64_t avail = window->file_size - offset;
    if (avail > block_len) avail = block_len;
    if (avail < 0) avail = 0;
    if (avail > 0) {
      if (tx_history_end > tx_history_start && tx_history_end != offset) insert_history(window);
      if (tx_history_end == tx_history_start) tx_history_start = tx_history_end = offset;
      tx_history_end += avail;
    }
  }
}

}  // namespace

void send_deflated_token(int fd, int32_t token, map_window* window, int64_t offset, int32_t n,
                         int32_t block_len) {
  send_deflated(fd, token, window, offset, nullptr, n, block_len);
}

void send_deflated_literals(int fd, int32_t token, const char* data, int32_t n) {
  send_deflated(fd, token, nullptr, 0, data, n, 0);
}

int32_t decode_deflated_token(token_source* src, char** data, token_fault* fault) {
  for (;;) {
    switch (rx_state) {
      case RX_START:
        if (!rx_ready) {
          rx = compress_stream{};
          if (inflate_init(&rx, -15, COMP_ENGINE_VERSION, int(sizeof(compress_stream))) != COMP_OK) {
            return set_fault(fault, FAULT_INFLATE_INIT, 0, 0);
          }
          rx_in = static_cast<uint8_t*>(malloc(MAX_DATA_PIECE));
          rx_out = static_cast<uint8_t*>(malloc(OUTPUT_AREA));
          if (rx_in == nullptr || rx_out == nullptr) out_of_memory("recv_deflated_token");
          rx_ready = true;
        } else {
          inflate_reset(&rx);
        }
        rx_block = 0;
        rx_saved_flag = 0;
        rx_state = RX_IDLE;
        break;

      case RX_IDLE:
      case RX_DRAIN: {
        uint8_t flag;
        if (rx_saved_flag != 0) {
          flag = uint8_t(rx_saved_flag & 0xff);
          rx_saved_flag = 0;
        } else if (!source_byte(src, &flag)) {
          return set_fault(fault, FAULT_INPUT_END, 0, 0);
        }
        if ((flag & 0xC0) == FLAG_DATA) {
          uint8_t low;
          if (!source_byte(src, &low)) return set_fault(fault, FAULT_INPUT_END, 0, 0);
          // Six bits and a byte: never more than the input area holds.
          size_t len = size_t(flag & 0x3F) << 8 | low;
          if (len > 0 && !src->read(src->arg, rx_in, len)) {
            return set_fault(fault, FAULT_INPUT_END, 0, 0);
          }
          rx.in_next = rx_in;
          rx.in_avail = uint32_t(len);
          rx_state = RX_INFLATE;
          break;
        }
        if (rx_state == RX_DRAIN) {
          // The compressed stretch before this flag ended in a sync flush:
          // deliver what it still holds, then close it with the held-back tail.
          rx.in_next = rx_in;
          rx.in_avail = 0;
          rx.out_next = rx_out;
          rx.out_avail = OUTPUT_AREA;
          int r = inflate(&rx, FLUSH_SYNC);
          int32_t produced = OUTPUT_AREA - int32_t(rx.out_avail);
          if (r != COMP_OK && r != COMP_BUF_ERROR) {
            return set_fault(fault, FAULT_INFLATE_FLUSH, r, produced);
          }
          if (produced > 0 && r != COMP_BUF_ERROR) {
            rx_saved_flag = flag + 0x10000;
            *data = reinterpret_cast<char*>(rx_out);
            return produced;
          }
          if (inflate_sync_point(&rx) != 1) return set_fault(fault, FAULT_LOST_SYNC, 0, 0);
          rx.in_next = sync_tail;
          rx.in_avail = SYNC_TAIL;
          inflate(&rx, FLUSH_SYNC);
          rx_state = RX_IDLE;
        }
        if (flag == FLAG_END) {
          rx_state = RX_START;
          return 0;
        }
        bool run;
        if (flag & 0x80) {
          rx_block += flag & 0x3F;
          run = (flag & 0x40) != 0;
        } else {
          uint8_t b[4];
          if (!src->read(src->arg, b, 4)) return set_fault(fault, FAULT_INPUT_END, 0, 0);
          rx_block = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                             uint32_t(b[3]) << 24);
          run = (flag & 1) != 0;
        }
        if (!valid_block(rx_block)) {
          return set_fault(fault, FAULT_BLOCK_INDEX, 0, int(rx_block));
        }
        if (run) {
          uint8_t b[2];
          if (!src->read(src->arg, b, 2)) return set_fault(fault, FAULT_INPUT_END, 0, 0);
          rx_run = int32_t(b[0]) | int32_t(b[1]) << 8;
          if (rx_run == 0) return set_fault(fault, FAULT_RUN_COUNT, 0, 0);
          if (!valid_block(rx_block + rx_run)) {
            return set_fault(fault, FAULT_BLOCK_INDEX, 0, int(rx_block + rx_run));
          }
          rx_state = RX_RUN;
        }
        return int32_t(-(rx_block + 1));
      }

      case RX_INFLATE: {
        rx.out_next = rx_out;
        rx.out_avail = OUTPUT_AREA;
        int r = inflate(&rx, FLUSH_NONE);
        int32_t produced = OUTPUT_AREA - int32_t(rx.out_avail);
        if (r != COMP_OK) return set_fault(fault, FAULT_INFLATE, r, produced);
        if (rx.in_avail == 0) rx_state = RX_DRAIN;
        if (produced > 0) {
          *data = reinterpret_cast<char*>(rx_out);
          return produced;
        }
        break;
      }

      case RX_RUN:
        rx_block++;
        if (--rx_run == 0) rx_state = RX_IDLE;
        return int32_t(-(rx_block + 1));

      default:
        rx_state = RX_START;
        break;
    }
  }
}

int see_deflated_data(const char* buf, int32_t len, token_fault* fault) {
  if (!rx_ready || len <= 0) return 0;
  uint8_t header[5];
  int32_t block_left = 0;  // bytes of the open stored block still to feed
  bool open = false;
  rx.in_avail = 0;
  do {
    if (rx.in_avail == 0 && len > 0) {
      if (!open) {
        block_left = len < 65535 ? len : 65535;
        header[0] = 0x00;  // a stored block, not the final one
        header[1] = uint8_t(block_left & 0xff);
        header[2] = uint8_t(block_left >> 8);
        header[3] = uint8_t(~block_left & 0xff);
        header[4] = uint8_t((~block_left >> 8) & 0xff);
        rx.in_next = header;
        rx.in_avail = 5;
        open = true;
      } else {
        rx.in_next = reinterpret_cast<const uint8_t*>(buf);
        rx.in_avail = uint32_t(block_left);
        buf += block_left;
        len -= block_left;
        open = false;
      }
    }
    rx.out_next = rx_out;
    rx.out_avail = OUTPUT_AREA;
    int r = inflate(&rx, FLUSH_SYNC);
    // Nothing left to do is no error when everything has been fed: the last
    // call may find the output area exactly filled by the one before.  With
    // input left it means the decoder is stuck, and going on would loop.
    bool done_already = r == COMP_BUF_ERROR && rx.in_avail == 0 && len == 0;
    if (r != COMP_OK && !done_already) {
      set_fault(fault, FAULT_SEE, r, 0);
      return -1;
    }
  } while (len > 0 || rx.out_avail == 0);
  return 0;
}

void deflated_token_reset_state() {
  tx_last_token = -1;
  tx_flush_pending = false;
  tx_history_start = tx_history_end = 0;
  rx_state = RX_START;
  rx_saved_flag = 0;
}

int32_t recv_deflated_token(int fd, char** data) {
  token_source src{&fd, wire_read};
  token_fault fault;
  int32_t token = decode_deflated_token(&src, data, &fault);
  if (fault.kind != FAULT_NONE) report_fault(fault);
  return token;
}

void see_deflated_block(const char* buf, int32_t len) {
  token_fault fault;
  if (see_deflated_data(buf, len, &fault) != 0) report_fault(fault);
}

}  // namespace kavit
