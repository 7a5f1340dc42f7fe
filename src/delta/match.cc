#include "delta/match.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

namespace {

struct tag_entry {
  uint32_t sum1;  // the block's weak checksum, kept here so the walk stays in one array
  int32_t block;
  uint16_t tag;
};

constexpr int TAG_COUNT = 65536;
// Filter bits per block, as a power of two: with 128, about 1 offset in 3000
// of a file unrelated to the basis gets past the filter.
constexpr int FILTER_BITS_LOG2 = 7;
constexpr int FILTER_MIN_LOG2 = 13;
constexpr int FILTER_MAX_LOG2 = 27;

// Per process: tag_index[t] is the first position in tag_entries with tag t,
// or -1.  Kept all -1 between files (each file resets the entries it set).
int32_t* tag_index = nullptr;
// Per file, sorted by tag, equal tags in block order.
tag_entry* tag_entries = nullptr;
int32_t tag_count = 0;

// Cheap filters in front of the tag walk, so that the search does not slow
// down as the number of blocks grows (with tens of thousands of blocks
// almost every tag has an entry and the walk would miss the cache at nearly
// every offset).  tag_bits mirrors tag_index != -1 in 8 KiB, so tag_hits stays
// exact; weak_bits is a Bloom filter over the full weak checksums of the set,
// three bits per checksum in one 32-bit word (one load per offset, and small
// enough to stay in a core's own cache for tens of thousands of blocks):
// where any of them is clear no block has this weak checksum and the walk
// would find nothing.  Performance-critical; see bench/delta_bench.cc.
uint64_t tag_bits[TAG_COUNT / 64];
uint32_t* weak_bits = nullptr;  // per file, like tag_entries
int weak_shift = 32 - (FILTER_MIN_LOG2 - 5);  // 32 - log2(number of words)

match_counters file_counters;
match_counters run_counters;
int64_t last_match = 0;
// The file checksum covers [0, summed_to); the bytes up to last_match are
// added later, ideally together with the next strong checksum (both MD4
// passes then run side by side: the all-match path hashes every byte twice).
int64_t summed_to = 0;
constexpr int64_t MAX_UNSUMMED = 262144;
constexpr int64_t MAX_SIDE_BY_SIDE = 4 * 1048576;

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
bool some_block_has(uint32_t sum) {
  uint32_t t = weak_sum_tag(sum);
  for (int32_t j = tag_index[t]; j >= 0 && j < tag_count && tag_entries[j].tag == t; j++) {
    if (tag_entries[j].sum1 == sum) return true;
  }
  return false;
}

inline uint32_t signed_byte(const char* p, int64_t i) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
}

void build_hash_table(const sum_set* set) {
  if (tag_index == nullptr) {
    tag_index = static_cast<int32_t*>(malloc(TAG_COUNT * sizeof(int32_t)));
    if (tag_index == nullptr) out_of_memory("build_hash_table");
    for (int i = 0; i < TAG_COUNT; i++) tag_index[i] = -1;
  }
  int32_t count = set->count;
  tag_entries = static_cast<tag_entry*>(malloc(static_cast<size_t>(count) * sizeof(tag_entry)));
  if (tag_entries == nullptr) out_of_memory("build_hash_table");
  for (int32_t i = 0; i < count; i++) {
    tag_entries[i].sum1 = set->blocks[i].sum1;
    tag_entries[i].block = i;
    tag_entries[i].tag = static_cast<uint16_t>(weak_sum_tag(set->blocks[i].sum1));
  }
  // Stable: among equal tags the lowest block index comes first, which
  // decides which of several identical blocks is referenced.
  std::stable_sort(tag_entries, tag_entries + count,
                   [](const tag_entry& a, const tag_entry& b) { return a.tag < b.tag; });
  for (int32_t i = count - 1; i >= 0; i--) tag_index[tag_entries[i].tag] = i;

  tag_count = count;

  memset(tag_bits, 0, sizeof tag_bits);
  int bits_log2 = FILTER_MIN_LOG2;
  while (bits_log2 < FILTER_MAX_LOG2 &&
         (int64_t{1} << bits_log2) < (int64_t{count} << FILTER_BITS_LOG2)) {
    bits_log2++;
  }
  weak_shift = 32 - (bits_log2 - 5);
  weak_bits = static_cast<uint32_t*>(calloc(size_t{1} << (bits_log2 - 5), sizeof(uint32_t)));
  if (weak_bits == nullptr) out_of_memory("build_hash_table");
  for (int32_t i = 0; i < count; i++) {
    uint32_t t = tag_entries[i].tag;
    tag_bits[t >> 6] |= uint64_t{1} << (t & 63);
    weak_bits[weak_word(tag_entries[i].sum1, weak_shift)] |= weak_mask(tag_entries[i].sum1);
  }
}

