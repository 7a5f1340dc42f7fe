/*
 * Turns one block's recorded symbols into DEFLATE bits in the pending buffer. tr_init must run
 * first; the tally functions then fill the symbol buffer and frequency counts until flush_block
 * ends the block. flush_block builds the literal, distance and code-length trees in that order,
 * adding costs in opt_len and static_len as it goes, then picks the cheapest form and sends it
 * through send_bits. The fc and dl fields change meaning during this, from frequency and parent to
 * code and length, so the order of steps matters. The fixed tables are computed at compile time.
 */
#include "compress/trees.h"

#include <cstring>

#include "compress/deflate.h"

namespace kavit {

namespace {

constexpr int STORED_BLOCK = 0;
constexpr int STATIC_TREES = 1;
constexpr int DYN_TREES = 2;
constexpr int MAX_BL_BITS = 7;
constexpr int REP_3_6 = 16;
constexpr int REPZ_3_10 = 17;
constexpr int REPZ_11_138 = 18;
constexpr int SMALLEST = 1;

constexpr uint8_t extra_lbits[LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t extra_dbits[D_CODES] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t extra_blbits[BL_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 2, 3, 7};
// Lengths likely to go unused stand last, so build_bl_tree can drop the zero entries at the tail.
constexpr uint8_t bl_order[BL_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// Huffman codes are sent from their top bit, while send_bits fills from the low end, hence the
// reversal. The loop shifts once too often and the return undoes it: code 6 (110) with len 3
// leaves res at 6 and returns 3 (011).
constexpr uint32_t bit_reverse(uint32_t code, int len) {
  uint32_t res = 0;
  do {
    res |= code & 1;
    code >>= 1;
    res <<= 1;
  } while (--len > 0);
  return res >> 1;
}

struct fixed_tables {
  tree_node static_ltree[L_CODES + 2];
  tree_node static_dtree[D_CODES];
  uint8_t length_code[256];
  uint8_t dist_code[512];
  int base_length[LENGTH_CODES];
  int base_dist[D_CODES];
};

constexpr fixed_tables make_fixed_tables() {
  fixed_tables t{};
  int length = 0;
  for (int code = 0; code < LENGTH_CODES - 1; code++) {
    t.base_length[code] = length;
    // Each code covers 1 << extra values of length - 3. Code 9 has one extra bit and covers 10 and
    // 11; the loops fill all 256 entries.
    for (int n = 0; n < (1 << extra_lbits[code]); n++) t.length_code[length++] = uint8_t(code);
  }
  // Length 258 has a code of its own; it overrides the last entry of code 27.
  t.length_code[length - 1] = LENGTH_CODES - 1;
  t.base_length[LENGTH_CODES - 1] = 255;
  int dist = 0;
  for (int code = 0; code < 16; code++) {
    t.base_dist[code] = dist;
    for (int n = 0; n < (1 << extra_dbits[code]); n++) t.dist_code[dist++] = uint8_t(code);
  }
  // Here dist is 256, and from now on it counts in steps of 128, so it becomes 2. Code 16 thus
  // lands in dist_code[258] with base 256, where d_code looks for it; entries 256 and 257 are not
  // reached by d_code.
  dist >>= 7;
  for (int code = 16; code < D_CODES; code++) {
    t.base_dist[code] = dist << 7;
    for (int n = 0; n < (1 << (extra_dbits[code] - 7)); n++)
      t.dist_code[256 + dist++] = uint8_t(code);
  }
  // Symbols 286 and 287 are never sent but must be counted, since they take part in the numbering
  // of the fixed code. The counts are 24 of 7 bits, 152 of 8 and 112 of 9, so the first codes are
  // 0, 48 and 400.
  uint16_t bl_count[MAX_BITS + 1] = {};
  int n = 0;
  while (n <= 143) t.static_ltree[n++].dl = 8, bl_count[8]++;
  while (n <= 255) t.static_ltree[n++].dl = 9, bl_count[9]++;
  while (n <= 279) t.static_ltree[n++].dl = 7, bl_count[7]++;
  while (n <= 287) t.static_ltree[n++].dl = 8, bl_count[8]++;
  uint16_t next_code[MAX_BITS + 1] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= MAX_BITS; bits++) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = uint16_t(code);
  }
  for (n = 0; n <= L_CODES + 1; n++) {
    int len = t.static_ltree[n].dl;
    t.static_ltree[n].fc = uint16_t(bit_reverse(next_code[len]++, len));
  }
  for (n = 0; n < D_CODES; n++) {
    t.static_dtree[n].dl = 5;
    t.static_dtree[n].fc = uint16_t(bit_reverse(uint32_t(n), 5));
  }
  return t;
}

constexpr fixed_tables fixed = make_fixed_tables();

// --- bit writer --------------------------------------------------------------

inline void put_byte(block_encoder* s, uint8_t c) { s->pending.buf[s->pending.len++] = c; }

// Goes straight to the pending buffer, past the bit writer, so the bit writer must be empty first;
// emit_stored_block calls bi_windup for that.
inline void put_short(block_encoder* s, uint32_t w) {
  put_byte(s, uint8_t(w & 0xff));
  put_byte(s, uint8_t((w >> 8) & 0xff));
}

// Performance-critical: at most 16 bits per call, written out 32 bits at a time.
inline void send_bits(block_encoder* s, uint32_t value, int length) {
  bit_writer& w = s->bits;
  // Fewer than 32 bits are held on entry, so 16 more always fit in the 64-bit buffer. The value
  // must have no bits set above length, or they would corrupt the codes that follow. Room in the
  // pending buffer is not checked here.
  w.buf |= uint64_t(value) << w.valid;
  w.valid += length;
  if (w.valid >= 32) {
    uint8_t* p = s->pending.buf + s->pending.len;
    uint32_t word = uint32_t(w.buf);
    p[0] = uint8_t(word);
    p[1] = uint8_t(word >> 8);
    p[2] = uint8_t(word >> 16);
    p[3] = uint8_t(word >> 24);
    s->pending.len += 4;
    w.buf >>= 32;
    w.valid -= 32;
  }
}

inline void send_code(block_encoder* s, int c, const tree_node* tree) {
  send_bits(s, tree[c].fc, tree[c].dl);
}

// Writes out whole bytes; fewer than 8 bits stay.
void bi_flush(block_encoder* s) {
  while (s->bits.valid >= 8) {
    put_byte(s, uint8_t(s->bits.buf));
    s->bits.buf >>= 8;
    s->bits.valid -= 8;
  }
}

// Writes out everything, padding to a byte boundary.
void bi_windup(block_encoder* s) {
  bi_flush(s);
  if (s->bits.valid > 0) put_byte(s, uint8_t(s->bits.buf));
  s->bits.buf = 0;
  s->bits.valid = 0;
}

// --- Huffman trees -----------------------------------------------------------

void init_block(block_encoder* s) {
  for (int n = 0; n < L_CODES; n++) s->dyn_ltree[n].fc = 0;
  for (int n = 0; n < D_CODES; n++) s->dyn_dtree[n].fc = 0;
  for (int n = 0; n < BL_CODES; n++) s->bl_tree[n].fc = 0;
  // The end-of-block code is sent once per block, so it is counted in advance. This also keeps the
  // literal tree's max_code at 256 or more.
  s->dyn_ltree[END_BLOCK].fc = 1;
  s->opt_len = s->static_len = 0;
  s->symbols.count = 0;
  s->matches = 0;
}

// On equal frequency the shallower subtree counts as smaller, which keeps the tree flat and long
// codes rare.
inline bool smaller(const tree_node* tree, int n, int m, const uint8_t* depth) {
  return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
}

// Restores the heap property below position k.
void pq_down_heap(block_encoder* s, const tree_node* tree, int k) {
  // The heap starts at index 1, with the children of k at 2k and 2k + 1. v is held aside while
  // smaller children move up, and is stored once at the end.
  int v = s->heap[k];
  int j = k << 1;
  while (j <= s->heap_len) {
    if (j < s->heap_len && smaller(tree, s->heap[j + 1], s->heap[j], s->depth)) j++;
    if (smaller(tree, v, s->heap[j], s->depth)) break;
    s->heap[k] = s->heap[j];
    k = j;
    j <<= 1;
  }
  s->heap[k] = v;
}

// Gives every node its code length, capped at the tree's maximum; the
// overflowing leaves are repaired by moving leaves down from shorter lengths.
void gen_bitlen(block_encoder* s, tree_desc* desc) {
  tree_node* tree = desc->dyn_tree;
  int max_code = desc->max_code;
  const tree_node* stree = desc->static_tree;
  const uint8_t* extra = desc->extra_bits;
  int base = desc->extra_base;
  int max_length = desc->max_length;
  int overflow = 0;

  for (int bits = 0; bits <= MAX_BITS; bits++) s->bl_count[bits] = 0;
  tree[s->heap[s->heap_max]].dl = 0;  // the root

  int h;
  // From heap_max upward the heap array lists nodes with each parent ahead of its children, so the
  // parent's dl already holds a length when a child reads it.
  for (h = s->heap_max + 1; h < HEAP_SIZE; h++) {
    int n = s->heap[h];
    int bits = tree[tree[n].dl].dl + 1;
    if (bits > max_length) bits = max_length, overflow++;
    tree[n].dl = uint16_t(bits);  // the parent link is no longer needed
    if (n > max_code) continue;   // not a leaf
    s->bl_count[bits]++;
    int xbits = n >= base ? extra[n - base] : 0;
    uint64_t f = tree[n].fc;
    s->opt_len += f * uint64_t(bits + xbits);
    if (stree) s->static_len += f * uint64_t(stree[n].dl + xbits);
  }
  if (overflow == 0) return;

  // Each pass turns a leaf at the deepest shorter length into a parent of two: itself and one leaf
  // taken from max_length. The number of codes stays the same, and the code space used shrinks by
  // one code of max_length. Two overflowing nodes are settled per pass, hence the step of 2.
  do {
    int bits = max_length - 1;
    while (s->bl_count[bits] == 0) bits--;
    s->bl_count[bits]--;
    s->bl_count[bits + 1] += 2;
    s->bl_count[max_length]--;
    overflow -= 2;
  } while (overflow > 0);

  // Hand the lengths out again, longest first, to the least frequent leaves.
  for (int bits = max_length; bits != 0; bits--) {
    int n = s->bl_count[bits];
    while (n != 0) {
      // h is still HEAP_SIZE from the first loop, so this walks back from the least frequent node.
      // Internal nodes are skipped without using up a length.
      int m = s->heap[--h];
      if (m > max_code) continue;
      if (tree[m].dl != bits) {
        // The change may be negative; the unsigned sum wraps round to the right total. fc must
        // still be a frequency here, which is why gen_codes runs later.
        s->opt_len += uint64_t(int64_t(bits - tree[m].dl) * tree[m].fc);
        tree[m].dl = uint16_t(bits);
      }
      n--;
    }
  }
}

// Codes of one length are consecutive in symbol order, and each length starts where the shorter
// ones left off, so a decoder can rebuild them from the lengths alone. This overwrites the
// frequencies in fc.
void gen_codes(tree_node* tree, int max_code, const uint16_t* bl_count) {
  uint16_t next_code[MAX_BITS + 1];
  uint32_t code = 0;
  for (int bits = 1; bits <= MAX_BITS; bits++) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = uint16_t(code);
  }
  for (int n = 0; n <= max_code; n++) {
    int len = tree[n].dl;
    if (len == 0) continue;
    tree[n].fc = uint16_t(bit_reverse(next_code[len]++, len));
  }
}

// Builds the Huffman tree of desc from its frequencies, sets the code lengths
// and codes, and adds the block's cost to opt_len and static_len.
void build_huffman_tree(block_encoder* s, tree_desc* desc) {
  tree_node* tree = desc->dyn_tree;
  const tree_node* stree = desc->static_tree;
  int elems = desc->elems;
  int max_code = -1;

  s->heap_len = 0;
  s->heap_max = HEAP_SIZE;
  for (int n = 0; n < elems; n++) {
    if (tree[n].fc != 0) {
      s->heap[++s->heap_len] = max_code = n;
      s->depth[n] = 0;
    } else {
      tree[n].dl = 0;
    }
  }
  // A decoder needs at least two codes; give unused symbols frequency 1.
  while (s->heap_len < 2) {
    int node = s->heap[++s->heap_len] = (max_code < 2 ? ++max_code : 0);
    tree[node].fc = 1;
    s->depth[node] = 0;
    // A forced symbol is never sent. With two leaves each code is 1 bit long, so gen_bitlen will
    // add 1 for it, and this takes that bit off beforehand.
    s->opt_len--;
    if (stree) s->static_len -= stree[node].dl;
  }
  desc->max_code = max_code;

  // Sifting down from the last parent to the root makes a heap of the unordered list.
  for (int n = s->heap_len / 2; n >= 1; n--) pq_down_heap(s, tree, n);

  int node = elems;
  do {
    int n = s->heap[SMALLEST];
    s->heap[SMALLEST] = s->heap[s->heap_len--];
    pq_down_heap(s, tree, SMALLEST);
    int m = s->heap[SMALLEST];
    // The array serves two purposes: the shrinking heap at the low end and the finished nodes
    // growing down from the top. Each merge frees one heap slot and uses two at the top, which
    // HEAP_SIZE leaves room for.
    s->heap[--s->heap_max] = n;
    s->heap[--s->heap_max] = m;
    tree[node].fc = uint16_t(tree[n].fc + tree[m].fc);
    s->depth[node] = uint8_t((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
    tree[n].dl = tree[m].dl = uint16_t(node);
    s->heap[SMALLEST] = node++;
    pq_down_heap(s, tree, SMALLEST);
  } while (s->heap_len >= 2);
  s->heap[--s->heap_max] = s->heap[SMALLEST];

  gen_bitlen(s, desc);
  gen_codes(tree, max_code, s->bl_count);
}

// Counts the code-length symbols that describe tree's lengths.
void scan_tree(block_encoder* s, tree_node* tree, int max_code) {
  int prevlen = -1;
  int nextlen = tree[0].dl;
  int count = 0;
  // A run of a new non-zero length is the length itself plus 3 to 6 repeats, hence 4 and 7. After
  // the same length the limits are 3 and 6, for zeros 3 and 138. Nine 5s become a 5, a repeat of
  // six, then two single 5s. send_tree must split runs identically, or it would send symbols that
  // have no code.
  int max_count = 7, min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  tree[max_code + 1].dl = 0xffff;  // guard; the node is no longer needed

  for (int n = 0; n <= max_code; n++) {
    int curlen = nextlen;
    nextlen = tree[n + 1].dl;
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      s->bl_tree[curlen].fc = uint16_t(s->bl_tree[curlen].fc + count);
    } else if (curlen != 0) {
      if (curlen != prevlen) s->bl_tree[curlen].fc++;
      s->bl_tree[REP_3_6].fc++;
    } else if (count <= 10) {
      s->bl_tree[REPZ_3_10].fc++;
    } else {
      s->bl_tree[REPZ_11_138].fc++;
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

// Sends tree's lengths run-length coded with the code-length tree; scan_tree
// has set the guard.
void send_tree(block_encoder* s, const tree_node* tree, int max_code) {
  int prevlen = -1;
  int nextlen = tree[0].dl;
  int count = 0;
  int max_count = 7, min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;

  for (int n = 0; n <= max_code; n++) {
    int curlen = nextlen;
    nextlen = tree[n + 1].dl;
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      do send_code(s, curlen, s->bl_tree);
      while (--count != 0);
    } else if (curlen != 0) {
      if (curlen != prevlen) {
        send_code(s, curlen, s->bl_tree);
        count--;
      }
      send_code(s, REP_3_6, s->bl_tree);
      send_bits(s, uint32_t(count - 3), 2);
    } else if (count <= 10) {
      send_code(s, REPZ_3_10, s->bl_tree);
      send_bits(s, uint32_t(count - 3), 3);
    } else {
      send_code(s, REPZ_11_138, s->bl_tree);
      send_bits(s, uint32_t(count - 11), 7);
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

// Builds the code-length tree; returns the index in bl_order of the last
// code-length code to send.
int build_bl_tree(block_encoder* s) {
  // Both trees must have their lengths by now. Runs are not carried from the literal tree into the
  // distance tree.
  scan_tree(s, s->dyn_ltree, s->l_desc.max_code);
  scan_tree(s, s->dyn_dtree, s->d_desc.max_code);
  build_huffman_tree(s, &s->bl_desc);
  int max_blindex;
  for (max_blindex = BL_CODES - 1; max_blindex >= 3; max_blindex--) {
    // The literal tree has a non-zero length for the end-of-block code, and lengths 1 to 15 sit at
    // index 4 or later, so this break is always reached.
    if (s->bl_tree[bl_order[max_blindex]].dl != 0) break;
  }
  // Adds 3 bits for each code-length code sent, plus the 5, 5 and 4 bit counts that send_all_trees
  // writes first.
  s->opt_len += 3 * (uint64_t(max_blindex) + 1) + 5 + 5 + 4;
  return max_blindex;
}

void send_all_trees(block_encoder* s, int lcodes, int dcodes, int blcodes) {
  send_bits(s, uint32_t(lcodes - 257), 5);
  send_bits(s, uint32_t(dcodes - 1), 5);
  send_bits(s, uint32_t(blcodes - 4), 4);
  for (int rank = 0; rank < blcodes; rank++) send_bits(s, s->bl_tree[bl_order[rank]].dl, 3);
  send_tree(s, s->dyn_ltree, lcodes - 1);
  send_tree(s, s->dyn_dtree, dcodes - 1);
}

// Performance-critical: every symbol of every block passes here once.
void compress_block(block_encoder* s, const tree_node* ltree, const tree_node* dtree) {
  const symbol_buffer& b = s->symbols;
  for (uint32_t i = 0; i < b.count; i++) {
    uint32_t dist = b.dist[i];
    uint32_t lc = b.value[i];
    if (dist == 0) {
      send_code(s, int(lc), ltree);
      continue;
    }
    uint32_t code = code_lookup_tables.length_code[lc];
    send_code(s, int(code + LITERALS + 1), ltree);
    int extra = extra_lbits[code];
    // The extra bits are the offset within the code's range. A value of 11 has code 9 and base 10,
    // so symbol 266 is followed by a single 1 bit.
    if (extra != 0) send_bits(s, lc - uint32_t(fixed.base_length[code]), extra);
    dist--;
    code = d_code(dist);
    send_code(s, int(code), dtree);
    extra = extra_dbits[code];
    if (extra != 0) send_bits(s, dist - uint32_t(fixed.base_dist[code]), extra);
  }
  send_code(s, END_BLOCK, ltree);
  s->last_eob_len = ltree[END_BLOCK].dl;
}

// A guess whether the block is text, for the caller's information only.
void set_data_kind(block_encoder* s) {
  uint64_t bin_freq = 0, text_freq = 0;
  int n = 0;
  while (n < 7) bin_freq += s->dyn_ltree[n++].fc;
  while (n < 128) text_freq += s->dyn_ltree[n++].fc;
  while (n < LITERALS) bin_freq += s->dyn_ltree[n++].fc;
  *s->data_kind = bin_freq > (text_freq >> 2) ? DATA_BINARY : DATA_TEXT;
}

}  // namespace

constexpr code_lookup make_code_lookup() {
  code_lookup t{};
  for (int i = 0; i < 256; i++) t.length_code[i] = fixed.length_code[i];
  for (int i = 0; i < 512; i++) t.dist_code[i] = fixed.dist_code[i];
  return t;
}

// Constant-initialised, so the inline functions of the header can use it even from static
// initialisers elsewhere.
const code_lookup code_lookup_tables = make_code_lookup();

void tr_init(block_encoder* s) {
  // The descriptors point into the encoder itself, so a copied encoder would still work on the
  // original's trees until tr_init is called on it. The level, data_kind and the buffers are not
  // set here.
  s->l_desc = {s->dyn_ltree, 0, fixed.static_ltree, extra_lbits, LITERALS + 1, L_CODES, MAX_BITS};
  s->d_desc = {s->dyn_dtree, 0, fixed.static_dtree, extra_dbits, 0, D_CODES, MAX_BITS};
  s->bl_desc = {s->bl_tree, 0, nullptr, extra_blbits, 0, BL_CODES, MAX_BL_BITS};
  s->bits = bit_writer{};
  s->last_eob_len = 8;
  init_block(s);
}

void emit_stored_block(block_encoder* s, const uint8_t* data, uint32_t stored_len, bool final) {
  send_bits(s, (STORED_BLOCK << 1) + (final ? 1 : 0), 3);
  bi_windup(s);
  s->last_eob_len = 8;
  put_short(s, stored_len);
  // The length field has 16 bits and is followed by its complement, so stored_len must not exceed
  // 65535.
  put_short(s, ~stored_len & 0xffff);
  if (stored_len > 0) std::memcpy(s->pending.buf + s->pending.len, data, stored_len);
  s->pending.len += stored_len;
}

void emit_align(block_encoder* s) {
  send_bits(s, STATIC_TREES << 1, 3);
  send_code(s, END_BLOCK, fixed.static_ltree);
  bi_flush(s);
  // The decoder looks ahead up to 9 bits past an end-of-block code; when the
  // last one and this one leave too few bits after it, a second empty block
  // pushes the data out.
  if (1 + s->last_eob_len + 10 - s->bits.valid < 9) {
    send_bits(s, STATIC_TREES << 1, 3);
    send_code(s, END_BLOCK, fixed.static_ltree);
    bi_flush(s);
  }
  s->last_eob_len = 7;
}

bool flush_block(block_encoder* s, const uint8_t* data, uint64_t stored_len, bool final) {
  uint64_t opt_lenb, static_lenb;
  int max_blindex = 0;
  if (s->level > 0) {
    // Must come before the trees are built, since gen_codes replaces the frequencies it reads.
    if (*s->data_kind == DATA_UNKNOWN) set_data_kind(s);
    build_huffman_tree(s, &s->l_desc);
    build_huffman_tree(s, &s->d_desc);
    max_blindex = build_bl_tree(s);
    // Adds the 3 header bits and rounds up to bytes.
    opt_lenb = (s->opt_len + 3 + 7) >> 3;
    static_lenb = (s->static_len + 3 + 7) >> 3;
    // On a tie the fixed codes win.
    if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
  } else {
    // Makes the stored form win whenever data is given; with null data the equal costs lead to a
    // fixed-code block instead.
    opt_lenb = static_lenb = stored_len + 5;
  }

  bool incompressible = false;
  // The 4 bytes are the length and its complement. For 100 input bytes and opt_len 825, opt_lenb
  // is 835 >> 3 = 104, and the block goes out stored.
  if (stored_len + 4 <= opt_lenb && data != nullptr) {
    // The block's data is at most a window's worth, so it fits one stored block.
    emit_stored_block(s, data, uint32_t(stored_len), final);
    // True below one match in 64 symbols: of 16384 symbols, 255 matches pass and 256 do not. It
    // has to be read before init_block clears both counts.
    incompressible = s->level > 0 && uint64_t(s->matches) * 64 < s->symbols.count;
  } else if (static_lenb == opt_lenb) {
    send_bits(s, (STATIC_TREES << 1) + (final ? 1 : 0), 3);
    compress_block(s, fixed.static_ltree, fixed.static_dtree);
  } else {
    send_bits(s, (DYN_TREES << 1) + (final ? 1 : 0), 3);
    send_all_trees(s, s->l_desc.max_code + 1, s->d_desc.max_code + 1, max_blindex + 1);
    compress_block(s, s->dyn_ltree, s->dyn_dtree);
  }
  init_block(s);
  if (final) bi_windup(s);
  return incompressible;
}

}  // namespace kavit
