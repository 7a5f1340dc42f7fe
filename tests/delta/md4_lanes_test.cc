#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "delta/md4.h"
#include "delta_test_util.h"

namespace kavit {
namespace {

using kavit_test::hex;
using kavit_test::random_bytes;

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Runs body once with each engine, those this processor lacks skipped.
template <class Body>
void for_each_engine(Body body) {
  const md4_engine best = md4_lanes_engine();
  for (md4_engine e : {md4_engine::plain, md4_engine::avx2, md4_engine::avx512}) {
    md4_set_lanes_engine(e);
    if (md4_lanes_engine() != e) continue;
    SCOPED_TRACE(static_cast<int>(e));
    body();
  }
  md4_set_lanes_engine(best);
}

// Whole messages through the lanes: their whole blocks side by side, then
// every lane's last blocks side by side.
std::vector<std::string> lane_digests(const std::vector<std::string>& messages) {
  size_t count = messages.size();
  std::vector<md4_state> state(count);
  std::vector<md4_state*> states;
  std::vector<const uint8_t*> data;
  std::vector<size_t> blocks;
  for (size_t i = 0; i < count; i++) {
    md4_begin(&state[i]);
    states.push_back(&state[i]);
    data.push_back(bytes_of(messages[i]));
    blocks.push_back(messages[i].size() / 64);
  }
  md4_blocks_lanes(states.data(), data.data(), blocks.data(), count);
  std::vector<std::vector<uint8_t>> last(count, std::vector<uint8_t>(192));
  for (size_t i = 0; i < count; i++) {
    size_t whole = blocks[i] * 64;
    blocks[i] = md4_final_blocks(bytes_of(messages[i]) + whole, messages[i].size() - whole,
                                 messages[i].size(), last[i].data());
    data[i] = last[i].data();
  }
  md4_blocks_lanes(states.data(), data.data(), blocks.data(), count);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; i++) {
    char sum[SUM_LENGTH];
    copy_strong_sum(&state[i], sum);
    out.push_back(hex(sum, SUM_LENGTH));
  }
  return out;
}

TEST(Md4Lanes, Rfc1320SuiteInEveryLane) {
  // The suite, with this system's one difference: the empty message and one
  // of 64 bytes are left unfinished (the initial state; one raw block).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "0123456789abcdeffedcba9876543210"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
      {std::string(64, '\0'), "ef555101ab675f2e8dc9813615ab4774"},
  };
  for_each_engine([&] {
    // Each message in each lane: the suite rotated through eight lanes, in
    // one group of lanes, or in the second of two (long messages in the
    // first).
    for (size_t shift = 0; shift < 2 * cases.size(); shift++) {
      bool wide = shift >= cases.size();
      std::vector<std::string> messages;
      for (size_t i = 0; wide && i < MD4_LANES - cases.size(); i++)
        messages.push_back(random_bytes(64 * 9 + 5, static_cast<uint32_t>(i)));
      size_t first = messages.size();
      for (size_t i = 0; i < cases.size(); i++) {
        messages.push_back(cases[(i + shift) % cases.size()].first);
      }
      std::vector<std::string> got = lane_digests(messages);
      for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(messages[first + i]);
        EXPECT_EQ(got[first + i], cases[(i + shift) % cases.size()].second);
      }
    }
  });
}

