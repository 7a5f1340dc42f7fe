#include "delta/match.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "delta/checksum.h"
#include "delta/deflate_token.h"
#include "delta/map_window.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "delta/whole_file.h"
#include "io/channel.h"
#include "io/wire.h"
#include "report/report.h"
#include "run/cleanup.h"
#include "run/settings.h"
#include "run/stats.h"
#include "support/log.h"
#include "support/util.h"
#include "support/workers.h"

namespace kavit {

struct tag_entry {
  uint32_t sum1;  // the block's weak checksum, kept here so the walk stays in one array
  int32_t block;
  uint16_t tag;
};

// The file checksum of a large reply summed on a helper thread: it preads
// the file a piece at a time behind the search, which has just read those
// bytes (they are in the page cache, and a file read from disk is read from
// it once), and feeds them to a stream of its own.  The search only tells
// it how far it has got; the helper waits for that, never the search, until
// the end of the file, where the search takes the checksum.  A piece the
// file no longer holds is summed as zeros and spoils the checksum, as a
// short read of the search's window does.
struct file_summer {
  worker_mutex m;
  worker_cond moved;                 // the helper waits here for the search to pass its next piece
  int64_t passed GUARDED_BY(m) = 0;  // the search has read the file up to here
  bool waiting GUARDED_BY(m) = false;
  int64_t told = 0;  // the search's thread: the last passed it set
  int fd = -1;
  int64_t length = 0;
  int32_t seed = 0;
  // Written by the helper, read after the join.
  bool short_read = false;
  bool failed = false;  // no buffer: the search's thread sums the file instead
  char sum[SUM_LENGTH] = {};
  std::thread thread;
};

namespace {

constexpr int TAG_COUNT = 65536;
static_assert(TAG_COUNT / 64 == MATCH_TAG_WORDS);
// Filter bits per block, as a power of two: with 128, about 1 offset in 3000
// of a file unrelated to the basis gets past the filter.
constexpr int FILTER_BITS_LOG2 = 7;
constexpr int FILTER_MIN_LOG2 = 13;
constexpr int FILTER_MAX_LOG2 = 27;

// Cheap filters in front of the tag walk, so that the search does not slow
// down as the number of blocks grows (with tens of thousands of blocks
// almost every tag has an entry and the walk would miss the cache at nearly
// every offset).  tag_bits mirrors tag_index != -1 in 8 KiB, so tag_hits stays
// exact; weak_bits is a Bloom filter over the full weak checksums of the set,
// three bits per checksum in one 32-bit word (one load per offset, and small
// enough to stay in a core's own cache for tens of thousands of blocks):
// where any of them is clear no block has this weak checksum and the walk
// would find nothing.  Performance-critical; see bench/delta_bench.cc.
// (The filters and the tag table are the matcher's: match.h.)
constexpr int64_t MAX_UNSUMMED = 262144;
constexpr int64_t MAX_SIDE_BY_SIDE = 4 * 1048576;

// The helper's pieces, and how far the search moves before it says so.
constexpr int64_t SUMMER_PIECE = 262144;

inline bool test_bit(const uint64_t* bits, uint32_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }

// The word of weak_bits for a weak checksum and its three bits in that word,
// from two multiplicative hashes (the top bits of each product mix all 32
// bits of the sum).
constexpr uint32_t WEAK_HASH = 0x9E3779B1u;
constexpr uint32_t WEAK_HASH2 = 0x85EBCA77u;
inline uint32_t weak_word(uint32_t sum, int shift) { return (sum * WEAK_HASH) >> shift; }
inline uint32_t weak_mask(uint32_t sum) {
  uint32_t h = sum * WEAK_HASH2;
  return (uint32_t{1} << (h >> 27)) | (uint32_t{1} << ((h >> 22) & 31)) |
         (uint32_t{1} << ((h >> 17) & 31));
}
inline bool weak_filter_passes(const uint32_t* filter, uint32_t sum, int shift) {
  uint32_t mask = weak_mask(sum);
  return (filter[weak_word(sum, shift)] & mask) == mask;
}

// Whether some block of the set has this weak checksum: the tag walk's
// first test, without the rest.
bool some_block_has(const matcher* m, uint32_t sum) {
  uint32_t t = weak_sum_tag(sum);
  for (int32_t j = m->tag_index[t]; j >= 0 && j < m->tag_count && m->tag_entries[j].tag == t; j++) {
    if (m->tag_entries[j].sum1 == sum) return true;
  }
  return false;
}

inline uint32_t signed_byte(const char* p, int64_t i) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
}

void build_hash_table(matcher* m, const sum_set* set) {
  if (m->tag_index == nullptr) {
    m->tag_index = static_cast<int32_t*>(malloc(TAG_COUNT * sizeof(int32_t)));
    if (m->tag_index == nullptr) out_of_memory("build_hash_table");
    for (int i = 0; i < TAG_COUNT; i++) m->tag_index[i] = -1;
  }
  int32_t count = set->count;
  m->tag_entries = static_cast<tag_entry*>(malloc(static_cast<size_t>(count) * sizeof(tag_entry)));
  if (m->tag_entries == nullptr) out_of_memory("build_hash_table");
  for (int32_t i = 0; i < count; i++) {
    m->tag_entries[i].sum1 = set->blocks[i].sum1;
    m->tag_entries[i].block = i;
    m->tag_entries[i].tag = static_cast<uint16_t>(weak_sum_tag(set->blocks[i].sum1));
  }
  // Stable: among equal tags the lowest block index comes first, which
  // decides which of several identical blocks is referenced.
  std::stable_sort(m->tag_entries, m->tag_entries + count,
                   [](const tag_entry& a, const tag_entry& b) { return a.tag < b.tag; });
  for (int32_t i = count - 1; i >= 0; i--) m->tag_index[m->tag_entries[i].tag] = i;

  m->tag_count = count;

  memset(m->tag_bits, 0, sizeof m->tag_bits);
  int bits_log2 = FILTER_MIN_LOG2;
  while (bits_log2 < FILTER_MAX_LOG2 &&
         (int64_t{1} << bits_log2) < (int64_t{count} << FILTER_BITS_LOG2)) {
    bits_log2++;
  }
  m->weak_shift = 32 - (bits_log2 - 5);
  m->weak_bits = static_cast<uint32_t*>(calloc(size_t{1} << (bits_log2 - 5), sizeof(uint32_t)));
  if (m->weak_bits == nullptr) out_of_memory("build_hash_table");
  for (int32_t i = 0; i < count; i++) {
    uint32_t t = m->tag_entries[i].tag;
    m->tag_bits[t >> 6] |= uint64_t{1} << (t & 63);
    m->weak_bits[weak_word(m->tag_entries[i].sum1, m->weak_shift)] |=
        weak_mask(m->tag_entries[i].sum1);
  }
}

void free_hash_table(matcher* m) {
  free(m->tag_entries);
  m->tag_entries = nullptr;
  m->tag_count = 0;
  free(m->weak_bits);
  m->weak_bits = nullptr;
}

// Only the entries this file set, so a file of one block costs one reset.
void reset_tag_index(matcher* m, const sum_set* set) {
  for (int32_t i = 0; i < set->count; i++) {
    m->tag_index[weak_sum_tag(set->blocks[i].sum1)] = -1;
  }
}

void sum_file_beside(void* arg) {
  auto* f = static_cast<file_summer*>(arg);
  char* buf = static_cast<char*>(malloc(SUMMER_PIECE));
  if (buf == nullptr) {
    f->failed = true;
    return;
  }
  sum_stream stream;
  stream_init(&stream, f->seed);
  for (int64_t off = 0; off < f->length;) {
    size_t want = static_cast<size_t>(std::min(SUMMER_PIECE, f->length - off));
    {
      worker_lock lk(f->m);
      while (f->passed < off + static_cast<int64_t>(want)) {
        f->waiting = true;
        f->moved.wait(lk);
        f->waiting = false;
      }
    }
    if (!pread_or_zeros(f->fd, buf, off, static_cast<int64_t>(want))) f->short_read = true;
    stream_update(&stream, buf, want);
    off += static_cast<int64_t>(want);
  }
  stream_end(&stream, f->sum);
  free(buf);
}

// Tells the helper that the search has read the file up to pos.
void summer_passed(file_summer* f, int64_t pos) {
  f->told = pos;
  bool wake;
  {
    worker_lock g(f->m);
    f->passed = pos;
    wake = f->waiting;
  }
  if (wake) f->moved.notify_one();
}

// Adds the bytes up to last_match to the file checksum.
void sum_to_last_match(matcher* m, map_window* window) {
  constexpr int64_t PIECE = 8 * LITERAL_CHUNK;
  while (m->summed_to < m->last_match) {
    int64_t piece = std::min(m->last_match - m->summed_to, PIECE);
    sum_update(map_ptr(window, m->summed_to, piece), static_cast<size_t>(piece));
    m->summed_to += piece;
  }
}

// The strong checksum of the l bytes at offset; the bytes not yet in the
// file checksum go in alongside when they are close enough to share the
// window.
void strong_at(matcher* m, map_window* window, map_window* trail, int64_t offset, int64_t l,
               char* strong) {
  if (m->summer != nullptr) {
    get_checksum2(map_ptr(window, offset, l), static_cast<size_t>(l), strong);
    return;
  }
  int64_t span = offset + l - m->summed_to;
  if (trail == window && m->summed_to < m->last_match && span <= MAX_SIDE_BY_SIDE) {
    const char* p = map_ptr(window, m->summed_to, span);
    get_checksum2_with_stream(p + (offset - m->summed_to), static_cast<size_t>(l), strong, p,
                              static_cast<size_t>(m->last_match - m->summed_to));
    m->summed_to = m->last_match;
    return;
  }
  sum_to_last_match(m, trail);
  get_checksum2(map_ptr(window, offset, l), static_cast<size_t>(l), strong);
}

// Sends the literal bytes from last_match to offset and then block (a block
// index, -1 for the end of the file, -2 for none).  The bytes they cover join
// the file checksum later (sum_to_last_match), at the latest with the end.
void emit_match(matcher* m, int fd, const sum_set* set, map_window* window, int64_t offset,
                int32_t block) {
  int64_t literal = offset - m->last_match;
  int32_t block_len = block >= 0 ? set->blocks[block].len : 0;
  if (block >= 0 && opt.verbose > 2) {
    log_message(MSG_INFO, "match at %lld last_match=%lld j=%d len=%d n=%lld\n",
                static_cast<long long>(offset), static_cast<long long>(m->last_match), block,
                block_len, static_cast<long long>(literal));
  }
  send_token(&m->tokens, fd, block, window, m->last_match, literal, block_len);
  m->file_counters.file_literal_bytes += literal;
  if (block >= 0) stats.matched_bytes += block_len;

  m->last_match = offset + block_len;
  if (m->summer != nullptr) {
    if (m->last_match - m->summer->told >= SUMMER_PIECE || block == -1) {
      summer_passed(m->summer, m->last_match);
    }
  } else if (m->last_match - m->summed_to >= MAX_UNSUMMED || block == -1) {
    sum_to_last_match(m, window);
  }
  if (window != nullptr) progress_update(m->last_match, window->file_size);
  if (block == -1) progress_end();
}

// The search's inner loop (performance-critical; see bench/delta_bench.cc):
// rolls the window of k bytes over p from offset 0 while the filter rules out
// every block, up to todo offsets, with the window full length throughout
// (p holds todo + k bytes).  Returns the number of offsets rolled past; the
// one it stopped at (when below todo) is for the tag walk.  tag_hits counts
// the offsets whose tag has an entry: only worth its cost when it is shown
// (--verbose 2 and up), so it is counted only under CountTags.
template <bool CountTags>
int64_t roll_unmatched(const matcher* m, const char* p, int64_t todo, uint32_t k, uint32_t* s1,
                       uint32_t* s2, int64_t* tag_hit_count) {
  const uint32_t* filter = m->weak_bits;
  const int shift = m->weak_shift;
  const uint64_t* tags = m->tag_bits;
  uint32_t a = *s1, b = *s2;
  int64_t hits = 0;
  int64_t i = 0;
  for (; i < todo; i++) {
    if (weak_filter_passes(filter, (b << 16) | (a & 0xFFFF), shift)) break;
    if (CountTags) hits += test_bit(tags, (a + b) & 0xFFFF);
    uint32_t out = signed_byte(p, i);
    a += signed_byte(p, i + k) - out;
    b += a - k * out;
  }
  *s1 = a;
  *s2 = b;
  *tag_hit_count = hits;
  return i;
}

#if defined(__x86_64__)
// The same search 16 offsets at a time, with AVX2.  Over 16 offsets from o,
// with d the difference of the byte entering and the byte leaving at each
// step and x the byte leaving:
//   s1(o + j + 1) = s1(o) + (d0 + ... + dj)
//   s2(o + j + 1) = s2(o) + (w0 + ... + wj),  wj = s1(o + j + 1) - k * xj
// so two prefix sums over 16-bit lanes give all 16 windows' sums, in the
// 16 bits that count.  The filter words are gathered 8 at a time.  Offsets
// whose bit is set get the tag walk's first test here; the first offset
// where some block has the window's weak checksum is returned, as the
// scalar loop would stop there.  Fewer than 16 remaining offsets go to the
// scalar loop.
__attribute__((target("avx2"))) inline __m256i prefix_sum16(__m256i v, __m256i word7) {
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
  // Each 128-bit half is summed; the low half's total carries into the high.
  __m256i carry = _mm256_shuffle_epi8(v, word7);
  return _mm256_add_epi16(v, _mm256_permute2x128_si256(carry, carry, 0x08));
}

// Every lane set to lane 15 of v.
__attribute__((target("avx2"))) inline __m256i last_lane16(__m256i v, __m256i word7) {
  __m256i c = _mm256_shuffle_epi8(v, word7);
  return _mm256_permute2x128_si256(c, c, 0x11);
}

// The filter test of 8 weak checksums: all-ones lanes where all three bits
// are set.
__attribute__((target("avx2"))) inline __m256i filter_passes8(__m256i sums, const int* words,
                                                              __m128i shift) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i low5 = _mm256_set1_epi32(31);
  __m256i word = _mm256_srl_epi32(
      _mm256_mullo_epi32(sums, _mm256_set1_epi32(static_cast<int32_t>(WEAK_HASH))), shift);
  __m256i h = _mm256_mullo_epi32(sums, _mm256_set1_epi32(static_cast<int32_t>(WEAK_HASH2)));
  __m256i mask = _mm256_or_si256(
      _mm256_or_si256(_mm256_sllv_epi32(one, _mm256_srli_epi32(h, 27)),
                      _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(h, 22), low5))),
      _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(h, 17), low5)));
  __m256i got = _mm256_i32gather_epi32(words, word, 4);
  return _mm256_cmpeq_epi32(_mm256_and_si256(got, mask), mask);
}

