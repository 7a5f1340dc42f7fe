#include "delta/signature.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "delta/map_window.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "support/log.h"
#include "support/util.h"
#include "support/workers.h"

namespace kavit {

namespace {

constexpr int32_t MIN_BLOCK = 700;
constexpr int32_t MAX_BLOCK = 16384;
// First allocation for a set read from the wire; it doubles as blocks arrive,
// so memory follows the bytes the peer actually sent, not the count it claims.
constexpr int32_t FIRST_CAPACITY = 4096;

// Zeroed memory is already a valid empty set: count 0 and no block array, so free_sum_set can take
// it at any stage.
sum_set* new_set(const char* operation) {
  sum_set* set = static_cast<sum_set*>(calloc(1, sizeof(sum_set)));
  if (set == nullptr) out_of_memory(operation);
  return set;
}

// A null blocks makes this a first allocation. Added entries are uninitialised, and the old
// pointer must not be used afterwards.
block_sum* grow_blocks(block_sum* blocks, int32_t capacity, const char* operation) {
  void* fresh = realloc(blocks, static_cast<size_t>(capacity) * sizeof(block_sum));
  if (fresh == nullptr) out_of_memory(operation);
  return static_cast<block_sum*>(fresh);
}

}  // namespace

int32_t choose_block_length(int64_t file_length, int block_size_setting) {
  if (block_size_setting != DEFAULT_BLOCK_SIZE) return block_size_setting;
  int64_t len = file_length / 10000;
  len -= len % 16;
  // Clamping follows rounding, so 700 can come out though it is no multiple of 16: 7,000,000 bytes
  // give 700, rounded to 688, raised to 700. 123,456,789 bytes give 12345, rounded to 12336.
  if (len < MIN_BLOCK) len = MIN_BLOCK;
  if (len > MAX_BLOCK) len = MAX_BLOCK;
  return static_cast<int32_t>(len);
}

void check_sum_layout(int32_t count, int32_t n, int32_t rem, const char* what) {
  // A count of 0 carries no blocks, so its n and rem are never used.
  if (count < 0 || (count > 0 && (n < 1 || n > MAX_BLOCK_LENGTH || rem < 0 || rem >= n))) {
    log_message(MSG_ERROR, "ERROR: invalid block layout count=%d n=%d rem=%d in %s\n", count, n,
                rem, what);
    cleanup_and_exit(1);
  }
}

namespace {

// Bases of at least this many bytes have their blocks summed by up to
// SIGNATURE_THREADS threads (the generator's thread and helpers); below it
// a thread costs more than it saves.
constexpr int64_t SIGNATURE_SPLIT_FROM = 16 * 1048576;
constexpr int SIGNATURE_THREADS = 4;

// Blocks [first, last) of set from the bytes at p, which start at block
// first: whole blocks many at a time in the lanes of the many-lane MD4
// (performance-critical; see bench/delta_bench.cc), at most group_most.
void sum_stretch(sum_set* set, const char* p, int32_t first, int32_t last) {
  const int32_t n = set->n;
  const int64_t group_most = std::min<int64_t>(MD4_LANES, MAP_WINDOW_SIZE / n);
  for (int32_t i = first; i < last;) {
    block_sum* b = &set->blocks[i];
    int64_t offset = static_cast<int64_t>(i) * n;
    int32_t l = static_cast<int32_t>(std::min<int64_t>(n, set->flength - offset));
    int64_t whole = l == n ? std::min<int64_t>(group_most, last - i) : 0;
    if (whole > 1 && i + whole == set->count && set->rem != 0) whole--;
    const char* q = p + (offset - static_cast<int64_t>(first) * n);
    int64_t group = whole > 1 ? whole : 1;
    if (whole > 1) {
      const char* bufs[MD4_LANES];
      char* sums[MD4_LANES];
      for (int64_t g = 0; g < group; g++) {
        bufs[g] = q + g * n;
        sums[g] = b[g].strong_sum;
      }
      get_checksum2_lanes(bufs, static_cast<size_t>(n), sums, static_cast<size_t>(group));
    } else {
      get_checksum2(q, static_cast<size_t>(l), b->strong_sum);
    }
    for (int64_t g = 0; g < group; g++) {
      int32_t len = g == 0 ? l : n;
      b[g].sum1 = weak_checksum(q + g * n, static_cast<size_t>(len));
      b[g].offset = offset + g * n;
      b[g].len = len;
      b[g].index = i + static_cast<int32_t>(g);
    }
    i += static_cast<int32_t>(group);
  }
}

// Blocks [first, last) through the window, a window's worth at a time.
void sum_blocks(sum_set* set, map_window* window, int32_t first, int32_t last) {
  const int32_t n = set->n;
  const int32_t step = static_cast<int32_t>(std::max<int64_t>(1, MAP_WINDOW_SIZE / n));
  for (int32_t i = first; i < last; i += std::min(step, last - i)) {
    int32_t end = i + std::min(step, last - i);
    int64_t offset = static_cast<int64_t>(i) * n;
    int64_t bytes = std::min<int64_t>(static_cast<int64_t>(end) * n, set->flength) - offset;
    sum_stretch(set, map_ptr(window, offset, bytes), i, end);
    if (opt.verbose > 3) {
      for (int32_t j = i; j < end; j++) {
        const block_sum* b = &set->blocks[j];
        log_message(MSG_INFO, "chunk[%d] offset=%lld len=%d sum1=%08x\n", j,
                    static_cast<long long>(b->offset), b->len, b->sum1);
      }
    }
  }
}

// A helper's stretch: it preads the bytes into a buffer of its own (bytes
// the file no longer holds are zeros, as the window gives them).
struct signature_part {
  sum_set* set = nullptr;
  int fd = -1;
  int32_t first = 0, last = 0;
  // Written by the helper, read after the join.
  bool short_read = false;
  bool failed = false;  // no buffer: the generator's thread sums the stretch
  std::thread thread;
};

void sum_part_beside(void* arg) {
  auto* part = static_cast<signature_part*>(arg);
  sum_set* set = part->set;
  const int32_t n = set->n;
  const int32_t step = static_cast<int32_t>(std::max<int64_t>(1, MAP_WINDOW_SIZE / n));
  char* buf = static_cast<char*>(malloc(static_cast<size_t>(step) * static_cast<size_t>(n)));
  if (buf == nullptr) {
    part->failed = true;
    return;
  }
  for (int32_t i = part->first; i < part->last; i += std::min(step, part->last - i)) {
    int32_t end = i + std::min(step, part->last - i);
    int64_t offset = static_cast<int64_t>(i) * n;
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(end) * n, set->flength) - offset);
    if (!pread_or_zeros(part->fd, buf, offset, static_cast<int64_t>(want))) part->short_read = true;
    sum_stretch(set, buf, i, end);
  }
  free(buf);
}

}  // namespace