TEST(Md4Lanes, RandomMixesEqualOneMessageAtATime) {
  // Any number of messages of any lengths, from random chaining states:
  // lanes end at different blocks and take the next message waiting.
  std::mt19937 gen(19);
  for_each_engine([&] {
    for (int round = 0; round < 200; round++) {
      size_t count = gen() % 21;
      std::vector<std::string> messages;
      std::vector<md4_state> lanes(count), plain(count);
      std::vector<md4_state*> states;
      std::vector<const uint8_t*> data;
      std::vector<size_t> blocks;
      for (size_t i = 0; i < count; i++) {
        size_t n = gen() % 4 == 0 ? 0 : gen() % 40;
        messages.push_back(random_bytes(64 * n, static_cast<uint32_t>(gen())));
        lanes[i].a = static_cast<uint32_t>(gen());
        lanes[i].b = static_cast<uint32_t>(gen());
        lanes[i].c = static_cast<uint32_t>(gen());
        lanes[i].d = static_cast<uint32_t>(gen());
        lanes[i].bit_count = 512 * static_cast<uint64_t>(gen() % 9);
        plain[i] = lanes[i];
        blocks.push_back(n);
      }
      for (size_t i = 0; i < count; i++) {
        states.push_back(&lanes[i]);
        data.push_back(bytes_of(messages[i]));
      }
      md4_blocks_lanes(states.data(), data.data(), blocks.data(), count);
      for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(testing::Message() << "round " << round << " message " << i);
        md4_blocks(&plain[i], data[i], blocks[i]);
        EXPECT_EQ(lanes[i].a, plain[i].a);
        EXPECT_EQ(lanes[i].b, plain[i].b);
        EXPECT_EQ(lanes[i].c, plain[i].c);
        EXPECT_EQ(lanes[i].d, plain[i].d);
        EXPECT_EQ(lanes[i].bit_count, plain[i].bit_count);
      }
    }
  });
}

TEST(Md4Lanes, BlockSumsInLanesEqualOneAtATime) {
  // Lengths around the padding edges, with and without the seed (which
  // moves them by 4), in groups that fill the lanes, leave some idle or
  // spill into a second group.
  kavit_test::reset_delta_state();
  std::string data = random_bytes(20 * 200, 5);
  for_each_engine([&] {
    for (int32_t seed : {0, 0x7A7B7C7D}) {
      proto.checksum_seed = seed;
      for (size_t len : {0, 1, 51, 52, 55, 56, 59, 60, 63, 64, 65, 119, 120, 127, 128, 191, 200}) {
        for (size_t count : {1, 3, 8, 9, 20}) {
          SCOPED_TRACE(testing::Message()
                       << "seed " << seed << " len " << len << " count " << count);
          std::vector<const char*> bufs;
          std::vector<std::vector<char>> sums(count, std::vector<char>(SUM_LENGTH));
          std::vector<char*> outs;
          for (size_t i = 0; i < count; i++) {
            bufs.push_back(data.data() + 200 * i);
            outs.push_back(sums[i].data());
          }
          get_checksum2_lanes(bufs.data(), len, outs.data(), count);
          for (size_t i = 0; i < count; i++) {
            char want[SUM_LENGTH];
            get_checksum2(bufs[i], len, want);
            EXPECT_EQ(hex(sums[i].data(), SUM_LENGTH), hex(want, SUM_LENGTH)) << "block " << i;
          }
        }
      }
    }
  });
  kavit_test::reset_delta_state();
}

TEST(Md4Lanes, StreamSumsInLanesEqualOneAtATime) {
  // Whole-file checksums of files of every length around the seed's block
  // edges and of random lengths, mixed in the lanes.
  std::mt19937 gen(23);
  std::string data = random_bytes(1 << 16, 9);
  for_each_engine([&] {
    for (int round = 0; round < 60; round++) {
      size_t count = 1 + gen() % 19;
      std::vector<const char*> bufs;
      std::vector<size_t> lens;
      std::vector<std::vector<char>> sums(count, std::vector<char>(SUM_LENGTH));
      std::vector<char*> outs;
      for (size_t i = 0; i < count; i++) {
        size_t len = round < 10 ? (52 + 7 * round + i) % 140 : gen() % 5000;
        bufs.push_back(data.data() + gen() % (data.size() - len));
        lens.push_back(len);
        outs.push_back(sums[i].data());
      }
      int32_t seed = round % 3 == 0 ? 0 : static_cast<int32_t>(gen());
      stream_checksum_lanes(seed, bufs.data(), lens.data(), outs.data(), count);
      for (size_t i = 0; i < count; i++) {
        char want[SUM_LENGTH];
        stream_checksum(seed, bufs[i], lens[i], want);
        EXPECT_EQ(hex(sums[i].data(), SUM_LENGTH), hex(want, SUM_LENGTH))
            << "round " << round << " length " << lens[i];
      }
    }
  });
}

}  // namespace
}  // namespace kavit