void free_hash_table() {
  free(tag_entries);
  tag_entries = nullptr;
  tag_count = 0;
  free(weak_bits);
  weak_bits = nullptr;
}

// Only the entries this file set, so a file of one block costs one reset.
void reset_tag_index(const sum_set* set) {
  for (int32_t i = 0; i < set->count; i++) {
    tag_index[weak_sum_tag(set->blocks[i].sum1)] = -1;
  }
}

// Adds the bytes up to last_match to the file checksum.
void sum_to_last_match(map_window* window) {
  constexpr int64_t PIECE = 8 * LITERAL_CHUNK;
  while (summed_to < last_match) {
    int64_t piece = std::min(last_match - summed_to, PIECE);
    sum_update(map_ptr(window, summed_to, piece), static_cast<size_t>(piece));
    summed_to += piece;
  }
}

// The strong checksum of the l bytes at offset; the bytes not yet in the
// file checksum go in alongside when they are close enough to share the
// window.
void strong_at(map_window* window, map_window* trail, int64_t offset, int64_t l, char* strong) {
  int64_t span = offset + l - summed_to;
  if (trail == window && summed_to < last_match && span <= MAX_SIDE_BY_SIDE) {
    const char* p = map_ptr(window, summed_to, span);
    get_checksum2_with_stream(p + (offset - summed_to), static_cast<size_t>(l), strong, p,
                              static_cast<size_t>(last_match - summed_to));
    summed_to = last_match;
    return;
  }
  sum_to_last_match(trail);
  get_checksum2(map_ptr(window, offset, l), static_cast<size_t>(l), strong);
}

// Sends the literal bytes from last_match to offset and then block (a block
// index, -1 for the end of the file, -2 for none).  The bytes they cover join
// the file checksum later (sum_to_last_match), at the latest with the end.
void emit_match(int fd, const sum_set* set, map_window* window, int64_t offset, int32_t block) {
  int64_t literal = offset - last_match;
  int32_t block_len = block >= 0 ? set->blocks[block].len : 0;
  if (block >= 0 && opt.verbose > 2) {
    log_message(MSG_INFO, "match at %lld last_match=%lld j=%d len=%d n=%lld\n",
                static_cast<long long>(offset), static_cast<long long>(last_match), block,
                block_len, static_cast<long long>(literal));
  }
  send_token(fd, block, window, last_match, literal, block_len);
  file_counters.file_literal_bytes += literal;
  if (block >= 0) stats.matched_bytes += block_len;

  last_match = offset + block_len;
  if (last_match - summed_to >= MAX_UNSUMMED || block == -1) sum_to_last_match(window);
  if (window != nullptr) progress_update(last_match, window->file_size);
  if (block == -1) progress_end();
}