__attribute__((target("avx2"))) int64_t roll_unmatched_avx2(const matcher* m, const char* p,
                                                            int64_t todo, uint32_t k, uint32_t* s1,
                                                            uint32_t* s2) {
  const __m256i word7 = _mm256_set1_epi16(0x0F0E);
  const __m256i kv = _mm256_set1_epi16(static_cast<int16_t>(k & 0xFFFF));
  const __m128i shift = _mm_cvtsi32_si128(m->weak_shift);
  const uint32_t* filter = m->weak_bits;
  const int* words = reinterpret_cast<const int*>(filter);
  __m256i base1 = _mm256_set1_epi16(static_cast<int16_t>(*s1 & 0xFFFF));
  __m256i base2 = _mm256_set1_epi16(static_cast<int16_t>(*s2 & 0xFFFF));
  int64_t i = 0;
  for (; i + 16 <= todo; i += 16) {
    __m256i out = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    __m256i in = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)));
    __m256i d = _mm256_sub_epi16(in, out);
    __m256i s1_next = _mm256_add_epi16(base1, prefix_sum16(d, word7));
    __m256i s1_here = _mm256_sub_epi16(s1_next, d);
    __m256i w = _mm256_sub_epi16(s1_next, _mm256_mullo_epi16(out, kv));
    __m256i s2_next = _mm256_add_epi16(base2, prefix_sum16(w, word7));
    __m256i s2_here = _mm256_sub_epi16(s2_next, w);
    // The full weak checksums (s2 high, s1 low), in two sets of 8 lanes.
    __m256i pass_lo = filter_passes8(_mm256_unpacklo_epi16(s1_here, s2_here), words, shift);
    __m256i pass_hi = filter_passes8(_mm256_unpackhi_epi16(s1_here, s2_here), words, shift);
    __m256i pass = _mm256_or_si256(pass_lo, pass_hi);
    if (__builtin_expect(!_mm256_testz_si256(pass, pass), 0)) {
      // Lane l of the low set is offset l (l < 4) or l + 4; of the high set
      // l + 4 or l + 8.  Passing offsets in order get the exact test.
      uint32_t lo = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(pass_lo)));
      uint32_t hi = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(pass_hi)));
      uint32_t offsets = (lo & 0xF) | ((hi & 0xF) << 4) | ((lo >> 4) << 8) | ((hi >> 4) << 12);
      alignas(32) uint16_t v1[16], v2[16];
      _mm256_store_si256(reinterpret_cast<__m256i*>(v1), s1_here);
      _mm256_store_si256(reinterpret_cast<__m256i*>(v2), s2_here);
      for (; offsets != 0; offsets &= offsets - 1) {
        int j = __builtin_ctz(offsets);
        if (some_block_has(m, (uint32_t{v2[j]} << 16) | v1[j])) {
          *s1 = v1[j];
          *s2 = v2[j];
          return i + j;
        }
      }
    }
    base1 = last_lane16(s1_next, word7);
    base2 = last_lane16(s2_next, word7);
  }
  uint32_t a = static_cast<uint16_t>(_mm256_extract_epi16(base1, 0));
  uint32_t b = static_cast<uint16_t>(_mm256_extract_epi16(base2, 0));
  int64_t unused = 0;
  i += roll_unmatched<false>(m, p + i, todo - i, k, &a, &b, &unused);
  *s1 = a;
  *s2 = b;
  return i;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// While the helper sums the file, the strong checksums of windows where
