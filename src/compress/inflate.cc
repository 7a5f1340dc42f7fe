#include "compress/inflate.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "compress/adler32.h"

namespace kavit {

namespace {

// A decoding table entry: bits to drop (bits 0-7: the code and, for a length
// or distance, its extra bits), code bits (8-11), kind (12-15), value
// (16-31).  Dropping the whole entry at once and taking the extra bits from
// the bits held before the drop keeps one shift per symbol on the decoder's
// dependency chain.  A first-level LINK entry goes on in the second-level
// table at value, indexed by the next (code bits) bits; its bits to drop are
// the root's.
constexpr uint32_t KIND_BASE = 0x0;  // value: length or distance base
constexpr uint32_t KIND_INVALID = 0x1;
constexpr uint32_t KIND_END = 0x2;  // end of block
constexpr uint32_t KIND_LINK = 0x4;
constexpr uint32_t KIND_LITERAL = 0x8;  // value: the byte (or, for code lengths, the symbol)
constexpr uint32_t E_LITERAL = KIND_LITERAL << 12;
constexpr uint32_t E_LINK = KIND_LINK << 12;
constexpr uint32_t E_END = KIND_END << 12;
constexpr uint32_t E_NOT_BASE = 0xf000;  // anything but a length or distance base
constexpr uint32_t E_SPECIAL = (KIND_LINK | KIND_END | KIND_INVALID) << 12;

inline uint32_t make_entry(uint32_t code_bits, uint32_t extra, uint32_t kind, uint32_t value) {
  return (code_bits + extra) | (code_bits << 8) | (kind << 12) | (value << 16);
}
inline uint32_t make_link(uint32_t root, uint32_t index_bits, uint32_t offset) {
  return root | (index_bits << 8) | (KIND_LINK << 12) | (offset << 16);
}
inline uint32_t entry_drop(uint32_t e) { return e & 0xff; }
inline uint32_t entry_code_bits(uint32_t e) { return (e >> 8) & 15; }
inline uint32_t entry_extra(uint32_t e) { return entry_drop(e) - entry_code_bits(e); }
inline uint32_t entry_kind(uint32_t e) { return (e >> 12) & 15; }
inline uint32_t entry_value(uint32_t e) { return e >> 16; }

constexpr int LIT_ROOT = 11;  // first-level lookup bits of literal/length tables
constexpr int DIST_ROOT = 8;
constexpr int CLEN_ROOT = 7;
// Room for the root and one second-level table of up to 16 entries for each of
// the 286 codes: more than any set of lengths can ask for.
constexpr int LIT_TABLE_SPACE = (1 << LIT_ROOT) + 286 * 16;
constexpr int DIST_TABLE_SPACE = 1024;  // a complete 30-code set with 8 root bits needs 402
constexpr int CLEN_TABLE_SPACE = 1 << CLEN_ROOT;

constexpr uint16_t length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t clen_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

enum table_kind { KIND_LITLEN, KIND_DIST, KIND_CODELEN };

constexpr auto bit_reverse8 = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t r = 0;
    for (uint32_t b = 0; b < 8; b++) r |= ((i >> b) & 1) << (7 - b);
    t[i] = uint8_t(r);
  }
  return t;
}();

enum build_result { BUILD_OK, BUILD_OVERSUBSCRIBED, BUILD_INCOMPLETE, BUILD_EMPTY };

// The entry a symbol decodes to.
uint32_t symbol_entry(table_kind kind, uint32_t sym, uint32_t bits) {
  switch (kind) {
    case KIND_CODELEN:
      return make_entry(bits, 0, KIND_LITERAL, sym);
    case KIND_LITLEN:
      if (sym < 256) return make_entry(bits, 0, KIND_LITERAL, sym);
      if (sym == 256) return make_entry(bits, 0, KIND_END, 0);
      if (sym < 286)
        return make_entry(bits, length_extra[sym - 257], KIND_BASE, length_base[sym - 257]);
      return make_entry(bits, 0, KIND_INVALID, 0);
    case KIND_DIST:
      if (sym < 30) return make_entry(bits, dist_extra[sym], KIND_BASE, dist_base[sym]);
      return make_entry(bits, 0, KIND_INVALID, 0);
  }
  return make_entry(bits, 0, KIND_INVALID, 0);
}

inline uint32_t reverse_code(uint32_t code, uint32_t len) {
  // DEFLATE sends codes from their top bit.
  return (uint32_t(bit_reverse8[code & 0xff]) << 8 | bit_reverse8[(code >> 8) & 0xff]) >>
         (16 - len);
}

