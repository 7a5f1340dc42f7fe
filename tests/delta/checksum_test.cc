#include "delta/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "delta/md4.h"
#include "delta_test_util.h"
#include "support/temp_dir.h"

namespace kavit {
namespace {

using kavit_test::hex;
using kavit_test::random_bytes;

class ChecksumTest : public testing::Test {
 protected:
  void SetUp() override { kavit_test::reset_delta_state(); }
  void TearDown() override { kavit_test::reset_delta_state(); }

  std::string strong(const std::string& data) {
    char sum[SUM_LENGTH];
    get_checksum2(data.data(), data.size(), sum);
    return hex(sum, SUM_LENGTH);
  }
  std::string stream(const std::string& data, size_t piece) {
    sum_init(proto.checksum_seed);
    for (size_t i = 0; i < data.size(); i += piece) {
      sum_update(data.data() + i, std::min(piece, data.size() - i));
    }
    char sum[SUM_LENGTH];
    sum_end(sum);
    return hex(sum, SUM_LENGTH);
  }
  // The chaining state after whole 64-byte blocks, with no padding at all.
  static std::string raw_state(const std::string& data) {
    md4_state s;
    md4_begin(&s);
    for (size_t i = 0; i + 64 <= data.size(); i += 64) {
      md4_block(&s, reinterpret_cast<const uint8_t*>(data.data() + i));
    }
    char sum[SUM_LENGTH];
    copy_strong_sum(&s, sum);
    return hex(sum, SUM_LENGTH);
  }
};

TEST_F(ChecksumTest, Md4MatchesRfc1320Suite) {
  // With seed 0 nothing is appended, so these are plain MD4 digests.  The
  // suite's empty message is left out: here it gives the initial state.
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strong(c.text), c.digest);
  }
}

TEST_F(ChecksumTest, MultiplesOf64AreLeftUnfinished) {
  EXPECT_EQ(strong(""), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(strong(std::string(64, '\0')), "ef555101ab675f2e8dc9813615ab4774");
  std::string data = random_bytes(128, 1);
  EXPECT_EQ(strong(data), raw_state(data));
  // One byte more or less is finished the standard way.
  EXPECT_NE(strong(data.substr(0, 127)), raw_state(data.substr(0, 64)));
  EXPECT_NE(strong(data + "x"), raw_state(data));
}

TEST_F(ChecksumTest, SeedIsAppendedWhenNonZero) {
  proto.checksum_seed = 1;
  EXPECT_EQ(strong("abc"), "ed3a9ad67d797842f5c9a571d6e71b89");
  // 60 bytes and the 4 seed bytes make one block: unfinished.
  proto.checksum_seed = 0x04030201;
  std::string data = random_bytes(60, 2);
  EXPECT_EQ(strong(data), raw_state(data + "\x01\x02\x03\x04"));
  proto.checksum_seed = 0;
  EXPECT_EQ(strong(data + "\x01\x02\x03\x04"), raw_state(data + "\x01\x02\x03\x04"));
}

TEST_F(ChecksumTest, Md4PaddingAroundTheLengthField) {
  // Lengths around 55/56 (length field fits or needs a second block) and
  // around every block boundary, seeded, against a plain two-stage reference:
  // get_checksum2 with seed 0 of data + seed bytes is the same message.
  std::string data = random_bytes(300, 3);
  for (size_t len : {0,  1,   51,  52,  55,  56,  57,  59,  60,  61,  63, 64,
                     65, 119, 120, 124, 127, 128, 129, 191, 192, 193, 300}) {
    SCOPED_TRACE(len);
    proto.checksum_seed = 0x7A7B7C7D;
    std::string seeded = strong(data.substr(0, len));
    proto.checksum_seed = 0;
    EXPECT_EQ(seeded, strong(data.substr(0, len) + "\x7D\x7C\x7B\x7A"));
  }
}

TEST_F(ChecksumTest, MdupdateRefusesBadCallsAndHasNoEffect) {
  md4_state s;
  md4_begin(&s);
  uint8_t block[64] = {1, 2, 3};
  testing::internal::CaptureStderr();
  MDupdate(&s, block, 520);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MDupdate called with illegal count value 520."), std::string::npos);
  EXPECT_EQ(s.bit_count, 0u);

  MDupdate(&s, block, 24);
  md4_state closed = s;
  testing::internal::CaptureStderr();
  MDupdate(&s, block, 8);
  MDupdate(&s, block, 0);  // silently ignored
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\nError: MDupdate MD already done.");
  EXPECT_EQ(s.a, closed.a);
  EXPECT_EQ(s.bit_count, closed.bit_count);
}

TEST_F(ChecksumTest, WeakChecksumTakesBytesAsSigned) {
  EXPECT_EQ(weak_checksum("abc", 3), 0x024A0126u);
  EXPECT_EQ(weak_checksum("\x80", 1), 0xFF80FF80u);
  EXPECT_EQ(weak_checksum("\xFF\xFF", 2), 0xFFFDFFFEu);
  EXPECT_EQ(weak_checksum("", 0), 0u);
}

TEST_F(ChecksumTest, WeakChecksumMatchesItsDefinitionAtEveryLength) {
  // s1 = sum of x_i, s2 = sum of (n - i) * x_i, bytes signed; lengths that
  // cover every way the sum can be cut into wide steps and a tail.
  std::string data = random_bytes(1100, 40) + std::string(100, '\x80') + std::string(100, '\xff');
  for (size_t len = 0; len <= data.size(); len += (len < 300 ? 1 : 97)) {
    int64_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < len; i++) {
      int64_t x = static_cast<int8_t>(data[data.size() - len + i]);
      s1 += x;
      s2 += static_cast<int64_t>(len - i) * x;
    }
    uint32_t expect =
        (static_cast<uint32_t>(s2 & 0xFFFF) << 16) | static_cast<uint32_t>(s1 & 0xFFFF);
    ASSERT_EQ(weak_checksum(data.data() + data.size() - len, len), expect) << "length " << len;
  }
}

