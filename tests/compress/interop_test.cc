// Our compressor and decompressor against independent RFC 1951
// implementations: libdeflate (when built with it) and the gzip command.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "compress/compress_test_util.h"
#include "support/temp_dir.h"

namespace kavit {
namespace {

using kavit_test::bytes;

#ifdef KAVIT_HAVE_LIBDEFLATE

using kavit_test::libdeflate_compress;
using kavit_test::libdeflate_decodes;

TEST(DeflateInterop, EveryLevelStrategyAndFlushDecodesWithLibdeflate) {
  // Each input is compressed after a history that entered with
  // FLUSH_INSERT_ONLY, and ends with a stretch of that history so that
  // matches reach back into it; the decoder sees the history as stored
  // blocks, as the receiver of the token stream does.  Level 0 has no
  // insert-only mode and runs without history.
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
          SCOPED_TRACE(item.name + " level " + std::to_string(level) + " strategy " +
                       std::to_string(strategy) + " flush " + std::to_string(flush));
          auto res = kavit_test::deflate_buffer(input, level, strategy, flush, 9000, 1u << 20, -15,
                                                hist);
          ASSERT_TRUE(res.ok) << res.error;
          bytes stream = prefix;
          stream.insert(stream.end(), res.out.begin(), res.out.end());
          ASSERT_TRUE(libdeflate_decodes(stream, expected));
        }
      }
    }
  }
}

TEST(DeflateInterop, SmallOutputSpaceGivesTheSameStream) {
  // Output space of a few bytes per call must not change a single byte, in
  // particular not add blocks while a flush waits for room.
  for (const auto& item : kavit_test::test_corpus()) {
    for (int flush : {FLUSH_NONE, FLUSH_PARTIAL, FLUSH_SYNC, FLUSH_FULL}) {
      auto whole = kavit_test::deflate_buffer(item.data, 6, 0, flush, 7000);
      ASSERT_TRUE(whole.ok) << whole.error;
      for (size_t step : {1, 3, 7}) {
        SCOPED_TRACE(item.name + " flush " + std::to_string(flush) + " step " + std::to_string(step));
        auto small = kavit_test::deflate_buffer(item.data, 6, 0, flush, 7000, step);
        ASSERT_TRUE(small.ok) << small.error;
        EXPECT_TRUE(whole.out == small.out);
      }
    }
    EXPECT_TRUE(libdeflate_decodes(kavit_test::deflate_buffer(item.data, 6, 0, FLUSH_SYNC, 7000, 3).out,
                                   item.data));
  }
}

TEST(DeflateInterop, InsertedHistoryResolvesWhenPrependedAsStoredBlocks) {
  // The receiver's view: matched data enters as stored blocks, literal data
  // as the sender's sync-flushed stream; libdeflate must decode the whole.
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
    EXPECT_TRUE(libdeflate_decodes(stream, expected));
    bytes ours;
    EXPECT_EQ(kavit_test::inflate_buffer(stream, &ours, 5000, 40000), COMP_STREAM_END);
    EXPECT_TRUE(ours == expected);
  }
}

TEST(InflateInterop, LibdeflateOutputAtEveryLevelInRandomPieces) {
  for (const auto& item : kavit_test::test_corpus()) {
    for (int level = 0; level <= 12; level++) {
      SCOPED_TRACE(item.name + " libdeflate level " + std::to_string(level));
      bytes comp = libdeflate_compress(item.data, level);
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
}

#endif  // KAVIT_HAVE_LIBDEFLATE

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
  if (system("gzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no gzip";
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

}  // namespace
}  // namespace kavit