// A large reply without signatures is all literal data, and three threads
// share it: a reader preads the file a piece ahead, a summer adds each piece
// to the file checksum, and this thread writes the tokens straight from the
// pieces.  Each piece is read once and copied once more, into the channel;
// the checksum, the one cost no thread can avoid, is all the summer does.
// In a local transfer the pieces are lent to the pipe rather than copied
// into it (write_lent: copying into a pipe costs as much as the checksum),
// and a slot is read again only once the child has read what was lent
// from it.  The pieces on the wire are the ones the literal loop of
// match_sums makes.
constexpr int64_t READ_AHEAD_MIN = int64_t{4} << 20;
constexpr size_t READ_AHEAD_PIECE = size_t{1} << 20;  // a multiple of LITERAL_CHUNK
// Sixteen pieces of slack between the reader and the slower of the summer
// and the channel: with six, a moment in which the child was slow to read
// held up the reader and so the summer (a local copy of 1 GiB on a loaded
// machine, medians of four interleaved runs: 1.83 s with 6, 1.59 s with 16,
// 1.67 s with 32).
constexpr int READ_AHEAD_SLOTS = 16;
// Literal tokens per write_vectored call: about one pipe's worth.
constexpr int TOKENS_PER_WRITE = 32;
// Behind each piece, room for the length words of the tokens that start in
// it (they are lent with the data).
constexpr size_t WORDS_ROOM = 4096;
constexpr size_t SLOT_SIZE = READ_AHEAD_PIECE + WORDS_ROOM;

// The pieces go from the reader to the summer and to the writing thread in
// file order, at most READ_AHEAD_SLOTS ahead of the slower of the two: the
// back-pressure that bounds the memory.  A slot's bytes belong to the reader
// until its piece is counted read, and are only read by the others until
// the piece is counted both summed and written.
struct read_ahead {
  worker_mutex m;
  worker_cond slot_free;   // the reader waits here
  worker_cond piece_read;  // the summer and the writer wait here
  char* buf[READ_AHEAD_SLOTS] = {};
  size_t len[READ_AHEAD_SLOTS] GUARDED_BY(m) = {};
  // Piece i lives in slot i % READ_AHEAD_SLOTS; pieces below each count are
  // read, summed, written.  A slot is free once its piece is both summed and
  // written.
  int64_t read GUARDED_BY(m) = 0;
  int64_t summed GUARDED_BY(m) = 0;
  int64_t written GUARDED_BY(m) = 0;
  bool short_read GUARDED_BY(m) = false;  // the file ended early: the rest read as zeros
  int fd = -1;
  int64_t length = 0;
  int64_t pieces = 0;
  std::thread reader;
  std::thread summer;
};

void read_pieces(void* arg) {
  read_ahead* ra = static_cast<read_ahead*>(arg);
  for (int64_t i = 0; i < ra->pieces; i++) {
    int slot = static_cast<int>(i % READ_AHEAD_SLOTS);
    {
      worker_lock lk(ra->m);
      while (i - std::min(ra->summed, ra->written) >= READ_AHEAD_SLOTS) ra->slot_free.wait(lk);
    }
    int64_t off = i * static_cast<int64_t>(READ_AHEAD_PIECE);
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(READ_AHEAD_PIECE), ra->length - off));
    size_t got = 0;
    while (got < want) {
      ssize_t r = pread(ra->fd, ra->buf[slot] + got, want - got, off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < want) memset(ra->buf[slot] + got, 0, want - got);
    {
      worker_lock g(ra->m);
      if (got < want) ra->short_read = true;
      ra->len[slot] = want;
      ra->read = i + 1;
    }
    ra->piece_read.notify_all();
  }
}

void sum_pieces(void* arg) {
  read_ahead* ra = static_cast<read_ahead*>(arg);
  for (int64_t i = 0; i < ra->pieces; i++) {
    int slot = static_cast<int>(i % READ_AHEAD_SLOTS);
    size_t len;
    {
      worker_lock lk(ra->m);
      while (ra->read <= i) ra->piece_read.wait(lk);
      len = ra->len[slot];
    }
    sum_update(ra->buf[slot], len);
    {
      worker_lock g(ra->m);
      ra->summed = i + 1;
    }
    ra->slot_free.notify_one();
  }
}

