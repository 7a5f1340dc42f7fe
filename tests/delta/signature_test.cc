#include "delta/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "delta/map_window.h"
#include "delta_test_util.h"

namespace kavit {
namespace {

using kavit_test::le32;

class SignatureTest : public testing::Test {
 protected:
  void SetUp() override { kavit_test::reset_delta_state(); }
  void TearDown() override { kavit_test::reset_delta_state(); }

  // The set of data, built through a window on a file holding it.
  sum_set* sums_of(const std::string& data, int32_t n) {
    std::string name = wire.dir() / "basis";
    kavit_test::write_file(name, data);
    int fd = open(name.c_str(), O_RDONLY);
    map_window* w = data.empty() ? nullptr : map_file(fd, static_cast<int64_t>(data.size()));
    sum_set* set = generate_sums(w, static_cast<int64_t>(data.size()), n);
    // The window and descriptor can go before the set is used, because the set keeps the sums and
    // not the data; the caller releases it with free_sum_set.
    unmap_window(w);
    close(fd);
    return set;
  }

  // Every block of set is the bytes of data at its place, with their sums.
  static void expect_blocks_of(const std::string& data, const sum_set* set) {
    int64_t offset = 0;
    for (int32_t i = 0; i < set->count; i++) {
      const block_sum& b = set->blocks[i];
      int32_t expect_len = (i == set->count - 1 && set->rem != 0) ? set->rem : set->n;
      ASSERT_EQ(b.offset, offset);
      ASSERT_EQ(b.len, expect_len);
      ASSERT_EQ(b.index, i);
      const char* block = data.data() + offset;
      ASSERT_EQ(b.sum1, weak_checksum(block, static_cast<size_t>(b.len)));
      char strong[SUM_LENGTH];
      get_checksum2(block, static_cast<size_t>(b.len), strong);
      ASSERT_EQ(memcmp(strong, b.strong_sum, SUM_LENGTH), 0) << "block " << i;
      offset += b.len;
    }
    EXPECT_EQ(offset, set->flength);
  }

  kavit_test::wire_files wire;
};

TEST_F(SignatureTest, LayoutOfGeneratedSets) {
  const struct {
    size_t length;
    int32_t n, count, rem;
  } cases[] = {{1400, 700, 2, 0}, {1401, 700, 3, 1}, {699, 700, 1, 699},
               {0, 700, 0, 0},    {1, 1, 1, 0},      {70000, 64, 1094, 48}};
  std::string data = kavit_test::random_bytes(70000, 9);
  proto.checksum_seed = 12345;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    sum_set* set = sums_of(data.substr(0, c.length), c.n);
    EXPECT_EQ(set->count, c.count);
    EXPECT_EQ(set->rem, c.rem);
    EXPECT_EQ(set->n, c.n);
    EXPECT_EQ(set->flength, static_cast<int64_t>(c.length));
    EXPECT_EQ(set->blocks == nullptr, c.count == 0);
    expect_blocks_of(data, set);
    free_sum_set(set);
  }
}

// A basis large enough to be summed in stretches by several threads: the
// stretches meet without a gap or an overlap whatever the block length
// (blocks that fill the MD4 lanes, a count that does not split evenly, a
// block longer than a window) and the short last block is the last one's.
TEST_F(SignatureTest, LargeBasisSummedInStretchesGivesEveryBlock) {
  std::string data = kavit_test::random_bytes(17 * 1048576 + 4321, 10);
  proto.checksum_seed = 777;
  for (int32_t n : {700, 16384, 65536 + 3, 1048576 + 16}) {
    SCOPED_TRACE(n);
    sum_set* set = sums_of(data, n);
    ASSERT_EQ(set->count, static_cast<int32_t>((data.size() + n - 1) / n));
    expect_blocks_of(data, set);
    free_sum_set(set);
  }
}

TEST_F(SignatureTest, WireFormatForBothStrongLengths) {
  std::string data = kavit_test::random_bytes(1401, 10);
  sum_set* set = sums_of(data, 700);
  for (int32_t strong_len : {2, 16}) {
    SCOPED_TRACE(strong_len);
    kavit_test::wire_files w;
    proto.strong_sum_length = strong_len;
    send_sum_set(set, w.out_fd());
    std::string expect = le32(3) + le32(700) + le32(1);
    for (int i = 0; i < 3; i++) {
      expect += le32(static_cast<int32_t>(set->blocks[i].sum1));
      expect += std::string(set->blocks[i].strong_sum, static_cast<size_t>(strong_len));
    }
    std::string sent = w.written();
    EXPECT_EQ(sent.size(), 12u + 3u * (4u + static_cast<size_t>(strong_len)));
    EXPECT_EQ(sent, expect);

    // Read back: same layout, blocks located from the header alone.
    sum_set* back = receive_sums(w.input(sent));
    EXPECT_EQ(back->count, 3);
    EXPECT_EQ(back->n, 700);
    EXPECT_EQ(back->rem, 1);
    EXPECT_EQ(back->flength, 1401);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(back->blocks[i].offset, 700 * i);
      EXPECT_EQ(back->blocks[i].len, i == 2 ? 1 : 700);
      EXPECT_EQ(back->blocks[i].index, i);
      EXPECT_EQ(back->blocks[i].sum1, set->blocks[i].sum1);
      EXPECT_EQ(memcmp(back->blocks[i].strong_sum, set->blocks[i].strong_sum,
                       static_cast<size_t>(strong_len)),
                0);
    }
    free_sum_set(back);
  }
  free_sum_set(set);

