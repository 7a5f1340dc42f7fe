// The compressed token stream: the sender's exact bytes for block
// references and literal pieces, the receiver's decoding of them, whole
// files through both ends with matched blocks entering the history, and the
// receiver's end on every kind of bad input.

#include "delta/deflate_token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "compress/compress_test_util.h"
#include "delta/delta_test_util.h"
#include "delta/map_window.h"

namespace kavit {
namespace {

using kavit_test::bytes;

std::string hex(const std::string& s) { return kavit_test::hex(s.data(), s.size()); }

// One call of send_deflated_token: literal bytes, then the token.
struct step {
  int32_t token;
  int32_t literal;
  int32_t block_len;
};

class DeflatedTokenTest : public testing::Test {
 protected:
  void SetUp() override {
    kavit_test::reset_delta_state();
    opt.compress = true;
  }
  void TearDown() override {
    close_source();
    release_deflate_sender(&tx_);
    release_deflate_receiver(&rx_);
    kavit_test::reset_delta_state();
  }

  void open_source(const std::string& data) {
    close_source();
    std::string name = wire.dir() / ("src" + std::to_string(++sources_));
    kavit_test::write_file(name, data);
    source_fd_ = open(name.c_str(), O_RDONLY);
    source_ = map_file(source_fd_, static_cast<int64_t>(data.size()));
  }
  void close_source() {
    unmap_window(source_);
    source_ = nullptr;
    if (source_fd_ >= 0) close(source_fd_);
    source_fd_ = -1;
  }

  // Sends the steps over the source from offset 0; returns the wire bytes
  // written by this call.
  std::string send(const std::vector<step>& steps) {
    size_t before = wire.written().size();
    int64_t offset = 0;
    for (const step& s : steps) {
      send_deflated_token(&tx_, wire.out_fd(), s.token, source_, offset, s.literal, s.block_len);
      offset += s.literal + (s.token >= 0 ? s.block_len : 0);
    }
    return wire.written().substr(before);
  }

  // The receiver's tokens for input, up to and including the end.
  std::vector<int32_t> tokens_of(const std::string& input) {
    int fd = wire.input(input);
    std::vector<int32_t> got;
    for (;;) {
      char* data = nullptr;
      int32_t t = recv_deflated_token(&rx_, fd, &data);
      got.push_back(t);
      if (t == 0) break;
    }
    return got;
  }