// Builds a two-level decoding table for the canonical code of lens[0..n).
// Positions no code reaches decode as invalid after 1 bit (only a lone code
// of length 1 leaves such positions in a set that is accepted).  The
// first-level table grows by doubling: the codes of each length up to the
// root are placed in a table of 2^length entries, which is then copied onto
// its upper half, so each entry is written by a block copy rather than by a
// loop per symbol.
build_result build_table(table_kind kind, const uint8_t* lens, uint32_t n, int root,
                         uint32_t* table, uint32_t space) {
  uint32_t count[16] = {};
  for (uint32_t i = 0; i < n; i++) count[lens[i]]++;
  if (count[0] == n) return BUILD_EMPTY;
  int max_len = 15;
  while (count[max_len] == 0) max_len--;
  int32_t left = 1;
  for (int len = 1; len <= 15; len++) {
    left <<= 1;
    left -= int32_t(count[len]);
    if (left < 0) return BUILD_OVERSUBSCRIBED;
  }
  if (left > 0 && !(max_len == 1 && count[1] == 1)) return BUILD_INCOMPLETE;

  // The symbols in code order: by length, then by value.
  uint32_t total = n - count[0];  // symbols with a code
  uint32_t next_code[16];
  uint32_t offset[16];
  uint32_t code = 0;
  count[0] = 0;
  offset[1] = 0;
  for (int len = 1; len <= 15; len++) {
    code = (code + count[len - 1]) << 1;
    next_code[len] = code;
    if (len < 15) offset[len + 1] = offset[len] + count[len];
  }
  uint16_t sorted[320];
  for (uint32_t sym = 0; sym < n; sym++) {
    if (lens[sym] != 0) sorted[offset[lens[sym]]++] = uint16_t(sym);
  }

  uint32_t root_size = 1u << root;
  uint32_t root_mask = root_size - 1;
  uint32_t size = 2;
  table[0] = table[1] = make_entry(1, 0, KIND_INVALID, 0);
  uint32_t i = 0;
  for (uint32_t len = 1; len <= uint32_t(root); len++) {
    for (uint32_t k = count[len]; k > 0; k--) {
      uint32_t sym = sorted[i++];
      table[reverse_code(next_code[len]++, len)] = symbol_entry(kind, sym, len);
    }
    if (len < uint32_t(root)) {
      std::memcpy(table + size, table, size * sizeof *table);
      size <<= 1;
    }
  }

  // Codes longer than the root, in code order: those that share a
  // first-level prefix follow each other, the longest last.
  uint32_t used = root_size;
  while (i < total) {
    uint32_t first = i;
    uint32_t prefix = 0;
    uint32_t sub_bits = 0;
    uint32_t rev[288];
    for (; i < total; i++) {
      uint32_t len = lens[sorted[i]];
      uint32_t r = reverse_code(next_code[len], len);
      if (i > first && (r & root_mask) != prefix) break;
      next_code[len]++;
      prefix = r & root_mask;
      rev[i - first] = r;
      sub_bits = len - uint32_t(root);
    }
    uint32_t sub_size = 1u << sub_bits;
    if (used + sub_size > space) return BUILD_OVERSUBSCRIBED;  // cannot happen for a complete set
    table[prefix] = make_link(uint32_t(root), sub_bits, used);
    for (uint32_t j = 0; j < sub_size; j++) table[used + j] = make_entry(1, 0, KIND_INVALID, 0);
    for (uint32_t k = first; k < i; k++) {
      uint32_t len = lens[sorted[k]];
      uint32_t sub_len = len - uint32_t(root);
      uint32_t e = symbol_entry(kind, sorted[k], sub_len);
      for (uint32_t j = rev[k - first] >> root; j < sub_size; j += 1u << sub_len)
        table[used + j] = e;
    }
    used += sub_size;
  }
  return BUILD_OK;
}

enum mode_kind {
  M_HEAD,        // wrapper header
  M_DICTID,      // wrapper dictionary id
  M_TYPE,        // block header
  M_STORED_LEN,  // stored block lengths
  M_STORED_COPY,
  M_TABLE,  // dynamic block counts
  M_CODELEN_CODES,
  M_CODELENS,
  M_CODES,  // a literal/length symbol
  M_LEN_EXTRA,
  M_DIST,
  M_DIST_EXTRA,
  M_COPY,   // a match being copied
  M_DRAIN,  // after the final block: deliver what is left
  M_CHECK,  // wrapper trailer
  M_DONE,
  M_BAD,
};

// The window is a linear history buffer: decoded bytes go to hist[wpos], the
// caller receives hist[rpos..wpos), and the oldest bytes beyond the window
// size are dropped by moving the rest down when room runs out.
constexpr uint32_t HIST_SIZE = 4 * 32768;
constexpr uint32_t HIST_SLACK = 64;
constexpr uint32_t FAST_ROOM = 2 + 258 + 32;  // two literals, the longest match, the copy overrun
constexpr uint32_t FAST_INPUT = 24;           // three 7-byte refills, each reading 8 bytes
constexpr uint32_t SLIDE_MIN = 8192;

struct inflate_state {
  int mode;
  int wrap;  // 1 with the wrapper
  uint32_t w_size;
  bool final_block;

  uint64_t hold;  // bit buffer; bits above `bits` are always 0 outside the fast loop
  uint32_t bits;

  uint8_t* hist;
  uint32_t wpos, rpos;

  uint32_t length;  // stored bytes left, or the match length
  uint32_t dist;
  uint32_t extra;  // extra bits of the length or distance being decoded