  // No basis at all: the header alone, with the --block-size setting.
  kavit_test::wire_files w;
  opt.block_size = 1234;
  send_sum_set(nullptr, w.out_fd());
  EXPECT_EQ(w.written(), le32(0) + le32(1234) + le32(0));
  sum_set* empty = receive_sums(w.input(le32(0) + le32(1234) + le32(0)));
  EXPECT_EQ(empty->count, 0);
  EXPECT_EQ(empty->flength, 0);
  EXPECT_EQ(empty->blocks, nullptr);
  free_sum_set(empty);
}

TEST_F(SignatureTest, BadHeadersEndTheProcess) {
  // A valid rem lies between 0 and n - 1, so 700 is already too large for blocks of 700.
  const struct {
    int32_t count, n, rem;
  } cases[] = {{-1, 700, 0}, {1, 0, 0}, {5, -3, 0}, {2, 700, 700}, {2, 700, -1}, {INT32_MIN, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // The filler after the header ensures that a refusal comes from the layout check and not from
    // running out of input.
    int fd = wire.input(le32(c.count) + le32(c.n) + le32(c.rem) + std::string(64, 'x'));
    EXPECT_EXIT(receive_sums(fd), testing::ExitedWithCode(1), "invalid block layout");
  }
  // A count far beyond the data: the array follows what arrives, and the
  // end of the input is reported, not an allocation of 2^31 blocks.
  int fd = wire.input(le32(INT32_MAX) + le32(700) + le32(0) + std::string(60, 'x'));
  EXPECT_EXIT(receive_sums(fd), testing::ExitedWithCode(1), "unexpected EOF");
}

TEST_F(SignatureTest, GenerateRefusesABlockLengthBelowOne) {
  EXPECT_EXIT(sums_of("abc", 0), testing::ExitedWithCode(1), "invalid block length 0");
  sum_set* set = generate_sums(nullptr, 0, 0);  // nothing to cut: fine
  EXPECT_EQ(set->count, 0);
  free_sum_set(set);
}

TEST(ChooseBlockLength, ScalesWithTheFileUnlessSet) {
  const struct {
    int64_t length;
    int32_t block;
  } cases[] = {{0, 700},           {1000000, 700},     {7039999, 700},
               {7040000, 704},     {10000000, 992},    {100000000, 10000},
               {163840000, 16384}, {200000000, 16384}, {int64_t{1} << 40, 16384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(choose_block_length(c.length, 700), c.block);
    EXPECT_EQ(choose_block_length(c.length, 1024), 1024);
  }
}

}  // namespace
}  // namespace kavit
