// Long stretches compressed on helper threads: the joined pieces decode, with
// our inflate and with an independent decoder, to exactly the input, across
// stretches with inserted history between them, at any input and output
// step; short stretches give the plain compressor's bytes.

#include "compress/deflate_split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compress/compress_test_util.h"

namespace kavit {
namespace {

using kavit_test::bytes;

// One record for the whole test program: its helpers live as long as it.
split_deflater* helpers() {
  static split_deflater* sd =
      split_deflater_create(COMP_DEFAULT_LEVEL, -15, 8, STRATEGY_DEFAULT, 3);
  return sd;
}

// Text-like data that compresses: lines of words from a small vocabulary.
bytes text_data(size_t len, uint32_t seed) {
  static const char* words[] = {"static",  "int",    "return", "const",  "struct", "void",
                                "if",      "for",    "while",  "size_t", "char",   "uint8_t",
                                "{",       "}",      ";",      "(",      ")",      "kavit",
                                "deflate", "window", "piece",  "=",      "+"};
  std::mt19937 gen(seed);
  bytes b;
  while (b.size() < len) {
    const char* w = words[gen() % (sizeof words / sizeof words[0])];
    b.insert(b.end(), w, w + strlen(w));
    b.push_back(gen() % 9 == 0 ? '\n' : ' ');
  }
  b.resize(len);
  return b;
}

// Compressible and random stretches in turn, so that pieces start in either.
bytes mixed_data(size_t len, uint32_t seed) {
  bytes b;
  for (uint32_t i = 0; b.size() < len; i++) {
    bytes part = i % 2 ? kavit_test::random_data(100000, seed + i) : text_data(150000, seed + i);
    b.insert(b.end(), part.begin(), part.end());
  }
  b.resize(len);
  return b;
}

struct compressor {
  compress_stream s;
  split_deflater* sd;
  bytes out;
  bool ok = true;

  explicit compressor(split_deflater* with) : sd(with) {
    ok = deflate_init(&s, COMP_DEFAULT_LEVEL, COMP_DEFLATED, -15, 8, STRATEGY_DEFAULT,
                      COMP_ENGINE_VERSION, int(sizeof s)) == COMP_OK;
  }
  ~compressor() { deflate_end(&s); }

  // One stretch, fed as the token layer feeds it, ended with a sync flush.
  void stretch(const bytes& data, size_t in_step, size_t out_step) {
    bytes buf(out_step);
    size_t pos = 0;
    do {
      size_t n = std::min(in_step, data.size() - pos);
      s.in_next = data.data() + pos;
      s.in_avail = uint32_t(n);
      pos += n;
      int flush = pos == data.size() ? FLUSH_SYNC : FLUSH_NONE;
      do {
        s.out_next = buf.data();
        s.out_avail = uint32_t(buf.size());
        int r = deflate_split(&s, sd, flush);
        out.insert(out.end(), buf.data(), s.out_next);
        if (r != COMP_OK) {
          ADD_FAILURE() << "deflate_split returned " << r << " at " << pos;
          ok = false;
          return;
        }
      } while (s.in_avail != 0 || s.out_avail == 0);
    } while (pos < data.size());
  }

  void history(const bytes& data) {
    if (data.empty()) return;
    uint8_t scratch[16];
    s.in_next = data.data();
    s.in_avail = uint32_t(data.size());
    s.out_next = scratch;
    s.out_avail = sizeof scratch;
    ok = ok && deflate(&s, FLUSH_INSERT_ONLY) == COMP_OK && s.in_avail == 0;
  }
};

// A final empty fixed block ends a stream of non-final blocks.
const bytes final_block = {0x03, 0x00};

void expect_decodes(const bytes& stream, const bytes& expected) {
  bytes whole = stream;
  whole.insert(whole.end(), final_block.begin(), final_block.end());
  bytes got;
  EXPECT_EQ(kavit_test::inflate_buffer(whole, &got, 16383, 32768), COMP_STREAM_END);
  EXPECT_TRUE(got == expected) << "our inflate: " << got.size() << " of " << expected.size();
#ifdef KAVIT_HAVE_LIBDEFLATE
  EXPECT_TRUE(kavit_test::libdeflate_decodes(whole, expected));
#endif
}

TEST(DeflateSplit, StretchesAndHistoryDecodeAtEveryStep) {
  ASSERT_NE(helpers(), nullptr);
  struct data_case {
    const char* name;
    bytes first, history, second;
  };
  std::vector<data_case> cases = {
      {"text", text_data(1300000, 1), text_data(40000, 2), text_data(900000, 3)},
      // Nothing between the stretches: the second refers straight into the
      // end of the first.
      {"text, no history", text_data(1000000, 16), {}, text_data(500000, 17)},
      {"random", kavit_test::random_data(1100000, 4), kavit_test::random_data(5000, 5),
       kavit_test::random_data(700000, 6)},
      {"mixed", mixed_data(2000000, 7), text_data(100000, 8), mixed_data(600000, 9)},
      {"zeros", bytes(3000000, 0), bytes(10, 1), bytes(SPLIT_FIRST_PIECE + 1, 0)},
      // Exactly the first piece, and one piece past it: the edges of a split.
      {"edges",
       text_data(SPLIT_FIRST_PIECE, 10),
       {},
       text_data(SPLIT_FIRST_PIECE + SPLIT_PIECE, 11)},
  };
  // The second stretch repeats the end of the history and of the first one,
  // so that its references reach into both.
  for (data_case& c : cases) {
    bytes lead(c.first.end() - 3000, c.first.end());
    c.second.insert(c.second.begin(), lead.begin(), lead.end());
    if (c.history.size() >= 2000) {
      c.second.insert(c.second.end(), c.history.end() - 2000, c.history.end());
    }
  }
  struct step_case {
    size_t in_step, out_step;
  };
  const step_case steps[] = {{32768, 16383}, {1000003, 1u << 20}, {7777, 100}};
  for (const data_case& c : cases) {
    for (const step_case& st : steps) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(st.in_step) + " out " +
                   std::to_string(st.out_step));
      compressor z(helpers());
      ASSERT_TRUE(z.ok);
      z.stretch(c.first, st.in_step, st.out_step);
      z.history(c.history);
      bytes before_second = z.out;
      z.stretch(c.second, st.in_step, st.out_step);
      ASSERT_TRUE(z.ok);
      // Each stretch ends with the sync flush's empty stored block.
      ASSERT_GE(z.out.size(), 4u);
      EXPECT_EQ(bytes(z.out.end() - 4, z.out.end()), (bytes{0x00, 0x00, 0xff, 0xff}));

      bytes stream(z.out.begin(), z.out.begin() + ptrdiff_t(before_second.size()));
      bytes history_blocks = kavit_test::stored_blocks(c.history);
      stream.insert(stream.end(), history_blocks.begin(), history_blocks.end());
      stream.insert(stream.end(), z.out.begin() + ptrdiff_t(before_second.size()), z.out.end());
      bytes expected = c.first;
      expected.insert(expected.end(), c.history.begin(), c.history.end());
      expected.insert(expected.end(), c.second.begin(), c.second.end());
      expect_decodes(stream, expected);
    }
  }
}