// The writing side: literal tokens [from, to) of the file, each a length
// word and its bytes, gathered into one write_vectored call per batch.
struct token_writer {
  read_ahead* ra = nullptr;
  int fd = -1;
  bool lend = false;
  struct iovec iov[2 * TOKENS_PER_WRITE + 2] = {};
  int iov_count = 0;
  int tokens = 0;
  int64_t gathered_to = 0;  // file bytes referenced by the gathered tokens
  int64_t ready = 0;        // pieces known to be read
  // Length words used behind each slot's piece, and which piece that was.
  int words_used[READ_AHEAD_SLOTS] = {};
  int64_t words_piece[READ_AHEAD_SLOTS] = {};
  // Lent writes: pieces whose every token has been written (covered), the
  // output position each needs the child to pass before its slot is read
  // again, and the pieces given back so far.
  int64_t covered = 0;
  int64_t lent_until[READ_AHEAD_SLOTS] = {};
  int64_t given_back = 0;
};

// Gives back the slots of covered pieces that the child has read.
void give_back(token_writer* tw) {
  int64_t upto = tw->covered;
  if (tw->lend) {
    int64_t taken = output_taken(tw->fd);
    upto = tw->given_back;
    while (upto < tw->covered && tw->lent_until[upto % READ_AHEAD_SLOTS] <= taken) upto++;
  }
  if (upto == tw->given_back) return;
  tw->given_back = upto;
  read_ahead* ra = tw->ra;
  {
    worker_lock g(ra->m);
    ra->written = upto;
  }
  ra->slot_free.notify_one();
}

// Writes what is gathered and gives back the pieces it covered entirely.
void flush_tokens(token_writer* tw) {
  if (tw->iov_count == 0) return;
  int64_t position = 0;
  if (tw->lend) {
    position = write_lent(tw->fd, tw->iov, tw->iov_count);
  } else {
    write_vectored(tw->fd, tw->iov, tw->iov_count);
  }
  tw->iov_count = 0;
  tw->tokens = 0;
  read_ahead* ra = tw->ra;
  int64_t done = tw->gathered_to == ra->length
                     ? ra->pieces
                     : tw->gathered_to / static_cast<int64_t>(READ_AHEAD_PIECE);
  for (; tw->covered < done; tw->covered++) tw->lent_until[tw->covered % READ_AHEAD_SLOTS] = position;
  give_back(tw);
}

// Waits until every piece up to the one holding byte `last` is read; what is
// gathered is written first, so that the reader never waits on this thread.
// While lent slots are out, the child's reading is looked at every
// millisecond: the reader may be waiting for one of them.
void wait_read(token_writer* tw, int64_t last) {
  int64_t need = last / static_cast<int64_t>(READ_AHEAD_PIECE) + 1;
  if (tw->ready >= need) return;
  read_ahead* ra = tw->ra;
  {
    worker_lock g(ra->m);
    tw->ready = ra->read;
  }
  if (tw->ready >= need) return;
  flush_tokens(tw);
  for (;;) {
    {
      worker_lock lk(ra->m);
      if (tw->lend && tw->given_back < tw->covered) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (ra->read < need && ra->piece_read.wait_until(lk, deadline)) {
        }
      } else {
        while (ra->read < need) ra->piece_read.wait(lk);
      }
      tw->ready = ra->read;
    }
    if (tw->ready >= need) return;
    check_pending_signal();
    give_back(tw);
  }
}