// blocks follow one another are computed together in the lanes of the
// many-lane MD4: at a window that needs its strong checksum, the next
// windows of n bytes on, as long as some block has each one's weak
// checksum, are hashed with it.  Each is used only at its own offset, once
// the walk has found a block with its weak checksum there, so the tokens
// are those of one checksum at a time.
struct lane_sums {
  int64_t base = -1;  // windows of n bytes at base, base + n, ...
  int count = 0;
  uint32_t weak[MD4_LANES] = {};
  char strong[MD4_LANES][SUM_LENGTH] = {};
};

// How far past its first window one batch may reach, so that it is taken
// from the window's buffer with one map_ptr.
constexpr int64_t LANE_SPAN = MAP_WINDOW_SIZE / 2;

// Which window of the batch is the k bytes at offset, or -1.
int lane_at(const lane_sums* lanes, int64_t offset, int64_t n, int64_t k) {
  if (lanes->count == 0 || k != n || offset < lanes->base) return -1;
  int64_t d = offset - lanes->base;
  if (d % n != 0 || d / n >= lanes->count) return -1;
  return static_cast<int>(d / n);
}

// A batch from the window of n bytes at offset, whose weak checksum is weak.
void fill_lanes(const matcher* m, map_window* window, lane_sums* lanes, int64_t offset, int64_t n,
                int64_t length, uint32_t weak) {
  int64_t room = std::min<int64_t>({(length - offset) / n, int64_t{MD4_LANES}, LANE_SPAN / n});
  room = std::max<int64_t>(room, 1);
  const char* p = map_ptr(window, offset, room * n);
  lanes->base = offset;
  lanes->weak[0] = weak;
  int count = 1;
  for (; count < room; count++) {
    uint32_t w = weak_checksum(p + count * n, static_cast<size_t>(n));
    if (!some_block_has(m, w)) break;
    lanes->weak[count] = w;
  }
  if (count == 1) {
    get_checksum2(p, static_cast<size_t>(n), lanes->strong[0]);
  } else {
    const char* bufs[MD4_LANES];
    char* sums[MD4_LANES];
    for (int i = 0; i < count; i++) {
      bufs[i] = p + i * n;
      sums[i] = lanes->strong[i];
    }
    get_checksum2_lanes(bufs, static_cast<size_t>(n), sums, static_cast<size_t>(count));
  }
  lanes->count = count;
}

