#include "delta/md4.h"

#include <cstring>

#include "support/log.h"

namespace kavit {

namespace {

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t load_le32(const uint8_t* p) {
  // Assembled from bytes: the compiler turns this into one load on a
  // little-endian host, and it stays correct on any other.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// F selects y or z by x; G is the majority; H the parity.  F and G are written
// in the forms with the fewest operations (same truth tables).
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD4_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))

#define MD4_R1(a, b, c, d, k, s) a = rotl(a + MD4_F(b, c, d) + x[k], s)
#define MD4_R2(a, b, c, d, k, s) a = rotl(a + MD4_G(b, c, d) + x[k] + 0x5A827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = rotl(a + MD4_H(b, c, d) + x[k] + 0x6ED9EBA1u, s)

// Performance-critical: every byte sent or rebuilt passes here (bench/).
void compress_blocks(md4_state* state, const uint8_t* data, size_t blocks) {
  uint32_t a = state->a, b = state->b, c = state->c, d = state->d;
  for (; blocks > 0; blocks--, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(data + 4 * i);
    uint32_t aa = a, bb = b, cc = c, dd = d;

    MD4_R1(a, b, c, d, 0, 3);
    MD4_R1(d, a, b, c, 1, 7);
    MD4_R1(c, d, a, b, 2, 11);
    MD4_R1(b, c, d, a, 3, 19);
    MD4_R1(a, b, c, d, 4, 3);
    MD4_R1(d, a, b, c, 5, 7);
    MD4_R1(c, d, a, b, 6, 11);
    MD4_R1(b, c, d, a, 7, 19);
    MD4_R1(a, b, c, d, 8, 3);
    MD4_R1(d, a, b, c, 9, 7);
    MD4_R1(c, d, a, b, 10, 11);
    MD4_R1(b, c, d, a, 11, 19);
    MD4_R1(a, b, c, d, 12, 3);
    MD4_R1(d, a, b, c, 13, 7);
    MD4_R1(c, d, a, b, 14, 11);
    MD4_R1(b, c, d, a, 15, 19);

    MD4_R2(a, b, c, d, 0, 3);
    MD4_R2(d, a, b, c, 4, 5);
    MD4_R2(c, d, a, b, 8, 9);
    MD4_R2(b, c, d, a, 12, 13);
    MD4_R2(a, b, c, d, 1, 3);
    MD4_R2(d, a, b, c, 5, 5);
    MD4_R2(c, d, a, b, 9, 9);
    MD4_R2(b, c, d, a, 13, 13);
    MD4_R2(a, b, c, d, 2, 3);
    MD4_R2(d, a, b, c, 6, 5);
    MD4_R2(c, d, a, b, 10, 9);
    MD4_R2(b, c, d, a, 14, 13);
    MD4_R2(a, b, c, d, 3, 3);
    MD4_R2(d, a, b, c, 7, 5);
    MD4_R2(c, d, a, b, 11, 9);
    MD4_R2(b, c, d, a, 15, 13);

    MD4_R3(a, b, c, d, 0, 3);
    MD4_R3(d, a, b, c, 8, 9);
    MD4_R3(c, d, a, b, 4, 11);
    MD4_R3(b, c, d, a, 12, 15);
    MD4_R3(a, b, c, d, 2, 3);
    MD4_R3(d, a, b, c, 10, 9);
    MD4_R3(c, d, a, b, 6, 11);
    MD4_R3(b, c, d, a, 14, 15);
    MD4_R3(a, b, c, d, 1, 3);
    MD4_R3(d, a, b, c, 9, 9);
    MD4_R3(c, d, a, b, 5, 11);
    MD4_R3(b, c, d, a, 13, 15);
    MD4_R3(a, b, c, d, 3, 3);
    MD4_R3(d, a, b, c, 11, 9);
    MD4_R3(c, d, a, b, 7, 11);
    MD4_R3(b, c, d, a, 15, 15);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state->a = a;
  state->b = b;
  state->c = c;
  state->d = d;
}

#undef MD4_R1
#undef MD4_R2
#undef MD4_R3
#undef MD4_F
#undef MD4_G
#undef MD4_H

void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void store_le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void md4_begin(md4_state* state) {
  state->a = 0x67452301u;
  state->b = 0xEFCDAB89u;
  state->c = 0x98BADCFEu;
  state->d = 0x10325476u;
  state->bit_count = 0;
  state->done = false;
}

void md4_block(md4_state* state, const uint8_t* block) { compress_blocks(state, block, 1); }

void md4_blocks(md4_state* state, const uint8_t* data, size_t blocks) {
  compress_blocks(state, data, blocks);
  state->bit_count += static_cast<uint64_t>(blocks) * 512;
}

void MDupdate(md4_state* state, const uint8_t* data, uint32_t count) {
  if (count == 0 && state->done) return;
  if (state->done) {
    log_message(MSG_ERROR, "\nError: MDupdate MD already done.");
    return;
  }
  if (count > 512) {
    log_message(MSG_ERROR, "\nError: MDupdate called with illegal count value %d.",
                static_cast<int>(count));
    return;
  }
  state->bit_count += count;
  if (count == 512) {
    compress_blocks(state, data, 1);
    return;
  }
  // The last piece: the bytes, 0x80, zeros, and the bit count in the final 8
  // bytes of the block (or of one more block when there is no room).
  uint32_t bytes = count / 8;
  uint8_t block[128] = {};
  memcpy(block, data, bytes);
  block[bytes] = 0x80;
  size_t total = bytes <= 55 ? 64 : 128;
  store_le64(block + total - 8, state->bit_count);
  compress_blocks(state, block, total / 64);
  state->done = true;
}

void copy_strong_sum(const md4_state* state, char* sum) {
  store_le32(sum, state->a);
  store_le32(sum + 4, state->b);
  store_le32(sum + 8, state->c);
  store_le32(sum + 12, state->d);
}

}  // namespace kavit