  uint32_t nlen, ndist, ncode, have;
  uint8_t lens[320];
  uint32_t clen_table[CLEN_TABLE_SPACE];

  const uint32_t* lit_table;
  const uint32_t* dist_table;
  uint32_t dyn_lit[LIT_TABLE_SPACE];
  uint32_t dyn_dist[DIST_TABLE_SPACE];
  uint32_t fixed_lit[1 << LIT_ROOT];
  uint32_t fixed_dist[1 << DIST_ROOT];

  uint32_t checksum;  // Adler-32 of the delivered output (wrapper only)
  uint32_t expected;  // the trailer being read
};

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t low_bits(uint64_t v, uint32_t n) { return v & ((uint64_t(1) << n) - 1); }

// The decoder's view of the caller's buffers during one call.
struct cursor {
  compress_stream* strm;
  inflate_state* s;
  const uint8_t* in;
  const uint8_t* in_end;
};

// Ensures n bits (n <= 32) in the bit buffer; false when input ran out.
inline bool need_bits(cursor& c, uint32_t n) {
  inflate_state* s = c.s;
  while (s->bits < n) {
    if (c.in == c.in_end) return false;
    s->hold |= uint64_t(*c.in++) << s->bits;
    s->bits += 8;
  }
  return true;
}

inline uint32_t peek_bits(const inflate_state* s, uint32_t n) {
  return uint32_t(low_bits(s->hold, n));
}

inline void drop_bits(inflate_state* s, uint32_t n) {
  s->hold >>= n;
  s->bits -= n;
}

// Decodes one symbol with only the bits at hand, pulling input a byte at a
// time, and drops its code bits (not its extra bits); false when input ran
// out (nothing is consumed then).
bool decode_symbol(cursor& c, const uint32_t* table, int root, uint32_t* entry) {
  inflate_state* s = c.s;
  for (;;) {
    uint32_t e = table[peek_bits(s, uint32_t(root))];
    if (entry_kind(e) == KIND_LINK) {
      if (s->bits >= uint32_t(root)) {
        uint32_t sub = entry_code_bits(e);
        uint32_t e2 = table[entry_value(e) + uint32_t(low_bits(s->hold >> root, sub))];
        if (uint32_t(root) + entry_code_bits(e2) <= s->bits) {
          drop_bits(s, uint32_t(root) + entry_code_bits(e2));
          *entry = e2;
          return true;
        }
      }
    } else if (entry_code_bits(e) <= s->bits) {
      drop_bits(s, entry_code_bits(e));
      *entry = e;
      return true;
    }
    if (c.in == c.in_end) return false;
    s->hold |= uint64_t(*c.in++) << s->bits;
    s->bits += 8;
  }
}

// Hands decoded bytes to the caller as space allows.
void deliver(cursor& c) {
  inflate_state* s = c.s;
  compress_stream* strm = c.strm;
  uint32_t n = s->wpos - s->rpos;
  if (n > strm->out_avail) n = strm->out_avail;
  if (n == 0) return;
  std::memcpy(strm->out_next, s->hist + s->rpos, n);
  if (s->wrap) s->checksum = adler32_update(s->checksum, s->hist + s->rpos, n);
  strm->out_next += n;
  strm->out_avail -= n;
  strm->out_total += n;
  s->rpos += n;
}

// Room after wpos, making some by dropping history older than the window
// once enough of it has been delivered; 0 when less than need is possible now.
uint32_t make_room(cursor& c, uint32_t need) {
  inflate_state* s = c.s;
  if (HIST_SIZE - s->wpos >= need) return HIST_SIZE - s->wpos;
  deliver(c);
  uint32_t keep_from = s->wpos > s->w_size ? s->wpos - s->w_size : 0;
  if (keep_from > s->rpos) keep_from = s->rpos;
  if (keep_from >= SLIDE_MIN || (keep_from > 0 && s->rpos == s->wpos)) {
    std::memmove(s->hist, s->hist + keep_from, s->wpos - keep_from);
    s->wpos -= keep_from;
    s->rpos -= keep_from;
  }
  return HIST_SIZE - s->wpos >= need ? HIST_SIZE - s->wpos : 0;
}

// Decoded bytes the caller has room for beyond those already waiting: the
// decoder goes no further ahead than that, so that the window never holds
// more than the history and one output's worth, and sliding it stays cheap.
inline uint32_t wanted(const cursor& c) {
  uint32_t waiting = c.s->wpos - c.s->rpos;
  return c.strm->out_avail > waiting ? c.strm->out_avail - waiting : 0;
}

void set_bad(cursor& c, const char* message) {
  c.s->mode = M_BAD;
  c.strm->message = message;
}

void end_block(inflate_state* s) { s->mode = s->final_block ? M_DRAIN : M_TYPE; }

