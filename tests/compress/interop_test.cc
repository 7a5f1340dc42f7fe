// Our compressor and decompressor against independent RFC 1951
// implementations: the gzip command, always, and libdeflate when the build
// found it (its tests report a skip, with the reason, when it did not).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "compress/compress_test_util.h"
#include "compress/gzip_oracle.h"
#include "support/temp_dir.h"

namespace kavit {
namespace {

using kavit_test::bytes;

// Why the libdeflate tests skip in a build without it.
[[maybe_unused]] constexpr const char* NO_LIBDEFLATE =
    "libdeflate was not found at build time (its library or its header libdeflate.h is "
    "missing): install libdeflate-dev to run this cross-check; gzip covers the compressor";

// Calls check(label, stream, expected) for our stream of every corpus item at
// every level, strategy and flush mode.  Each input is compressed after a
// history that entered with FLUSH_INSERT_ONLY, and ends with a stretch of
// that history so that matches reach back into it; the stream starts with
// the history as stored blocks, as the receiver of the token stream sees it.
// Level 0 has no insert-only mode and runs without history.
template <typename F>
void for_every_stream(F check) {
  auto corpus = kavit_test::test_corpus();
  const bytes& text = corpus[0].data;
  const bytes history(text.end() - 20000, text.end());
  const int flushes[] = {FLUSH_NONE, FLUSH_SYNC, FLUSH_FULL, FLUSH_PARTIAL};
  for (const auto& item : corpus) {
    bytes input = item.data;
    input.insert(input.end(), history.begin() + 5000, history.begin() + 6000);
    for (int level = 0; level <= 9; level++) {
      const bytes* hist = level > 0 ? &history : nullptr;
      bytes prefix = hist ? kavit_test::stored_blocks(history) : bytes{};
      bytes expected = hist ? history : bytes{};
      expected.insert(expected.end(), input.begin(), input.end());
      for (int strategy = 0; strategy <= 2; strategy++) {
        for (int flush : flushes) {
          std::string label = item.name + " level " + std::to_string(level) + " strategy " +
                              std::to_string(strategy) + " flush " + std::to_string(flush);
          SCOPED_TRACE(label);
          auto res =
              kavit_test::deflate_buffer(input, level, strategy, flush, 9000, 1u << 20, -15, hist);
          ASSERT_TRUE(res.ok) << res.error;
          bytes stream = prefix;
          stream.insert(stream.end(), res.out.begin(), res.out.end());
          check(label, stream, expected);
        }
      }
    }
  }
}

TEST(DeflateInterop, GzipOracleRefusesWrongBytes) {
  // The check must be able to fail: a stream that decodes to other bytes
  // than claimed, and one cut short, are named.
  bytes data =
      kavit_test::to_bytes("the quick brown fox jumps over the lazy dog, twice: the quick");
  auto res = kavit_test::deflate_buffer(data, 6, 0, FLUSH_NONE, 1000);
  ASSERT_TRUE(res.ok) << res.error;
  bytes other = data;
  other[5] ^= 1;
  kavit_test::gzip_oracle good, wrong, cut;
  good.add("good", res.out, data);
  wrong.add("good", res.out, data);
  wrong.add("wrong", res.out, other);
  cut.add("cut", bytes(res.out.begin(), res.out.end() - 3), data);
  EXPECT_EQ(good.check(), "");
  EXPECT_EQ(wrong.check().rfind("wrong: ", 0), 0u) << wrong.check();
  EXPECT_EQ(cut.check().rfind("cut: ", 0), 0u) << cut.check();
}

TEST(DeflateInterop, EveryLevelStrategyAndFlushDecodesWithGzip) {
  kavit_test::gzip_oracle gzip;
  for_every_stream([&](const std::string& label, const bytes& stream, const bytes& expected) {
    gzip.add(label, stream, expected);
  });
  EXPECT_EQ(gzip.check(), "");
}

TEST(DeflateInterop, EveryLevelStrategyAndFlushDecodesWithLibdeflate) {
#ifdef KAVIT_HAVE_LIBDEFLATE
  for_every_stream([](const std::string&, const bytes& stream, const bytes& expected) {
    ASSERT_TRUE(kavit_test::libdeflate_decodes(stream, expected));
  });
#else
  GTEST_SKIP() << NO_LIBDEFLATE;
#endif
}

TEST(DeflateInterop, SmallOutputSpaceGivesTheSameStream) {
  // Output space of a few bytes per call must not change a single byte, in
  // particular not add blocks while a flush waits for room.
  kavit_test::gzip_oracle gzip;
  for (const auto& item : kavit_test::test_corpus()) {
    for (int flush : {FLUSH_NONE, FLUSH_PARTIAL, FLUSH_SYNC, FLUSH_FULL}) {
      auto whole = kavit_test::deflate_buffer(item.data, 6, 0, flush, 7000);
      ASSERT_TRUE(whole.ok) << whole.error;
      for (size_t step : {1, 3, 7}) {
        SCOPED_TRACE(item.name + " flush " + std::to_string(flush) + " step " +
                     std::to_string(step));
        auto small = kavit_test::deflate_buffer(item.data, 6, 0, flush, 7000, step);
        ASSERT_TRUE(small.ok) << small.error;
        EXPECT_TRUE(whole.out == small.out);
      }
    }
    bytes stream = kavit_test::deflate_buffer(item.data, 6, 0, FLUSH_SYNC, 7000, 3).out;
    gzip.add(item.name, stream, item.data);
#ifdef KAVIT_HAVE_LIBDEFLATE
    EXPECT_TRUE(kavit_test::libdeflate_decodes(stream, item.data));
#endif
  }
  EXPECT_EQ(gzip.check(), "");
}

TEST(DeflateInterop, InsertedHistoryResolvesWhenPrependedAsStoredBlocks) {
  // The receiver's view: matched data enters as stored blocks, literal data
  // as the sender's sync-flushed stream; gzip (and libdeflate) must decode
  // the whole.
  kavit_test::gzip_oracle gzip;
  for (const auto& item : kavit_test::test_corpus()) {
    if (item.data.size() < 1000) continue;
    SCOPED_TRACE(item.name);
    size_t half = item.data.size() / 2;
    bytes history(item.data.begin(), item.data.begin() + half);
    bytes literal(item.data.begin() + half, item.data.end());
    // Literal data that repeats the history too.
    literal.insert(literal.end(), history.begin() + history.size() / 2, history.end());

    compress_stream s;
    ASSERT_EQ(deflate_init(&s, 6, COMP_DEFLATED, -15, 8, 0, COMP_ENGINE_VERSION, sizeof s),
              COMP_OK);
    bytes out(literal.size() * 2 + 1000);
    s.in_next = history.data();
    s.in_avail = static_cast<uint32_t>(history.size());
    s.out_next = out.data();
    s.out_avail = static_cast<uint32_t>(out.size());
    ASSERT_EQ(deflate(&s, FLUSH_INSERT_ONLY), COMP_OK);
    ASSERT_EQ(s.in_avail, 0u);
    ASSERT_EQ(s.out_total, 0u);
    s.in_next = literal.data();
    s.in_avail = static_cast<uint32_t>(literal.size());
    ASSERT_EQ(deflate(&s, FLUSH_FINISH), COMP_STREAM_END);
    out.resize(s.out_total);
    deflate_end(&s);

    bytes stream = kavit_test::stored_blocks(history);
    stream.insert(stream.end(), out.begin(), out.end());
    bytes expected = history;
    expected.insert(expected.end(), literal.begin(), literal.end());
    gzip.add(item.name, stream, expected);
#ifdef KAVIT_HAVE_LIBDEFLATE
    EXPECT_TRUE(kavit_test::libdeflate_decodes(stream, expected));
#endif
    bytes ours;
    EXPECT_EQ(kavit_test::inflate_buffer(stream, &ours, 5000, 40000), COMP_STREAM_END);
    EXPECT_TRUE(ours == expected);
  }
  EXPECT_EQ(gzip.check(), "");
}

// Runs body with the fast loop this processor picks and with the plain
// build of it, which a machine with BMI2 would otherwise never run.
template <typename F>
void with_each_fast_loop(F body) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain fast loop" : "the processor's fast loop");
    inflate_use_plain_fast_loop(plain);
    body();
    inflate_use_plain_fast_loop(false);
  }
}