// One stretch of data compressed without helpers and with them.
struct both_ways {
  bytes alone, split;
  bool ok;
};
both_ways compress_both_ways(const bytes& data) {
  compressor alone(nullptr);
  compressor split(helpers());
  alone.stretch(data, 32768, 16383);
  split.stretch(data, 32768, 16383);
  return {alone.out, split.out, alone.ok && split.ok};
}

TEST(DeflateSplit, SizeStaysWithinOnePercentOfOneThread) {
  for (const bytes& data : {text_data(4000000, 12), mixed_data(4000000, 13)}) {
    both_ways z = compress_both_ways(data);
    ASSERT_TRUE(z.ok);
    // The stream was split indeed, and costs next to nothing for it.
    EXPECT_NE(z.alone, z.split);
    EXPECT_LE(double(z.split.size()), double(z.alone.size()) * 1.01);
  }
}

// Data that does not compress goes out stored by the caller's stream, as it
// would without helpers; where compressible data follows in the same
// stretch, the helpers take over from there.
TEST(DeflateSplit, DataThatDoesNotCompressStaysOnTheCallersStream) {
  both_ways noise = compress_both_ways(kavit_test::random_data(2000000, 20));
  ASSERT_TRUE(noise.ok);
  EXPECT_EQ(noise.alone, noise.split);

  bytes turning = kavit_test::random_data(700000, 21);
  bytes text = text_data(3000000, 22);
  turning.insert(turning.end(), text.begin(), text.end());
  both_ways z = compress_both_ways(turning);
  ASSERT_TRUE(z.ok);
  EXPECT_NE(z.alone, z.split);
  EXPECT_LE(double(z.split.size()), double(z.alone.size()) * 1.01);
  expect_decodes(z.split, turning);
}

TEST(DeflateSplit, ShortStretchesGiveThePlainBytes) {
  compressor alone(nullptr);
  compressor split(helpers());
  for (size_t len : {size_t(1), size_t(5000), size_t(SPLIT_FIRST_PIECE)}) {
    bytes data = text_data(len, uint32_t(len));
    alone.stretch(data, 32768, 16383);
    split.stretch(data, 32768, 16383);
  }
  ASSERT_TRUE(alone.ok && split.ok);
  EXPECT_EQ(alone.out, split.out);
}

TEST(DeflateSplit, ResetDropsAStretchInFlight) {
  compressor z(helpers());
  bytes dropped = text_data(2000000, 14);
  compress_stream& s = z.s;
  bytes buf(1 << 16);
  s.in_next = dropped.data();
  s.in_avail = uint32_t(dropped.size());
  // Fill every piece slot and leave them in flight, then start anew.
  while (s.in_avail != 0) {
    s.out_next = buf.data();
    s.out_avail = uint32_t(buf.size());
    ASSERT_EQ(deflate_split(&s, z.sd, FLUSH_NONE), COMP_OK);
  }
  ASSERT_EQ(deflate_reset(&s), COMP_OK);
  split_deflater_reset(z.sd);
  z.out.clear();
  bytes fresh = mixed_data(900000, 15);
  z.stretch(fresh, 32768, 16383);
  ASSERT_TRUE(z.ok);
  expect_decodes(z.out, fresh);
}

}  // namespace
}  // namespace kavit