// Copies a match of len bytes from dist back (1 <= dist < 16); the
// destination may be written up to 31 bytes past its end.  Kept out of line:
// these distances are rare, and inlined they cost the common path registers.
__attribute__((noinline)) uint8_t* copy_short_match(uint8_t* out, uint32_t dist, uint32_t len) {
  const uint8_t* src = out - dist;
  uint8_t* end = out + len;
  if (dist >= 8) {
    do {
      std::memcpy(out, src, 8);
      std::memcpy(out + 8, src + 8, 8);
      std::memcpy(out + 16, src + 16, 8);
      std::memcpy(out + 24, src + 24, 8);
      out += 32;
      src += 32;
    } while (out < end);
  } else if (dist == 1) {
    std::memset(out, *src, len);
  } else {
    // A short period: p, a multiple of dist of at least 8, makes every byte
    // from out + p - dist on a copy of the one p before it, 8 at a time.
    uint32_t p = dist;
    while (p < 8) p += dist;
    for (uint32_t i = 0; i < p - dist; i++) out[i] = src[i];
    uint8_t* o = out + (p - dist);
    while (o < end) {
      std::memcpy(o, o - p, 8);
      o += 8;
    }
  }
  return end;
}

// Copies a match of len bytes from dist back; the destination may be written
// up to 31 bytes past its end.  Performance-critical: benchmark changes.
inline uint8_t* copy_match(uint8_t* out, uint32_t dist, uint32_t len) {
  if (dist < 16) [[unlikely]]
    return copy_short_match(out, dist, len);
  // The pieces go in order, so each reads only bytes written before it.
  const uint8_t* src = out - dist;
  uint8_t* end = out + len;
  do {
    std::memcpy(out, src, 16);
    std::memcpy(out + 16, src + 16, 16);
    out += 32;
    src += 32;
  } while (out < end);
  return end;
}

// Decodes symbols while at least FAST_INPUT input bytes and FAST_ROOM bytes
// of room remain, without checking for either running out.  A refill leaves
// at least 56 bits in the bit buffer: enough for two literals (22 bits at
// most from the first-level table) and the next lookup, or for a length code
// with its extra bits (20) and the distance lookup, after which a second
// refill covers the distance code with its extra bits (28) and the next
// lookup.  At most three refills of up to 7 bytes each, reading 8 bytes at a
// time, fall between two checks of the input (the first of them adds nothing
// when the loop is entered): hence FAST_INPUT.  The body is compiled twice,
// for plain x86-64 and with BMI2's flag-free shifts, and the right one is
// picked once.  Performance-critical: benchmark changes.
template <bool FullWindow>
inline __attribute__((always_inline)) void decode_fast_body(cursor& c, uint32_t want) {
  inflate_state* s = c.s;
  const uint8_t* in = c.in;
  const uint8_t* const in_limit = c.in_end - FAST_INPUT;
  uint8_t* const hist = s->hist;
  uint8_t* out = hist + s->wpos;
  uint8_t* const out_limit = std::min(hist + HIST_SIZE - FAST_ROOM, out + want);
  const uint32_t* const lt = s->lit_table;
  const uint32_t* const dt = s->dist_table;
  // Fixed and dynamic tables share their root sizes; as constants they
  // leave registers free.
  constexpr uint64_t lmask = (uint64_t(1) << LIT_ROOT) - 1;
  constexpr uint64_t dmask = (uint64_t(1) << DIST_ROOT) - 1;
  const uint32_t w_size = s->w_size;
  uint64_t hold = s->hold;
  uint32_t bits = s->bits;

  // Only the low byte of `bits` counts: whole entries are subtracted from
  // it (their low byte is the number of bits to drop), which leaves the
  // higher bytes meaningless but saves taking the field apart.
#define KAVIT_REFILL()                   \
  do {                                   \
    hold |= load64(in) << uint8_t(bits); \
    in += (63u - uint8_t(bits)) >> 3;    \
    bits |= 56;                          \
  } while (0)
#define KAVIT_DROP_ENTRY(e_) \
  do {                       \
    hold >>= ((e_)&63);      \
    bits -= (e_);            \
  } while (0)

  // The extra bits of a length or distance: those above its code in the
  // bits held before the entry was dropped.  A base entry's kind is 0, so
  // the low 6 bits of e >> 8 are its code bits, and a shift takes no more.
#define KAVIT_EXTRA(saved_, e_) uint32_t(low_bits((saved_), uint8_t(e_)) >> (((e_) >> 8) & 63))

  // Every lookup is made before the refill that precedes the entry's use:
  // the refill only adds bits above those the lookup read, so it stays off
  // the chain lookup -> shift -> lookup that bounds the loop.  Hence the
  // invariant at the top of the loop: e is the entry of the next symbol,
  // looked up on real bits (at least 11 were held).
  uint32_t e = 0;
  if (in <= in_limit && out <= out_limit) {
    KAVIT_REFILL();
    e = lt[hold & lmask];
    do {
      KAVIT_REFILL();
      if (e & E_LITERAL) {
        // Up to two literals straight from the first-level table, then back
        // to the top (a third one in line is slower: one more branch on the
        // data to guess).
        KAVIT_DROP_ENTRY(e);
        *out++ = uint8_t(entry_value(e));
        e = lt[hold & lmask];
        if (e & E_LITERAL) {
          KAVIT_DROP_ENTRY(e);
          *out++ = uint8_t(entry_value(e));
          e = lt[hold & lmask];  // at least 34 bits are left
          continue;
        }
        KAVIT_REFILL();  // e was looked up with at least 45 bits held
      }
      // e is a length, a link, the end of the block or invalid, and at
      // least 56 bits are held.
      if (e & E_SPECIAL) {
        if (!(e & E_LINK)) {
          if (e & E_END) {
            KAVIT_DROP_ENTRY(e);
            end_block(s);
          } else {
            c.strm->message = "invalid literal/length code";
            s->mode = M_BAD;
          }
          break;
        }
        KAVIT_DROP_ENTRY(e);
        e = lt[entry_value(e) + low_bits(hold, entry_code_bits(e))];
        if (e & E_LITERAL) {
          KAVIT_DROP_ENTRY(e);
          *out++ = uint8_t(entry_value(e));
          e = lt[hold & lmask];  // at least 41 bits are left
          continue;
        }
        if (e & E_SPECIAL) {
          if (e & E_END) {
            KAVIT_DROP_ENTRY(e);
            end_block(s);
          } else {
            c.strm->message = "invalid literal/length code";
            s->mode = M_BAD;
          }
          break;
        }
      }
      uint64_t saved = hold;
      KAVIT_DROP_ENTRY(e);  // at most 20 bits with the extra bits
      uint32_t len = entry_value(e) + KAVIT_EXTRA(saved, e);
      e = dt[hold & dmask];
      KAVIT_REFILL();
      if (e & E_SPECIAL) {
        if (e & E_LINK) {
          KAVIT_DROP_ENTRY(e);
          e = dt[entry_value(e) + low_bits(hold, entry_code_bits(e))];
        }
        if (e & E_SPECIAL) {
          c.strm->message = "invalid distance code";
          s->mode = M_BAD;
          break;
        }
      }
      saved = hold;
      KAVIT_DROP_ENTRY(e);  // at most 28 bits with the extra bits
      uint32_t dist = entry_value(e) + KAVIT_EXTRA(saved, e);
      // A full window's distances reach no further than 32768: only the
      // bytes decoded so far limit them then.
      if (dist > size_t(out - hist) || (!FullWindow && dist > w_size)) {
        c.strm->message = "invalid distance too far back";
        s->mode = M_BAD;
        break;
      }
      // The next symbol's lookup overlaps the copy.
      e = lt[hold & lmask];  // at least 28 bits are left
      out = copy_match(out, dist, len);
    } while (in <= in_limit && out <= out_limit);
  }
#undef KAVIT_EXTRA
#undef KAVIT_REFILL
#undef KAVIT_DROP_ENTRY
  bits = uint8_t(bits);
  // Give back the whole bytes still in the bit buffer.
  in -= bits >> 3;
  bits &= 7;
  s->hold = low_bits(hold, bits);
  s->bits = bits;
  c.in = in;
  s->wpos = uint32_t(out - hist);
}