sum_set* generate_sums(map_window* window, int64_t length, int32_t n) {
  sum_set* set = new_set("generate_sums");
  set->n = n;
  set->flength = length;
  if (length <= 0) return set;
  if (n < 1) {
    log_message(MSG_ERROR, "ERROR: invalid block length %d\n", n);
    cleanup_and_exit(1);
  }
  int64_t count = (length + n - 1) / n;
  if (count > INT32_MAX) {
    log_message(MSG_ERROR, "ERROR: a file of %lld bytes needs more than %d blocks of %d bytes\n",
                static_cast<long long>(length), INT32_MAX, n);
    cleanup_and_exit(1);
  }
  set->count = static_cast<int32_t>(count);
  set->rem = static_cast<int32_t>(length % n);
  if (opt.verbose > 3) {
    log_message(MSG_INFO, "count=%d rem=%d n=%d flength=%lld\n", set->count, set->rem, n,
                static_cast<long long>(length));
  }
  set->blocks = grow_blocks(nullptr, set->count, "generate_sums");
  // A large basis is split into consecutive stretches of blocks, one per
  // processor up to SIGNATURE_THREADS, the first summed here through the
  // window and the others by helpers that read their own (the set is the
  // same; only the --verbose 4 lines need one thread).
  int parts = 1;
  if (length >= SIGNATURE_SPLIT_FROM && opt.verbose <= 3 &&
      threads_allowed(THREADS_SIGNATURE, thread_settings_of(opt))) {
    parts = std::min(worker_processors_allowed(), SIGNATURE_THREADS);
  }
  signature_part helpers[SIGNATURE_THREADS];
  const int32_t per = set->count / parts;
  int started = 0;
  for (int h = 1; h < parts; h++) {
    signature_part* part = &helpers[started];
    part->set = set;
    part->fd = window->fd;
    part->first = per * h;
    part->last = h == parts - 1 ? set->count : per * (h + 1);
    if (!worker_start(&part->thread, sum_part_beside, part)) break;
    started++;
  }
  // The first stretch, and those of helpers that could not start.
  sum_blocks(set, window, 0, parts > 1 ? per : set->count);
  if (parts > 1 && started < parts - 1) sum_blocks(set, window, per * (started + 1), set->count);
  for (int h = 0; h < started; h++) {
    worker_join(&helpers[h].thread);
    if (helpers[h].failed) sum_blocks(set, window, helpers[h].first, helpers[h].last);
    if (helpers[h].short_read) window->short_read = true;
  }
  return set;
}

