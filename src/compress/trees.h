#pragma once
// The DEFLATE block encoder: turns the literals and matches that the
// compressor records into stored, fixed-code or dynamic-code blocks, whichever
// is shortest, and owns the bit writer that fills the pending output.

#include <cstdint>

namespace kavit {

constexpr int LENGTH_CODES = 29;
constexpr int LITERALS = 256;
constexpr int END_BLOCK = 256;
constexpr int L_CODES = LITERALS + 1 + LENGTH_CODES;  // 286
constexpr int D_CODES = 30;
constexpr int BL_CODES = 19;
constexpr int HEAP_SIZE = 2 * L_CODES + 1;  // 573
constexpr int MAX_BITS = 15;

// A node of a Huffman tree: frequency, later the code; parent, later the length.
struct tree_node {
  uint16_t fc;  // frequency while building, code afterwards
  uint16_t dl;  // parent while building, code length afterwards
};

struct tree_desc {
  tree_node* dyn_tree;
  int max_code;                  // largest code with a non-zero frequency
  const tree_node* static_tree;  // or null
  const uint8_t* extra_bits;
  int extra_base;
  int elems;
  int max_length;
};

// Bits enter at the least significant end; whole bytes leave low byte first.
struct bit_writer {
  uint64_t buf = 0;
  int valid = 0;
};

// The symbols of the current block: distance (0 for a literal) and value (the
// literal byte or the match length - 3).
struct symbol_buffer {
  uint16_t* dist = nullptr;
  uint8_t* value = nullptr;
  uint32_t size = 0;  // entries; full at size - 1
  uint32_t count = 0;
};

// Encoded bytes waiting for output space.
struct pending_output {
  uint8_t* buf = nullptr;
  uint64_t capacity = 0;
  uint64_t nominal_size = 0;  // 4 entries' worth per symbol; bounds stored blocks at level 0
  uint8_t* next = nullptr;    // first byte not yet delivered
  uint64_t len = 0;           // bytes not yet delivered
};

// Per-compressor block state.
struct block_encoder {
  int level = 0;
  int* data_kind = nullptr;  // the stream's field, set at the first block of a stream
  pending_output pending;
  symbol_buffer symbols;
  bit_writer bits;
  uint32_t matches = 0;

  tree_node dyn_ltree[HEAP_SIZE];
  tree_node dyn_dtree[2 * D_CODES + 1];
  tree_node bl_tree[2 * BL_CODES + 1];
  tree_desc l_desc, d_desc, bl_desc;
  uint16_t bl_count[MAX_BITS + 1];
  int heap[2 * L_CODES + 1];
  int heap_len, heap_max;
  uint8_t depth[2 * L_CODES + 1];
  uint64_t opt_len, static_len;  // bits of the block with its own and with the fixed trees
  int last_eob_len;              // bits of the last end-of-block code sent
};

// Clears the bit writer and starts an empty block.
void tr_init(block_encoder* s);
// Ends the current block as the shortest of stored, fixed and dynamic: data
// (null when it has left the window) holds the stored_len bytes its symbols
// describe.  The final flag also writes out the bit buffer to a byte boundary.
// True when the block went out stored with hardly any matches in it: the data
// does not compress.
bool flush_block(block_encoder* s, const uint8_t* data, uint64_t stored_len, bool final);
// A stored block; with length 0 this ends, after alignment, in 00 00 FF FF.
void emit_stored_block(block_encoder* s, const uint8_t* data, uint32_t stored_len, bool final);
// Empty fixed-code blocks enough for a decoder to deliver all data so far.
void emit_align(block_encoder* s);

// From match length - 3 to length code, and from distance - 1 to distance code
// (direct up to 256, by (distance - 1) >> 7 above).
struct code_lookup {
  uint8_t length_code[256];
  uint8_t dist_code[512];
};
extern const code_lookup code_lookup_tables;

inline uint32_t d_code(uint32_t dist) {
  return dist < 256 ? code_lookup_tables.dist_code[dist]
                    : code_lookup_tables.dist_code[256 + (dist >> 7)];
}

// Recording a literal, or a match (distance, length - 3); true when the symbol buffer is now full
// and the block must be flushed.
inline bool tr_tally_lit(block_encoder* s, uint8_t c) {
  symbol_buffer& b = s->symbols;
  b.dist[b.count] = 0;
  b.value[b.count++] = c;
  s->dyn_ltree[c].fc++;
  return b.count == b.size - 1;
}

inline bool tr_tally_dist(block_encoder* s, uint32_t dist, uint32_t lc) {
  symbol_buffer& b = s->symbols;
  b.dist[b.count] = static_cast<uint16_t>(dist);
  b.value[b.count++] = static_cast<uint8_t>(lc);
  s->matches++;
  dist--;
  s->dyn_ltree[code_lookup_tables.length_code[lc] + LITERALS + 1].fc++;
  s->dyn_dtree[d_code(dist)].fc++;
  return b.count == b.size - 1;
}

}  // namespace kavit