TEST(InflateInterop, MatchesOfEveryShortPeriodAndLength) {
  // Matches whose distance is below the copy's width take the period-
  // widening path of the decoder's fast loop; every distance up to 40 with
  // lengths around the copy widths, fed in large pieces so that the fast
  // loop decodes them.
#ifdef KAVIT_HAVE_LIBDEFLATE
  bytes data;
  uint32_t seed = 50;
  for (uint32_t period = 1; period <= 40; period++) {
    for (size_t len : {3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 258, 1000}) {
      bytes unit = kavit_test::random_data(period, seed++);
      for (size_t i = 0; i < period + len; i++) data.push_back(unit[i % period]);
      bytes gap = kavit_test::random_data(5, seed++);
      data.insert(data.end(), gap.begin(), gap.end());
    }
  }
  with_each_fast_loop([&] {
    for (int level : {1, 6, 12}) {
      SCOPED_TRACE(level);
      bytes stream = kavit_test::libdeflate_compress(data, level);
      bytes ours;
      ASSERT_EQ(kavit_test::inflate_buffer(stream, &ours, 1 << 20, 1 << 20), COMP_STREAM_END);
      EXPECT_TRUE(ours == data);
    }
  });
#else
  GTEST_SKIP() << "libdeflate not found";
#endif
}