TEST_F(ChecksumTest, RollingEqualsFreshSumAtEveryOffset) {
  // High bytes throughout, and a window that shrinks at the end.
  std::string data = random_bytes(3000, 4);
  for (uint32_t k : {1u, 7u, 64u, 700u}) {
    SCOPED_TRACE(k);
    uint32_t sum = weak_checksum(data.data(), k);
    uint32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
    uint32_t window = k;
    for (size_t off = 0; off + 1 < data.size(); off++) {
      bool grow = off + window < data.size();
      weak_roll(&s1, &s2, window, data[off], grow ? data[off + window] : 0, grow);
      if (!grow) window--;
      uint32_t fresh = weak_checksum(data.data() + off + 1, window);
      ASSERT_EQ(((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF), fresh) << "offset " << off + 1;
    }
  }
}

TEST_F(ChecksumTest, StreamIsSeedThenDataWhateverThePieces) {
  proto.checksum_seed = 0x11223344;
  std::string data = random_bytes(400, 5);
  for (size_t len : {0, 1, 59, 60, 61, 123, 124, 125, 400}) {
    SCOPED_TRACE(len);
    std::string part = data.substr(0, len);
    // The same message through get_checksum2 with no seed of its own.
    proto.checksum_seed = 0;
    std::string expect = strong("\x44\x33\x22\x11" + part);
    proto.checksum_seed = 0x11223344;
    for (size_t piece : {1, 3, 64, 1000}) EXPECT_EQ(stream(part, piece), expect);
  }
  // 60 bytes and the seed are one block: the raw state.
  EXPECT_EQ(stream(data.substr(0, 60), 60), raw_state("\x44\x33\x22\x11" + data.substr(0, 60)));
  // A zero seed still contributes its 4 bytes.
  proto.checksum_seed = 0;
  EXPECT_EQ(stream("abc", 3), strong(std::string(4, '\0') + "abc"));
}

TEST_F(ChecksumTest, StreamTakesTheSeedItIsGivenNotTheChannels) {
  // The daemon's challenge response hashes with seed 0 while a transfer's
  // seed may already be set.
  proto.checksum_seed = 0x11223344;
  sum_init(0);
  sum_update("abc", 3);
  char sum[SUM_LENGTH];
  sum_end(sum);
  proto.checksum_seed = 0;
  EXPECT_EQ(hex(sum, SUM_LENGTH), strong(std::string(4, '\0') + "abc"));
  sum_init(0x01020304);
  sum_update("abc", 3);
  sum_end(sum);
  EXPECT_EQ(hex(sum, SUM_LENGTH), strong(std::string("\x04\x03\x02\x01") + "abc"));
  EXPECT_EQ(proto.checksum_seed, 0);
}

// The one-call form equals the stream on either side of the first block's
// edge (the seed takes 4 of its 64 bytes) and of the unpadded multiples of
// 64, and leaves a stream in progress alone.
TEST_F(ChecksumTest, OneCallStreamEqualsTheStream) {
  std::string data = random_bytes(70000, 8);
  sum_init(5);
  sum_update("open stream", 11);
  char scratch[SUM_LENGTH];
  stream_checksum(9, data.data(), data.size(), scratch);
  char open_sum[SUM_LENGTH];
  sum_end(open_sum);
  EXPECT_EQ(hex(open_sum, SUM_LENGTH), strong(std::string("\x05\0\0\0", 4) + "open stream"));
  for (size_t len : {0, 1, 59, 60, 61, 123, 124, 125, 188, 4096, 32768, 70000}) {
    for (int32_t seed : {0, 0x7a6b5c4d}) {
      char expected[SUM_LENGTH], got[SUM_LENGTH];
      sum_init(seed);
      // Uneven pieces, as a reply's literal runs feed it.
      for (size_t off = 0; off < len; off += 777)
        sum_update(data.data() + off, std::min<size_t>(777, len - off));
      sum_end(expected);
      stream_checksum(seed, data.data(), len, got);
      EXPECT_EQ(hex(expected, SUM_LENGTH), hex(got, SUM_LENGTH)) << len << " " << seed;
    }
  }
}

TEST_F(ChecksumTest, WholeFileChecksum) {
  kavit_test::temp_dir dir;
  std::string data = random_bytes(3 * 1048576 + 17, 6);
  kavit_test::write_file(dir / "f", data);
  char sum[SUM_LENGTH];
  proto.checksum_seed = 99;  // no seed in the file checksum
  whole_file_checksum((dir / "f").c_str(), sum, static_cast<int64_t>(data.size()));
  proto.checksum_seed = 0;
  EXPECT_EQ(hex(sum, SUM_LENGTH), strong(data));

  kavit_test::write_file(dir / "empty", "");
  whole_file_checksum((dir / "empty").c_str(), sum, 0);
  EXPECT_EQ(hex(sum, SUM_LENGTH), "0123456789abcdeffedcba9876543210");

  // A file shorter than the size asked for counts as zeros past its end.
  kavit_test::write_file(dir / "short", "abc");
  whole_file_checksum((dir / "short").c_str(), sum, 70);
  EXPECT_EQ(hex(sum, SUM_LENGTH), strong(std::string("abc") + std::string(67, '\0')));

  // Unopenable: the compared bytes are zero, the rest untouched.
  proto.strong_sum_length = 2;
  memset(sum, 0x55, sizeof sum);
  whole_file_checksum((dir / "missing").c_str(), sum, 10);
  EXPECT_EQ(hex(sum, 4), "00005555");
}

TEST_F(ChecksumTest, StrongSumLengthFollowsTheProtocol) {
  proto.remote_version = 14;
  set_strong_sum_length();
  EXPECT_EQ(proto.strong_sum_length, 2);
  proto.remote_version = 13;
  set_strong_sum_length();
  EXPECT_EQ(proto.strong_sum_length, 16);
}

}  // namespace
}  // namespace kavit