void gather_token(token_writer* tw, int64_t from, int64_t to) {
  wait_read(tw, to - 1);
  // The length word lives behind the piece where the token starts.
  int64_t first = from / static_cast<int64_t>(READ_AHEAD_PIECE);
  int slot = static_cast<int>(first % READ_AHEAD_SLOTS);
  if (tw->words_piece[slot] != first) {
    tw->words_piece[slot] = first;
    tw->words_used[slot] = 0;
  }
  uint8_t* word = reinterpret_cast<uint8_t*>(tw->ra->buf[slot]) + READ_AHEAD_PIECE +
                  4 * static_cast<size_t>(tw->words_used[slot]++);
  encode_int32(word, static_cast<int32_t>(to - from));
  tw->iov[tw->iov_count++] = {word, 4};
  tw->tokens++;
  // The bytes lie in one piece or, near the end, in two.
  while (from < to) {
    int64_t piece = from / static_cast<int64_t>(READ_AHEAD_PIECE);
    int64_t piece_start = piece * static_cast<int64_t>(READ_AHEAD_PIECE);
    int64_t until = std::min(to, piece_start + static_cast<int64_t>(READ_AHEAD_PIECE));
    char* base = tw->ra->buf[piece % READ_AHEAD_SLOTS];
    tw->iov[tw->iov_count++] = {base + (from - piece_start), static_cast<size_t>(until - from)};
    from = until;
  }
  tw->gathered_to = to;
  if (tw->tokens == TOKENS_PER_WRITE) flush_tokens(tw);
}

// Maps the slots and starts the reader and the summer on window's file.
void start_read_ahead(read_ahead* ra, map_window* window, int64_t length, const char* operation) {
  ra->fd = window->fd;
  ra->length = length;
  ra->pieces = (length + static_cast<int64_t>(READ_AHEAD_PIECE) - 1) /
               static_cast<int64_t>(READ_AHEAD_PIECE);
  // Mapped, not allocated: a mapping's pages stay the pipe's after it is
  // gone, where freed heap memory could be written again while lent.
  for (char*& b : ra->buf) {
    void* p = mmap(nullptr, SLOT_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) out_of_memory(operation);
    b = static_cast<char*>(p);
  }
  // Signals stay with this thread, which handles them at its next wait.
  worker_start_or_die(&ra->reader, read_pieces, ra, operation);
  worker_start_or_die(&ra->summer, sum_pieces, ra, operation);
}

// Joins both helpers once the whole file went out and releases the slots.
void end_read_ahead(read_ahead* ra, map_window* window, int64_t length) {
  worker_join(&ra->reader);
  worker_join(&ra->summer);
  bool short_read;
  {
    worker_lock g(ra->m);
    short_read = ra->short_read;
  }
  if (short_read) window->short_read = true;
  for (char* b : ra->buf) munmap(b, SLOT_SIZE);
  last_match = length;
  summed_to = length;
}

bool send_whole_file_ahead(int fd, map_window* window, int64_t length) {
  read_ahead ra;
  start_read_ahead(&ra, window, length, "send_whole_file_ahead");

  // The literal loop's boundaries: every LITERAL_CHUNK up to length - LITERAL_CHUNK,
  // then the end.
  token_writer tw;
  tw.ra = &ra;
  tw.fd = fd;
  tw.lend = opt.local_transfer && output_can_lend(fd);
  int64_t from = 0;
  auto emit = [&](int64_t to) {
    gather_token(&tw, from, to);
    file_counters.file_literal_bytes += to - from;
    progress_update(to, length);
    from = to;
  };
  for (int64_t j = 0; j < length - LITERAL_CHUNK; j += LITERAL_CHUNK)
    emit(std::min(j + LITERAL_CHUNK, length - LITERAL_CHUNK));
  emit(length);
  flush_tokens(&tw);
  write_int32(fd, 0);
  progress_end();
  end_read_ahead(&ra, window, length);
  return true;
}