TEST(InflateInterop, LibdeflateOutputAtEveryLevelInRandomPieces) {
#ifdef KAVIT_HAVE_LIBDEFLATE
  with_each_fast_loop([] {
    for (const auto& item : kavit_test::test_corpus()) {
      for (int level = 0; level <= 12; level++) {
        SCOPED_TRACE(item.name + " libdeflate level " + std::to_string(level));
        bytes comp = kavit_test::libdeflate_compress(item.data, level);
        bytes out;
        ASSERT_EQ(kavit_test::inflate_buffer(comp, &out, 20000, 70000, level), COMP_STREAM_END);
        ASSERT_TRUE(out == item.data);
        if (level == 6 || level == 12) {
          // One byte of input and of output at a time.
          ASSERT_EQ(kavit_test::inflate_buffer(comp, &out, 1, 1, level), COMP_STREAM_END);
          ASSERT_TRUE(out == item.data);
        }
        ASSERT_EQ(kavit_test::inflate_buffer(comp, &out, 37, 300, level), COMP_STREAM_END);
        ASSERT_TRUE(out == item.data);
      }
    }
  });
#else
  GTEST_SKIP() << NO_LIBDEFLATE;
#endif
}

// Runs gzip -level on data through stdin and returns the raw DEFLATE stream
// between its 10-byte header and 8-byte trailer.
bytes gzip_raw(const bytes& data, int level) {
  kavit_test::temp_dir dir;
  std::string in = dir / "in", out = dir / "out.gz";
  FILE* f = fopen(in.c_str(), "wb");
  if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  std::string cmd = "gzip -n -" + std::to_string(level) + " < '" + in + "' > '" + out + "'";
  if (system(cmd.c_str()) != 0) return {};
  bytes gz = kavit_test::file_prefix(out, 1u << 30);
  if (gz.size() < 18) return {};
  return bytes(gz.begin() + 10, gz.end() - 8);
}

TEST(InflateInterop, GzipOutputAtEveryLevelInRandomPieces) {
  ASSERT_EQ(system("gzip --version > /dev/null 2>&1"), 0) << "the gzip command is missing";
  for (const auto& item : kavit_test::test_corpus()) {
    for (int level = 1; level <= 9; level++) {
      SCOPED_TRACE(item.name + " gzip -" + std::to_string(level));
      bytes comp = gzip_raw(item.data, level);
      ASSERT_FALSE(comp.empty());
      bytes out;
      ASSERT_EQ(kavit_test::inflate_buffer(comp, &out, 3000, 5000, level), COMP_STREAM_END);
      ASSERT_TRUE(out == item.data);
      if (level == 9) {
        ASSERT_EQ(kavit_test::inflate_buffer(comp, &out, 1, 1, level), COMP_STREAM_END);
        ASSERT_TRUE(out == item.data);
      }
    }
  }
}