void search_matches(matcher* m, int fd, const sum_set* set, map_window* window, int64_t length) {
  const int32_t n = set->n;
  if (opt.verbose > 2) {
    log_message(MSG_INFO, "hash search b=%d len=%lld\n", n, static_cast<long long>(length));
  }
  int64_t k = std::min<int64_t>(length, n);
  uint32_t sum = weak_checksum(map_ptr(window, 0, k), static_cast<size_t>(k));
  uint32_t s1 = sum & 0xFFFF;
  uint32_t s2 = sum >> 16;
  if (opt.verbose > 3) {
    log_message(MSG_INFO, "sum=%.8x k=%lld\n", sum, static_cast<long long>(k));
  }
  int64_t offset = 0;
  const int64_t end = length + 1 - set->blocks[set->count - 1].len;
  if (opt.verbose > 3) {
    log_message(MSG_INFO, "hash search s->n=%d len=%lld count=%d\n", n,
                static_cast<long long>(length), set->count);
  }
  constexpr int64_t LAG = LITERAL_CHUNK;
  constexpr int64_t STEP = 65536;
  // Literal data leaves n bytes behind the search, and the file checksum
  // follows it.  With long blocks that is further back than the search's
  // window reaches, so a second window on the file serves them: each window
  // then only moves forward, instead of both uses moving one window back and
  // forth by n at every flush.
  unique_map_window trail_owner;
  map_window* trail = window;
  if (n >= 2 * LAG) {
    trail_owner.reset(map_file(window->fd, window->file_size));
    trail = trail_owner.get();
  }
  char strong[SUM_LENGTH];
  // Whether strong holds the strong checksum of the window at offset: set
  // where it is computed, kept while each roll takes out the byte it puts
  // in (a run of one byte value, such as zeros).  A set whose weak checksum
  // every such window has, with a strong one none has, would otherwise cost
  // a strong checksum of n bytes at every offset of the run.
  bool strong_is_current = false;
  // Right after a match the next block often follows at once: that offset
  // goes straight to the tag walk.
  bool after_match = false;
  lane_sums lanes;

  do {
    // Fast part: offsets whose weak checksum is in no block (by the filter)
    // while the window is full length, stopping before the offset at which
    // literal data must be flushed.
    bool advanced = false;
    bool try_fast = !after_match;
    after_match = false;
    int64_t lim = std::min(end, length - k);
    int64_t lag_at = m->last_match + LAG + n;
    if (lag_at < end - LAG) lim = std::min(lim, lag_at);
    // Steps of at least the block length: the window then moves by what the
    // search has passed, so the bytes it copies per byte searched stay the
    // same whatever block length the receiver chose.
    lim = std::min(lim, offset + std::max(STEP, k));
    if (try_fast && offset < lim) {
      // When a long request must move the window, it asks for twice its
      // length: the runs that follow, each a little further on, then find
      // their bytes in the window instead of moving nearly all of it again.
      int64_t need = lim - offset + k;
      bool inside = offset >= window->window_start &&
                    offset + need <= window->window_start + window->window_len;
      int64_t ask =
          !inside && need > MAP_WINDOW_SIZE / 4 ? std::min(2 * need, length - offset) : need;
      const char* p = map_ptr(window, offset, ask);
      int64_t hits = 0;
      int64_t i;
      if (opt.verbose > 1) {
        i = roll_unmatched<true>(m, p, lim - offset, static_cast<uint32_t>(k), &s1, &s2, &hits);
#if defined(__x86_64__)
      } else if (have_avx2()) {
        i = roll_unmatched_avx2(m, p, lim - offset, static_cast<uint32_t>(k), &s1, &s2);
#endif
      } else {
        i = roll_unmatched<false>(m, p, lim - offset, static_cast<uint32_t>(k), &s1, &s2, &hits);
      }
      m->file_counters.tag_hits += hits;
      offset += i;
      advanced = i > 0;
      if (advanced) strong_is_current = false;
    }
    if (advanced && offset >= end) break;

    // One offset the plain way: the tag walk, or the roll with the end of
    // the file and the literal flush taken into account.
    sum = ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF);
    uint32_t t = (s1 + s2) & 0xFFFF;
    if (opt.verbose > 4) {
      log_message(MSG_INFO, "offset=%lld sum=%08x\n", static_cast<long long>(offset), sum);
    }
    bool matched = false;
    int32_t j = m->tag_index[t];
    if (j != -1) {
      m->file_counters.tag_hits++;
      for (; j < set->count && m->tag_entries[j].tag == t; j++) {
        if (m->tag_entries[j].sum1 != sum) continue;
        int32_t b = m->tag_entries[j].block;
        // The sums describe the k bytes here; a block of another length is
        // not these bytes, and one longer than what is left would take the
        // search past the end of the file (the receiver chose the lengths).
        if (set->blocks[b].len != k) continue;
        if (opt.verbose > 3) {
          log_message(MSG_INFO, "potential match at %lld target=%d %d sum=%08x\n",
                      static_cast<long long>(offset), j, b, sum);
        }
        if (!strong_is_current) {
          int64_t l = std::min<int64_t>(n, length - offset);
          if (m->summer != nullptr && l == n) {
            int at = lane_at(&lanes, offset, n, l);
            if (at < 0) {
              fill_lanes(m, window, &lanes, offset, n, length, sum);
              at = 0;
            }
            if (lanes.count > 1) m->file_counters.lane_hits++;
            memcpy(strong, lanes.strong[at], SUM_LENGTH);
          } else {
            strong_at(m, window, trail, offset, l, strong);
          }
          m->file_counters.strong_sums++;
          strong_is_current = true;
        }
        if (memcmp(strong, set->blocks[b].strong_sum,
                   static_cast<size_t>(proto.strong_sum_length)) != 0) {
          m->file_counters.false_alarms++;
          continue;
        }
        emit_match(m, fd, set, trail, offset, b);
        m->file_counters.matches++;
        offset += set->blocks[b].len;
        k = std::min<int64_t>(n, length - offset);
        int at = lane_at(&lanes, offset, n, k);
        if (at >= 0) {
          sum = lanes.weak[at];
        } else {
          sum = k > 0 ? weak_checksum(map_ptr(window, offset, k), static_cast<size_t>(k)) : 0;
        }
        s1 = sum & 0xFFFF;
        s2 = sum >> 16;
        matched = true;
        break;
      }
    }
    if (matched) {
      after_match = true;
      strong_is_current = false;
      continue;
    }

    const char* p = map_ptr(window, offset, k + 1);
    uint32_t x = signed_byte(p, 0);
    s1 -= x;
    s2 -= static_cast<uint32_t>(k) * x;
    if (k < length - offset) {
      if (p[k] != p[0]) strong_is_current = false;
      s1 += signed_byte(p, k);
      s2 += s1;
    } else {
      k--;
      strong_is_current = false;
    }
    if (offset - m->last_match >= LAG + n && end - offset > LAG) {
      emit_match(m, fd, set, trail, offset - n, -2);
    }
    offset++;
  } while (offset < end);

  emit_match(m, fd, set, trail, length, -1);
  if (trail->short_read) window->short_read = true;
}

}  // namespace