void decode_fast_plain(cursor& c, uint32_t want) {
  if (c.s->w_size == 32768) {
    decode_fast_body<true>(c, want);
  } else {
    decode_fast_body<false>(c, want);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("bmi2"))) void decode_fast_bmi2(cursor& c, uint32_t want) {
  if (c.s->w_size == 32768) {
    decode_fast_body<true>(c, want);
  } else {
    decode_fast_body<false>(c, want);
  }
}

using decode_fast_fn = void (*)(cursor&, uint32_t);
decode_fast_fn pick_decode_fast() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") ? decode_fast_bmi2 : decode_fast_plain;
}
// Process-wide: the processor's fast loop, chosen once at start-up; only
// inflate_use_plain_fast_loop changes the one in use.
struct fast_loops {
  decode_fast_fn native;
  decode_fast_fn chosen;
} fast_loop = {pick_decode_fast(), pick_decode_fast()};
#else
using decode_fast_fn = void (*)(cursor&, uint32_t);
// Process-wide: the fast loop in use (inflate_use_plain_fast_loop).
struct fast_loops {
  decode_fast_fn native;
  decode_fast_fn chosen;
} fast_loop = {decode_fast_plain, decode_fast_plain};
#endif

// Reads the code lengths of a dynamic block and builds its tables; false
// when input ran out.
bool read_dynamic_header(cursor& c) {
  inflate_state* s = c.s;
  for (;;) {
    switch (s->mode) {
      case M_TABLE:
        if (!need_bits(c, 14)) return false;
        s->nlen = peek_bits(s, 5) + 257;
        drop_bits(s, 5);
        s->ndist = peek_bits(s, 5) + 1;
        drop_bits(s, 5);
        s->ncode = peek_bits(s, 4) + 4;
        drop_bits(s, 4);
        if (s->nlen > 286 || s->ndist > 30) {
          set_bad(c, "too many length or distance symbols");
          return true;
        }
        s->have = 0;
        s->mode = M_CODELEN_CODES;
        break;
      case M_CODELEN_CODES: {
        while (s->have < s->ncode) {
          if (!need_bits(c, 3)) return false;
          s->lens[clen_order[s->have++]] = uint8_t(peek_bits(s, 3));
          drop_bits(s, 3);
        }
        while (s->have < 19) s->lens[clen_order[s->have++]] = 0;
        build_result r =
            build_table(KIND_CODELEN, s->lens, 19, CLEN_ROOT, s->clen_table, CLEN_TABLE_SPACE);
        if (r == BUILD_OVERSUBSCRIBED) {
          set_bad(c, "oversubscribed dynamic bit lengths tree");
          return true;
        }
        if (r != BUILD_OK) {
          set_bad(c, "incomplete dynamic bit lengths tree");
          return true;
        }
        s->have = 0;
        s->mode = M_CODELENS;
        break;
      }
      case M_CODELENS: {
        uint32_t total = s->nlen + s->ndist;
        while (s->have < total) {
          // Peek the whole symbol with its extra bits before consuming any,
          // so that running out of input leaves the state unchanged.
          uint32_t e = s->clen_table[peek_bits(s, CLEN_ROOT)];
          uint32_t len = entry_code_bits(e);
          uint32_t sym = entry_value(e);
          if (entry_kind(e) == KIND_INVALID || len > s->bits) {
            if (entry_kind(e) == KIND_INVALID && len <= s->bits) {
              // The lone code of a one-code set was not used.
              set_bad(c, "incomplete dynamic bit lengths tree");
              return true;
            }
            if (!need_bits(c, s->bits + 1)) return false;
            continue;
          }
          if (sym < 16) {
            drop_bits(s, len);
            s->lens[s->have++] = uint8_t(sym);
            continue;
          }
          uint32_t extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
          if (!need_bits(c, len + extra)) return false;
          drop_bits(s, len);
          uint32_t repeat = peek_bits(s, extra) + (sym == 18 ? 11 : 3);
          drop_bits(s, extra);
          uint8_t value = 0;
          if (sym == 16) {
            if (s->have == 0) {
              set_bad(c, "invalid bit length repeat");
              return true;
            }
            value = s->lens[s->have - 1];
          }
          if (s->have + repeat > total) {
            set_bad(c, "invalid bit length repeat");
            return true;
          }
          while (repeat-- > 0) s->lens[s->have++] = value;
        }
        build_result r =
            build_table(KIND_LITLEN, s->lens, s->nlen, LIT_ROOT, s->dyn_lit, LIT_TABLE_SPACE);
        if (r == BUILD_OVERSUBSCRIBED) {
          set_bad(c, "oversubscribed literal/length tree");
          return true;
        }
        if (r != BUILD_OK) {
          set_bad(c, "incomplete literal/length tree");
          return true;
        }
        r = build_table(KIND_DIST, s->lens + s->nlen, s->ndist, DIST_ROOT, s->dyn_dist,
                        DIST_TABLE_SPACE);
        if (r == BUILD_EMPTY) {
          // Length symbols may be counted in and still have no code: only a
          // length code that can occur needs a distance.
          bool has_length_code = false;
          for (uint32_t sym = 257; sym < s->nlen; sym++) has_length_code |= s->lens[sym] != 0;
          if (has_length_code) {
            set_bad(c, "empty distance tree with lengths");
            return true;
          }
          // Only the end-of-block code: no distance will ever be decoded.
          for (uint32_t i = 0; i < (1u << DIST_ROOT); i++)
            s->dyn_dist[i] = make_entry(1, 0, KIND_INVALID, 0);
        } else if (r == BUILD_OVERSUBSCRIBED) {
          set_bad(c, "oversubscribed distance tree");
          return true;
        } else if (r != BUILD_OK) {
          set_bad(c, "incomplete distance tree");
          return true;
        }
        s->lit_table = s->dyn_lit;
        s->dist_table = s->dyn_dist;
        s->mode = M_CODES;
        return true;
      }
      default:
        return true;
    }
  }
}