TEST(InflateInterop, OurOwnStreamsRoundTripInPieces) {
  for (const auto& item : kavit_test::test_corpus()) {
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(item.name + " level " + std::to_string(level));
      auto res = kavit_test::deflate_buffer(item.data, level, 0, FLUSH_SYNC, 5000);
      ASSERT_TRUE(res.ok);
      bytes out;
      ASSERT_EQ(kavit_test::inflate_buffer(res.out, &out, 999, 4097, level), COMP_STREAM_END);
      ASSERT_TRUE(out == item.data);
    }
  }
}

// Decodes stream with the input cut after `cut` bytes and `room` bytes of
// output space per call; the output as a whole.  The bytes before the cut
// lie in a buffer of their own, so that reading past the input given shows
// (as wrong output, or to the address sanitizer).
bytes inflate_cut(const bytes& stream, size_t cut, size_t room, int* result) {
  compress_stream s;
  inflate_init(&s, -15, COMP_ENGINE_VERSION, sizeof s);
  bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
  bytes out, buf(room);
  size_t pos = 0;
  int r = COMP_OK;
  for (int calls = 0; calls < 1000000; calls++) {
    const uint8_t* base = pos < cut ? head.data() : stream.data();
    size_t end = pos < cut ? cut : stream.size();
    s.in_next = base + pos;
    s.in_avail = static_cast<uint32_t>(end - pos);
    s.out_next = buf.data();
    s.out_avail = static_cast<uint32_t>(room);
    r = inflate(&s, FLUSH_NONE);
    out.insert(out.end(), buf.data(), s.out_next);
    pos = static_cast<size_t>(s.in_next - base);
    if (pos > end) break;  // consumed more than it was given
    if (r != COMP_OK && !(r == COMP_BUF_ERROR && pos == cut && cut < stream.size())) break;
  }
  inflate_end(&s);
  *result = r;
  return out;
}

TEST(InflateInterop, InputCutAtEveryByteAndOutputSpaceAroundTheFastLoopsNeeds) {
  // The fast loop hands over to the checked decoder a few bytes before the
  // input ends and some hundred bytes before the output space does; cutting
  // the input at every byte puts every symbol (literal runs, matches, the
  // end of a block) at that hand-over, and output areas around the fast
  // loop's margin do the same on the output side.
  bytes data = kavit_test::to_bytes(
      "The quick brown fox jumps over the lazy dog; the quick brown fox jumps again. ");
  bytes text = kavit_test::test_corpus()[0].data;
  data.insert(data.end(), text.begin(), text.begin() + 1500);
  for (int i = 0; i < 300; i++) data.push_back(static_cast<uint8_t>("ab"[i % 2]));
  bytes noise = kavit_test::random_data(200, 77);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), text.begin() + 200, text.begin() + 700);
  with_each_fast_loop([&] {
    for (int flush : {FLUSH_NONE, FLUSH_SYNC}) {
      auto res = kavit_test::deflate_buffer(data, 6, 0, flush, 1000);
      ASSERT_TRUE(res.ok);
      for (size_t room : {size_t(1) << 16, size_t(290), size_t(300), size_t(600)}) {
        for (size_t cut = 0; cut <= res.out.size(); cut++) {
          SCOPED_TRACE("flush " + std::to_string(flush) + " room " + std::to_string(room) +
                       " cut " + std::to_string(cut));
          int r = 0;
          bytes out = inflate_cut(res.out, cut, room, &r);
          ASSERT_EQ(r, COMP_STREAM_END);
          ASSERT_TRUE(out == data);
        }
      }
    }
  });
}

}  // namespace
}  // namespace kavit
