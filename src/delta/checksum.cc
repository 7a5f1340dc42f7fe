#include "delta/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "delta/map_window.h"
#include "delta/md4.h"
#include "io/channel.h"

namespace kavit {

namespace {

const uint8_t* as_bytes(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// The process's streaming checksum (sum_init, sum_update, sum_end).
// Process-wide: one file is summed at a time, by callers at every layer.
sum_stream process_stream;
md4_state& stream_state = process_stream.state;
uint8_t (&stream_residue)[64] = process_stream.residue;
size_t& stream_residue_len = process_stream.residue_len;

// After the whole blocks of a message: its last len bytes (0..63) followed
// by extra (the seed), padded as the last piece unless they fill a block
// exactly.
void md4_finish(md4_state* state, const char* tail, size_t len, const uint8_t* extra,
                size_t extra_len) {
  uint8_t last[128];
  if (len > 0) memcpy(last, tail, len);
  if (extra_len > 0) memcpy(last + len, extra, extra_len);
  len += extra_len;
  if (len >= 64) {
    md4_blocks(state, last, 1);
    len -= 64;
    memmove(last, last + 64, len);
  }
  if (len > 0) MDupdate(state, last, static_cast<uint32_t>(len * 8));
}

void seed_bytes(int32_t value, uint8_t* out) {
  uint32_t seed = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(seed >> (8 * i));
}

}  // namespace

void set_strong_sum_length() {
  proto.strong_sum_length = proto.remote_version >= 14 ? 2 : SUM_LENGTH;
}

namespace {

// The plain form, four bytes at a time.  Unsigned arithmetic: only the low
// 16 bits of each sum count, and signed overflow would be undefined.
uint32_t weak_checksum_plain(const char* buf, size_t len, uint32_t s1, uint32_t s2) {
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

#if defined(__x86_64__)
// 32 bytes per step with AVX2, for the checksum of every basis block and of
// the window after every match (performance-critical; see bench/).  Over a
// run of 32-byte chunks with sums S_c and weighted sums W_c (weights 32..1),
// s2 = sum of 32 * (chunks after c) * S_c + W_c; the bytes are the signed
// operand of the multiply-add, the weights the unsigned one.
__attribute__((target("avx2"))) uint32_t total(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

__attribute__((target("avx2"))) uint32_t weak_checksum_avx2(const char* buf, size_t len) {
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  __m256i sums = _mm256_setzero_si256();      // S so far, per lane
  __m256i weighted = _mm256_setzero_si256();  // W so far
  __m256i prefix = _mm256_setzero_si256();    // sum over chunks of the S before each
  size_t chunks = len / 32;
  for (size_t c = 0; c < chunks; c++) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 32 * c));
    prefix = _mm256_add_epi32(prefix, sums);
    sums = _mm256_add_epi32(sums, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, v), ones16));
    weighted =
        _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(weights, v), ones16));
  }
  uint32_t s1 = total(sums);
  uint32_t s2 = 32 * total(prefix) + total(weighted);
  return weak_checksum_plain(buf + 32 * chunks, len - 32 * chunks, s1, s2);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

uint32_t weak_checksum(const char* buf, size_t len) {
#if defined(__x86_64__)
  if (len >= 64 && have_avx2()) return weak_checksum_avx2(buf, len);
#endif
  return weak_checksum_plain(buf, len, 0, 0);
}

void get_checksum2(const char* buf, size_t len, char* sum) {
  // The seed goes after the data; full blocks are hashed in place, only the
  // tail is copied.
  md4_state state;
  md4_begin(&state);
  size_t full = len / 64;
  md4_blocks(&state, as_bytes(buf), full);
  uint8_t seed[4];
  seed_bytes(proto.checksum_seed, seed);
  md4_finish(&state, buf + full * 64, len - full * 64, seed, proto.checksum_seed != 0 ? 4 : 0);
  copy_strong_sum(&state, sum);
}