// Runs the decoder until input or room runs out, the stream ends or an
// error is found.
void run(cursor& c) {
  inflate_state* s = c.s;
  for (;;) {
    switch (s->mode) {
      case M_HEAD: {
        if (!need_bits(c, 16)) return;
        uint32_t cmf = peek_bits(s, 8);
        uint32_t flg = uint32_t(s->hold >> 8) & 0xff;
        if (((cmf << 8) | flg) % 31 != 0) {
          set_bad(c, "incorrect header check");
          return;
        }
        if ((cmf & 15) != COMP_DEFLATED) {
          set_bad(c, "unknown compression method");
          return;
        }
        if ((cmf >> 4) + 8 > 15 || (1u << ((cmf >> 4) + 8)) > s->w_size) {
          set_bad(c, "invalid window size");
          return;
        }
        drop_bits(s, 16);
        s->mode = (flg & 0x20) ? M_DICTID : M_TYPE;
        break;
      }
      case M_DICTID:
        // Preset dictionaries are not supported.
        if (!need_bits(c, 32)) return;
        drop_bits(s, 32);
        set_bad(c, "need dictionary");
        return;
      case M_TYPE: {
        if (!need_bits(c, 3)) return;
        s->final_block = peek_bits(s, 1) != 0;
        uint32_t type = peek_bits(s, 3) >> 1;
        drop_bits(s, 3);
        if (type == 0) {
          drop_bits(s, s->bits & 7);
          s->mode = M_STORED_LEN;
        } else if (type == 1) {
          s->lit_table = s->fixed_lit;
          s->dist_table = s->fixed_dist;
          s->mode = M_CODES;
        } else if (type == 2) {
          s->mode = M_TABLE;
        } else {
          set_bad(c, "invalid block type");
          return;
        }
        break;
      }
      case M_STORED_LEN: {
        if (!need_bits(c, 32)) return;
        uint32_t len = peek_bits(s, 16);
        uint32_t nlen = uint32_t(s->hold >> 16) & 0xffff;
        if ((~nlen & 0xffff) != len) {
          set_bad(c, "invalid stored block lengths");
          return;
        }
        drop_bits(s, 32);
        s->length = len;
        if (len == 0) {
          end_block(s);
        } else {
          s->mode = M_STORED_COPY;
        }
        break;
      }
      case M_STORED_COPY: {
        while (s->length > 0 && s->bits >= 8) {
          if (make_room(c, 1) == 0) return;
          s->hist[s->wpos++] = uint8_t(s->hold);
          drop_bits(s, 8);
          s->length--;
        }
        if (s->length > 0) {
          uint32_t room = make_room(c, 1);
          if (room == 0) return;
          uint32_t n = std::min(s->length, wanted(c));
          if (n > room) n = room;
          if (n > uint32_t(c.in_end - c.in)) n = uint32_t(c.in_end - c.in);
          if (n == 0) return;
          std::memcpy(s->hist + s->wpos, c.in, n);
          s->wpos += n;
          c.in += n;
          s->length -= n;
        }
        if (s->length == 0) end_block(s);
        break;
      }
      case M_TABLE:
      case M_CODELEN_CODES:
      case M_CODELENS:
        if (!read_dynamic_header(c)) return;
        break;
      case M_CODES: {
        if (wanted(c) == 0) return;
        if (c.in_end - c.in >= FAST_INPUT && make_room(c, FAST_ROOM) != 0) {
          fast_loop.chosen(c, wanted(c));
          if (s->mode != M_CODES) break;
          if (wanted(c) == 0) return;
          if (c.in_end - c.in >= FAST_INPUT && make_room(c, FAST_ROOM) != 0) break;
        }
        if (make_room(c, 1) == 0) return;
        uint32_t e;
        if (!decode_symbol(c, s->lit_table, LIT_ROOT, &e)) return;
        uint32_t kind = entry_kind(e);
        if (kind == KIND_LITERAL) {
          s->hist[s->wpos++] = uint8_t(entry_value(e));
        } else if (kind == KIND_BASE) {
          s->length = entry_value(e);
          s->extra = entry_extra(e);
          s->mode = M_LEN_EXTRA;
        } else if (kind == KIND_END) {
          end_block(s);
        } else {
          set_bad(c, "invalid literal/length code");
          return;
        }
        break;
      }
      case M_LEN_EXTRA:
        if (!need_bits(c, s->extra)) return;
        s->length += peek_bits(s, s->extra);
        drop_bits(s, s->extra);
        s->mode = M_DIST;
        break;
      case M_DIST: {
        uint32_t e;
        if (!decode_symbol(c, s->dist_table, DIST_ROOT, &e)) return;
        if (entry_kind(e) != KIND_BASE) {
          set_bad(c, "invalid distance code");
          return;
        }
        s->dist = entry_value(e);
        s->extra = entry_extra(e);
        s->mode = M_DIST_EXTRA;
        break;
      }
      case M_DIST_EXTRA:
        if (!need_bits(c, s->extra)) return;
        s->dist += peek_bits(s, s->extra);
        drop_bits(s, s->extra);
        if (s->dist > s->wpos || s->dist > s->w_size) {
          set_bad(c, "invalid distance too far back");
          return;
        }
        s->mode = M_COPY;
        break;
      case M_COPY: {
        uint32_t room = make_room(c, 1);
        if (room == 0) return;
        uint32_t n = s->length < room ? s->length : room;
        // make_room keeps the window's worth of history before wpos.
        uint8_t* out = s->hist + s->wpos;
        const uint8_t* src = out - s->dist;
        for (uint32_t i = 0; i < n; i++) out[i] = src[i];
        s->wpos += n;
        s->length -= n;
        if (s->length == 0) s->mode = M_CODES;
        break;
      }
      case M_DRAIN:
        deliver(c);
        if (s->rpos != s->wpos) return;
        s->mode = s->wrap ? M_CHECK : M_DONE;
        break;
      case M_CHECK:
        // The trailer follows on the next byte boundary, most significant first.
        drop_bits(s, s->bits & 7);
        if (!need_bits(c, 32)) return;
        s->expected = uint32_t(__builtin_bswap32(uint32_t(s->hold)));
        drop_bits(s, 32);
        if (s->expected != s->checksum) {
          set_bad(c, "incorrect data check");
          return;
        }
        s->mode = M_DONE;
        break;
      case M_DONE:
      case M_BAD:
      default:
        return;
    }
  }
}

