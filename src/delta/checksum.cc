#include "delta/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "delta/map_window.h"
#include "delta/md4.h"
#include "io/channel.h"

namespace kavit {

int32_t strong_sum_length = SUM_LENGTH;

namespace {

const uint8_t* as_bytes(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// The streaming checksum: one stream per process at a time.
md4_state stream_state;
uint8_t stream_residue[64];
size_t stream_residue_len = 0;

// Feeds whole 64-byte blocks from buf and then the last piece (if any) made of
// the rest of buf followed by extra (the seed).  An exact multiple of 64 is
// left unfinished.
void md4_message(md4_state* state, const char* buf, size_t len, const uint8_t* extra,
                 size_t extra_len) {
  size_t full = len / 64;
  md4_blocks(state, as_bytes(buf), full);
  uint8_t tail[128];
  size_t tail_len = len - full * 64;
  if (tail_len > 0) memcpy(tail, buf + full * 64, tail_len);
  if (extra_len > 0) memcpy(tail + tail_len, extra, extra_len);
  tail_len += extra_len;
  if (tail_len >= 64) {
    md4_blocks(state, tail, 1);
    tail_len -= 64;
    memmove(tail, tail + 64, tail_len);
  }
  if (tail_len > 0) MDupdate(state, tail, static_cast<uint32_t>(tail_len * 8));
}

void seed_bytes(uint8_t* out) {
  uint32_t seed = static_cast<uint32_t>(checksum_seed);
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(seed >> (8 * i));
}

}  // namespace

void set_strong_sum_length() { strong_sum_length = remote_version >= 14 ? 2 : SUM_LENGTH; }

uint32_t weak_checksum(const char* buf, size_t len) {
  // Unsigned arithmetic: only the low 16 bits of each sum count, and signed
  // overflow would be undefined.
  uint32_t s1 = 0, s2 = 0;
  size_t i = 0;
  auto x = [buf](size_t j) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(buf[j])));
  };
  for (; i + 4 <= len; i += 4) {
    s2 += 4 * (s1 + x(i)) + 3 * x(i + 1) + 2 * x(i + 2) + x(i + 3);
    s1 += x(i) + x(i + 1) + x(i + 2) + x(i + 3);
  }
  for (; i < len; i++) {
    s1 += x(i);
    s2 += s1;
  }
  return ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF);
}

void get_checksum2(const char* buf, size_t len, char* sum) {
  // The seed goes after the data; full blocks are hashed in place, only the
  // tail is copied.
  md4_state state;
  md4_begin(&state);
  uint8_t seed[4];
  seed_bytes(seed);
  md4_message(&state, buf, len, seed, checksum_seed != 0 ? 4 : 0);
  copy_strong_sum(&state, sum);
}

void whole_file_checksum(const char* path, char* sum, int64_t size) {
  memset(sum, 0, static_cast<size_t>(strong_sum_length));
  // Non-blocking open so that a FIFO put in the file's place cannot hang us;
  // only a regular file is summed.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  map_window* window = map_file(fd, size);
  md4_state state;
  md4_begin(&state);
  constexpr int64_t PIECE = 1 << 20;  // a multiple of 64
  int64_t offset = 0;
  while (size - offset >= 64) {
    int64_t piece = size - offset < PIECE ? (size - offset) / 64 * 64 : PIECE;
    const char* p = map_ptr(window, offset, piece);
    md4_blocks(&state, as_bytes(p), static_cast<size_t>(piece / 64));
    offset += piece;
  }
  if (size > offset) {
    const char* p = map_ptr(window, offset, size - offset);
    MDupdate(&state, as_bytes(p), static_cast<uint32_t>((size - offset) * 8));
  }
  copy_strong_sum(&state, sum);
  close(fd);
  unmap_window(window);
}

void sum_init() {
  md4_begin(&stream_state);
  stream_residue_len = 0;
  uint8_t seed[4];
  seed_bytes(seed);
  sum_update(reinterpret_cast<const char*>(seed), 4);
}

void sum_update(const char* buf, size_t len) {
  if (stream_residue_len + len < 64) {
    if (len == 0) return;
    memcpy(stream_residue + stream_residue_len, buf, len);
    stream_residue_len += len;
    return;
  }
  if (stream_residue_len > 0) {
    size_t fill = 64 - stream_residue_len;
    memcpy(stream_residue + stream_residue_len, buf, fill);
    md4_blocks(&stream_state, stream_residue, 1);
    buf += fill;
    len -= fill;
  }
  size_t full = len / 64;
  md4_blocks(&stream_state, as_bytes(buf), full);
  stream_residue_len = len - full * 64;
  if (stream_residue_len > 0) memcpy(stream_residue, buf + full * 64, stream_residue_len);
}

void sum_end(char* sum) {
  if (stream_residue_len > 0) {
    MDupdate(&stream_state, stream_residue, static_cast<uint32_t>(stream_residue_len * 8));
  }
  copy_strong_sum(&stream_state, sum);
}

}  // namespace kavit