void send_sum_set(const sum_set* set, int fd) {
  if (set == nullptr) {
    write_int32(fd, 0);
    write_int32(fd, opt.block_size);
    write_int32(fd, 0);
    return;
  }
  write_int32(fd, set->count);
  write_int32(fd, set->n);
  write_int32(fd, set->rem);
  for (int32_t i = 0; i < set->count; i++) {
    write_int32(fd, static_cast<int32_t>(set->blocks[i].sum1));
    write_bytes(fd, set->blocks[i].strong_sum, static_cast<size_t>(proto.strong_sum_length));
  }
}

sum_set* receive_sums(int fd) {
  // Released should a fatal path unwind (fuzz targets; the program exits).
  std::unique_ptr<sum_set, void (*)(sum_set*)> guard(new_set("receive_sums"), free_sum_set);
  sum_set* set = guard.get();
  set->count = read_int32(fd);
  set->n = read_int32(fd);
  set->rem = read_int32(fd);
  if (opt.verbose > 3) {
    log_message(MSG_INFO, "count=%d n=%d rem=%d\n", set->count, set->n, set->rem);
  }
  check_sum_layout(set->count, set->n, set->rem, "receive_sums");
  if (set->count == 0) return guard.release();

  int32_t capacity = set->count < FIRST_CAPACITY ? set->count : FIRST_CAPACITY;
  set->blocks = grow_blocks(nullptr, capacity, "receive_sums");
  int64_t offset = 0;
  for (int32_t i = 0; i < set->count; i++) {
    if (i == capacity) {
      capacity = capacity > set->count / 2 ? set->count : capacity * 2;
      set->blocks = grow_blocks(set->blocks, capacity, "receive_sums");
    }
    block_sum* b = &set->blocks[i];
    b->sum1 = static_cast<uint32_t>(read_int32(fd));
    memset(b->strong_sum, 0, sizeof b->strong_sum);
    read_bytes(fd, b->strong_sum, static_cast<size_t>(proto.strong_sum_length));
    b->offset = offset;
    b->index = i;
    b->len = (i == set->count - 1 && set->rem != 0) ? set->rem : set->n;
    if (opt.verbose > 3) {
      log_message(MSG_INFO, "chunk[%d] len=%d offset=%lld sum1=%08x\n", i, b->len,
                  static_cast<long long>(offset), b->sum1);
    }
    offset += b->len;
  }
  set->flength = offset;
  return guard.release();
}

void free_sum_set(sum_set* set) {
  if (set == nullptr) return;
  free(set->blocks);
  free(set);
}

}  // namespace kavit