void match_sums(matcher* m, int fd, sum_set* set, map_window* window, int64_t length) {
  m->last_match = 0;
  m->summed_to = 0;
  m->file_counters = match_counters{};
  sum_init(proto.checksum_seed);
  bool summed_beside = false;
  char beside_sum[SUM_LENGTH];

  if (length > 0 && set != nullptr && set->count > 0) {
    file_summer summer;
    if (length >= m->sum_beside_from &&
        threads_allowed(THREADS_MATCH_SUM, thread_settings_of(opt))) {
      summer.fd = window->fd;
      summer.length = length;
      summer.seed = proto.checksum_seed;
      if (worker_start(&summer.thread, sum_file_beside, &summer)) m->summer = &summer;
    }
    build_hash_table(m, set);
    if (opt.verbose > 2) log_message(MSG_INFO, "built hash table\n");
    search_matches(m, fd, set, window, length);
    if (opt.verbose > 2) log_message(MSG_INFO, "done hash search\n");
    if (m->summer != nullptr) {
      worker_join(&summer.thread);
      m->summer = nullptr;
      if (summer.failed) {
        m->summed_to = 0;
        sum_to_last_match(m, window);
      } else {
        summed_beside = true;
        memcpy(beside_sum, summer.sum, SUM_LENGTH);
        if (summer.short_read) window->short_read = true;
      }
    }
  } else {
    send_whole_file(&m->tokens, fd, window, length);
    m->file_counters.file_literal_bytes = length;
    m->last_match = length;
    m->summed_to = length;
  }

  // Every byte is read: a file written meanwhile counts as one that shrank.
  if (window != nullptr) note_change_since_open(window);
  char file_sum[SUM_LENGTH];
  if (summed_beside) {
    memcpy(file_sum, beside_sum, SUM_LENGTH);
  } else {
    sum_end(file_sum);
  }
  // Part of what went out were zeros standing for bytes the file no longer
  // had, or bytes of two versions: the checksum of the bytes sent, changed,
  // so that no receiver can take them for the file.
  if (window != nullptr && window->short_read) file_sum[0] = static_cast<char>(file_sum[0] ^ 0x01);
  if (proto.remote_version >= 14) {
    if (opt.verbose > 2) log_message(MSG_INFO, "sending file_sum\n");
    write_bytes(fd, file_sum, SUM_LENGTH);
  }
  if (m->tag_entries != nullptr) {
    reset_tag_index(m, set);
    free_hash_table(m);
  }
  if (opt.verbose > 2) {
    log_message(MSG_INFO, "false_alarms=%lld tag_hits=%lld matches=%lld\n",
                static_cast<long long>(m->file_counters.false_alarms),
                static_cast<long long>(m->file_counters.tag_hits),
                static_cast<long long>(m->file_counters.matches));
  }
  m->run_counters.tag_hits += m->file_counters.tag_hits;
  m->run_counters.false_alarms += m->file_counters.false_alarms;
  m->run_counters.matches += m->file_counters.matches;
  stats.literal_bytes += m->file_counters.file_literal_bytes;
}