  kavit_test::wire_files wire;
  deflate_sender tx_;
  deflate_receiver rx_;
  map_window* source_ = nullptr;
  int source_fd_ = -1;
  int sources_ = 0;
};

struct flag_example {
  const char* name;
  std::vector<step> steps;
  std::string wire;
  std::vector<int32_t> tokens;
};

const std::vector<flag_example>& flag_examples() {
  static const std::vector<flag_example> examples = {
      {"empty file", {{-1, 0, 0}}, std::string(1, '\0'), {0}},
      {"equal to a 3-block basis",
       {{0, 0, 10}, {1, 0, 10}, {2, 0, 10}, {-1, 0, 0}},
       std::string("\xc0\x02\x00\x00", 4),
       {-1, -2, -3, 0}},
      {"block 5 alone", {{5, 0, 10}, {-1, 0, 0}}, std::string("\x85\x00", 2), {-6, 0}},
      {"block 100 alone",
       {{100, 0, 10}, {-1, 0, 0}},
       std::string("\x20\x64\x00\x00\x00\x00", 6),
       {-101, 0}},
      {"block 3 after block 5",
       {{5, 0, 10}, {3, 0, 10}, {-1, 0, 0}},
       std::string("\x85\x20\x03\x00\x00\x00\x00", 7),
       {-6, -4, 0}},
      {"run, then a near block",
       {{0, 0, 10}, {1, 0, 10}, {2, 0, 10}, {4, 0, 10}, {-1, 0, 0}},
       std::string("\xc0\x02\x00\x82\x00", 5),
       {-1, -2, -3, -5, 0}},
      {"far run after a block",
       {{7, 0, 10}, {300, 0, 10}, {301, 0, 10}, {-1, 0, 0}},
       std::string("\x87\x21\x2c\x01\x00\x00\x01\x00\x00", 9),
       {-8, -301, -302, 0}},
  };
  return examples;
}

TEST_F(DeflatedTokenTest, BlockReferencesAsFlagBytes) {
  open_source(std::string(4000, 'q'));
  for (const auto& e : flag_examples()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(hex(send(e.steps)), hex(e.wire));
  }
}

TEST_F(DeflatedTokenTest, ReceiverDecodesTheFlagBytes) {
  for (const auto& e : flag_examples()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(tokens_of(e.wire), e.tokens);
  }
  // Any flag below 0x40 other than the end carries a 4-byte index; bit 0
  // makes it a run.
  EXPECT_EQ(tokens_of(std::string("\x01\x09\x00\x00\x00\x01\x00\x3e\x02\x00\x00\x00\x00", 13)),
            (std::vector<int32_t>{-10, -11, -3, 0}));
}

TEST_F(DeflatedTokenTest, RunsStopAt65536Blocks) {
  open_source(std::string(70000, 'r'));
  std::vector<step> steps;
  for (int32_t b = 0; b < 70000; b++) steps.push_back({b, 0, 1});
  steps.push_back({-1, 0, 0});
  const std::string expected("\xc0\xff\xff\xc1\x6f\x11\x00", 7);
  EXPECT_EQ(hex(send(steps)), hex(expected));
  std::vector<int32_t> tokens = tokens_of(expected);
  ASSERT_EQ(tokens.size(), 70001u);
  for (int32_t b = 0; b < 70000; b++) ASSERT_EQ(tokens[static_cast<size_t>(b)], -(b + 1));
}

// The FLAG_DATA pieces of a sender's output up to its first non-data flag:
// their lengths and concatenated contents; *rest gets what follows.
std::vector<int> data_pieces(const std::string& wire, bytes* stream, std::string* rest) {
  std::vector<int> lengths;
  size_t pos = 0;
  while (pos < wire.size() && (uint8_t(wire[pos]) & 0xc0) == 0x40) {
    int len = (uint8_t(wire[pos]) & 0x3f) << 8 | uint8_t(wire[pos + 1]);
    lengths.push_back(len);
    stream->insert(stream->end(), wire.begin() + long(pos) + 2, wire.begin() + long(pos) + 2 + len);
    pos += 2 + size_t(len);
  }
  *rest = wire.substr(pos);
  return lengths;
}

// Our compressor at the token layer's settings on chunks, each chunk
// compressed with its flush mode.
bytes reference_stream(const std::vector<std::pair<std::string, int>>& chunks) {
  compress_stream s;
  EXPECT_EQ(deflate_init(&s, -1, COMP_DEFLATED, -15, 8, 0, COMP_ENGINE_VERSION, sizeof s), COMP_OK);
  bytes out(1 << 22);
  s.out_next = out.data();
  s.out_avail = static_cast<uint32_t>(out.size());
  for (const auto& [data, flush] : chunks) {
    s.in_next = reinterpret_cast<const uint8_t*>(data.data());
    s.in_avail = static_cast<uint32_t>(data.size());
    EXPECT_EQ(deflate(&s, flush), COMP_OK);
  }
  out.resize(s.out_total);
  deflate_end(&s);
  return out;
}

TEST_F(DeflatedTokenTest, LiteralPiecesHoldBackTheSyncTail) {
  // 32768 random bytes compress, with the sync flush, to a little more than
  // two pieces: each full piece carries 16379 new bytes, the 4 held back at
  // its end open the next, and the final 00 00 FF FF is not sent.
  std::string data = kavit_test::random_bytes(32768, 31);
  open_source(data);
  std::string wire = send({{-1, 32768, 0}});
  bytes stream;
  std::string rest;
  std::vector<int> pieces = data_pieces(wire, &stream, &rest);
  bytes reference = reference_stream({{data, FLUSH_SYNC}});
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], 16379);
  EXPECT_EQ(pieces[1], 16379);
  EXPECT_EQ(pieces[2], int(reference.size()) - 4 - 2 * 16379);
  EXPECT_EQ(hex(rest), "00");
  stream.insert(stream.end(), {0x00, 0x00, 0xff, 0xff});
  EXPECT_TRUE(stream == reference);
}