void build_fixed_tables(inflate_state* s) {
  uint8_t lens[288];
  int n = 0;
  while (n < 144) lens[n++] = 8;
  while (n < 256) lens[n++] = 9;
  while (n < 280) lens[n++] = 7;
  while (n < 288) lens[n++] = 8;
  build_table(KIND_LITLEN, lens, 288, LIT_ROOT, s->fixed_lit, 1u << LIT_ROOT);
  for (n = 0; n < 32; n++) lens[n] = 5;
  build_table(KIND_DIST, lens, 32, DIST_ROOT, s->fixed_dist, 1u << DIST_ROOT);
}

}  // namespace

int inflate_init(compress_stream* strm, int window_bits, const char* version, int record_size) {
  if (version == nullptr || version[0] != COMP_ENGINE_VERSION[0] ||
      record_size != int(sizeof(compress_stream))) {
    return COMP_VERSION_ERROR;
  }
  if (strm == nullptr) return COMP_STREAM_ERROR;
  strm->message = nullptr;
  int wrap = 1;
  if (window_bits < 0) {
    wrap = 0;
    window_bits = -window_bits;
  }
  if (window_bits < 8 || window_bits > 15) return COMP_STREAM_ERROR;
  if ((strm->alloc_hook == nullptr) != (strm->release_hook == nullptr)) return COMP_STREAM_ERROR;
  auto* s = static_cast<inflate_state*>(engine_alloc(strm, 1, sizeof(inflate_state)));
  if (s == nullptr) {
    strm->message = comp_result_text(COMP_MEM_ERROR);
    return COMP_MEM_ERROR;
  }
  new (s) inflate_state{};
  s->hist = static_cast<uint8_t*>(engine_alloc(strm, HIST_SIZE + HIST_SLACK, 1));
  if (s->hist == nullptr) {
    engine_free(strm, s);
    strm->message = comp_result_text(COMP_MEM_ERROR);
    return COMP_MEM_ERROR;
  }
  s->wrap = wrap;
  s->w_size = 1u << window_bits;
  build_fixed_tables(s);
  strm->state = s;
  return inflate_reset(strm);
}

