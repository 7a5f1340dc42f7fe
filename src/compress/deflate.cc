#include "compress/deflate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compress/adler32.h"
#include "compress/trees.h"

namespace kavit {

void* engine_alloc(compress_stream* strm, size_t items, size_t size) {
  if (strm->alloc_hook) return strm->alloc_hook(strm->hook_arg, items, size);
  return std::calloc(items, size);
}

void engine_free(compress_stream* strm, void* block) {
  if (block == nullptr) return;
  if (strm->release_hook) {
    strm->release_hook(strm->hook_arg, block);
  } else {
    std::free(block);
  }
}

namespace {

constexpr int MIN_MATCH = 3;
constexpr int MAX_MATCH = 258;
constexpr int MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;  // 262
constexpr int TOO_FAR = 4096;  // a match of 3 bytes farther back than this is not worth it
constexpr uint32_t NIL = 0;
// Chains link positions by a hash of their first 4 bytes: three bytes share
// a hash with too many unrelated strings, and each costs the search a
// compare.  Matches of 3 come from a table of its own (below).
constexpr int HASH_BYTES = 4;
constexpr uint32_t HASH3_BITS = 12;
// After this many positions in a row without a match the search thins out:
// on incompressible data it would find nothing at any position, and the
// block goes out stored anyway.
constexpr uint32_t SKIP_AFTER = 256;
// Once a block has gone out stored for want of matches, the data that
// follows is tested a stretch at a time, and a stretch that fails to show
// either repeats or skewed byte counts is stored as it is, unsearched.
constexpr uint32_t RAW_STRETCH = 16384;
// Positions of a stored stretch put in the chains (an eighth of them deep
// in data that does not compress).
constexpr uint32_t RAW_TAIL_INSERT = 1024;
// Whole stretches stored in a row before the test thins out: repeats are
// then looked for in every other part only, and after RAW_SPARSEST_AFTER
// (1 MiB of data that did not compress) only the first part of a stretch
// is tested at all.  Data that starts to compress is still found within a
// stretch of where it starts.
constexpr uint32_t RAW_SPARSE_AFTER = 4;
// The fewest bytes a stream's first stretch is tested on.
constexpr uint32_t RAW_START_MIN = 4096;
constexpr uint32_t RAW_SPARSEST_AFTER = 64;
constexpr int WINDOW_SLACK = 64;  // lets the match compare read whole words past the end

enum status_kind { STATUS_INIT, STATUS_BUSY, STATUS_FINISH };

enum block_state { more_needed, block_ended, finish_begun, finish_ended };

struct deflate_state;
using compress_routine = block_state (*)(deflate_state* s, int flush);

struct level_params {
  uint16_t good_length;  // reduce the chain search above this previous match
  uint16_t lazy_limit;   // lazy: no search above this; fast: insert all strings up to this
  uint16_t nice_length;  // stop searching at a match this long
  uint16_t chain_limit;
  compress_routine routine;
};

block_state compress_stored(deflate_state* s, int flush);
block_state compress_fast(deflate_state* s, int flush);
block_state compress_lazy(deflate_state* s, int flush);

// Level 6, the one the program uses, searches 48 candidates and stops at 96:
// with 4-byte chains that gives the size of 128 and 128 with 3-byte chains
// within 0.4% on the compression benchmark's corpus, at about 1.3 times the
// speed.
// Constant: in relocated data only for its function pointers.
const level_params level_table[10] = {
    {0, 0, 0, 0, compress_stored},       {4, 4, 8, 4, compress_fast},
    {4, 5, 16, 8, compress_fast},        {4, 6, 32, 32, compress_fast},
    {4, 4, 16, 16, compress_lazy},       {8, 16, 32, 32, compress_lazy},
    {8, 16, 96, 48, compress_lazy},      {8, 32, 128, 256, compress_lazy},
    {32, 128, 258, 1024, compress_lazy}, {32, 258, 258, 4096, compress_lazy},
};

struct deflate_state {
  compress_stream* strm;
  int status;
  int wrap;  // 1 with the RFC 1950 wrapper
  int last_flush;
  // The strongest flush whose block end and marker are already in the
  // pending output, with no input taken since; -1 for none.  A call that
  // only asks for that flush again must not end another (empty) block.
  int flush_done;
  int level, strategy;
  int window_bits;

  uint32_t w_size, w_mask;
  uint8_t* window;  // 2 w_size bytes (+ slack)
  uint64_t window_size;
  uint16_t* prev_table;
  uint16_t* head_table;
  uint16_t* head3_table;  // the latest position of each 3-byte hash; no chains
  uint32_t hash_size, hash_bits, hash_mask, hash_shift;
  uint32_t miss_run;   // positions since the last match
  bool skipped;        // the last step passed over positions: search the next one
  uint32_t skip_left;  // positions still to pass over (kept across calls)
  bool raw;            // the last block did not compress: test stretches before searching
  bool raw_start;      // the stream's first stretch is still to be tested
  uint32_t raw_run;    // stretches in a row stored whole by the raw step

  int64_t block_start;  // negative once the block's start has left the window
  uint32_t match_length, prev_match, match_start, prev_length;
  bool literal_pending;
  uint32_t strstart, lookahead;

