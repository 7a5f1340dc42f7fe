// The compressor and its block encoder on their own: parameter checks, flush
// modes and their repeats, history insertion, the choice of block type, and
// Huffman trees that need their lengths limited.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "compress/compress_test_util.h"
#include "compress/gzip_oracle.h"
#include "compress/trees.h"

namespace kavit {
namespace {

using kavit_test::bytes;

// A compressor driven by hand, one call at a time.
struct compressor {
  compress_stream s;
  bytes out = bytes(1 << 20);
  int init_result;

  explicit compressor(int level = 6, int strategy = 0, int window_bits = -15) {
    init_result = deflate_init(&s, level, COMP_DEFLATED, window_bits, 8, strategy,
                               COMP_ENGINE_VERSION, sizeof s);
    s.out_next = out.data();
    s.out_avail = static_cast<uint32_t>(out.size());
  }
  ~compressor() {
    if (s.state != nullptr) deflate_end(&s);
  }
  int call(const bytes& in, int flush) {
    s.in_next = in.data();
    s.in_avail = static_cast<uint32_t>(in.size());
    return deflate(&s, flush);
  }
  bytes output() const { return bytes(out.begin(), out.begin() + static_cast<long>(s.out_total)); }
};

bool ends_in_sync_marker(const bytes& b) {
  static const uint8_t marker[4] = {0x00, 0x00, 0xff, 0xff};
  return b.size() >= 4 && std::memcmp(b.data() + b.size() - 4, marker, 4) == 0;
}

// Our decoder in small pieces, gzip, and libdeflate when the build has it.
bool decodes_everywhere(const bytes& stream, const bytes& expected) {
  bytes ours;
  if (kavit_test::inflate_buffer(stream, &ours, 50, 333) != COMP_STREAM_END || ours != expected) {
    return false;
  }
  kavit_test::gzip_oracle gzip;
  gzip.add("stream", stream, expected);
  std::string why = gzip.check();
  if (!why.empty()) {
    ADD_FAILURE() << why;
    return false;
  }
#ifdef KAVIT_HAVE_LIBDEFLATE
  if (!kavit_test::libdeflate_decodes(stream, expected)) return false;
#endif
  return true;
}

TEST(Deflate, InitRejectsBadParameters) {
  struct row {
    const char* name;
    int level, method, window_bits, mem_level, strategy;
    const char* version;
    int record_size;
    int expected;
  };
  const int rs = sizeof(compress_stream);
  const row rows[] = {
      {"defaults", -1, 8, -15, 8, 0, "1.1.2", rs, COMP_OK},
      {"smallest window", 9, 8, -8, 1, 2, "1.1.2", rs, COMP_OK},
      {"wrapped", 0, 8, 15, 9, 1, "1.2.3", rs, COMP_OK},
      {"no version", 6, 8, -15, 8, 0, nullptr, rs, COMP_VERSION_ERROR},
      {"other major version", 6, 8, -15, 8, 0, "2.1.2", rs, COMP_VERSION_ERROR},
      {"record size", 6, 8, -15, 8, 0, "1.1.2", rs - 8, COMP_VERSION_ERROR},
      {"window bits 7", 6, 8, -7, 8, 0, "1.1.2", rs, COMP_STREAM_ERROR},
      {"window bits 16", 6, 8, 16, 8, 0, "1.1.2", rs, COMP_STREAM_ERROR},
      {"method 7", 6, 7, -15, 8, 0, "1.1.2", rs, COMP_STREAM_ERROR},
      {"memory level 0", 6, 8, -15, 0, 0, "1.1.2", rs, COMP_STREAM_ERROR},
      {"memory level 10", 6, 8, -15, 10, 0, "1.1.2", rs, COMP_STREAM_ERROR},
      {"level 10", 10, 8, -15, 8, 0, "1.1.2", rs, COMP_STREAM_ERROR},
      {"level -2", -2, 8, -15, 8, 0, "1.1.2", rs, COMP_STREAM_ERROR},
      {"strategy 3", 6, 8, -15, 8, 3, "1.1.2", rs, COMP_STREAM_ERROR},
      {"strategy -1", 6, 8, -15, 8, -1, "1.1.2", rs, COMP_STREAM_ERROR},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    compress_stream s;
    EXPECT_EQ(deflate_init(&s, r.level, r.method, r.window_bits, r.mem_level, r.strategy, r.version,
                           r.record_size),
              r.expected);
    EXPECT_EQ(s.state != nullptr, r.expected == COMP_OK);
    if (s.state != nullptr) {
      EXPECT_EQ(deflate_end(&s), COMP_OK);
    }
  }
  EXPECT_EQ(deflate_init(nullptr, 6, 8, -15, 8, 0, "1.1.2", rs), COMP_STREAM_ERROR);
}

// Allocation hooks that fail from the n-th request on and count what is
// still held.
struct failing_allocator {
  int fail_at;
  int calls = 0;
  int held = 0;
  static void* alloc(void* arg, size_t items, size_t size) {
    auto* a = static_cast<failing_allocator*>(arg);
    if (++a->calls >= a->fail_at) return nullptr;
    a->held++;
    return calloc(items, size);
  }
  static void release(void* arg, void* block) {
    static_cast<failing_allocator*>(arg)->held--;
    free(block);
  }
};

TEST(Deflate, FailedAllocationFreesWhatItGot) {
  for (int fail_at = 1; fail_at <= 8; fail_at++) {
    SCOPED_TRACE(fail_at);
    failing_allocator a{fail_at};
    compress_stream s;
    s.alloc_hook = failing_allocator::alloc;
    s.release_hook = failing_allocator::release;
    s.hook_arg = &a;
    int r = deflate_init(&s, 6, COMP_DEFLATED, -15, 8, 0, COMP_ENGINE_VERSION, sizeof s);
    if (r == COMP_OK) {
      EXPECT_EQ(deflate_end(&s), COMP_OK);
      EXPECT_EQ(a.held, 0);
      break;  // every allocation has been tried
    }
    EXPECT_EQ(r, COMP_MEM_ERROR);
    EXPECT_STREQ(s.message, "insufficient memory");
    EXPECT_EQ(a.held, 0);
  }
}

TEST(Deflate, CallErrors) {
  bytes data = kavit_test::to_bytes("some data some data some data");
  {
    compressor c;
    EXPECT_EQ(deflate(&c.s, 6), COMP_STREAM_ERROR);
    EXPECT_EQ(deflate(&c.s, -1), COMP_STREAM_ERROR);
    EXPECT_EQ(c.s.message, nullptr);
    c.s.out_avail = 0;
    EXPECT_EQ(c.call(data, FLUSH_NONE), COMP_BUF_ERROR);
    EXPECT_STREQ(c.s.message, "buffer error");
    c.s.out_next = nullptr;
    c.s.out_avail = 100;
    EXPECT_EQ(c.call(data, FLUSH_NONE), COMP_STREAM_ERROR);
    EXPECT_STREQ(c.s.message, "stream error");
  }
  {
    compressor c;
    c.s.in_next = nullptr;
    c.s.in_avail = 5;
    EXPECT_EQ(deflate(&c.s, FLUSH_NONE), COMP_STREAM_ERROR);
  }
  {
    // Given data but not finished: deflate_end reports it; a finished stream
    // takes nothing but FLUSH_FINISH.
    compressor c;
    ASSERT_EQ(c.call(data, FLUSH_NONE), COMP_OK);
    EXPECT_EQ(deflate_end(&c.s), COMP_DATA_ERROR);
    EXPECT_EQ(deflate_end(&c.s), COMP_STREAM_ERROR);
  }
  {
    compressor c;
    ASSERT_EQ(c.call(data, FLUSH_FINISH), COMP_STREAM_END);
    EXPECT_EQ(c.call({}, FLUSH_SYNC), COMP_STREAM_ERROR);
    EXPECT_EQ(c.call({}, FLUSH_FINISH), COMP_STREAM_END);
    EXPECT_EQ(c.call(data, FLUSH_FINISH), COMP_BUF_ERROR);
    EXPECT_EQ(deflate_end(&c.s), COMP_OK);
  }
  EXPECT_EQ(deflate(nullptr, FLUSH_NONE), COMP_STREAM_ERROR);
  EXPECT_EQ(deflate_reset(nullptr), COMP_STREAM_ERROR);
}

TEST(Deflate, SyncFlushEndsInMarkerAndARepeatHasNothingToDo) {
  bytes data = kavit_test::file_prefix("/usr/include/stdio.h", 5000);
  compressor c;
  ASSERT_EQ(c.call(data, FLUSH_NONE), COMP_OK);
  ASSERT_EQ(c.call({}, FLUSH_SYNC), COMP_OK);
  bytes first = c.output();
  EXPECT_TRUE(ends_in_sync_marker(first));
  EXPECT_EQ(c.call({}, FLUSH_SYNC), COMP_BUF_ERROR);
  EXPECT_EQ(c.call({}, FLUSH_NONE), COMP_BUF_ERROR);
  EXPECT_TRUE(c.output() == first);
  // A stronger flush with no new data still ends a block.
  ASSERT_EQ(c.call({}, FLUSH_FULL), COMP_OK);
  EXPECT_TRUE(ends_in_sync_marker(c.output()));
  EXPECT_GT(c.output().size(), first.size());

  // The decoder has everything so far, and stands at the sync point once
  // the marker's last four bytes are left out.
  bytes without_tail(first.begin(), first.end() - 4);
  compress_stream d;
  ASSERT_EQ(inflate_init(&d, -15, COMP_ENGINE_VERSION, sizeof d), COMP_OK);
  bytes got(data.size() + 10);
  d.in_next = without_tail.data();
  d.in_avail = static_cast<uint32_t>(without_tail.size());
  d.out_next = got.data();
  d.out_avail = static_cast<uint32_t>(got.size());
  EXPECT_EQ(inflate(&d, FLUSH_SYNC), COMP_OK);
  EXPECT_EQ(d.out_total, data.size());
  EXPECT_EQ(inflate_sync_point(&d), 1);
  d.in_next = first.data() + first.size() - 4;
  d.in_avail = 4;
  EXPECT_EQ(inflate(&d, FLUSH_SYNC), COMP_OK);
  EXPECT_EQ(d.in_avail, 0u);
  EXPECT_EQ(d.out_total, data.size());
  EXPECT_EQ(inflate_sync_point(&d), 0);
  inflate_end(&d);
}

TEST(Deflate, RepeatAfterOutputRanOutGivesOkAndNothingMore) {
  // What the token layer does when a sync flush fills its area exactly:
  // call again with no input, which must be COMP_OK and add nothing.
  bytes data = kavit_test::random_data(3000, 3);
  compressor whole;
  ASSERT_EQ(whole.call(data, FLUSH_SYNC), COMP_OK);
  const bytes expected = whole.output();

  compressor c;
  c.s.out_avail = static_cast<uint32_t>(expected.size());
  ASSERT_EQ(c.call(data, FLUSH_SYNC), COMP_OK);
  ASSERT_EQ(c.s.out_avail, 0u);
  c.s.out_avail = 100;
  EXPECT_EQ(c.call({}, FLUSH_SYNC), COMP_OK);
  EXPECT_EQ(c.s.out_avail, 100u);
  EXPECT_EQ(c.call({}, FLUSH_SYNC), COMP_BUF_ERROR);
  EXPECT_TRUE(c.output() == expected);
}

TEST(Deflate, FullFlushLetsTheRestDecodeOnItsOwn) {
  bytes data = kavit_test::file_prefix("/usr/include/stdlib.h", 8000);
  for (int flush : {FLUSH_SYNC, FLUSH_FULL}) {
    SCOPED_TRACE(flush);
    compressor c;
    ASSERT_EQ(c.call(data, flush), COMP_OK);
    size_t cut = c.s.out_total;
    ASSERT_EQ(c.call(data, FLUSH_FINISH), COMP_STREAM_END);
    bytes out = c.output();
    bytes rest(out.begin() + static_cast<long>(cut), out.end());
    bytes decoded;
    int r = kavit_test::inflate_buffer(rest, &decoded, 1 << 20, 1 << 20);
    // After a sync flush the second copy refers back to the first; after a
    // full flush it cannot.
    if (flush == FLUSH_FULL) {
      EXPECT_EQ(r, COMP_STREAM_END);
      EXPECT_TRUE(decoded == data);
    } else {
      EXPECT_LT(rest.size(), 100u);
      EXPECT_NE(r, COMP_STREAM_END);
    }
  }
}

TEST(Deflate, PartialFlushLetsTheDecoderDeliverEverything) {
  // After each partial flush a decoder fed all output so far has produced
  // all input so far, whatever the bit position the blocks ended at.
  bytes data = kavit_test::file_prefix("/usr/include/unistd.h", 30000);
  compressor c;
  compress_stream d;
  ASSERT_EQ(inflate_init(&d, -15, COMP_ENGINE_VERSION, sizeof d), COMP_OK);
  bytes got(data.size() + 10);
  d.out_next = got.data();
  d.out_avail = static_cast<uint32_t>(got.size());
  size_t fed = 0, pos = 0;
  std::mt19937 gen(5);
  while (pos < data.size()) {
    size_t n = std::min<size_t>(data.size() - pos, 1 + gen() % 700);
    bytes piece(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
    pos += n;
    ASSERT_EQ(c.call(piece, FLUSH_PARTIAL), COMP_OK);
    d.in_next = c.out.data() + fed;
    d.in_avail = static_cast<uint32_t>(c.s.out_total - fed);
    fed = c.s.out_total;
    int r = inflate(&d, FLUSH_NONE);
    ASSERT_TRUE(r == COMP_OK || r == COMP_BUF_ERROR);
    ASSERT_EQ(d.out_total, pos);
  }
  EXPECT_TRUE(bytes(got.begin(), got.begin() + static_cast<long>(pos)) == data);
  inflate_end(&d);
}

TEST(Deflate, InsertedHistoryIsReachableButEmitsNothing) {
  bytes hundred = kavit_test::random_data(100, 11);
  for (int level = 1; level <= 9; level++) {
    SCOPED_TRACE(level);
    compressor c(level);
    ASSERT_EQ(c.call(hundred, FLUSH_INSERT_ONLY), COMP_OK);
    EXPECT_EQ(c.s.in_avail, 0u);
    EXPECT_EQ(c.s.out_total, 0u);
    EXPECT_EQ(c.s.out_avail, c.out.size());
    ASSERT_EQ(c.call(hundred, FLUSH_SYNC), COMP_OK);
    EXPECT_LT(c.s.out_total, 20u);
  }

  // Insert 40000 bytes: only the last 32 KiB of them can be referred to.
  bytes history = kavit_test::random_data(40000, 12);
  bytes old_part(history.begin() + 1000, history.begin() + 3000);
  bytes recent_part(history.end() - 3000, history.end() - 1000);
  for (const bytes* part : {&old_part, &recent_part}) {
    compressor c;
    ASSERT_EQ(c.call(history, FLUSH_INSERT_ONLY), COMP_OK);
    ASSERT_EQ(c.call(*part, FLUSH_FINISH), COMP_STREAM_END);
    bytes stream = kavit_test::stored_blocks(history);
    bytes out = c.output();
    stream.insert(stream.end(), out.begin(), out.end());
    bytes expected = history;
    expected.insert(expected.end(), part->begin(), part->end());
    bytes decoded;
    EXPECT_EQ(kavit_test::inflate_buffer(stream, &decoded, 4096, 4096), COMP_STREAM_END);
    EXPECT_TRUE(decoded == expected);
    if (part == &old_part) {
      EXPECT_GT(out.size(), part->size());
    } else {
      EXPECT_LT(out.size(), 40u);
    }
  }
}

TEST(Deflate, InsertOnlyRefusesWhileDataAwaitsOutput) {
  // Bytes still in the lookahead would otherwise count as history and
  // never be sent.
  compressor c;
  bytes data = kavit_test::random_data(1000, 13);
  ASSERT_EQ(c.call(data, FLUSH_NONE), COMP_OK);
  EXPECT_EQ(c.call(data, FLUSH_INSERT_ONLY), COMP_STREAM_ERROR);
  ASSERT_EQ(c.call({}, FLUSH_SYNC), COMP_OK);
  EXPECT_EQ(c.call(data, FLUSH_INSERT_ONLY), COMP_OK);
}

TEST(Deflate, ResetStartsAFreshStream) {
  bytes data = kavit_test::file_prefix("/usr/include/string.h", 6000);
  compressor fresh;
  ASSERT_EQ(fresh.call(data, FLUSH_FINISH), COMP_STREAM_END);

  compressor c;
  bytes other = kavit_test::random_data(50000, 14);
  ASSERT_EQ(c.call(other, FLUSH_SYNC), COMP_OK);
  ASSERT_EQ(deflate_reset(&c.s), COMP_OK);
  EXPECT_EQ(c.s.out_total, 0u);
  EXPECT_EQ(c.s.data_kind, DATA_UNKNOWN);
  c.s.out_next = c.out.data();
  c.s.out_avail = static_cast<uint32_t>(c.out.size());
  ASSERT_EQ(c.call(data, FLUSH_FINISH), COMP_STREAM_END);
  EXPECT_TRUE(c.output() == fresh.output());
  EXPECT_EQ(c.s.data_kind, DATA_TEXT);
}

TEST(Deflate, BlockTypeIsTheShortest) {
  // 3 header bits: final flag, then the type (0 stored, 1 fixed, 2 dynamic).
  struct row {
    const char* name;
    bytes data;
    int type;
  };
  const row rows[] = {
      {"short text", kavit_test::to_bytes("hello, hello"), 1},
      {"long text", kavit_test::file_prefix("/usr/include/stdio.h", 20000), 2},
      {"random", kavit_test::random_data(20000, 15), 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = kavit_test::deflate_buffer(r.data, 6, 0, FLUSH_NONE);
    ASSERT_TRUE(res.ok);
    EXPECT_EQ((res.out[0] >> 1) & 3, r.type);
  }
}

TEST(Deflate, IncompressibleDataCostsOnlyBlockFraming) {
  bytes data = kavit_test::random_data(300000, 16);
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    auto res = kavit_test::deflate_buffer(data, level, 0, FLUSH_NONE, 50000);
    ASSERT_TRUE(res.ok);
    // One stored block per full symbol buffer (16383 symbols), 5 bytes each.
    EXPECT_LE(res.out.size(), data.size() + 5 * (data.size() / 16383 + 2));
    EXPECT_TRUE(decodes_everywhere(res.out, data));
  }
}

TEST(Deflate, DataThatStopsAndStartsCompressing) {
  // Incompressible stretches go out stored without a search; whatever
  // follows them must still be found compressible: text, a short random
  // piece repeated (flat byte counts, but repeats), and a repeat of data
  // from before a random stretch.  Fed in pieces of boundary sizes, with and
  // without a sync flush after each.
  bytes text = kavit_test::file_prefix("/usr/include/stdlib.h", 60000);
  bytes piece = kavit_test::random_data(3000, 21);
  bytes data = kavit_test::random_data(100000, 20);
  data.insert(data.end(), text.begin(), text.end());
  bytes noise = kavit_test::random_data(50000, 22);
  data.insert(data.end(), noise.begin(), noise.end());
  for (int i = 0; i < 20; i++) data.insert(data.end(), piece.begin(), piece.end());
  bytes before = kavit_test::random_data(12000, 23);
  data.insert(data.end(), before.begin(), before.end());
  bytes gap = kavit_test::random_data(18000, 24);
  data.insert(data.end(), gap.begin(), gap.end());
  data.insert(data.end(), before.begin(), before.end());
#ifdef KAVIT_HAVE_LIBDEFLATE
  // The oracle splits blocks where the statistics change, which a block of
  // 16383 symbols cannot match exactly at each change; gzip -6 comes out
  // about 0.15% above the oracle here.
  size_t reference = kavit_test::libdeflate_compress(data, 6).size();
#else
  size_t reference = data.size();
#endif
  for (int level : {1, 6, 9}) {
    for (int flush : {FLUSH_NONE, FLUSH_SYNC}) {
      for (size_t step :
           {size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(32768), size_t(70001)}) {
        SCOPED_TRACE("level " + std::to_string(level) + " flush " + std::to_string(flush) +
                     " piece " + std::to_string(step));
        if (step == 1 && flush == FLUSH_SYNC) continue;  // 5 bytes of marker per byte
        auto res = kavit_test::deflate_buffer(data, level, 0, flush, step);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_TRUE(decodes_everywhere(res.out, data));
        if (level == 6 && flush == FLUSH_NONE) {
          EXPECT_LE(res.out.size(), reference * 102 / 100);
        }
      }
    }
  }
}

TEST(Deflate, CompressibleDataAfterMegabytesOfNoiseIsFound) {
  // Deep in incompressible data only the first part of each stretch is
  // tested; text that starts anywhere after 1.5 MiB of noise (at a stretch
  // boundary or inside one) must still come out compressed, losing at most
  // a stretch (16 KiB) to the stored blocks.
  bytes text = kavit_test::file_prefix("/usr/include/stdlib.h", 60000);
  for (size_t noise_len : {size_t(3) << 19, (size_t(3) << 19) + 5000}) {
    SCOPED_TRACE(noise_len);
    bytes data = kavit_test::random_data(noise_len, 31);
    data.insert(data.end(), text.begin(), text.end());
    auto alone = kavit_test::deflate_buffer(text, 6, 0, FLUSH_NONE, 32768);
    auto res = kavit_test::deflate_buffer(data, 6, 0, FLUSH_NONE, 32768);
    ASSERT_TRUE(alone.ok && res.ok);
    EXPECT_TRUE(decodes_everywhere(res.out, data));
    EXPECT_LE(res.out.size(), noise_len + noise_len / 1000 + alone.out.size() + 16384);
  }
}

TEST(Deflate, WrappedStreamCarriesItsChecksum) {
  bytes data = kavit_test::file_prefix("/usr/include/fcntl.h", 20000);
  for (size_t step : {size_t(1) << 20, size_t(1)}) {
    auto res = kavit_test::deflate_buffer(data, 6, 0, FLUSH_NONE, 3000, step, 15);
    ASSERT_TRUE(res.ok) << res.error;
#ifdef KAVIT_HAVE_LIBDEFLATE
    EXPECT_TRUE(kavit_test::libdeflate_decodes(res.out, data, true));
#endif
    bytes decoded;
    EXPECT_EQ(kavit_test::inflate_buffer(res.out, &decoded, 100, 1000, 1, 15), COMP_STREAM_END);
    EXPECT_TRUE(decoded == data);
  }
}

// --- the block encoder on chosen symbols ----------------------------------

// A block encoder with its buffers, fed symbols directly.
struct encoder {
  block_encoder e;
  int data_kind = DATA_UNKNOWN;
  bytes pending = bytes(200000);
  std::vector<uint16_t> dist = std::vector<uint16_t>(16384);
  bytes value = bytes(16384);
  bytes expected;  // what the symbols decode to

  explicit encoder(int level = 6) {
    e.level = level;
    e.data_kind = &data_kind;
    e.pending.buf = pending.data();
    e.pending.capacity = pending.size();
    e.pending.next = pending.data();
    e.symbols.dist = dist.data();
    e.symbols.value = value.data();
    e.symbols.size = 16384;
    tr_init(&e);
  }
  void literal(uint8_t c) {
    ASSERT_FALSE(tr_tally_lit(&e, c));
    expected.push_back(c);
  }
  void match(uint32_t distance, uint32_t length) {
    ASSERT_LE(distance, expected.size());
    ASSERT_FALSE(tr_tally_dist(&e, distance, length - 3));
    for (uint32_t i = 0; i < length; i++) expected.push_back(expected[expected.size() - distance]);
  }
  bytes finish() {
    flush_block(&e, nullptr, expected.size(), true);
    return bytes(pending.begin(), pending.begin() + static_cast<long>(e.pending.len));
  }
};

TEST(BlockEncoder, LengthsBeyondTheLimitAreRepaired) {
  // Fibonacci frequencies give an optimal tree far deeper than 15 levels
  // for both the literal/length and the distance alphabet.
  encoder enc;
  uint32_t fib[20] = {1, 1};
  for (int i = 2; i < 20; i++) fib[i] = fib[i - 1] + fib[i - 2];
  // Enough data before the first match for every distance used.
  for (int i = 0; i < 400; i++) enc.literal(200);
  std::vector<std::pair<int, int>> symbols;  // (kind, index)
  for (int i = 0; i < 19; i++) {
    for (uint32_t k = 0; k < fib[i]; k++) symbols.push_back({0, i});
  }
  for (int i = 0; i < 17; i++) {
    for (uint32_t k = 0; k < fib[i]; k++) symbols.push_back({1, i});
  }
  std::shuffle(symbols.begin(), symbols.end(), std::mt19937(17));
  // Distance code d starts at these distances (codes 0..16).
  const uint32_t dist_base[17] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257};
  for (auto [kind, i] : symbols) {
    if (kind == 0) {
      enc.literal(static_cast<uint8_t>(i));
    } else {
      enc.match(dist_base[i], 3);
    }
  }
  bytes stream = enc.finish();
  EXPECT_EQ((stream[0] >> 1) & 3, 2);  // dynamic codes
  EXPECT_TRUE(decodes_everywhere(stream, enc.expected));
}

TEST(BlockEncoder, RandomSymbolMixesDecode) {
  // Skewed random frequencies over random subsets of both alphabets: the
  // trees, their run-length description and the code-length tree.
  std::mt19937 gen(18);
  for (int trial = 0; trial < 60; trial++) {
    SCOPED_TRACE(trial);
    encoder enc(trial % 10 == 0 ? 1 : 6);
    int literals = 1 + int(gen() % 256);
    int symbols = 1 + int(gen() % 16000);
    double skew = 1.0 + (gen() % 1000) / 200.0;
    std::vector<double> weights;
    for (int i = 0; i < literals; i++) weights.push_back(std::pow(skew, -double(i % 40)));
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::vector<uint8_t> alphabet(256);
    for (int i = 0; i < 256; i++) alphabet[i] = uint8_t(i);
    std::shuffle(alphabet.begin(), alphabet.end(), gen);
    int match_share = int(gen() % 100);
    for (int i = 0; i < symbols; i++) {
      if (!enc.expected.empty() && int(gen() % 100) < match_share) {
        uint32_t max_dist = uint32_t(std::min<size_t>(enc.expected.size(), 32768));
        uint32_t d = 1 + uint32_t(std::pow(double(gen() % 1000) / 1000.0, skew) * (max_dist - 1));
        uint32_t len = 3 + uint32_t(std::pow(double(gen() % 1000) / 1000.0, skew) * 255);
        enc.match(d, len);
      } else {
        enc.literal(alphabet[pick(gen)]);
      }
    }
    ASSERT_TRUE(decodes_everywhere(enc.finish(), enc.expected));
  }
}

TEST(BlockEncoder, EmptyBlocksAndStoredBlocks) {
  {
    // No symbols at all: an empty final block.
    encoder enc;
    EXPECT_TRUE(decodes_everywhere(enc.finish(), {}));
  }
  {
    encoder enc;
    bytes data = kavit_test::to_bytes("stored");
    emit_stored_block(&enc.e, data.data(), 6, false);
    emit_stored_block(&enc.e, nullptr, 0, true);
    bytes out(enc.pending.begin(), enc.pending.begin() + static_cast<long>(enc.e.pending.len));
    const bytes expected = {0x00, 6,   0,   0xf9, 0xff, 's', 't',  'o',
                            'r',  'e', 'd', 0x01, 0,    0,   0xff, 0xff};
    EXPECT_TRUE(out == expected);
    EXPECT_TRUE(decodes_everywhere(out, data));
  }
}

}  // namespace
}  // namespace kavit