TEST_F(DeflatedTokenTest, LiteralsWithoutTokenAreNotFlushed) {
  // 40000 bytes given with no token yet go out in 16383-byte pieces as the
  // compressor fills them, and what it has produced by the end of the call;
  // the flush comes with the next token.
  std::string data = kavit_test::random_bytes(40000, 32) + "tail";
  open_source(data);
  std::string first = send({{-2, 40000, 0}});
  bytes stream;
  std::string rest;
  std::vector<int> pieces = data_pieces(first, &stream, &rest);
  EXPECT_EQ(rest, "");
  ASSERT_GE(pieces.size(), 2u);
  for (size_t i = 0; i + 1 < pieces.size(); i++) EXPECT_EQ(pieces[i], 16383);
  EXPECT_LT(stream.size(), 40000u);  // the tail of the data is still in the compressor
  size_t before = wire.written().size();
  send_deflated_token(&tx_, wire.out_fd(), -1, source_, 40000, 4, 0);
  std::string second = wire.written().substr(before);
  data_pieces(second, &stream, &rest);
  EXPECT_EQ(hex(rest), "00");
  stream.insert(stream.end(), {0x00, 0x00, 0xff, 0xff});
  EXPECT_TRUE(stream == reference_stream({{data.substr(0, 32768), FLUSH_NONE},
                                          {data.substr(32768, 7232), FLUSH_NONE},
                                          {"tail", FLUSH_SYNC}}));
}

// A file as the matcher describes it: literal stretches and references to
// blocks of the basis, whose contents the receiver has.
struct file_script {
  std::vector<std::string> blocks;  // the basis, block by block
  std::vector<step> steps;
  std::string source;  // what the steps describe
};

// Random scripts whose literals often repeat recent blocks and literals, so
// that the compressor refers back into inserted history.
file_script random_script(std::mt19937& gen, int32_t block_len, int count) {
  file_script f;
  for (int i = 0; i < count; i++) {
    // The last block may be shorter than the others.
    size_t len = size_t(block_len) - (i == count - 1 && block_len > 7 ? 7 : 0);
    f.blocks.push_back(kavit_test::random_bytes(len, gen()));
  }
  int ops = 2 + int(gen() % 12);
  int32_t pending = 0;
  int32_t last = -1;
  for (int i = 0; i < ops; i++) {
    switch (gen() % 5) {
      case 0: {  // fresh literal bytes
        std::string lit = kavit_test::random_bytes(1 + gen() % 50000, gen());
        f.source += lit;
        pending += int32_t(lit.size());
        break;
      }
      case 1: {  // a repeat of the last 3000 bytes so far
        size_t n = std::min<size_t>(f.source.size(), 3000);
        f.source += f.source.substr(f.source.size() - n);
        pending += int32_t(n);
        break;
      }
      case 2: {  // a long run: pieces that inflate to more than the output area
        f.source += std::string(100000, '\0');
        pending += 100000;
        break;
      }
      default: {  // a block: often the next one, so runs form
        int32_t b = gen() % 2 ? (last + 1) % count : int32_t(gen() % uint32_t(count));
        int32_t len = int32_t(f.blocks[size_t(b)].size());
        if (pending > 0 && gen() % 3 == 0) {
          // Part of the literal goes ahead with no token.
          int32_t part = 1 + int32_t(gen() % uint32_t(pending));
          f.steps.push_back({-2, part, 0});
          pending -= part;
        }
        f.steps.push_back({b, pending, len});
        f.source += f.blocks[size_t(b)];
        pending = 0;
        last = b;
        break;
      }
    }
  }
  f.steps.push_back({-1, pending, 0});
  return f;
}

TEST_F(DeflatedTokenTest, FilesRoundTripWithBlocksInTheHistory) {
  // Block lengths include the sizes where the receiver's stored blocks and
  // its output area meet exactly, and one that takes two stored blocks.
  std::mt19937 gen(33);
  std::vector<file_script> files;
  for (int32_t block_len : {700, 1, 32768, 65535, 65536, 100000, 3000, 32775}) {
    for (int i = 0; i < 3; i++) files.push_back(random_script(gen, block_len, 1 + int(gen() % 5)));
  }
  file_script empty;
  empty.steps.push_back({-1, 0, 0});
  files.insert(files.begin() + 5, empty);

  // One sender and one receiver for all files in a row, as in a transfer.
  std::string all;
  for (const file_script& f : files) {
    open_source(f.source);
    all += send(f.steps);
  }
  int fd = wire.input(all);
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE("file " + std::to_string(i));
    const file_script& f = files[i];
    std::string got;
    for (;;) {
      char* data = nullptr;
      int32_t t = recv_deflated_token(&rx_, fd, &data);
      if (t == 0) break;
      if (t > 0) {
        ASSERT_LE(t, 32768);
        got.append(data, size_t(t));
      } else {
        size_t b = size_t(-t - 1);
        ASSERT_LT(b, f.blocks.size());
        got += f.blocks[b];
        see_deflated_block(&rx_, f.blocks[b].data(), int32_t(f.blocks[b].size()));
      }
    }
    ASSERT_EQ(got.size(), f.source.size());
    ASSERT_TRUE(got == f.source);
  }
}