void get_checksum2_pair(const char* buf1, const char* buf2, size_t len, char* sum1, char* sum2) {
  md4_state state1, state2;
  md4_begin(&state1);
  md4_begin(&state2);
  size_t full = len / 64;
  md4_blocks2(&state1, as_bytes(buf1), &state2, as_bytes(buf2), full);
  uint8_t seed[4];
  seed_bytes(proto.checksum_seed, seed);
  size_t seed_len = proto.checksum_seed != 0 ? 4 : 0;
  md4_finish(&state1, buf1 + full * 64, len - full * 64, seed, seed_len);
  md4_finish(&state2, buf2 + full * 64, len - full * 64, seed, seed_len);
  copy_strong_sum(&state1, sum1);
  copy_strong_sum(&state2, sum2);
}

void get_checksum2_lanes(const char* const* bufs, size_t len, char* const* sums, size_t count) {
  uint8_t seed[4];
  seed_bytes(proto.checksum_seed, seed);
  const size_t seed_len = proto.checksum_seed != 0 ? 4 : 0;
  const size_t full = len / 64;
  const size_t tail_len = len - full * 64 + seed_len;
  for (size_t first = 0; first < count; first += MD4_LANES) {
    size_t group = count - first < MD4_LANES ? count - first : MD4_LANES;
    md4_state state[MD4_LANES];
    md4_state* states[MD4_LANES];
    const uint8_t* data[MD4_LANES];
    size_t blocks[MD4_LANES];
    for (size_t l = 0; l < group; l++) {
      md4_begin(&state[l]);
      states[l] = &state[l];
      data[l] = as_bytes(bufs[first + l]);
      blocks[l] = full;
    }
    md4_blocks_lanes(states, data, blocks, group);
    // Every message has the same length, so the same number of last blocks.
    uint8_t last[MD4_LANES][192];
    for (size_t l = 0; l < group; l++) {
      uint8_t tail[128];
      memcpy(tail, bufs[first + l] + full * 64, tail_len - seed_len);
      memcpy(tail + tail_len - seed_len, seed, seed_len);
      blocks[l] = md4_final_blocks(tail, tail_len, len + seed_len, last[l]);
      data[l] = last[l];
    }
    md4_blocks_lanes(states, data, blocks, group);
    for (size_t l = 0; l < group; l++) copy_strong_sum(&state[l], sums[first + l]);
  }
}

void get_checksum2_with_stream(const char* buf, size_t len, char* sum, const char* data,
                               size_t data_len) {
  if (stream_residue_len + data_len < 64 || len < 64) {
    sum_update(data, data_len);
    get_checksum2(buf, len, sum);
    return;
  }
  if (stream_residue_len > 0) {
    size_t fill = 64 - stream_residue_len;
    memcpy(stream_residue + stream_residue_len, data, fill);
    md4_blocks(&stream_state, stream_residue, 1);
    stream_residue_len = 0;
    data += fill;
    data_len -= fill;
  }
  md4_state state;
  md4_begin(&state);
  size_t full = len / 64;
  size_t stream_full = data_len / 64;
  size_t both = full < stream_full ? full : stream_full;
  md4_blocks2(&state, as_bytes(buf), &stream_state, as_bytes(data), both);
  md4_blocks(&state, as_bytes(buf) + both * 64, full - both);
  md4_blocks(&stream_state, as_bytes(data) + both * 64, stream_full - both);
  stream_residue_len = data_len - stream_full * 64;
  if (stream_residue_len > 0) memcpy(stream_residue, data + stream_full * 64, stream_residue_len);

  uint8_t seed[4];
  seed_bytes(proto.checksum_seed, seed);
  md4_finish(&state, buf + full * 64, len - full * 64, seed, proto.checksum_seed != 0 ? 4 : 0);
  copy_strong_sum(&state, sum);
}

void whole_file_checksum(const char* path, char* sum, int64_t size) {
  memset(sum, 0, static_cast<size_t>(proto.strong_sum_length));
  // Non-blocking open so that a FIFO put in the file's place cannot hang us;
  // only a regular file is summed.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  whole_file_checksum_fd(fd, sum, size);
  close(fd);
}

void whole_file_checksum_fd(int fd, char* sum, int64_t size) {
  memset(sum, 0, static_cast<size_t>(proto.strong_sum_length));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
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
  unmap_window(window);
}

