// The decompressor on hand-made streams: every error it tells apart, the
// sync point the token layer checks, stored blocks and references to the far
// end of the window, and the results of calls with nothing to do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/compress_test_util.h"

namespace kavit {
namespace {

using kavit_test::bit_sink;
using kavit_test::bytes;

const int CLEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block header whose code-length alphabet gives each of the
// lengths 0..15 a 4-bit code (so code v stands for length v), then the
// given literal/length and distance code lengths.
void dynamic_header(bit_sink& b, bool final, const std::vector<int>& lit_lens,
                    const std::vector<int>& dist_lens) {
  b.bits(final ? 1 : 0, 1);
  b.bits(2, 2);
  b.bits(static_cast<uint32_t>(lit_lens.size() - 257), 5);
  b.bits(static_cast<uint32_t>(dist_lens.size() - 1), 5);
  b.bits(15, 4);
  for (int sym : CLEN_ORDER) b.bits(sym < 16 ? 4 : 0, 3);
  for (int v : lit_lens) b.code(static_cast<uint32_t>(v), 4);
  for (int v : dist_lens) b.code(static_cast<uint32_t>(v), 4);
}

// 256 codes of 8 bits over 0..253 and 256, 257: canonical codes are the
// symbol's rank, so literal c < 254 is code c, 256 is 254 and 257 is 255.
std::vector<int> lit_lens_with_length_code() {
  std::vector<int> lens(258, 8);
  lens[254] = lens[255] = 0;
  return lens;
}

bytes fixed_block(std::initializer_list<int> symbols_then_dist_code) {
  bit_sink b;
  b.bits(1, 1);
  b.bits(1, 2);
  bool after_length = false;
  for (int v : symbols_then_dist_code) {
    if (after_length) {
      b.fixed_distance(v);
      after_length = false;
    } else {
      b.fixed_symbol(v);
      after_length = v > 256;
    }
  }
  return b.take();
}

// An RFC 1950 wrapper header: the check bits make the 16-bit value a multiple of 31.
bytes wrapper_header(uint8_t cmf, uint8_t flags) {
  uint8_t flg = static_cast<uint8_t>(flags & 0xe0);
  flg = static_cast<uint8_t>(flg + (31 - ((cmf * 256 + flg) % 31)) % 31);
  return {cmf, flg};
}

struct error_case {
  std::string name;
  bytes stream;
  std::string message;
  int window_bits = -15;
};

std::vector<error_case> error_cases() {
  std::vector<error_case> c;
  {
    bit_sink b;
    b.bits(1, 1);
    b.bits(3, 2);
    c.push_back({"block type 3", b.take(), "invalid block type"});
  }
  {
    bit_sink b;
    b.bits(1, 1);
    b.bits(0, 2);
    b.byte(5);
    b.byte(0);
    b.byte(0xfa);
    b.byte(0xfe);
    c.push_back({"stored complement", b.take(), "invalid stored block lengths"});
  }
  for (int field = 0; field < 2; field++) {
    bit_sink b;
    b.bits(1, 1);
    b.bits(2, 2);
    b.bits(field == 0 ? 30 : 0, 5);
    b.bits(field == 1 ? 30 : 0, 5);
    b.bits(0, 4);
    c.push_back(
        {"too many " + std::to_string(field), b.take(), "too many length or distance symbols"});
  }
  {
    bit_sink b;
    b.bits(1, 1);
    b.bits(2, 2);
    b.bits(0, 5);
    b.bits(0, 5);
    b.bits(15, 4);
    for (int i = 0; i < 19; i++) b.bits(1, 3);
    c.push_back(
        {"code lengths oversubscribed", b.take(), "oversubscribed dynamic bit lengths tree"});
  }
  for (int lone : {0, 2}) {
    // No code at all, or one code of 2 bits.
    bit_sink b;
    b.bits(1, 1);
    b.bits(2, 2);
    b.bits(0, 5);
    b.bits(0, 5);
    b.bits(0, 4);
    for (int i = 0; i < 4; i++) b.bits(i == 3 ? static_cast<uint32_t>(lone) : 0, 3);
    c.push_back({"code lengths incomplete " + std::to_string(lone), b.take(),
                 "incomplete dynamic bit lengths tree"});
  }
  for (int past_end = 0; past_end < 2; past_end++) {
    // Code-length alphabet: 16 is code 0 and 17 code 1, both of 1 bit.
    bit_sink b;
    b.bits(1, 1);
    b.bits(2, 2);
    b.bits(0, 5);
    b.bits(0, 5);
    b.bits(0, 4);
    b.bits(1, 3);
    b.bits(1, 3);
    b.bits(0, 3);
    b.bits(0, 3);
    if (past_end) {
      // 26 runs of 10 zeros: 260 lengths where 258 are expected.
      for (int i = 0; i < 26; i++) {
        b.code(1, 1);
        b.bits(7, 3);
      }
    } else {
      b.code(0, 1);  // repeat with nothing before it
      b.bits(0, 2);
    }
    c.push_back({"repeat " + std::to_string(past_end), b.take(), "invalid bit length repeat"});
  }
  {
    bit_sink b;
    dynamic_header(b, true, std::vector<int>(257, 1), {1});
    c.push_back({"literal/length oversubscribed", b.take(), "oversubscribed literal/length tree"});
  }
  for (int len : {0, 9}) {
    bit_sink b;
    dynamic_header(b, true, std::vector<int>(257, len), {1});
    c.push_back({"literal/length incomplete " + std::to_string(len), b.take(),
                 "incomplete literal/length tree"});
  }
  {
    bit_sink b;
    dynamic_header(b, true, lit_lens_with_length_code(), {1, 1, 1});
    c.push_back({"distance oversubscribed", b.take(), "oversubscribed distance tree"});
  }
  {
    bit_sink b;
    dynamic_header(b, true, lit_lens_with_length_code(), {2, 0});
    c.push_back({"distance incomplete", b.take(), "incomplete distance tree"});
  }
  {
    bit_sink b;
    dynamic_header(b, true, lit_lens_with_length_code(), {0});
    c.push_back({"no distances", b.take(), "empty distance tree with lengths"});
  }
  c.push_back({"literal/length 286", fixed_block({'a', 286}), "invalid literal/length code"});
  c.push_back({"distance code 30", fixed_block({'a', 257, 30}), "invalid distance code"});
  c.push_back({"before the start", fixed_block({'a', 257, 1}), "invalid distance too far back"});
  {
    // The same in a dynamic block, after enough symbols for the fast loop.
    bit_sink b;
    dynamic_header(b, true, lit_lens_with_length_code(), {1});
    for (int i = 0; i < 40; i++) b.code('x', 8);
    b.code(255, 8);  // length 3
    b.bits(1, 1);    // the one distance code is code 0 of 1 bit; "1" is unused
    c.push_back({"unused distance code", b.take(), "invalid distance code"});
  }
  c.push_back({"wrapper check", {0x78, 0x9d}, "incorrect header check", 15});
  c.push_back({"wrapper method", wrapper_header(0x79, 0), "unknown compression method", 15});
  c.push_back({"wrapper window", wrapper_header(0x88, 0), "invalid window size", 15});
  {
    bytes s = wrapper_header(0x78, 0x20);
    s.insert(s.end(), {0, 0, 0, 1});
    c.push_back({"wrapper dictionary", s, "need dictionary", 15});
  }
  {
    auto res = kavit_test::deflate_buffer(kavit_test::to_bytes("checked data"), 6, 0, FLUSH_NONE,
                                          1u << 30, 1u << 20, 15);
    res.out.back() ^= 1;
    c.push_back({"wrapper data check", res.out, "incorrect data check", 15});
  }
  return c;
}

TEST(Inflate, EveryErrorHasItsMessageAndSticks) {
  for (const error_case& e : error_cases()) {
    SCOPED_TRACE(e.name);
    // Whole, with room behind it for the fast loop; and a byte at a time.
    bytes padded = e.stream;
    padded.insert(padded.end(), 16, 0);
    for (size_t piece : {size_t(1) << 20, size_t(1)}) {
      bytes out;
      std::string message;
      EXPECT_EQ(kavit_test::inflate_buffer(padded, &out, piece, piece == 1 ? 1 : 1000, 1,
                                           e.window_bits, &message),
                COMP_DATA_ERROR);
      EXPECT_EQ(message, e.message);
    }
    compress_stream s;
    ASSERT_EQ(inflate_init(&s, e.window_bits, COMP_ENGINE_VERSION, sizeof s), COMP_OK);
    bytes out(1000);
    s.in_next = padded.data();
    s.in_avail = static_cast<uint32_t>(padded.size());
    s.out_next = out.data();
    s.out_avail = 1000;
    EXPECT_EQ(inflate(&s, FLUSH_NONE), COMP_DATA_ERROR);
    EXPECT_EQ(inflate(&s, FLUSH_NONE), COMP_DATA_ERROR);
    // A reset makes the decoder usable again.
    ASSERT_EQ(inflate_reset(&s), COMP_OK);
    bytes good = e.window_bits < 0 ? fixed_block({'o', 'k', 256}) : bytes{};
    if (!good.empty()) {
      s.in_next = good.data();
      s.in_avail = static_cast<uint32_t>(good.size());
      s.out_next = out.data();
      s.out_avail = 1000;
      EXPECT_EQ(inflate(&s, FLUSH_NONE), COMP_STREAM_END);
      EXPECT_EQ(s.out_total, 2u);
    }
    inflate_end(&s);
  }
}

TEST(Inflate, ValidCornersOfDynamicHeaders) {
  struct row {
    const char* name;
    bytes stream;
    std::string expected;
  };
  std::vector<row> rows;
  {
    // Counted length symbols without codes need no distance tree.
    std::vector<int> lens(258, 8);
    lens[255] = lens[257] = 0;
    bit_sink b;
    dynamic_header(b, true, lens, {0});
    b.code('a', 8);
    b.code(255, 8);  // end of block: the 256th code
    rows.push_back({"length symbols without codes", b.take(), "a"});
  }
  {
    // A single distance code of 1 bit counts as complete.
    bit_sink b;
    dynamic_header(b, true, lit_lens_with_length_code(), {1});
    b.code('a', 8);
    b.code(255, 8);  // length 3
    b.bits(0, 1);    // distance 1
    b.code(254, 8);  // end of block
    rows.push_back({"one distance code", b.take(), "aaaa"});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (size_t piece : {size_t(1000), size_t(1)}) {
      bytes out;
      EXPECT_EQ(kavit_test::inflate_buffer(r.stream, &out, piece, piece), COMP_STREAM_END);
      EXPECT_EQ(std::string(out.begin(), out.end()), r.expected);
    }
  }
}

TEST(Inflate, FullWindowStoredBlockThenFarthestReference) {
  bytes data = kavit_test::random_data(65535, 21);
  bytes stream = {0x00, 0xff, 0xff, 0x00, 0x00};
  stream.insert(stream.end(), data.begin(), data.end());
  bit_sink b;
  b.bits(1, 1);
  b.bits(1, 2);
  b.fixed_symbol(257);  // length 3
  b.fixed_distance(29);
  b.bits(32768 - 24577, 13);  // distance 32768
  b.fixed_symbol(256);
  bytes tail = b.take();
  stream.insert(stream.end(), tail.begin(), tail.end());
  bytes expected = data;
  for (int i = 0; i < 3; i++) expected.push_back(data[65535 - 32768 + i]);
  for (auto [in, out] : {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {1000, 777}, {1, 1}}) {
    bytes got;
    EXPECT_EQ(kavit_test::inflate_buffer(stream, &got, in, out), COMP_STREAM_END);
    EXPECT_TRUE(got == expected);
  }
}

TEST(Inflate, SyncMarkerAloneReturnsToBlockStart) {
  // Three header bits of an empty stored block, then 00 00 FF FF.
  compress_stream s;
  ASSERT_EQ(inflate_init(&s, -15, COMP_ENGINE_VERSION, sizeof s), COMP_OK);
  bytes out(10);
  const uint8_t header = 0x00;
  s.in_next = &header;
  s.in_avail = 1;
  s.out_next = out.data();
  s.out_avail = 10;
  EXPECT_EQ(inflate(&s, FLUSH_SYNC), COMP_OK);
  EXPECT_EQ(inflate_sync_point(&s), 1);
  const uint8_t marker[4] = {0x00, 0x00, 0xff, 0xff};
  s.in_next = marker;
  s.in_avail = 4;
  EXPECT_EQ(inflate(&s, FLUSH_SYNC), COMP_OK);
  EXPECT_EQ(inflate_sync_point(&s), 0);
  EXPECT_EQ(s.out_total, 0u);
  // Nothing to read and nothing to deliver.
  EXPECT_EQ(inflate(&s, FLUSH_SYNC), COMP_BUF_ERROR);
  bytes rest = fixed_block({'z', 256});
  s.in_next = rest.data();
  s.in_avail = static_cast<uint32_t>(rest.size());
  EXPECT_EQ(inflate(&s, FLUSH_NONE), COMP_STREAM_END);
  EXPECT_EQ(out[0], 'z');
  EXPECT_EQ(inflate(&s, FLUSH_NONE), COMP_STREAM_END);
  inflate_end(&s);
  EXPECT_EQ(inflate_sync_point(&s), COMP_STREAM_ERROR);
  EXPECT_EQ(inflate(&s, FLUSH_NONE), COMP_STREAM_ERROR);
}

TEST(Inflate, InitChecks) {
  compress_stream s;
  const int rs = sizeof s;
  EXPECT_EQ(inflate_init(&s, -15, nullptr, rs), COMP_VERSION_ERROR);
  EXPECT_EQ(inflate_init(&s, -15, "0.9", rs), COMP_VERSION_ERROR);
  EXPECT_EQ(inflate_init(&s, -15, "1.1.2", rs + 1), COMP_VERSION_ERROR);
  EXPECT_EQ(inflate_init(&s, -7, "1.1.2", rs), COMP_STREAM_ERROR);
  EXPECT_EQ(inflate_init(&s, 16, "1.1.2", rs), COMP_STREAM_ERROR);
  EXPECT_EQ(inflate_init(nullptr, -15, "1.1.2", rs), COMP_STREAM_ERROR);
  EXPECT_EQ(s.state, nullptr);
  ASSERT_EQ(inflate_init(&s, -8, "1.1.2", rs), COMP_OK);
  EXPECT_EQ(inflate_end(&s), COMP_OK);
  EXPECT_EQ(inflate_end(&s), COMP_STREAM_ERROR);
}

}  // namespace
}  // namespace kavit