TEST_F(DeflatedTokenTest, MatchedDataDoesShortenLaterLiterals) {
  // A literal that repeats a block just sent as a reference costs a few
  // bytes, not the block's length.
  std::string block = kavit_test::random_bytes(5000, 34);
  open_source(block + block);
  std::string wire_bytes = send({{0, 0, 5000}, {-1, 5000, 0}});
  EXPECT_LT(wire_bytes.size(), 100u);
  int fd = wire.input(wire_bytes);
  char* data = nullptr;
  ASSERT_EQ(recv_deflated_token(&rx_, fd, &data), -1);
  see_deflated_block(&rx_, block.data(), 5000);
  std::string got;
  int32_t t;
  while ((t = recv_deflated_token(&rx_, fd, &data)) > 0) got.append(data, size_t(t));
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(got == block);
}

TEST_F(DeflatedTokenTest, OnlyTheReachableTailOfARunEntersTheHistory) {
  // 25 consecutive blocks of 4000 bytes, then literals that repeat bytes from
  // 1000, 30000 and 60000 back (the last out of reach).  The sender gives the
  // compressor only the run's last 32 KiB; its stream must equal the one made
  // with the whole run inserted, and the receiver, which sees every block,
  // must decode it.
  std::vector<std::string> blocks;
  std::string run;
  for (int i = 0; i < 25; i++) {
    blocks.push_back(kavit_test::random_bytes(4000, 40 + uint32_t(i)));
    run += blocks.back();
  }
  std::string literal = run.substr(run.size() - 1000, 700) + run.substr(run.size() - 30000, 2000) +
                        run.substr(run.size() - 60000, 3000) + "end";
  open_source(run + literal);
  std::vector<step> steps;
  for (int32_t b = 0; b < 25; b++) steps.push_back({b, 0, 4000});
  steps.push_back({-1, int32_t(literal.size()), 0});
  std::string wire_bytes = send(steps);

  // Two flag bytes for the run (near run from block 0, count 24), then data.
  ASSERT_EQ(hex(wire_bytes.substr(0, 3)), "c01800");
  bytes stream;
  std::string rest;
  data_pieces(wire_bytes.substr(3), &stream, &rest);
  EXPECT_EQ(hex(rest), "00");
  stream.insert(stream.end(), {0x00, 0x00, 0xff, 0xff});
  bytes whole = reference_stream({{run, FLUSH_INSERT_ONLY}, {literal, FLUSH_SYNC}});
  bytes tail = reference_stream(
      {{run.substr(run.size() - 32768), FLUSH_INSERT_ONLY}, {literal, FLUSH_SYNC}});
  EXPECT_TRUE(whole == tail);
  EXPECT_TRUE(stream == whole);
  EXPECT_LT(stream.size(), 3200u);  // the two reachable repeats cost a few bytes

  int fd = wire.input(wire_bytes);
  std::string got;
  for (;;) {
    char* data = nullptr;
    int32_t t = recv_deflated_token(&rx_, fd, &data);
    if (t == 0) break;
    if (t > 0) {
      got.append(data, size_t(t));
    } else {
      const std::string& b = blocks[size_t(-t - 1)];
      got += b;
      see_deflated_block(&rx_, b.data(), int32_t(b.size()));
    }
  }
  EXPECT_TRUE(got == run + literal);
}

// Hand-made DEFLATE pieces for the receiver's failure paths.
std::string data_flag(const bytes& piece) {
  std::string s;
  s.push_back(char(0x40 + (piece.size() >> 8)));
  s.push_back(char(piece.size() & 0xff));
  s.append(piece.begin(), piece.end());
  return s;
}

bytes fixed_literals(bool final, int count, int literal, int extra_matches = 0) {
  kavit_test::bit_sink b;
  b.bits(final ? 1 : 0, 1);
  b.bits(1, 2);
  for (int i = 0; i < count; i++) b.fixed_symbol(literal);
  for (int i = 0; i < extra_matches; i++) {
    b.fixed_symbol(285);  // length 258
    b.fixed_distance(0);  // distance 1
  }
  b.fixed_symbol(256);
  return b.take();
}