void stream_init(sum_stream* stream, int32_t seed) {
  md4_begin(&stream->state);
  stream->residue_len = 0;
  uint8_t bytes[4];
  seed_bytes(seed, bytes);
  stream_update(stream, reinterpret_cast<const char*>(bytes), 4);
}

void stream_update(sum_stream* stream, const char* buf, size_t len) {
  if (stream->residue_len + len < 64) {
    if (len == 0) return;
    memcpy(stream->residue + stream->residue_len, buf, len);
    stream->residue_len += len;
    return;
  }
  if (stream->residue_len > 0) {
    size_t fill = 64 - stream->residue_len;
    memcpy(stream->residue + stream->residue_len, buf, fill);
    md4_blocks(&stream->state, stream->residue, 1);
    buf += fill;
    len -= fill;
  }
  size_t full = len / 64;
  md4_blocks(&stream->state, as_bytes(buf), full);
  stream->residue_len = len - full * 64;
  if (stream->residue_len > 0) memcpy(stream->residue, buf + full * 64, stream->residue_len);
}

void stream_end(sum_stream* stream, char* sum) {
  if (stream->residue_len > 0) {
    MDupdate(&stream->state, stream->residue, static_cast<uint32_t>(stream->residue_len * 8));
  }
  copy_strong_sum(&stream->state, sum);
}

void sum_init(int32_t seed) { stream_init(&process_stream, seed); }

void sum_update(const char* buf, size_t len) { stream_update(&process_stream, buf, len); }

void sum_end(char* sum) { stream_end(&process_stream, sum); }

void stream_checksum(int32_t seed, const char* buf, size_t len, char* sum) {
  sum_stream stream;
  stream_init(&stream, seed);
  stream_update(&stream, buf, len);
  stream_end(&stream, sum);
}

void stream_checksum_lanes(int32_t seed, const char* const* bufs, const size_t* lens,
                           char* const* sums, size_t count) {
  uint8_t seed_data[4];
  seed_bytes(seed, seed_data);
  for (size_t first = 0; first < count; first += MD4_LANES) {
    size_t group = count - first < MD4_LANES ? count - first : MD4_LANES;
    md4_state state[MD4_LANES];
    md4_state* states[MD4_LANES];
    const uint8_t* data[MD4_LANES];
    size_t blocks[MD4_LANES];
    // The message is the seed then the bytes: its first block is put
    // together here, and from there on its blocks lie in the buffer at 60
    // bytes in.
    uint8_t head[MD4_LANES][64];
    for (size_t l = 0; l < group; l++) {
      md4_begin(&state[l]);
      states[l] = &state[l];
      size_t len = lens[first + l];
      blocks[l] = len >= 60 ? 1 : 0;
      if (blocks[l] != 0) {
        memcpy(head[l], seed_data, 4);
        memcpy(head[l] + 4, bufs[first + l], 60);
      }
      data[l] = head[l];
    }
    md4_blocks_lanes(states, data, blocks, group);
    for (size_t l = 0; l < group; l++) {
      size_t len = lens[first + l];
      data[l] = as_bytes(bufs[first + l]) + 60;
      blocks[l] = len >= 60 ? (len - 60) / 64 : 0;
    }
    md4_blocks_lanes(states, data, blocks, group);
    uint8_t last[MD4_LANES][192];
    for (size_t l = 0; l < group; l++) {
      size_t len = lens[first + l];
      uint8_t tail[128];
      size_t tail_len;
      if (len < 60) {
        memcpy(tail, seed_data, 4);
        if (len > 0) memcpy(tail + 4, bufs[first + l], len);
        tail_len = len + 4;
      } else {
        tail_len = (len - 60) % 64;
        memcpy(tail, bufs[first + l] + len - tail_len, tail_len);
      }
      blocks[l] = md4_final_blocks(tail, tail_len, len + 4, last[l]);
      data[l] = last[l];
    }
    md4_blocks_lanes(states, data, blocks, group);
    for (size_t l = 0; l < group; l++) copy_strong_sum(&state[l], sums[first + l]);
  }
}

}  // namespace kavit