// Under --compress the same reader and summer feed this thread, which
// compresses each piece straight from its slot (the token layer copies it
// into the compressor's window) in the literal loop's chunks: the checksum
// and the reading leave the compressor's thread, which bounds a -z copy.
bool send_whole_file_deflated(int fd, map_window* window, int64_t length) {
  read_ahead ra;
  start_read_ahead(&ra, window, length, "send_whole_file_deflated");

  // The literal loop's boundaries: every LITERAL_CHUNK up to length - LITERAL_CHUNK,
  // then the end; a chunk that spans two pieces goes in two calls.
  int64_t from = 0;
  int64_t have = 0;  // pieces read
  auto send_range = [&](int64_t to, int32_t token) {
    while (from < to) {
      int64_t piece = from / static_cast<int64_t>(READ_AHEAD_PIECE);
      if (have <= piece) {
        worker_lock lk(ra.m);
        while (ra.read <= piece) ra.piece_read.wait(lk);
        have = ra.read;
      }
      int64_t piece_start = piece * static_cast<int64_t>(READ_AHEAD_PIECE);
      int64_t until = std::min(to, piece_start + static_cast<int64_t>(READ_AHEAD_PIECE));
      send_deflated_literals(fd, until == to ? token : -2,
                             ra.buf[piece % READ_AHEAD_SLOTS] + (from - piece_start),
                             static_cast<int32_t>(until - from));
      file_counters.file_literal_bytes += until - from;
      from = until;
      // A piece fully taken by the compressor is free for the reader.
      int64_t done = from == length ? ra.pieces : from / static_cast<int64_t>(READ_AHEAD_PIECE);
      bool freed = false;
      {
        worker_lock g(ra.m);
        if (done > ra.written) {
          ra.written = done;
          freed = true;
        }
      }
      if (freed) ra.slot_free.notify_one();
    }
    progress_update(to, length);
  };
  for (int64_t j = 0; j < length - LITERAL_CHUNK; j += LITERAL_CHUNK) {
    send_range(std::min(j + LITERAL_CHUNK, length - LITERAL_CHUNK), -2);
    check_pending_signal();
  }
  send_range(length, -1);
  progress_end();
  end_read_ahead(&ra, window, length);
  return true;
}

