/*
 * Computes MD4 digests, for one message or for two in lockstep. A state starts in md4_begin, takes
 * whole 64-byte blocks through the block functions or MDupdate, and is read out by
 * copy_strong_sum. The last piece is padded in one of two ways: MDupdate pads inside the state and
 * marks it done, while md4_final_blocks writes padded blocks to a buffer that the caller then
 * hashes as ordinary blocks. The running bit_count matters only to MDupdate's padding;
 * md4_final_blocks takes the message length as an argument instead.
 */
#include "delta/md4.h"

#include <cstring>

#include "support/log.h"

namespace kavit {

namespace {

// s must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit word. The steps below
// use 3 to 19.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Each byte is widened before its shift: a plain uint8_t promotes to int, and a byte of 0x80 or
// more shifted by 24 would not fit there. p needs no alignment.
inline uint32_t load_le32(const uint8_t* p) {
  // Assembled from bytes: the compiler turns this into one load on a
  // little-endian host, and it stays correct on any other.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// F selects y or z by x; H is the parity.  The majority G is written as
// (y & z) + (x & (y ^ z)): the two terms share no bit, and the part without x
// (the word computed last) can be added before x is ready, which shortens
// each second-round step by two operations on the critical path.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))

// A step overwrites only its first argument. The step lists rotate the argument names instead of
// moving the four words, and as 48 is a multiple of 4, each word ends under the name it began
// with.
#define MD4_R1(a, b, c, d, x, k, s) a = rotl(a + x[k] + MD4_F(b, c, d), s)
// The grouping matters: everything without b, the word the previous step produced, is summed
// first. For one bit with b=1, c=0, d=1 the terms are 0 and 1, so the majority 1 comes out and the
// addition can never carry between them.
#define MD4_R2(a, b, c, d, x, k, s) \
  a = rotl((a + x[k] + 0x5A827999u + ((c) & (d))) + ((b) & ((c) ^ (d))), s)
#define MD4_R3(a, b, c, d, x, k, s) a = rotl(a + x[k] + 0x6ED9EBA1u + MD4_H(b, c, d), s)

// The 48 steps of RFC 1320 on the state (a, b, c, d) with message words x.
#define MD4_STEPS(a, b, c, d, x) \
  MD4_R1(a, b, c, d, x, 0, 3);   \
  MD4_R1(d, a, b, c, x, 1, 7);   \
  MD4_R1(c, d, a, b, x, 2, 11);  \
  MD4_R1(b, c, d, a, x, 3, 19);  \
  MD4_R1(a, b, c, d, x, 4, 3);   \
  MD4_R1(d, a, b, c, x, 5, 7);   \
  MD4_R1(c, d, a, b, x, 6, 11);  \
  MD4_R1(b, c, d, a, x, 7, 19);  \
  MD4_R1(a, b, c, d, x, 8, 3);   \
  MD4_R1(d, a, b, c, x, 9, 7);   \
  MD4_R1(c, d, a, b, x, 10, 11); \
  MD4_R1(b, c, d, a, x, 11, 19); \
  MD4_R1(a, b, c, d, x, 12, 3);  \
  MD4_R1(d, a, b, c, x, 13, 7);  \
  MD4_R1(c, d, a, b, x, 14, 11); \
  MD4_R1(b, c, d, a, x, 15, 19); \
  MD4_R2(a, b, c, d, x, 0, 3);   \
  MD4_R2(d, a, b, c, x, 4, 5);   \
  MD4_R2(c, d, a, b, x, 8, 9);   \
  MD4_R2(b, c, d, a, x, 12, 13); \
  MD4_R2(a, b, c, d, x, 1, 3);   \
  MD4_R2(d, a, b, c, x, 5, 5);   \
  MD4_R2(c, d, a, b, x, 9, 9);   \
  MD4_R2(b, c, d, a, x, 13, 13); \
  MD4_R2(a, b, c, d, x, 2, 3);   \
  MD4_R2(d, a, b, c, x, 6, 5);   \
  MD4_R2(c, d, a, b, x, 10, 9);  \
  MD4_R2(b, c, d, a, x, 14, 13); \
  MD4_R2(a, b, c, d, x, 3, 3);   \
  MD4_R2(d, a, b, c, x, 7, 5);   \
  MD4_R2(c, d, a, b, x, 11, 9);  \
  MD4_R2(b, c, d, a, x, 15, 13); \
  MD4_R3(a, b, c, d, x, 0, 3);   \
  MD4_R3(d, a, b, c, x, 8, 9);   \
  MD4_R3(c, d, a, b, x, 4, 11);  \
  MD4_R3(b, c, d, a, x, 12, 15); \
  MD4_R3(a, b, c, d, x, 2, 3);   \
  MD4_R3(d, a, b, c, x, 10, 9);  \
  MD4_R3(c, d, a, b, x, 6, 11);  \
  MD4_R3(b, c, d, a, x, 14, 15); \
  MD4_R3(a, b, c, d, x, 1, 3);   \
  MD4_R3(d, a, b, c, x, 9, 9);   \
  MD4_R3(c, d, a, b, x, 5, 11);  \
  MD4_R3(b, c, d, a, x, 13, 15); \
  MD4_R3(a, b, c, d, x, 3, 3);   \
  MD4_R3(d, a, b, c, x, 11, 9);  \
  MD4_R3(c, d, a, b, x, 7, 11);  \
  MD4_R3(b, c, d, a, x, 15, 15)

// The steps of MD4_STEPS twice over, each step on (a, b, c, d) with x followed by its twin on (e,
// f, g, h) with y. The two chains share no variable, so neither waits for the other. A change to a
// step must be made in both chains and in MD4_STEPS, or paired and single hashing give different
// digests.
#define MD4_STEPS2(a, b, c, d, x, e, f, g, h, y) \
  MD4_R1(a, b, c, d, x, 0, 3);                   \
  MD4_R1(e, f, g, h, y, 0, 3);                   \
  MD4_R1(d, a, b, c, x, 1, 7);                   \
  MD4_R1(h, e, f, g, y, 1, 7);                   \
  MD4_R1(c, d, a, b, x, 2, 11);                  \
  MD4_R1(g, h, e, f, y, 2, 11);                  \
  MD4_R1(b, c, d, a, x, 3, 19);                  \
  MD4_R1(f, g, h, e, y, 3, 19);                  \
  MD4_R1(a, b, c, d, x, 4, 3);                   \
  MD4_R1(e, f, g, h, y, 4, 3);                   \
  MD4_R1(d, a, b, c, x, 5, 7);                   \
  MD4_R1(h, e, f, g, y, 5, 7);                   \
  MD4_R1(c, d, a, b, x, 6, 11);                  \
  MD4_R1(g, h, e, f, y, 6, 11);                  \
  MD4_R1(b, c, d, a, x, 7, 19);                  \
  MD4_R1(f, g, h, e, y, 7, 19);                  \
  MD4_R1(a, b, c, d, x, 8, 3);                   \
  MD4_R1(e, f, g, h, y, 8, 3);                   \
  MD4_R1(d, a, b, c, x, 9, 7);                   \
  MD4_R1(h, e, f, g, y, 9, 7);                   \
  MD4_R1(c, d, a, b, x, 10, 11);                 \
  MD4_R1(g, h, e, f, y, 10, 11);                 \
  MD4_R1(b, c, d, a, x, 11, 19);                 \
  MD4_R1(f, g, h, e, y, 11, 19);                 \
  MD4_R1(a, b, c, d, x, 12, 3);                  \
  MD4_R1(e, f, g, h, y, 12, 3);                  \
  MD4_R1(d, a, b, c, x, 13, 7);                  \
  MD4_R1(h, e, f, g, y, 13, 7);                  \
  MD4_R1(c, d, a, b, x, 14, 11);                 \
  MD4_R1(g, h, e, f, y, 14, 11);                 \
  MD4_R1(b, c, d, a, x, 15, 19);                 \
  MD4_R1(f, g, h, e, y, 15, 19);                 \
  MD4_R2(a, b, c, d, x, 0, 3);                   \
  MD4_R2(e, f, g, h, y, 0, 3);                   \
  MD4_R2(d, a, b, c, x, 4, 5);                   \
  MD4_R2(h, e, f, g, y, 4, 5);                   \
  MD4_R2(c, d, a, b, x, 8, 9);                   \
  MD4_R2(g, h, e, f, y, 8, 9);                   \
  MD4_R2(b, c, d, a, x, 12, 13);                 \
  MD4_R2(f, g, h, e, y, 12, 13);                 \
  MD4_R2(a, b, c, d, x, 1, 3);                   \
  MD4_R2(e, f, g, h, y, 1, 3);                   \
  MD4_R2(d, a, b, c, x, 5, 5);                   \
  MD4_R2(h, e, f, g, y, 5, 5);                   \
  MD4_R2(c, d, a, b, x, 9, 9);                   \
  MD4_R2(g, h, e, f, y, 9, 9);                   \
  MD4_R2(b, c, d, a, x, 13, 13);                 \
  MD4_R2(f, g, h, e, y, 13, 13);                 \
  MD4_R2(a, b, c, d, x, 2, 3);                   \
  MD4_R2(e, f, g, h, y, 2, 3);                   \
  MD4_R2(d, a, b, c, x, 6, 5);                   \
  MD4_R2(h, e, f, g, y, 6, 5);                   \
  MD4_R2(c, d, a, b, x, 10, 9);                  \
  MD4_R2(g, h, e, f, y, 10, 9);                  \
  MD4_R2(b, c, d, a, x, 14, 13);                 \
  MD4_R2(f, g, h, e, y, 14, 13);                 \
  MD4_R2(a, b, c, d, x, 3, 3);                   \
  MD4_R2(e, f, g, h, y, 3, 3);                   \
  MD4_R2(d, a, b, c, x, 7, 5);                   \
  MD4_R2(h, e, f, g, y, 7, 5);                   \
  MD4_R2(c, d, a, b, x, 11, 9);                  \
  MD4_R2(g, h, e, f, y, 11, 9);                  \
  MD4_R2(b, c, d, a, x, 15, 13);                 \
  MD4_R2(f, g, h, e, y, 15, 13);                 \
  MD4_R3(a, b, c, d, x, 0, 3);                   \
  MD4_R3(e, f, g, h, y, 0, 3);                   \
  MD4_R3(d, a, b, c, x, 8, 9);                   \
  MD4_R3(h, e, f, g, y, 8, 9);                   \
  MD4_R3(c, d, a, b, x, 4, 11);                  \
  MD4_R3(g, h, e, f, y, 4, 11);                  \
  MD4_R3(b, c, d, a, x, 12, 15);                 \
  MD4_R3(f, g, h, e, y, 12, 15);                 \
  MD4_R3(a, b, c, d, x, 2, 3);                   \
  MD4_R3(e, f, g, h, y, 2, 3);                   \
  MD4_R3(d, a, b, c, x, 10, 9);                  \
  MD4_R3(h, e, f, g, y, 10, 9);                  \
  MD4_R3(c, d, a, b, x, 6, 11);                  \
  MD4_R3(g, h, e, f, y, 6, 11);                  \
  MD4_R3(b, c, d, a, x, 14, 15);                 \
  MD4_R3(f, g, h, e, y, 14, 15);                 \
  MD4_R3(a, b, c, d, x, 1, 3);                   \
  MD4_R3(e, f, g, h, y, 1, 3);                   \
  MD4_R3(d, a, b, c, x, 9, 9);                   \
  MD4_R3(h, e, f, g, y, 9, 9);                   \
  MD4_R3(c, d, a, b, x, 5, 11);                  \
  MD4_R3(g, h, e, f, y, 5, 11);                  \
  MD4_R3(b, c, d, a, x, 13, 15);                 \
  MD4_R3(f, g, h, e, y, 13, 15);                 \
  MD4_R3(a, b, c, d, x, 3, 3);                   \
  MD4_R3(e, f, g, h, y, 3, 3);                   \
  MD4_R3(d, a, b, c, x, 11, 9);                  \
  MD4_R3(h, e, f, g, y, 11, 9);                  \
  MD4_R3(c, d, a, b, x, 7, 11);                  \
  MD4_R3(g, h, e, f, y, 7, 11);                  \
  MD4_R3(b, c, d, a, x, 15, 15);                 \
  MD4_R3(f, g, h, e, y, 15, 15)

// Performance-critical: every byte sent or rebuilt passes here (bench/).
void compress_blocks(md4_state* state, const uint8_t* data, size_t blocks) {
  // The state lives in locals for the whole run and is written back once after the loop. With
  // blocks at 0 it is stored back unchanged.
  uint32_t a = state->a, b = state->b, c = state->c, d = state->d;
  for (; blocks > 0; blocks--, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(data + 4 * i);
    // The words from before this block are added back in after the steps, modulo 2^32, so they
    // must be saved before MD4_STEPS overwrites them.
    uint32_t aa = a, bb = b, cc = c, dd = d;
    MD4_STEPS(a, b, c, d, x);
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

// Two independent messages at once: each step is bound by the latency of
// its dependency chain, so a second chain runs in the idle execution units
// almost for free.  The matcher hashes a block and the file stream together.
void compress_blocks2(md4_state* s1, const uint8_t* data1, md4_state* s2, const uint8_t* data2,
                      size_t blocks) {
  // s1 and s2 must be different states: both are loaded here and stored at the end, so with one
  // state passed twice the second result would replace the first.
  uint32_t a = s1->a, b = s1->b, c = s1->c, d = s1->d;
  uint32_t e = s2->a, f = s2->b, g = s2->c, h = s2->d;
  for (; blocks > 0; blocks--, data1 += 64, data2 += 64) {
    // Both messages advance by the same number of blocks; a caller with unequal lengths has to
    // hash the surplus of the longer one separately.
    uint32_t x[16], y[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(data1 + 4 * i);
    for (int i = 0; i < 16; i++) y[i] = load_le32(data2 + 4 * i);
    uint32_t aa = a, bb = b, cc = c, dd = d, ee = e, ff = f, gg = g, hh = h;
    MD4_STEPS2(a, b, c, d, x, e, f, g, h, y);
    a += aa;
    b += bb;
    c += cc;
    d += dd;
    e += ee;
    f += ff;
    g += gg;
    h += hh;
  }
  s1->a = a;
  s1->b = b;
  s1->c = c;
  s1->d = d;
  s2->a = e;
  s2->b = f;
  s2->c = g;
  s2->d = h;
}

#undef MD4_STEPS
#undef MD4_STEPS2
#undef MD4_R1
#undef MD4_R2
#undef MD4_R3
#undef MD4_F
#undef MD4_H

// Lowest byte first on any host, the order MD4 wants for the bit count in its padding.
void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Lowest byte first, so 0x12345678 is stored as 78 56 34 12.
void store_le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Must run before the first block of each message. Clearing bit_count and done also makes a
// finished state usable again.
void md4_begin(md4_state* state) {
  state->a = 0x67452301u;
  state->b = 0xEFCDAB89u;
  state->c = 0x98BADCFEu;
  state->d = 0x10325476u;
  state->bit_count = 0;
  state->done = false;
}

// Leaves bit_count alone, unlike md4_blocks. That suits blocks that already carry their length,
// such as those from md4_final_blocks; data that MDupdate will pad later has to be counted.
void md4_block(md4_state* state, const uint8_t* block) { compress_blocks(state, block, 1); }

// data holds blocks * 64 bytes; partial blocks belong to MDupdate or md4_final_blocks.
void md4_blocks(md4_state* state, const uint8_t* data, size_t blocks) {
  compress_blocks(state, data, blocks);
  // Widened before multiplying, because 8388608 blocks times 512 is already 2^32 and would wrap to
  // 0 in a 32-bit size_t.
  state->bit_count += static_cast<uint64_t>(blocks) * 512;
}

// Gives the same states and counts as one md4_blocks call for each message, with the rounds
// interleaved.
void md4_blocks2(md4_state* s1, const uint8_t* data1, md4_state* s2, const uint8_t* data2,
                 size_t blocks) {
  compress_blocks2(s1, data1, s2, data2, blocks);
  s1->bit_count += static_cast<uint64_t>(blocks) * 512;
  s2->bit_count += static_cast<uint64_t>(blocks) * 512;
}

// count is in bits, not bytes: 512 hashes a full block and leaves the message open, while anything
// less, 0 included, is taken as the end, gets the padding and closes the state.
void MDupdate(md4_state* state, const uint8_t* data, uint32_t count) {
  // A repeated closing call with no data is harmless and passes silently; more data after the end
  // is logged and dropped.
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
  // Counted only after the checks, so a rejected call leaves the state untouched, and before the
  // padding, which must include this piece's bits.
  state->bit_count += count;
  if (count == 512) {
    compress_blocks(state, data, 1);
    return;
  }
  // The last piece: the bytes, 0x80, zeros, and the bit count in the final 8
  // bytes of the block (or of one more block when there is no room).
  uint32_t bytes = count / 8;
  // Two blocks of zeros, enough for the longest last piece; the zero part of the padding is then
  // already in place.
  uint8_t block[128] = {};
  memcpy(block, data, bytes);
  block[bytes] = 0x80;
  // The marker byte and the 8-byte count need 9 bytes: 55 + 9 = 64 just fits one block, while 56 +
  // 9 = 65 spills into a second.
  size_t total = bytes <= 55 ? 64 : 128;
  store_le64(block + total - 8, state->bit_count);
  compress_blocks(state, block, total / 64);
  state->done = true;
}

// Writes the end of a message to out as whole blocks and returns how many there are. tail must
// begin on a block boundary of the message, and out must not overlap it. For 120 bytes, whole is
// 1, rest is 56 and padded is 2, so out needs room for 3 blocks, 192 bytes.
size_t md4_final_blocks(const uint8_t* tail, size_t tail_len, uint64_t total_bytes, uint8_t* out) {
  size_t whole = tail_len / 64;
  size_t rest = tail_len - 64 * whole;
  // A tail of whole blocks, or an empty one, is copied without any padding block. The digest is
  // then the one MDupdate leaves after its last 512-bit call with no closing call after it.
  if (rest == 0) {
    memcpy(out, tail, tail_len);
    return whole;
  }
  // The same last piece MDupdate makes: the bytes, 0x80, zeros, and the bit
  // count in the final 8 bytes (of one more block when there is no room).
  size_t padded = rest <= 55 ? 1 : 2;
  // Cleared before the copy, since the tail's last partial block lands at the start of this range.
  memset(out + 64 * whole, 0, 64 * padded);
  memcpy(out, tail, tail_len);
  out[tail_len] = 0x80;
  // The length of the whole message, not of the tail: 1000 bytes with a 40-byte tail store 8000 in
  // bytes 56 to 63 of out.
  store_le64(out + 64 * (whole + padded) - 8, total_bytes * 8);
  return whole + padded;
}

// Writes exactly 16 bytes with no terminator. It neither pads nor checks done, so the last piece
// must have been hashed before; the state itself is not changed.
void copy_strong_sum(const md4_state* state, char* sum) {
  store_le32(sum, state->a);
  store_le32(sum + 4, state->b);
  store_le32(sum + 8, state->c);
  store_le32(sum + 12, state->d);
}

}  // namespace kavit