int inflate_reset(compress_stream* strm) {
  if (strm == nullptr || strm->state == nullptr) return COMP_STREAM_ERROR;
  inflate_state* s = static_cast<inflate_state*>(strm->state);
  strm->in_total = strm->out_total = 0;
  strm->message = nullptr;
  s->mode = s->wrap ? M_HEAD : M_TYPE;
  s->final_block = false;
  s->hold = 0;
  s->bits = 0;
  s->wpos = s->rpos = 0;
  s->checksum = 1;
  strm->checksum = 1;
  return COMP_OK;
}

int inflate(compress_stream* strm, int flush) {
  if (strm == nullptr || strm->state == nullptr || strm->in_next == nullptr ||
      strm->out_next == nullptr) {
    return COMP_STREAM_ERROR;
  }
  inflate_state* s = static_cast<inflate_state*>(strm->state);
  if (s->mode == M_BAD) return COMP_DATA_ERROR;

  cursor c{strm, s, strm->in_next, strm->in_next + strm->in_avail};
  uint32_t out_before = strm->out_avail;
  deliver(c);
  run(c);
  deliver(c);

  uint32_t consumed = uint32_t(c.in - strm->in_next);
  strm->in_next = c.in;
  strm->in_avail -= consumed;
  strm->in_total += consumed;
  if (s->wrap) strm->checksum = s->checksum;

  if (s->mode == M_BAD) return COMP_DATA_ERROR;
  if (s->mode == M_DONE && s->rpos == s->wpos) return COMP_STREAM_END;
  if (consumed == 0 && strm->out_avail == out_before) return COMP_BUF_ERROR;
  return flush == FLUSH_FINISH ? COMP_BUF_ERROR : COMP_OK;
}

bool inflate_use_plain_fast_loop(bool plain) {
  fast_loop.chosen = plain ? decode_fast_plain : fast_loop.native;
  return fast_loop.native != decode_fast_plain;
}

int inflate_sync_point(compress_stream* strm) {
  if (strm == nullptr || strm->state == nullptr) return COMP_STREAM_ERROR;
  return static_cast<inflate_state*>(strm->state)->mode == M_STORED_LEN ? 1 : 0;
}

int inflate_end(compress_stream* strm) {
  if (strm == nullptr || strm->state == nullptr) return COMP_STREAM_ERROR;
  inflate_state* s = static_cast<inflate_state*>(strm->state);
  engine_free(strm, s->hist);
  engine_free(strm, s);
  strm->state = nullptr;
  return COMP_OK;
}

}  // namespace kavit
