#include "compress/deflate_split.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "support/workers.h"

namespace kavit {

namespace {

constexpr uint32_t HISTORY = 32768;  // the decoder's window: what a piece may refer back into

// One piece: its input (the 32 KiB before it, then its own bytes) and, once
// a helper is done, its compressed form.  The caller's thread fills a slot
// and queues it; from then until `done` is seen under the lock it belongs to
// the helper that took it.
struct split_slot {
  uint8_t* input = nullptr;  // HISTORY + SPLIT_PIECE bytes
  uint32_t prefix = 0;       // history bytes at the start of input
  uint32_t length = 0;       // the piece's own bytes after them
  std::vector<uint8_t> output;
  size_t delivered = 0;  // output bytes handed to the caller
  int result = COMP_OK;
};

enum split_mode {
  MODE_FIRST,    // the stretch's first piece, on the caller's stream
  MODE_CLOSING,  // the caller's stream is ending its part with a sync flush
  MODE_PIECES,   // the rest goes to helpers a piece at a time
  MODE_DRAINING  // a sync flush waits for the pieces in flight
};

}  // namespace

struct split_deflater {
  int level = 0, window_bits = 0, mem_level = 0, strategy = 0;
  pid_t owner = 0;
  std::vector<std::thread> threads;
  std::vector<split_slot> slots;  // a ring: piece number n uses slot n % size

  // The caller's side.
  int mode = MODE_FIRST;
  uint32_t first_taken = 0;       // bytes of the first piece given to the caller's stream
  uint8_t* first_copy = nullptr;  // those bytes: the history of the second piece
  uint64_t fill_seq = 0;          // the piece being filled (every earlier one is queued)
  uint64_t out_seq = 0;           // the oldest piece whose output is not wholly handed out

