#pragma once
// MD4 (RFC 1320) with this system's one difference: a message whose length is
// a multiple of 64 bytes, the empty message included, is never padded, so its
// digest is the raw chaining state after its last block.

#include <cstddef>
#include <cstdint>

namespace kavit {

struct md4_state {
  uint32_t a = 0, b = 0, c = 0, d = 0;
  uint64_t bit_count = 0;  // message bits fed so far
  bool done = false;       // a last (padded) piece has been processed
};

void md4_begin(md4_state* state);
// The compression function on one 64-byte block; does not touch the count.
void md4_block(md4_state* state, const uint8_t* block);
// md4_block over blocks consecutive 64-byte blocks, adding them to the count.
// Same result as that many MDupdate calls with 512.
void md4_blocks(md4_state* state, const uint8_t* data, size_t blocks);
// md4_blocks on two independent states at once; same results as two calls,
// in about the time of one.
void md4_blocks2(md4_state* s1, const uint8_t* data1, md4_state* s2, const uint8_t* data2,
                 size_t blocks);

// The many-lane MD4: md4_blocks on count distinct states at once, state i
// over blocks[i] 64-byte blocks at data[i], with the same results and counts
// as count md4_blocks calls.  Eight lanes share each instruction where the
// processor has AVX2 (or AVX-512), and up to MD4_LANES messages (two such
// groups) run side by side; the messages may have any lengths and count may
// be any number.  Callers that can give it MD4_LANES messages at a time.
constexpr size_t MD4_LANES = 16;
void md4_blocks_lanes(md4_state* const* states, const uint8_t* const* data, const size_t* blocks,
                      size_t count);

// The code md4_blocks_lanes runs: the best this processor has unless a test
// chose another with md4_set_lanes_engine (one the processor lacks gives the
// best it has).  Every engine gives the same results.
enum class md4_engine { plain, avx2, avx512 };
md4_engine md4_lanes_engine();
void md4_set_lanes_engine(md4_engine engine);

// Writes the 64-byte blocks that end a message of total_bytes bytes whose
// last tail_len bytes (under 128) are tail and are not yet hashed, as
// md4_blocks and MDupdate would feed them: whole blocks as they are, then a
// last piece padded with the length (none when total_bytes is a multiple of
// 64).  Returns the number of blocks written to out (at most 3).
size_t md4_final_blocks(const uint8_t* tail, size_t tail_len, uint64_t total_bytes, uint8_t* out);

// Feeds count bits: 512 for a full block (the state stays open), or 8..504
// for a last piece, which is padded with the length and closes the state.
// A call after the state closed, or with more than 512 bits, logs an error and
// has no effect.
void MDupdate(md4_state* state, const uint8_t* data, uint32_t count);

// The digest, A B C D each least significant byte first, into sum[0..16).
// Copies all 16 bytes; only strong_sum_length of them are ever used.
void copy_strong_sum(const md4_state* state, char* sum);

}  // namespace kavit