// The search's inner loop (performance-critical; see bench/delta_bench.cc):
// rolls the window of k bytes over p from offset 0 while the filter rules out
// every block, up to todo offsets, with the window full length throughout
// (p holds todo + k bytes).  Returns the number of offsets rolled past; the
// one it stopped at (when below todo) is for the tag walk.  tag_hits counts
// the offsets whose tag has an entry: only worth its cost when it is shown
// (--verbose 2 and up), so it is counted only under CountTags.
template <bool CountTags>
int64_t roll_unmatched(const char* p, int64_t todo, uint32_t k, uint32_t* s1, uint32_t* s2,
                       int64_t* tag_hit_count) {
  const uint32_t* filter = weak_bits;
  const int shift = weak_shift;
  uint32_t a = *s1, b = *s2;
  int64_t hits = 0;
  int64_t i = 0;
  for (; i < todo; i++) {
    if (weak_filter_passes(filter, (b << 16) | (a & 0xFFFF), shift)) break;
    if (CountTags) hits += test_bit(tag_bits, (a + b) & 0xFFFF);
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

__attribute__((target("avx2"))) int64_t roll_unmatched_avx2(const char* p, int64_t todo,
                                                            uint32_t k, uint32_t* s1,
                                                            uint32_t* s2) {
  const __m256i word7 = _mm256_set1_epi16(0x0F0E);
  const __m256i kv = _mm256_set1_epi16(static_cast<int16_t>(k & 0xFFFF));
  const __m128i shift = _mm_cvtsi32_si128(weak_shift);
  const uint32_t* filter = weak_bits;
  const int* words = reinterpret_cast<const int*>(filter);
  __m256i base1 = _mm256_set1_epi16(static_cast<int16_t>(*s1 & 0xFFFF));
  __m256i base2 = _mm256_set1_epi16(static_cast<int16_t>(*s2 & 0xFFFF));
  int64_t i = 0;
  for (; i + 16 <= todo; i += 16) {
    __m256i out = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    __m256i in =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)));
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
        if (some_block_has((uint32_t{v2[j]} << 16) | v1[j])) {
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
  i += roll_unmatched<false>(p + i, todo - i, k, &a, &b, &unused);
  *s1 = a;
  *s2 = b;
  return i;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

void search_matches(int fd, const sum_set* set, map_window* window, int64_t length) {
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

  do {
    // Fast part: offsets whose weak checksum is in no block (by the filter)
    // while the window is full length, stopping before the offset at which
    // literal data must be flushed.
    bool advanced = false;
    bool try_fast = !after_match;
    after_match = false;
    int64_t lim = std::min(end, length - k);
    int64_t lag_at = last_match + LAG + n;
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
      int64_t ask = !inside && need > MAP_WINDOW_SIZE / 4 ? std::min(2 * need, length - offset)
                                                          : need;
      const char* p = map_ptr(window, offset, ask);
      int64_t hits = 0;
      int64_t i;
      if (opt.verbose > 1) {
        i = roll_unmatched<true>(p, lim - offset, static_cast<uint32_t>(k), &s1, &s2, &hits);
#if defined(__x86_64__)
      } else if (have_avx2()) {
        i = roll_unmatched_avx2(p, lim - offset, static_cast<uint32_t>(k), &s1, &s2);
#endif
      } else {
        i = roll_unmatched<false>(p, lim - offset, static_cast<uint32_t>(k), &s1, &s2, &hits);
      }
      file_counters.tag_hits += hits;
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
    int32_t j = tag_index[t];
    if (j != -1) {
      file_counters.tag_hits++;
      for (; j < set->count && tag_entries[j].tag == t; j++) {
        if (tag_entries[j].sum1 != sum) continue;
        int32_t b = tag_entries[j].block;
        // The sums describe the k bytes here; a block of another length is
        // not these bytes, and one longer than what is left would take the
        // search past the end of the file (the receiver chose the lengths).
        if (set->blocks[b].len != k) continue;
        if (opt.verbose > 3) {
          log_message(MSG_INFO, "potential match at %lld target=%d %d sum=%08x\n",
                      static_cast<long long>(offset), j, b, sum);
        }
        if (!strong_is_current) {
          strong_at(window, trail, offset, std::min<int64_t>(n, length - offset), strong);
          file_counters.strong_sums++;
          strong_is_current = true;
        }
        if (memcmp(strong, set->blocks[b].strong_sum, static_cast<size_t>(strong_sum_length)) !=
            0) {
          file_counters.false_alarms++;
          continue;
        }
        emit_match(fd, set, trail, offset, b);
        file_counters.matches++;
        offset += set->blocks[b].len;
        k = std::min<int64_t>(n, length - offset);
        sum = k > 0 ? weak_checksum(map_ptr(window, offset, k), static_cast<size_t>(k)) : 0;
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
    if (offset - last_match >= LAG + n && end - offset > LAG) {
      emit_match(fd, set, trail, offset - n, -2);
    }
    offset++;
  } while (offset < end);

  emit_match(fd, set, trail, length, -1);
  if (trail->short_read) window->short_read = true;
}

}  // namespace

void match_sums(int fd, sum_set* set, map_window* window, int64_t length) {
  last_match = 0;
  summed_to = 0;
  file_counters = match_counters{};
  sum_init(checksum_seed);

  if (length > 0 && set != nullptr && set->count > 0) {
    build_hash_table(set);
    if (opt.verbose > 2) log_message(MSG_INFO, "built hash table\n");
    search_matches(fd, set, window, length);
    if (opt.verbose > 2) log_message(MSG_INFO, "done hash search\n");
  } else if (window != nullptr && length >= READ_AHEAD_MIN &&
             threads_allowed(THREADS_WHOLE_FILE_AHEAD, thread_settings_of(opt))) {
    if (opt.compress) {
      send_whole_file_deflated(fd, window, length);
    } else {
      send_whole_file_ahead(fd, window, length);
    }
  } else {
    for (int64_t j = 0; j < length - LITERAL_CHUNK; j += LITERAL_CHUNK) {
      emit_match(fd, set, window, std::min(j + LITERAL_CHUNK, length - LITERAL_CHUNK), -2);
      // Summed while the piece just sent is still in the window: a sum that
      // trails far behind would pull the window back and read it twice.
      sum_to_last_match(window);
    }
    emit_match(fd, set, window, length, -1);
  }

  char file_sum[SUM_LENGTH];
  sum_end(file_sum);
  // Part of what went out were zeros standing for bytes the file no longer
  // had: the checksum of the bytes sent, changed, so that no receiver can
  // take them for the file.
  if (window != nullptr && window->short_read) file_sum[0] = static_cast<char>(file_sum[0] ^ 0x01);
  if (remote_version >= 14) {
    if (opt.verbose > 2) log_message(MSG_INFO, "sending file_sum\n");
    write_bytes(fd, file_sum, SUM_LENGTH);
  }
  if (tag_entries != nullptr) {
    reset_tag_index(set);
    free_hash_table();
  }
  if (opt.verbose > 2) {
    log_message(MSG_INFO, "false_alarms=%lld tag_hits=%lld matches=%lld\n",
                static_cast<long long>(file_counters.false_alarms),
                static_cast<long long>(file_counters.tag_hits),
                static_cast<long long>(file_counters.matches));
  }
  run_counters.tag_hits += file_counters.tag_hits;
  run_counters.false_alarms += file_counters.false_alarms;
  run_counters.matches += file_counters.matches;
  stats.literal_bytes += file_counters.file_literal_bytes;
}

void send_whole_buffer(int fd, const char* data, int64_t length, const char* file_sum,
                       bool short_read) {
  file_counters = match_counters{};
  // The literal loop's boundaries: every LITERAL_CHUNK up to
  // length - LITERAL_CHUNK, then the end; each run is one token.
  // Under --compress the same runs go through the compressed token stream,
  // the last one with the end token.
  int64_t from = 0;
  auto emit = [&](int64_t to, int32_t token) {
    if (opt.compress) {
      send_deflated_literals(fd, token, data + from, static_cast<int32_t>(to - from));
    } else {
      write_int32(fd, static_cast<int32_t>(to - from));
      write_bytes(fd, data + from, static_cast<size_t>(to - from));
    }
    progress_update(to, length);
    from = to;
  };
  for (int64_t j = 0; j < length - LITERAL_CHUNK; j += LITERAL_CHUNK)
    emit(std::min(j + LITERAL_CHUNK, length - LITERAL_CHUNK), -2);
  if (opt.compress) {
    emit(length, -1);
  } else {
    if (length > from) emit(length, -2);
    write_int32(fd, 0);
  }
  progress_end();
  file_counters.file_literal_bytes = length;
  last_match = length;
  summed_to = length;
  char sum[SUM_LENGTH];
  memcpy(sum, file_sum, SUM_LENGTH);
  if (short_read) sum[0] = static_cast<char>(sum[0] ^ 0x01);
  if (remote_version >= 14) write_bytes(fd, sum, SUM_LENGTH);
  stats.literal_bytes += length;
}

void report_match_totals() {
  if (opt.verbose > 1) {
    log_message(MSG_INFO, "total: matches=%lld  tag_hits=%lld  false_alarms=%lld data=%.0f\n",
                static_cast<long long>(run_counters.matches),
                static_cast<long long>(run_counters.tag_hits),
                static_cast<long long>(run_counters.false_alarms),
                static_cast<double>(stats.literal_bytes));
  }
}

const match_counters& last_match_counters() { return file_counters; }

}  // namespace kavit