  uint32_t max_chain_length, max_lazy_match, good_match, nice_match;
  block_encoder enc;
};

inline uint32_t max_dist(const deflate_state* s) { return s->w_size - MIN_LOOKAHEAD; }

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// hash_shift is 32 - hash_bits: the top bits of the product mix all four bytes.
inline uint32_t hash4(const deflate_state* s, const uint8_t* p) {
  return (load32(p) * 0x9E3779B1u) >> s->hash_shift;
}

inline uint32_t hash3(const uint8_t* p) {
  return ((load32(p) & 0xffffff) * 0x9E3779B1u) >> (32 - HASH3_BITS);
}

// Adds the string at str to its hash chain and to the 3-byte table (the
// caller has made sure that 4 bytes of lookahead are there); returns the
// previous head of the chain, and in *head3 the table's previous entry.
inline uint32_t insert_string(deflate_state* s, uint32_t str, uint32_t* head3) {
  const uint8_t* p = s->window + str;
  uint32_t h = hash4(s, p);
  uint32_t head = s->head_table[h];
  s->prev_table[str & s->w_mask] = uint16_t(head);
  s->head_table[h] = uint16_t(str);
  uint16_t& slot3 = s->head3_table[hash3(p)];
  *head3 = slot3;
  slot3 = uint16_t(str);
  return head;
}

inline void insert_string(deflate_state* s, uint32_t str) {
  uint32_t unused;
  insert_string(s, str, &unused);
}

void clear_hash(deflate_state* s) {
  std::memset(s->head_table, 0, s->hash_size * sizeof(uint16_t));
  std::memset(s->head3_table, 0, (size_t(1) << HASH3_BITS) * sizeof(uint16_t));
}

void free_state(compress_stream* strm, deflate_state* s) {
  engine_free(strm, s->enc.pending.buf);
  engine_free(strm, s->enc.symbols.dist);
  engine_free(strm, s->enc.symbols.value);
  engine_free(strm, s->head_table);
  engine_free(strm, s->head3_table);
  engine_free(strm, s->prev_table);
  engine_free(strm, s->window);
  engine_free(strm, s);
}

int error_return(compress_stream* strm, int result) {
  strm->message = comp_result_text(result);
  return result;
}

void reset_match_state(deflate_state* s) {
  s->window_size = 2 * uint64_t(s->w_size);
  clear_hash(s);
  const level_params& p = level_table[s->level];
  s->max_lazy_match = p.lazy_limit;
  s->good_match = p.good_length;
  s->nice_match = p.nice_length;
  s->max_chain_length = p.chain_limit;
  s->strstart = 0;
  s->block_start = 0;
  s->lookahead = 0;
  s->match_length = s->prev_length = MIN_MATCH - 1;
  s->literal_pending = false;
  s->match_start = s->prev_match = 0;
  s->miss_run = 0;
  s->skipped = false;
  s->skip_left = 0;
  // A stream starts as if after a stored block: its first stretch is tested
  // before any search, so that a file that does not compress costs only the
  // test (a transfer of many small such files starts a stream per file).
  s->raw = true;
  s->raw_start = true;
  s->raw_run = 0;
}

// Copies as much pending output as fits to the caller's buffer.
void flush_pending(compress_stream* strm) {
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  pending_output& p = s->enc.pending;
  uint64_t len = p.len;
  if (len > strm->out_avail) len = strm->out_avail;
  if (len == 0) return;
  std::memcpy(strm->out_next, p.next, len);
  strm->out_next += len;
  p.next += len;
  strm->out_total += len;
  strm->out_avail -= uint32_t(len);
  p.len -= len;
  if (p.len == 0) p.next = p.buf;
}

// The encoder writes from pending.buf + pending.len: output is only added
// once everything before has been delivered, and flush_pending then resets
// pending.next to the start.
void put_pending_short_msb(deflate_state* s, uint32_t w) {
  pending_output& p = s->enc.pending;
  p.buf[p.len++] = uint8_t(w >> 8);
  p.buf[p.len++] = uint8_t(w & 0xff);
}

// Reads up to size bytes of input into buf.
uint32_t read_input(compress_stream* strm, uint8_t* buf, uint32_t size) {
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  uint32_t len = strm->in_avail;
  if (len > size) len = size;
  if (len == 0) return 0;
  std::memcpy(buf, strm->in_next, len);
  if (s->wrap) strm->checksum = adler32_update(strm->checksum, buf, len);
  strm->in_next += len;
  strm->in_avail -= len;
  strm->in_total += len;
  return len;
}

// Moves n window positions down by wsize after a slide; those that left the
// window become NIL (0).  A saturating subtraction does exactly that, 8
// entries at a time.  Performance-critical: 3 entries per byte slid.
void rebase_positions(uint16_t* table, uint32_t n, uint32_t wsize) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i by = _mm_set1_epi16(int16_t(uint16_t(wsize)));
  for (; i + 8 <= n; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(table + i);
    _mm_storeu_si128(p, _mm_subs_epu16(_mm_loadu_si128(p), by));
  }
#endif
  for (; i < n; i++) table[i] = uint16_t(table[i] >= wsize ? table[i] - wsize : NIL);
}

// Fills the window while the lookahead is short and input remains, sliding
// the upper half down when the current position nears the end.
void refill_window(deflate_state* s, uint32_t want = MIN_LOOKAHEAD) {
  uint32_t wsize = s->w_size;
  do {
    uint64_t more = s->window_size - s->lookahead - s->strstart;
    if (s->strstart >= wsize + max_dist(s)) {
      std::memcpy(s->window, s->window + wsize, wsize);
      s->match_start -= wsize;
      s->strstart -= wsize;
      s->block_start -= wsize;
      rebase_positions(s->head_table, s->hash_size, wsize);
      rebase_positions(s->head3_table, 1u << HASH3_BITS, wsize);
      rebase_positions(s->prev_table, wsize, wsize);
      more += wsize;
    }
    // A raw stretch may want more than the window holds before it slides.
    if (s->strm->in_avail == 0 || more == 0) return;
    uint32_t n = read_input(s->strm, s->window + s->strstart + s->lookahead, uint32_t(more));
    s->lookahead += n;
  } while (s->lookahead < want && s->strm->in_avail != 0);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Length of the common prefix of a and b, at most MAX_MATCH; both may be read
// up to 8 bytes past that.  Performance-critical: benchmark changes.
inline uint32_t match_length_at(const uint8_t* a, const uint8_t* b) {
  uint32_t len = 0;
  while (len < MAX_MATCH) {
    uint64_t x = load64(a + len) ^ load64(b + len);
    if (x != 0) {
      len += uint32_t(__builtin_ctzll(x) >> 3);
      return len < MAX_MATCH ? len : MAX_MATCH;
    }
    len += 8;
  }
  return MAX_MATCH;
}

// Walks the hash chain from cur_match for the longest match at strstart.
// Performance-critical: benchmark changes.
uint32_t find_longest_match(deflate_state* s, uint32_t cur_match) {
  uint32_t chain_length = s->max_chain_length;
  const uint8_t* scan = s->window + s->strstart;
  uint32_t best_len = s->prev_length;
  uint32_t nice_match = s->nice_match;
  uint32_t limit = s->strstart > max_dist(s) ? s->strstart - max_dist(s) : NIL;
  const uint16_t* prev = s->prev_table;
  uint32_t wmask = s->w_mask;

  if (s->prev_length >= s->good_match) chain_length >>= 2;
  if (nice_match > s->lookahead) nice_match = s->lookahead;

  // A candidate must agree on its first 4 bytes and on the 4 ending at the
  // best length so far, or it cannot be longer.  Below a best of 4 the end
  // test looks at the first 4 bytes again.
  uint32_t scan_start = load32(scan);
  uint32_t end_at = best_len >= 4 ? best_len - 3 : 0;
  uint32_t scan_end = load32(scan + end_at);
  do {
    const uint8_t* match = s->window + cur_match;
    if (load32(match + end_at) != scan_end || load32(match) != scan_start) continue;
    uint32_t len = 4 + match_length_at(scan + 4, match + 4);
    if (len > MAX_MATCH) len = MAX_MATCH;
    if (len > best_len) {
      s->match_start = cur_match;
      best_len = len;
      if (len >= nice_match) break;
      end_at = best_len - 3;
      scan_end = load32(scan + end_at);
    }
  } while ((cur_match = prev[cur_match & wmask]) > limit && --chain_length != 0);

  return best_len <= s->lookahead ? best_len : s->lookahead;
}

// Ends the block at strstart and hands its bytes to the output.
void flush_block_only(deflate_state* s, bool final) {
  const uint8_t* data = s->block_start >= 0 ? s->window + s->block_start : nullptr;
  s->raw = flush_block(&s->enc, data, uint64_t(int64_t(s->strstart) - s->block_start), final);
  s->block_start = s->strstart;
  flush_pending(s->strm);
}

// f log2 f for the byte counts of one part (at most RAW_STRETCH / 8), made
// once: a log2 per count and part cost as much as the rest of the test.
constexpr uint32_t RAW_PARTS = 8;
constexpr uint32_t RAW_PART = RAW_STRETCH / RAW_PARTS;
// Compressors on several threads share it: a local static's initialisation
// runs once, and every other caller waits for it.
struct flogf_values {
  float v[RAW_PART + 1];
};
const float* flogf_table() {
  static const flogf_values table = [] {
    flogf_values t{};
    for (uint32_t f = 1; f <= RAW_PART; f++) t.v[f] = float(double(f) * std::log2(double(f)));
    return t;
  }();
  return table.v;
}

// How many of the n bytes at strstart - back do not compress, tested in
// eighths: a part compresses when some of its positions repeat data
// before them (in the chains' heads) or within the stretch (a table of its
// own), or when its byte counts are skewed enough for a literal code to save
// more than 1/32 bit a byte, and at least 64 bytes (the Shannon bound, which
// no code beats; random data of this size shows about 23 bytes by chance).
// The result ends before the first part that compresses.  Sparsest: only
// the first part is tested, and the rest of the stretch taken to be like it.
// The chains are left as they were.  Performance-critical: this is the
// whole cost of incompressible data.
uint32_t incompressible_prefix(deflate_state* s, uint32_t back, uint32_t n, bool sparse,
                               bool sparsest) {
  const uint8_t* p = s->window + s->strstart - back;
  const uint32_t base = s->strstart - back;
  const uint32_t dmax = max_dist(s);
  constexpr uint32_t LOCAL_BITS = 12;
  const float* flogf = flogf_table();
  uint32_t local[1u << LOCAL_BITS];  // 4-byte strings seen, by hash
  std::memset(local, 0, sizeof local);
  uint32_t part = (n + RAW_PARTS - 1) / RAW_PARTS;
  uint32_t hashable =
      s->lookahead + back >= n + HASH_BYTES - 1 ? n : n - std::min(n, HASH_BYTES - 1u);
  for (uint32_t q = 0; q * part < n; q++) {
    if (sparsest && q > 0) break;
    uint32_t from = q * part;
    uint32_t to = std::min(n, from + part);
    uint32_t hits = 0;
    // Every 4th position's string is remembered and every position looked
    // up, which finds any repeat of 7 bytes or more; every 8th position is
    // looked up in the chains.  The table holds the strings themselves, so
    // a lookup is one load; an empty slot reads as the string 00 00 00 00,
    // which is no loss: data with such strings compresses.  Branch-free.
    // Deep in incompressible data every other part is only counted: data
    // that starts to compress there shows at the latest in the next part.
    uint32_t stop = sparse && (q & 1) ? from : std::min(to, hashable);
    uint32_t i = from;
    auto look = [&](uint32_t at, bool remember) {
      uint32_t v = load32(p + at);
      uint32_t mixed = v * 0x9E3779B1u;
      uint32_t& slot = local[mixed >> (32 - LOCAL_BITS)];
      hits += uint32_t(slot == v);
      if (remember) slot = v;
      return mixed;
    };
    // Eight positions a step: which ones are remembered is only sampling,
    // so it may shift from part to part.
    for (; i + 8 <= stop; i += 8) {
      uint32_t mixed = look(i, true);
      look(i + 1, false);
      look(i + 2, false);
      look(i + 3, false);
      look(i + 4, true);
      look(i + 5, false);
      look(i + 6, false);
      look(i + 7, false);
      uint32_t cand = s->head_table[mixed >> s->hash_shift];
      hits += uint32_t(cand != NIL) & uint32_t(cand < base) & uint32_t(base + i - cand <= dmax) &
              uint32_t(load32(s->window + cand) == load32(p + i));
    }
    for (; i < stop; i++) look(i, (i & 3) == 0);
    uint32_t len = to - from;
    if (hits * 256 >= len) return from;
    uint32_t count[4][256] = {};
    uint32_t j = from;
    for (; j + 4 <= to; j += 4) {
      count[0][p[j]]++;
      count[1][p[j + 1]]++;
      count[2][p[j + 2]]++;
      count[3][p[j + 3]]++;
    }
    for (; j < to; j++) count[0][p[j]]++;
    double sum_flogf = 0;
    for (int c = 0; c < 256; c++)
      sum_flogf += flogf[count[0][c] + count[1][c] + count[2][c] + count[3][c]];
    double shannon_bits = double(len) * std::log2(double(len)) - sum_flogf;
    if (8.0 * len - shannon_bits > std::max(len / 32.0, 512.0)) return from;
  }
  return n;
}

enum raw_result { RAW_NONE, RAW_STORED, RAW_WAIT };

// The raw step of a compressor whose last block did not compress: with no
// block open, the next stretch is tested, and stored as a block of its own
// when it does not compress either.  A pending literal (lazy matching) has no
// match to wait for and joins the stretch.  RAW_WAIT: a whole stretch needs
// more input, and the call should end.  RAW_NONE: go on matching; when the
// stretch compresses, raw mode ends there.
raw_result raw_step(deflate_state* s, int flush) {
  if (s->enc.symbols.count != 0 || s->skip_left != 0 || s->match_length >= MIN_MATCH) {
    return RAW_NONE;
  }
  uint32_t back = s->literal_pending ? 1 : 0;
  if (s->block_start != int64_t(s->strstart) - back) return RAW_NONE;
  if (s->lookahead + back < RAW_STRETCH && s->strm->in_avail != 0) refill_window(s, RAW_STRETCH);
  uint32_t n = std::min(s->lookahead + back, RAW_STRETCH);
  if (n < RAW_STRETCH && flush == FLUSH_NONE && s->strm->in_avail == 0) return RAW_WAIT;
  if (n == 0) return RAW_NONE;
  if (s->raw_start) {
    // A short stream is left to the block choice: the test needs some
    // bytes to tell, and a stored block's framing would outweigh them.
    s->raw_start = false;
    if (n < RAW_START_MIN) {
      s->raw = false;
      return RAW_NONE;
    }
  }
  uint32_t stored = incompressible_prefix(s, back, n, s->raw_run >= RAW_SPARSE_AFTER,
                                          s->raw_run >= RAW_SPARSEST_AFTER && n == RAW_STRETCH);
  s->raw_run = stored == RAW_STRETCH ? s->raw_run + 1 : 0;
  if (stored < n) {
    // Matching takes over where the data starts to compress.
    s->raw = false;
    s->miss_run = 0;
    if (stored == 0) return RAW_NONE;
  }
  n = stored;
  emit_stored_block(&s->enc, s->window + s->strstart - back, n, false);
  // The stored bytes' tail enters the chains, for data after it that repeats it.
  uint32_t end = s->strstart - back + n;
  uint32_t hashable = s->strstart + s->lookahead - std::min(s->lookahead, HASH_BYTES - 1u);
  uint32_t tail = s->raw_run > RAW_SPARSEST_AFTER ? RAW_TAIL_INSERT / 8 : RAW_TAIL_INSERT;
  uint32_t from = std::max(s->strstart, end - std::min(end, tail));
  for (uint32_t pos = from; pos < end && pos < hashable; pos++) insert_string(s, pos);
  s->literal_pending = false;
  s->strstart = end;
  s->lookahead = s->lookahead + back - n;
  s->block_start = s->strstart;
  flush_pending(s->strm);
  return RAW_STORED;
}

// Ends the last block of a flush.  A block that has ended is reported as
// ended even when the output space ran out: the caller then adds the flush
// marker to the pending output, which is delivered by the following calls.
// Running the routine again instead would end a second, empty block, and
// with a small output space do so at every call.
block_state end_last_block(deflate_state* s, int flush) {
  flush_block_only(s, flush == FLUSH_FINISH);
  if (flush != FLUSH_FINISH) return block_ended;
  return s->strm->out_avail == 0 ? finish_begun : finish_ended;
}

// The insert-only mode: every position of the input enters the chains, and
// nothing is emitted.  deflate has made sure that no literal data is waiting.
block_state insert_only(deflate_state* s) {
  for (;;) {
    if (s->lookahead < MIN_LOOKAHEAD) {
      refill_window(s);
      if (s->lookahead == 0) break;
    }
    // Whole stretches at a time; the last 3 positions of the input have no
    // 4 bytes to hash yet and stay out, as they would in compressed data.
    uint32_t n = s->lookahead >= MIN_LOOKAHEAD ? s->lookahead - MIN_LOOKAHEAD + 1 : s->lookahead;
    uint32_t end = s->strstart + n;
    uint32_t hashable = s->strstart + s->lookahead - (HASH_BYTES - 1);
    if (s->lookahead < HASH_BYTES) hashable = s->strstart;
    for (uint32_t p = s->strstart; p < end && p < hashable; p++) insert_string(s, p);
    s->strstart = end;
    s->lookahead -= n;
  }
  // The inserted bytes belong to no block.
  s->block_start = s->strstart;
  s->miss_run = 0;
  s->skipped = false;
  s->skip_left = 0;
  s->raw = false;
  s->raw_run = 0;
  return more_needed;
}

block_state compress_stored(deflate_state* s, int flush) {
  uint64_t max_block_size = 0xffff;
  if (max_block_size > s->enc.pending.nominal_size - 5)
    max_block_size = s->enc.pending.nominal_size - 5;
  for (;;) {
    if (s->lookahead <= 1) {
      refill_window(s);
      if (s->lookahead == 0 && flush == FLUSH_NONE) return more_needed;
      if (s->lookahead == 0) break;
    }
    s->strstart += s->lookahead;
    s->lookahead = 0;
    uint64_t max_start = uint64_t(s->block_start) + max_block_size;
    if (s->strstart == 0 || uint64_t(s->strstart) >= max_start) {
      s->lookahead = uint32_t(s->strstart - max_start);
      s->strstart = uint32_t(max_start);
      flush_block_only(s, false);
      if (s->strm->out_avail == 0) return more_needed;
    }
    // End the block before its start would leave the window at the next slide.
    if (s->strstart - s->block_start >= int64_t(max_dist(s))) {
      flush_block_only(s, false);
      if (s->strm->out_avail == 0) return more_needed;
    }
  }
  return end_last_block(s, flush);
}

// Records the skip_left literals from strstart on without searching, ending
// blocks as the symbol buffer fills; false when the output space ran out (the
// rest is recorded at the next call, so the stream does not depend on the
// output space).
bool skip_literals(deflate_state* s) {
  const uint8_t* w = s->window;
  while (s->skip_left != 0) {
    bool full = tr_tally_lit(&s->enc, w[s->strstart]);
    s->strstart++;
    s->lookahead--;
    s->skip_left--;
    s->miss_run++;
    if (full) {
      flush_block_only(s, false);
      // A block that did not compress hands over to the raw step.
      if (s->raw) s->skip_left = 0;
      if (s->strm->out_avail == 0) return false;
    }
  }
  return true;
}

// Counts a literal; true when the run without matches has just grown long
// enough to end the block there: the data that compressed before should not
// share its codes with data that does not.
inline bool data_turned_random(deflate_state* s) {
  return ++s->miss_run == SKIP_AFTER && s->enc.symbols.count > 4 * SKIP_AFTER;
}

// How many positions to pass over unsearched after a long run without any
// match: none at first, then more as the run grows, so that data which
// starts to repeat again is found within a few hundred bytes.
inline uint32_t skip_length(const deflate_state* s) {
  if (s->miss_run < SKIP_AFTER) return 0;
  uint32_t step = (s->miss_run - SKIP_AFTER) >> 4;
  return step < 64 ? step : 64;
}

// A match of 3 at strstart with the 3-byte table's candidate, for a position
// whose chain found none: worth it only near (TOO_FAR).
inline uint32_t match3(deflate_state* s, uint32_t cand) {
  if (cand == NIL || s->strstart - cand > TOO_FAR || s->lookahead < MIN_MATCH) return MIN_MATCH - 1;
  if ((load32(s->window + cand) ^ load32(s->window + s->strstart)) & 0xffffff) return MIN_MATCH - 1;
  s->match_start = cand;
  return MIN_MATCH;
}

block_state compress_fast(deflate_state* s, int flush) {
  if (flush == FLUSH_INSERT_ONLY) return insert_only(s);
  for (;;) {
    if (s->lookahead < MIN_LOOKAHEAD) {
      refill_window(s);
      if (s->lookahead < MIN_LOOKAHEAD && flush == FLUSH_NONE) return more_needed;
      if (s->lookahead == 0) break;
    }
    if (s->raw) {
      raw_result r = raw_step(s, flush);
      if (r == RAW_WAIT) return more_needed;
      if (r == RAW_STORED) {
        if (s->strm->out_avail == 0) return more_needed;
        continue;
      }
    }
    if (s->skip_left == 0 && !s->skipped) {
      s->skip_left = std::min(skip_length(s), s->lookahead - 1);
      s->skipped = s->skip_left != 0;
    }
    if (s->skip_left != 0) {
      if (!skip_literals(s)) return more_needed;
      continue;
    }
    // The position after a stretch passed over is searched before the next.
    s->skipped = false;
    uint32_t hash_head = NIL, head3 = NIL;
    if (s->lookahead >= HASH_BYTES) hash_head = insert_string(s, s->strstart, &head3);
    s->match_length = MIN_MATCH - 1;
    if (s->strategy != STRATEGY_HUFFMAN_ONLY) {
      if (hash_head != NIL && s->strstart - hash_head <= max_dist(s)) {
        s->prev_length = MIN_MATCH;
        s->match_length = find_longest_match(s, hash_head);
        if (s->match_length < HASH_BYTES) s->match_length = MIN_MATCH - 1;
      }
      if (s->match_length < MIN_MATCH) s->match_length = match3(s, head3);
    }
    bool full;
    if (s->match_length >= MIN_MATCH) {
      s->miss_run = 0;
      full = tr_tally_dist(&s->enc, s->strstart - s->match_start, s->match_length - MIN_MATCH);
      s->lookahead -= s->match_length;
      if (s->match_length <= s->max_lazy_match) {
        uint32_t max_insert = s->strstart + s->match_length + s->lookahead;
        max_insert = max_insert >= HASH_BYTES ? max_insert - HASH_BYTES : 0;
        uint32_t end = s->strstart + s->match_length;
        for (uint32_t p = s->strstart + 1; p < end && p <= max_insert; p++) insert_string(s, p);
        s->strstart = end;
      } else {
        s->strstart += s->match_length;
      }
      s->match_length = 0;
    } else {
      full = tr_tally_lit(&s->enc, s->window[s->strstart]);
      full = data_turned_random(s) || full;
      s->lookahead--;
      s->strstart++;
    }
    if (full) {
      flush_block_only(s, false);
      if (s->strm->out_avail == 0) return more_needed;
    }
  }
  return end_last_block(s, flush);
}

block_state compress_lazy(deflate_state* s, int flush) {
  if (flush == FLUSH_INSERT_ONLY) return insert_only(s);
  for (;;) {
    if (s->lookahead < MIN_LOOKAHEAD) {
      refill_window(s);
      if (s->lookahead < MIN_LOOKAHEAD && flush == FLUSH_NONE) return more_needed;
      if (s->lookahead == 0) break;
    }
    if (s->raw) {
      raw_result r = raw_step(s, flush);
      if (r == RAW_WAIT) return more_needed;
      if (r == RAW_STORED) {
        if (s->strm->out_avail == 0) return more_needed;
        continue;
      }
    }
    // A long stretch without matches: record literals unsearched.  The
    // pending literal, if any, has no match to wait for and goes first.
    if (s->skip_left == 0 && !s->skipped && s->match_length < MIN_MATCH && skip_length(s) != 0) {
      if (s->literal_pending) {
        s->literal_pending = false;
        s->miss_run++;
        if (tr_tally_lit(&s->enc, s->window[s->strstart - 1])) {
          flush_block_only(s, false);
          if (s->strm->out_avail == 0) return more_needed;
        }
      }
      s->skip_left = std::min(skip_length(s), s->lookahead - 1);
      s->skipped = true;
    }
    if (s->skip_left != 0) {
      if (!skip_literals(s)) return more_needed;
      continue;
    }
    s->skipped = false;
    uint32_t hash_head = NIL, head3 = NIL;
    if (s->lookahead >= HASH_BYTES) hash_head = insert_string(s, s->strstart, &head3);

    s->prev_length = s->match_length;
    s->prev_match = s->match_start;
    s->match_length = MIN_MATCH - 1;
    if (s->prev_length < s->max_lazy_match && s->strategy != STRATEGY_HUFFMAN_ONLY) {
      if (hash_head != NIL && s->strstart - hash_head <= max_dist(s)) {
        s->match_length = find_longest_match(s, hash_head);
        if (s->match_length < HASH_BYTES) s->match_length = MIN_MATCH - 1;
      }
      // Only a match of 3 could still be had; it is worth taking only near.
      if (s->match_length < MIN_MATCH && s->prev_length < MIN_MATCH) {
        s->match_length = match3(s, head3);
      }
      if (s->match_length <= 5 && s->strategy == STRATEGY_FILTERED) {
        s->match_length = MIN_MATCH - 1;
      }
    }

    if (s->prev_length >= MIN_MATCH && s->match_length <= s->prev_length) {
      s->miss_run = 0;
      uint32_t max_insert = s->strstart + s->lookahead;
      max_insert = max_insert >= HASH_BYTES ? max_insert - HASH_BYTES : 0;
      bool full =
          tr_tally_dist(&s->enc, s->strstart - 1 - s->prev_match, s->prev_length - MIN_MATCH);
      s->lookahead -= s->prev_length - 1;
      uint32_t end = s->strstart + s->prev_length - 1;
      for (uint32_t p = s->strstart + 1; p < end && p <= max_insert; p++) insert_string(s, p);
      s->strstart = end;
      s->prev_length = MIN_MATCH - 1;
      s->literal_pending = false;
      s->match_length = MIN_MATCH - 1;
      if (full) {
        flush_block_only(s, false);
        if (s->strm->out_avail == 0) return more_needed;
      }
    } else if (s->literal_pending) {
      if (tr_tally_lit(&s->enc, s->window[s->strstart - 1]) || data_turned_random(s)) {
        flush_block_only(s, false);
      }
      s->strstart++;
      s->lookahead--;
      if (s->strm->out_avail == 0) return more_needed;
    } else {
      s->literal_pending = true;
      s->strstart++;
      s->lookahead--;
    }
  }
  if (s->literal_pending) {
    tr_tally_lit(&s->enc, s->window[s->strstart - 1]);
    s->literal_pending = false;
  }
  return end_last_block(s, flush);
}

}  // namespace

const char* comp_result_text(int result) {
  switch (result) {
    case COMP_OK:
      return "";
    case COMP_STREAM_END:
      return "stream end";
    case COMP_NEED_DICT:
      return "need dictionary";
    case COMP_ERRNO:
      return "file error";
    case COMP_STREAM_ERROR:
      return "stream error";
    case COMP_DATA_ERROR:
      return "data error";
    case COMP_MEM_ERROR:
      return "insufficient memory";
    case COMP_BUF_ERROR:
      return "buffer error";
    case COMP_VERSION_ERROR:
      return "incompatible version";
    default:
      return "";
  }
}

int deflate_init(compress_stream* strm, int level, int method, int window_bits, int mem_level,
                 int strategy, const char* version, int record_size) {
  if (version == nullptr || version[0] != COMP_ENGINE_VERSION[0] ||
      record_size != int(sizeof(compress_stream))) {
    return COMP_VERSION_ERROR;
  }
  if (strm == nullptr) return COMP_STREAM_ERROR;
  strm->message = nullptr;
  if (level == COMP_DEFAULT_LEVEL) level = 6;
  int wrap = 1;
  if (window_bits < 0) {
    wrap = 0;
    window_bits = -window_bits;
  }
  if (mem_level < 1 || mem_level > 9 || method != COMP_DEFLATED || window_bits < 8 ||
      window_bits > 15 || level < 0 || level > 9 || strategy < 0 ||
      strategy > STRATEGY_HUFFMAN_ONLY) {
    return COMP_STREAM_ERROR;
  }
  // A 256-byte window leaves no room for the minimum lookahead; 512 bytes is
  // the smallest that works, and it still decodes within the announced limit
  // of any decoder given 2^9 or more.
  if (window_bits == 8) window_bits = 9;

  auto* s = static_cast<deflate_state*>(engine_alloc(strm, 1, sizeof(deflate_state)));
  if (s == nullptr) return error_return(strm, COMP_MEM_ERROR);
  new (s) deflate_state{};
  strm->state = s;
  s->strm = strm;
  s->wrap = wrap;
  s->window_bits = window_bits;
  s->w_size = 1u << window_bits;
  s->w_mask = s->w_size - 1;
  s->hash_bits = uint32_t(mem_level) + 7;
  s->hash_size = 1u << s->hash_bits;
  s->hash_mask = s->hash_size - 1;
  s->hash_shift = 32 - s->hash_bits;
  s->level = level;
  s->strategy = strategy;

  s->window = static_cast<uint8_t*>(engine_alloc(strm, 2 * s->w_size + WINDOW_SLACK, 1));
  s->prev_table = static_cast<uint16_t*>(engine_alloc(strm, s->w_size, sizeof(uint16_t)));
  s->head_table = static_cast<uint16_t*>(engine_alloc(strm, s->hash_size, sizeof(uint16_t)));
  s->head3_table =
      static_cast<uint16_t*>(engine_alloc(strm, size_t(1) << HASH3_BITS, sizeof(uint16_t)));

  block_encoder& e = s->enc;
  e.symbols.size = 1u << (mem_level + 6);
  e.pending.nominal_size = uint64_t(e.symbols.size) * 4;
  // Room for the worst block: a stored block of a whole window, or every
  // symbol at its longest code (48 bits) with the tree description.
  uint64_t worst = uint64_t(e.symbols.size) * 6 + 1024;
  if (worst < 2 * uint64_t(s->w_size) + 1024) worst = 2 * uint64_t(s->w_size) + 1024;
  if (worst < e.pending.nominal_size + 1024) worst = e.pending.nominal_size + 1024;
  e.pending.capacity = worst;
  e.pending.buf = static_cast<uint8_t*>(engine_alloc(strm, worst, 1));
  e.symbols.dist = static_cast<uint16_t*>(engine_alloc(strm, e.symbols.size, sizeof(uint16_t)));
  e.symbols.value = static_cast<uint8_t*>(engine_alloc(strm, e.symbols.size, 1));
  if (s->window == nullptr || s->prev_table == nullptr || s->head_table == nullptr ||
      s->head3_table == nullptr || e.pending.buf == nullptr || e.symbols.dist == nullptr ||
      e.symbols.value == nullptr) {
    free_state(strm, s);
    strm->state = nullptr;
    return error_return(strm, COMP_MEM_ERROR);
  }
  e.level = level;
  e.data_kind = &strm->data_kind;
  return deflate_reset(strm);
}

int deflate_reset(compress_stream* strm) {
  if (strm == nullptr || strm->state == nullptr) return COMP_STREAM_ERROR;
  if ((strm->alloc_hook == nullptr) != (strm->release_hook == nullptr)) return COMP_STREAM_ERROR;
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  strm->in_total = strm->out_total = 0;
  strm->message = nullptr;
  strm->data_kind = DATA_UNKNOWN;
  s->enc.pending.len = 0;
  s->enc.pending.next = s->enc.pending.buf;
  if (s->wrap < 0) s->wrap = 1;
  s->status = s->wrap ? STATUS_INIT : STATUS_BUSY;
  strm->checksum = 1;
  s->last_flush = FLUSH_NONE;
  s->flush_done = -1;
  tr_init(&s->enc);
  reset_match_state(s);
  return COMP_OK;
}

int deflate(compress_stream* strm, int flush) {
  if (strm == nullptr || strm->state == nullptr || flush < FLUSH_NONE ||
      flush > FLUSH_INSERT_ONLY) {
    return COMP_STREAM_ERROR;
  }
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  if (strm->out_next == nullptr || (strm->in_next == nullptr && strm->in_avail != 0) ||
      (s->status == STATUS_FINISH && flush != FLUSH_FINISH)) {
    return error_return(strm, COMP_STREAM_ERROR);
  }
  if (strm->out_avail == 0) return error_return(strm, COMP_BUF_ERROR);

  // History may only be added once earlier data has been flushed: bytes still
  // waiting in the lookahead or the current block would otherwise be taken
  // for history and never sent.
  if (flush == FLUSH_INSERT_ONLY && s->level > 0 &&
      (s->lookahead != 0 || s->literal_pending || s->enc.symbols.count != 0)) {
    return error_return(strm, COMP_STREAM_ERROR);
  }

  int old_flush = s->last_flush;
  s->last_flush = flush;

  if (s->status == STATUS_INIT) {
    uint32_t header = (COMP_DEFLATED + ((uint32_t(s->window_bits) - 8) << 4)) << 8;
    uint32_t level_flags = s->level < 2 ? 0 : s->level < 6 ? 1 : s->level == 6 ? 2 : 3;
    header |= level_flags << 6;
    header += 31 - (header % 31);
    s->status = STATUS_BUSY;
    put_pending_short_msb(s, header);
  }

  if (s->enc.pending.len != 0) {
    flush_pending(strm);
    if (strm->out_avail == 0) {
      // More output is owed; the next call must not look like a repeat.
      s->last_flush = -1;
      return COMP_OK;
    }
  } else if (strm->in_avail == 0 && flush <= old_flush && flush != FLUSH_FINISH) {
    return error_return(strm, COMP_BUF_ERROR);
  }

  if (s->status == STATUS_FINISH && strm->in_avail != 0) return error_return(strm, COMP_BUF_ERROR);

  if (strm->in_avail != 0 && flush != FLUSH_INSERT_ONLY) s->flush_done = -1;
  bool flush_owed = flush != FLUSH_NONE && s->status != STATUS_FINISH &&
                    (flush == FLUSH_FINISH || flush > s->flush_done);
  if (strm->in_avail != 0 || s->lookahead != 0 || flush_owed) {
    block_state bstate = level_table[s->level].routine(s, flush);
    if (bstate == finish_begun || bstate == finish_ended) s->status = STATUS_FINISH;
    if (bstate == more_needed || bstate == finish_begun) {
      if (strm->out_avail == 0) s->last_flush = -1;
      return COMP_OK;
    }
    if (bstate == block_ended) {
      // The block may still be partly undelivered; the encoder appends at
      // pending.buf + pending.len, so move what is left to the start.
      pending_output& p = s->enc.pending;
      if (p.next != p.buf) {
        std::memmove(p.buf, p.next, p.len);
        p.next = p.buf;
      }
      if (flush == FLUSH_PARTIAL) {
        emit_align(&s->enc);
      } else {
        emit_stored_block(&s->enc, nullptr, 0, false);
        if (flush == FLUSH_FULL) clear_hash(s);
      }
      s->flush_done = flush;
      flush_pending(strm);
      if (strm->out_avail == 0) {
        s->last_flush = -1;
        return COMP_OK;
      }
    }
  }

  if (flush != FLUSH_FINISH) return COMP_OK;
  if (s->wrap <= 0) return COMP_STREAM_END;

  // The wrapper's trailer: the Adler-32 of the data, most significant first.
  put_pending_short_msb(s, strm->checksum >> 16);
  put_pending_short_msb(s, strm->checksum & 0xffff);
  flush_pending(strm);
  s->wrap = -1;  // the trailer is written only once
  return s->enc.pending.len != 0 ? COMP_OK : COMP_STREAM_END;
}

bool deflate_storing(const compress_stream* strm) {
  const deflate_state* s = static_cast<const deflate_state*>(strm->state);
  return s != nullptr && s->raw && s->raw_run > 0;
}

int deflate_end(compress_stream* strm) {
  if (strm == nullptr || strm->state == nullptr) return COMP_STREAM_ERROR;
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  // Busy means data was given and the stream not finished.
  bool busy = s->status == STATUS_BUSY && (strm->in_total != 0 || strm->out_total != 0);
  free_state(strm, s);
  strm->state = nullptr;
  return busy ? COMP_DATA_ERROR : COMP_OK;
}

}  // namespace kavit
