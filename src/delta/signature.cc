#include "delta/signature.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "delta/map_window.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

constexpr int32_t MIN_BLOCK = 700;
constexpr int32_t MAX_BLOCK = 16384;
// First allocation for a set read from the wire; it doubles as blocks arrive,
// so memory follows the bytes the peer actually sent, not the count it claims.
constexpr int32_t FIRST_CAPACITY = 4096;

sum_set* new_set(const char* operation) {
  sum_set* set = static_cast<sum_set*>(calloc(1, sizeof(sum_set)));
  if (set == nullptr) out_of_memory(operation);
  return set;
}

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
  int64_t offset = 0;
  int64_t left = length;
  // Whole blocks are hashed eight at a time in the lanes of the many-lane
  // MD4 (performance-critical; see bench/delta_bench.cc); a group stays within
  // a window's usual size.
  const int64_t group_most = std::min<int64_t>(MD4_LANES, MAP_WINDOW_SIZE / n);
  int32_t summed = 0;  // blocks below this have their strong sum
  for (int32_t i = 0; i < set->count; i++) {
    int32_t l = left < n ? static_cast<int32_t>(left) : n;
    int64_t group = i < summed ? 0 : std::min<int64_t>(group_most, left / n);
    const char* p = map_ptr(window, offset, group > 1 ? group * n : l);
    block_sum* b = &set->blocks[i];
    b->sum1 = weak_checksum(p, static_cast<size_t>(l));
    if (group > 1) {
      const char* bufs[MD4_LANES];
      char* sums[MD4_LANES];
      for (int64_t g = 0; g < group; g++) {
        bufs[g] = p + g * n;
        sums[g] = b[g].strong_sum;
      }
      get_checksum2_lanes(bufs, static_cast<size_t>(n), sums, static_cast<size_t>(group));
      summed = i + static_cast<int32_t>(group);
    } else if (i >= summed) {
      get_checksum2(p, static_cast<size_t>(l), b->strong_sum);
      summed = i + 1;
    }
    b->offset = offset;
    b->len = l;
    b->index = i;
    if (opt.verbose > 3) {
      log_message(MSG_INFO, "chunk[%d] offset=%lld len=%d sum1=%08x\n", i,
                  static_cast<long long>(offset), l, b->sum1);
    }
    left -= l;
    offset += l;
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