  worker_mutex m;
  worker_cond work;                   // a piece was queued (helpers wait)
  worker_cond finished;               // a piece is done (the caller waits)
  uint64_t queued GUARDED_BY(m) = 0;  // pieces queued
  uint64_t taken GUARDED_BY(m) = 0;   // pieces a helper started on
  std::vector<bool> done GUARDED_BY(m);
  bool caller_waiting GUARDED_BY(m) = false;
};

namespace {

struct helper_args {
  split_deflater* sd;
};

// Compresses a slot's piece on the helper's own stream: the history enters
// as insert-only input, the piece ends with a sync flush of its own.
int compress_piece(compress_stream* ws, split_slot* slot) {
  int r = deflate_reset(ws);
  if (r != COMP_OK) return r;
  uint8_t scratch[8];
  if (slot->prefix != 0) {
    ws->in_next = slot->input;
    ws->in_avail = slot->prefix;
    ws->out_next = scratch;
    ws->out_avail = sizeof scratch;
    r = deflate(ws, FLUSH_INSERT_ONLY);
    if (r != COMP_OK) return r;
  }
  std::vector<uint8_t>& out = slot->output;
  // Incompressible data grows by 5 bytes per stored block; blocks are far
  // longer than 64 bytes.
  out.resize(slot->length + slot->length / 64 + 256);
  ws->in_next = slot->input + slot->prefix;
  ws->in_avail = slot->length;
  size_t used = 0;
  for (;;) {
    ws->out_next = out.data() + used;
    ws->out_avail = uint32_t(out.size() - used);
    r = deflate(ws, FLUSH_SYNC);
    used = out.size() - ws->out_avail;
    if (r != COMP_OK) return r;
    if (ws->in_avail == 0 && ws->out_avail != 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return COMP_OK;
}

void helper_main(void* arg) {
  split_deflater* sd = static_cast<helper_args*>(arg)->sd;
  delete static_cast<helper_args*>(arg);
  compress_stream ws{};
  bool ready =
      deflate_init(&ws, sd->level, COMP_DEFLATED, sd->window_bits, sd->mem_level, sd->strategy,
                   COMP_ENGINE_VERSION, int(sizeof(compress_stream))) == COMP_OK;
  size_t count = sd->slots.size();
  for (;;) {
    uint64_t seq;
    {
      worker_lock g(sd->m);
      while (sd->taken == sd->queued) sd->work.wait(g);
      seq = sd->taken++;
    }
    split_slot* slot = &sd->slots[seq % count];
    slot->result = ready ? compress_piece(&ws, slot) : COMP_MEM_ERROR;
    worker_lock g(sd->m);
    sd->done[seq % count] = true;
    if (sd->caller_waiting) sd->finished.notify_one();
  }
}

split_slot* slot_of(split_deflater* sd, uint64_t seq) { return &sd->slots[seq % sd->slots.size()]; }

// Waits until the oldest piece in flight is done.
void wait_oldest(split_deflater* sd) {
  worker_lock g(sd->m);
  size_t at = sd->out_seq % sd->slots.size();
  while (!sd->done[at]) {
    sd->caller_waiting = true;
    sd->finished.wait(g);
    sd->caller_waiting = false;
  }
}

bool oldest_done(split_deflater* sd) {
  worker_lock g(sd->m);
  return sd->done[sd->out_seq % sd->slots.size()];
}

void retire_oldest(split_deflater* sd) {
  worker_lock g(sd->m);
  sd->done[sd->out_seq % sd->slots.size()] = false;
  sd->out_seq++;
}

// Hands out the oldest piece's output (it is done) as far as the caller's
// space goes.
int deliver_oldest(split_deflater* sd, compress_stream* strm) {
  split_slot* slot = slot_of(sd, sd->out_seq);
  if (slot->result != COMP_OK) return slot->result;
  size_t left = slot->output.size() - slot->delivered;
  size_t n = left < strm->out_avail ? left : strm->out_avail;
  std::memcpy(strm->out_next, slot->output.data() + slot->delivered, n);
  strm->out_next += n;
  strm->out_avail -= uint32_t(n);
  strm->out_total += n;
  slot->delivered += n;
  if (slot->delivered == slot->output.size()) retire_oldest(sd);
  return COMP_OK;
}

// Whether the slot being filled may be queued: the slot after it, which
// takes the next piece's history, must not be in flight.
bool room_to_queue(const split_deflater* sd) {
  return sd->fill_seq + 2 - sd->out_seq <= sd->slots.size();
}

void queue_filling(split_deflater* sd) {
  split_slot* slot = slot_of(sd, sd->fill_seq);
  slot->delivered = 0;
  slot->result = COMP_OK;
  // The next piece's history: the last HISTORY bytes of this one's input.
  split_slot* next = slot_of(sd, sd->fill_seq + 1);
  uint32_t total = slot->prefix + slot->length;
  uint32_t keep = total < HISTORY ? total : HISTORY;
  std::memcpy(next->input, slot->input + total - keep, keep);
  next->prefix = keep;
  next->length = 0;
  sd->fill_seq++;
  worker_lock g(sd->m);
  sd->queued++;
  sd->work.notify_one();
}

// Ends the stretch: its last HISTORY bytes (the history the slot being
// filled holds) enter the caller's stream, which then starts the next one.
int end_stretch(split_deflater* sd, compress_stream* strm) {
  split_slot* slot = slot_of(sd, sd->fill_seq);
  const uint8_t* in_next = strm->in_next;
  uint32_t in_avail = strm->in_avail;
  uint8_t* out_next = strm->out_next;
  uint32_t out_avail = strm->out_avail;
  uint64_t in_total = strm->in_total;
  uint8_t scratch[8];
  strm->in_next = slot->input;
  strm->in_avail = slot->prefix;
  strm->out_next = scratch;
  strm->out_avail = sizeof scratch;
  int r = deflate(strm, FLUSH_INSERT_ONLY);
  strm->in_next = in_next;
  strm->in_avail = in_avail;
  strm->out_next = out_next;
  strm->out_avail = out_avail;
  strm->in_total = in_total;
  sd->mode = MODE_FIRST;
  sd->first_taken = 0;
  return r;
}

}  // namespace

split_deflater* split_deflater_create(int level, int window_bits, int mem_level, int strategy,
                                      int helpers) {
  if (helpers < 1) return nullptr;
  auto* sd = new (std::nothrow) split_deflater;
  if (sd == nullptr) return nullptr;
  sd->level = level;
  sd->window_bits = window_bits;
  sd->mem_level = mem_level;
  sd->strategy = strategy;
  worker_pool_owner(&sd->owner);
  // Two pieces per helper: one being compressed, one done or waiting.
  size_t count = size_t(helpers) * 2 + 1;
  sd->slots.resize(count);
  sd->first_copy = static_cast<uint8_t*>(malloc(SPLIT_FIRST_PIECE));
  bool ok = sd->first_copy != nullptr;
  for (split_slot& slot : sd->slots) {
    slot.input = static_cast<uint8_t*>(malloc(HISTORY + SPLIT_PIECE));
    ok = ok && slot.input != nullptr;
  }
  {
    worker_lock g(sd->m);
    sd->done.assign(count, false);
  }
  sd->threads.resize(size_t(helpers));
  size_t started = 0;
  for (std::thread& t : sd->threads) {
    if (!ok) break;
    auto* args = new (std::nothrow) helper_args{sd};
    if (args == nullptr || !worker_start(&t, helper_main, args)) {
      delete args;
      break;
    }
    worker_detach(&t);
    started++;
  }
  // Without a helper the record is left unused (helpers that started keep
  // it as long as the process); the caller compresses alone.
  return started == 0 ? nullptr : sd;
}

void split_deflater_reset(split_deflater* sd) {
  if (sd == nullptr) return;
  // Pieces still in flight are waited for and dropped.
  while (sd->out_seq < sd->fill_seq) {
    wait_oldest(sd);
    retire_oldest(sd);
  }
  sd->mode = MODE_FIRST;
  sd->first_taken = 0;
}

int deflate_split(compress_stream* strm, split_deflater* sd, int flush) {
  // A child forked from the owner has no helpers: it compresses alone.
  if (sd == nullptr || (flush != FLUSH_NONE && flush != FLUSH_SYNC) || sd->owner != getpid()) {
    return deflate(strm, flush);
  }
  if (strm->out_avail == 0) return COMP_BUF_ERROR;

  for (;;) {
    // The caller comes back with more space.
    if (strm->out_avail == 0) return COMP_OK;
    switch (sd->mode) {
      case MODE_FIRST: {
        uint32_t room = SPLIT_FIRST_PIECE - sd->first_taken;
        if (strm->in_avail <= room) {
          // All of the input fits the first piece: the plain call.
          const uint8_t* from = strm->in_next;
          uint32_t before = strm->in_avail;
          int r = deflate(strm, flush);
          uint32_t took = before - strm->in_avail;
          std::memcpy(sd->first_copy + sd->first_taken, from, took);
          sd->first_taken += took;
          if (flush == FLUSH_SYNC && strm->in_avail == 0 && strm->out_avail != 0) {
            sd->first_taken = 0;  // the stretch ended within its first piece
          }
          return r;
        }
        // Fill the first piece, then close it.
        uint32_t rest = strm->in_avail - room;
        const uint8_t* from = strm->in_next;
        strm->in_avail = room;
        int r = room == 0 ? COMP_OK : deflate(strm, FLUSH_NONE);
        uint32_t took = room - strm->in_avail;
        strm->in_avail += rest;
        std::memcpy(sd->first_copy + sd->first_taken, from, took);
        sd->first_taken += took;
        if (r != COMP_OK) return r;
        if (sd->first_taken < SPLIT_FIRST_PIECE) return COMP_OK;  // the output space ran out
        // Data that does not compress goes out stored by the caller's own
        // stream at memcpy speed; pieces would only add their history and
        // hand-overs.  The next first piece is tested again.
        if (deflate_storing(strm)) {
          sd->first_taken = 0;
          break;
        }
        sd->mode = MODE_CLOSING;
        break;
      }

      case MODE_CLOSING: {
        uint32_t rest = strm->in_avail;
        strm->in_avail = 0;
        int r = deflate(strm, FLUSH_SYNC);
        strm->in_avail = rest;
        if (r != COMP_OK) return r;
        if (strm->out_avail == 0) return COMP_OK;  // more of the flush is owed
        split_slot* slot = slot_of(sd, sd->fill_seq);
        std::memcpy(slot->input, sd->first_copy + SPLIT_FIRST_PIECE - HISTORY, HISTORY);
        slot->prefix = HISTORY;
        slot->length = 0;
        sd->mode = MODE_PIECES;
        break;
      }

      case MODE_PIECES: {
        // Finished output goes first, as far as the space allows.
        while (sd->out_seq < sd->fill_seq && oldest_done(sd)) {
          int r = deliver_oldest(sd, strm);
          if (r != COMP_OK) return r;
          if (strm->out_avail == 0) return COMP_OK;
        }
        if (strm->in_avail == 0) {
          if (flush == FLUSH_NONE) return COMP_OK;
          if (slot_of(sd, sd->fill_seq)->length != 0) {
            if (!room_to_queue(sd)) {
              wait_oldest(sd);
              continue;
            }
            queue_filling(sd);
          }
          sd->mode = MODE_DRAINING;
          break;
        }
        split_slot* slot = slot_of(sd, sd->fill_seq);
        uint32_t room = SPLIT_PIECE - slot->length;
        if (room == 0) {
          // A slot stays free for the next piece's history.
          if (!room_to_queue(sd)) {
            wait_oldest(sd);
            continue;
          }
          queue_filling(sd);
          continue;
        }
        uint32_t n = strm->in_avail < room ? strm->in_avail : room;
        std::memcpy(slot->input + slot->prefix + slot->length, strm->in_next, n);
        slot->length += n;
        strm->in_next += n;
        strm->in_avail -= n;
        strm->in_total += n;
        break;
      }

      case MODE_DRAINING: {
        while (sd->out_seq < sd->fill_seq) {
          wait_oldest(sd);
          int r = deliver_oldest(sd, strm);
          if (r != COMP_OK) return r;
          if (strm->out_avail == 0) return COMP_OK;
        }
        return end_stretch(sd, strm);
      }
    }
  }
}

}  // namespace kavit