TEST_F(DeflatedTokenTest, BadInputEndsTheReceiver) {
  struct row {
    const char* name;
    std::string input;
    std::string message;
    bool see_block = false;  // the fault shows when the block is seen
  };
  const row rows[] = {
      {"corrupt data", data_flag({0x07}), "inflate returned -3 \\(0 bytes\\)"},
      {"empty piece", std::string("\x40\x00", 2), "inflate returned -5 \\(0 bytes\\)"},
      {"final block", data_flag(fixed_literals(true, 1, 'a')), "inflate returned 1 \\(1 bytes\\)"},
      // The decoder goes only one output area ahead, so the end of a final
      // block longer than the area shows while the piece is still being
      // inflated.
      {"final block longer than the output area",
       data_flag(fixed_literals(true, 1, 'a', 200)) + std::string(1, '\0'),
       "inflate returned 1 \\(18833 bytes\\)"},
      {"no sync flush before a token", data_flag(fixed_literals(false, 4, 0xf0)) + "\x80",
       "decompressor lost sync!"},
      {"stream finished before a block", data_flag({0x01}) + "\x80",
       "inflate \\(token\\) returned 1", true},
      {"run of no blocks", std::string("\xc0\x00\x00", 3), "run of 0 blocks"},
      {"negative block", std::string("\x20\xff\xff\xff\xff", 5), "invalid block index -1"},
      {"run past the largest index", std::string("\x21\xfe\xff\xff\x7f\x05\x00", 7),
       "invalid block index"},
      {"truncated piece", std::string("\x40\x05\x01", 3), "unexpected EOF"},
      {"truncated index", std::string("\x20\x01", 2), "unexpected EOF"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int fd = wire.input(r.input);
    EXPECT_EXIT(
        {
          for (;;) {
            char* data = nullptr;
            int32_t t = recv_deflated_token(&rx_, fd, &data);
            if (t < 0 && r.see_block) see_deflated_block(&rx_, "abc", 3);
            if (t == 0) break;
          }
          _exit(0);
        },
        testing::ExitedWithCode(1), r.message);
  }
}

// Literal stretches long enough for the compressor's helpers to split them,
// between matched blocks whose data the stretches then repeat, and stretches
// sent partly with no token: the receiver's window must match the sender's
// at every reference.
TEST_F(DeflatedTokenTest, LongLiteralStretchesRoundTripAroundBlocks) {
  std::mt19937 gen(41);
  auto text = [&](size_t len) {
    static const char* words[] = {"int", "return", "const", "void", "kavit", "piece", "window",
                                  "{",   "}",      ";",     "=",    "block", "\n"};
    std::string t;
    while (t.size() < len) t += std::string(words[gen() % 13]) + " ";
    t.resize(len);
    return t;
  };
  file_script f;
  // Shorter than the window: the stretch before a block stays within reach.
  for (int i = 0; i < 4; i++)
    f.blocks.push_back(text(5000) + kavit_test::random_bytes(5000, gen()));
  int32_t pending = 0;
  auto literal = [&](const std::string& lit) {
    f.source += lit;
    pending += int32_t(lit.size());
  };
  auto block = [&](int32_t b) {
    f.steps.push_back({b, pending, int32_t(f.blocks[size_t(b)].size())});
    f.source += f.blocks[size_t(b)];
    pending = 0;
  };
  literal(text(1500000));
  block(0);
  literal(f.source.substr(f.source.size() - 30000));  // the block's end, then more
  literal(text(700000) + kavit_test::random_bytes(400000, 42) + text(300000));
  f.steps.push_back({-2, pending - 250000, 0});  // most of it goes ahead with no token
  pending = 250000;
  literal(f.source.substr(f.source.size() - 20000));
  block(1);
  block(2);
  literal(f.source.substr(f.source.size() - 32000) + text(600000));
  block(3);
  literal(text(900000));
  f.steps.push_back({-1, pending, 0});

  open_source(f.source);
  int fd = wire.input(send(f.steps));
  std::string got;
  for (;;) {
    char* data = nullptr;
    int32_t t = recv_deflated_token(&rx_, fd, &data);
    if (t == 0) break;
    if (t > 0) {
      got.append(data, size_t(t));
    } else {
      const std::string& b = f.blocks[size_t(-t - 1)];
      got += b;
      see_deflated_block(&rx_, b.data(), int32_t(b.size()));
    }
  }
  ASSERT_EQ(got.size(), f.source.size());
  EXPECT_TRUE(got == f.source);
}

}  // namespace
}  // namespace kavit