void send_whole_buffer(matcher* m, int fd, const char* data, int64_t length, const char* file_sum,
                       bool short_read) {
  m->file_counters = match_counters{};
  for_each_whole_chunk(length, [&](int64_t from, int64_t to, bool last) {
    send_whole_chunk(&m->tokens, fd, data + from, to - from, last);
    if (to > from) progress_update(to, length);
  });
  progress_end();
  m->file_counters.file_literal_bytes = length;
  m->last_match = length;
  m->summed_to = length;
  char sum[SUM_LENGTH];
  memcpy(sum, file_sum, SUM_LENGTH);
  if (short_read) sum[0] = static_cast<char>(sum[0] ^ 0x01);
  if (proto.remote_version >= 14) write_bytes(fd, sum, SUM_LENGTH);
  stats.literal_bytes += length;
}

void release_matcher(matcher* m) {
  free_hash_table(m);
  free(m->tag_index);
  release_token_sender(&m->tokens);
  *m = matcher{};
}

void report_match_totals(const matcher* m) {
  if (opt.verbose > 1) {
    log_message(MSG_INFO, "total: matches=%lld  tag_hits=%lld  false_alarms=%lld data=%.0f\n",
                static_cast<long long>(m->run_counters.matches),
                static_cast<long long>(m->run_counters.tag_hits),
                static_cast<long long>(m->run_counters.false_alarms),
                static_cast<double>(stats.literal_bytes));
  }
}

const match_counters& last_match_counters(const matcher* m) { return m->file_counters; }

}  // namespace kavit
