#include "delta/match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delta/map_window.h"
#include "delta/signature.h"
#include "delta_test_util.h"
#include "support/streams.h"
#include "support/workers.h"

namespace kavit {
namespace {

using kavit_test::le32;
using kavit_test::random_bytes;

// A plain rendering of the search: the 16-bit tag table walked entry by
// entry, one offset at a time, no filters.  What match_sums writes must be
// byte for byte what this writes.
struct plain_matcher {
  const std::string& file;
  const sum_set* set;
  std::string wire;
  int64_t last_match = 0;
  match_counters counters;

  void emit(int64_t offset, int32_t block) {
    for (int64_t pos = last_match; pos < offset;) {
      int64_t piece = std::min<int64_t>(32768, offset - pos);
      wire += le32(static_cast<int32_t>(piece)) +
              file.substr(static_cast<size_t>(pos), static_cast<size_t>(piece));
      pos += piece;
    }
    counters.file_literal_bytes += offset - last_match;
    if (block != -2) wire += le32(-(block + 1));
    last_match = offset + (block >= 0 ? set->blocks[block].len : 0);
  }

  void run() {
    const int64_t len = static_cast<int64_t>(file.size());
    if (len == 0 || set->count == 0) {
      for (int64_t j = 0; j < len - 32768; j += 32768) emit(std::min(j + 32768, len - 32768), -2);
      emit(len, -1);
      return;
    }
    const int32_t n = set->n;
    std::vector<std::pair<uint32_t, int32_t>> entries;
    for (int32_t i = 0; i < set->count; i++) {
      entries.emplace_back(weak_sum_tag(set->blocks[i].sum1), i);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int32_t> tag_index(65536, -1);
    for (int32_t i = set->count - 1; i >= 0; i--) tag_index[entries[i].first] = i;

    auto byte = [&](int64_t i) { return static_cast<int32_t>(static_cast<int8_t>(file[i])); };
    int64_t k = std::min<int64_t>(len, n);
    uint32_t sum = weak_checksum(file.data(), static_cast<size_t>(k));
    int32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
    int64_t offset = 0;
    const int64_t end = len + 1 - set->blocks[set->count - 1].len;
    do {
      sum = ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF);
      uint32_t tag = (s1 + s2) & 0xFFFF;
      bool matched = false;
      if (tag_index[tag] != -1) {
        counters.tag_hits++;
        bool have = false;
        char strong[SUM_LENGTH];
        for (int32_t j = tag_index[tag]; j < set->count && entries[j].first == tag; j++) {
          const block_sum& b = set->blocks[entries[j].second];
          if (b.sum1 != sum) continue;
          if (b.len != std::min<int64_t>(n, len - offset)) continue;
          if (!have) {
            get_checksum2(file.data() + offset,
                          static_cast<size_t>(std::min<int64_t>(n, len - offset)), strong);
            have = true;
          }
          if (memcmp(strong, b.strong_sum, static_cast<size_t>(proto.strong_sum_length)) != 0) {
            counters.false_alarms++;
            continue;
          }
          emit(offset, b.index);
          counters.matches++;
          offset += b.len;
          k = std::min<int64_t>(n, len - offset);
          sum = weak_checksum(file.data() + offset, static_cast<size_t>(k));
          s1 = sum & 0xFFFF;
          s2 = sum >> 16;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      s1 -= byte(offset);
      s2 -= static_cast<int32_t>(k) * byte(offset);
      if (k < len - offset) {
        s1 += byte(offset + k);
        s2 += s1;
      } else {
        k--;
      }
      // Keep the sums in 16 bits so this int arithmetic never overflows.
      s1 &= 0xFFFF;
      s2 &= 0xFFFF;
      if (offset - last_match >= 32768 + n && end - offset > 32768) emit(offset - n, -2);
      offset++;
    } while (offset < end);
    emit(len, -1);
  }
};

class MatchTest : public testing::Test {
 protected:
  void SetUp() override { kavit_test::reset_delta_state(); }
  void TearDown() override { kavit_test::reset_delta_state(); }

  sum_set* sums_of(const std::string& basis, int32_t n) {
    map_window* w = nullptr;
    int fd = -1;
    if (!basis.empty()) {
      kavit_test::write_file(wire.dir() / "basis", basis);
      fd = open((wire.dir() / "basis").c_str(), O_RDONLY);
      w = map_file(fd, static_cast<int64_t>(basis.size()));
    }
    sum_set* set = generate_sums(w, static_cast<int64_t>(basis.size()), n);
    unmap_window(w);
    if (fd >= 0) close(fd);
    return set;
  }

  // match_sums over file, on a fresh channel file; returns the bytes sent.
  std::string match(const std::string& file, sum_set* set) {
    kavit_test::wire_files w;
    kavit_test::write_file(w.dir() / "new", file);
    int fd = open((w.dir() / "new").c_str(), O_RDONLY);
    map_window* window = file.empty() ? nullptr : map_file(fd, static_cast<int64_t>(file.size()));
    match_sums(matcher.get(), w.out_fd(), set, window, static_cast<int64_t>(file.size()));
    unmap_window(window);
    close(fd);
    return w.written();
  }

  std::string file_sum(const std::string& file) {
    sum_init(proto.checksum_seed);
    sum_update(file.data(), file.size());
    char sum[SUM_LENGTH];
    sum_end(sum);
    return std::string(sum, SUM_LENGTH);
  }

  void expect_same_as_plain(const std::string& basis, const std::string& file, int32_t n) {
    sum_set* set = sums_of(basis, n);
    plain_matcher plain{file, set, {}, 0, {}};
    plain.run();
    // tag_hits is counted only where it is shown, from --verbose 2 on.  The
    // file checksum summed on this thread beside the block sums, and on a
    // helper while the block sums go many at a time through the lanes.
    for (int run = 0; run < 4; run++) {
      const int verbose = run < 2 ? 0 : 2;
      const bool beside = run % 2 == 1;
      SCOPED_TRACE(verbose);
      SCOPED_TRACE(beside ? "summed beside" : "summed inline");
      opt.verbose = verbose;
      matcher.get()->sum_beside_from = beside ? 0 : INT64_MAX;
      std::string sent = match(file, set);
      const match_counters& got = last_match_counters(matcher.get());
      EXPECT_EQ(got.matches, plain.counters.matches);
      EXPECT_EQ(got.false_alarms, plain.counters.false_alarms);
      if (verbose == 2) {
        EXPECT_EQ(got.tag_hits, plain.counters.tag_hits);
      }
      EXPECT_EQ(got.file_literal_bytes, plain.counters.file_literal_bytes);
      ASSERT_EQ(sent.size(), plain.wire.size() + SUM_LENGTH);
      EXPECT_TRUE(sent == plain.wire + file_sum(file)) << "token streams differ";
      totals.matches += got.matches;
      totals.false_alarms += got.false_alarms;
      if (beside) totals.lane_hits += got.lane_hits;
    }
    opt.verbose = 0;
    matcher.get()->sum_beside_from = MATCH_SUM_BESIDE_FROM;
    free_sum_set(set);
  }

  match_counters totals;

  kavit_test::wire_files wire;
  kavit_test::scoped_matcher matcher;  // the sender's, for the whole test
};

// Keeps the weak checksum of 4 consecutive bytes' window (s1 and s2) while
// changing the bytes: +1 -1 -1 +1.
std::string weak_twin(std::string block, size_t at) {
  block[at] = static_cast<char>(block[at] + 1);
  block[at + 1] = static_cast<char>(block[at + 1] - 1);
  block[at + 2] = static_cast<char>(block[at + 2] - 1);
  block[at + 3] = static_cast<char>(block[at + 3] + 1);
  return block;
}

TEST_F(MatchTest, SameTokensAsThePlainTagWalk) {
  // Bases built from a few distinct blocks repeated many times, weak twins
  // (same weak checksum, different bytes) among them; files that shuffle,
  // shift and edit them.  Both strong lengths, so that 2-byte sums also give
  // real false alarms.
  for (uint32_t seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 gen(seed);
    const int32_t n = seed % 2 ? 64 : 100;
    std::vector<std::string> alphabet;
    for (int i = 0; i < 6; i++)
      alphabet.push_back(random_bytes(static_cast<size_t>(n), seed * 10 + i));
    alphabet.push_back(weak_twin(alphabet[0], 5));
    alphabet.push_back(weak_twin(alphabet[1], 20));
    std::string basis, file;
    for (int i = 0; i < 3000; i++) basis += alphabet[gen() % alphabet.size()];
    basis += random_bytes(gen() % static_cast<uint32_t>(n), seed);  // short last block
    while (file.size() < 200000) {
      switch (gen() % 4) {
        case 0:
          file += alphabet[gen() % alphabet.size()];
          break;
        case 1:
          file += random_bytes(1 + gen() % 300, gen());
          break;
        case 2:
          file += basis.substr(gen() % basis.size(), 1 + gen() % 5000);
          break;
        default:
          file += weak_twin(alphabet[gen() % 2], gen() % (static_cast<size_t>(n) - 4));
      }
    }
    file += random_bytes(70000, seed + 100);  // a long literal tail: the lag rule
    proto.strong_sum_length = seed % 3 ? 2 : 16;
    expect_same_as_plain(basis, file, n);
    expect_same_as_plain(basis, basis, n);
  }
  // The inputs did exercise both outcomes of the strong test.
  EXPECT_GT(totals.matches, 10000);
  EXPECT_GT(totals.false_alarms, 100);
  if (worker_processors_allowed() >= 2) {
    EXPECT_GT(totals.lane_hits, 10000);
  }
}

// A large random basis and the same data with scattered small edits (bytes
// changed, inserted, deleted): long runs of consecutive matches, whose
// strong checksums are hashed many at a time, broken where an edit falls,
// with block lengths that fill the lanes and ones too long for many.
TEST_F(MatchTest, ScatteredEditsGiveTheSameTokensWithBlockSumsInLanes) {
  if (worker_processors_allowed() < 2) GTEST_SKIP() << "the helper needs a second processor";
  const std::string basis = random_bytes(6 * 1048576 + 333, 31);
  for (uint32_t seed = 1; seed <= 4; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 gen(seed);
    std::string file = basis;
    for (int e = 0; e < 60; e++) {
      size_t at = gen() % file.size();
      switch (gen() % 3) {
        case 0:
          file[at] = static_cast<char>(file[at] ^ (1 + gen() % 255));
          break;
        case 1:
          file.insert(at, random_bytes(1 + gen() % 40, gen()));
          break;
        default:
          file.erase(at, 1 + gen() % 40);
      }
    }
    const int32_t n = seed == 4 ? 200000 : seed * 700;
    proto.strong_sum_length = seed % 2 ? 2 : 16;
    expect_same_as_plain(basis, file, n);
  }
  EXPECT_GT(totals.lane_hits, 10000);
}

TEST_F(MatchTest, EdgeCasesAgreeWithThePlainTagWalk) {
  std::string data = random_bytes(5000, 11);
  const struct {
    const char* what;
    std::string basis, file;
    int32_t n;
  } cases[] = {
      {"short file, long block", data.substr(0, 700), data.substr(0, 10), 700},
      {"file shorter than last block", data.substr(0, 1000), data.substr(700, 200), 700},
      {"last block of 1 byte", data.substr(0, 1401), data.substr(0, 1401), 700},
      {"insert at start", data.substr(0, 2800), "x" + data.substr(0, 2800), 700},
      {"delete in middle", data, data.substr(0, 1000) + data.substr(1500), 700},
      {"1-byte blocks", data.substr(0, 50), data.substr(10, 60), 1},
      {"all zeros", std::string(4096, '\0'), std::string(5000, '\0'), 512},
      {"high bytes", std::string(3000, '\xff'), std::string(2999, '\xff') + "\x80", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_same_as_plain(c.basis, c.file, c.n);
  }
}

TEST_F(MatchTest, IdenticalFileIsAllBlockReferences) {
  std::string data = random_bytes(1401, 12);
  sum_set* set = sums_of(data, 700);
  std::string sent = match(data, set);
  EXPECT_EQ(sent, le32(-1) + le32(-2) + le32(-3) + le32(0) + file_sum(data));
  EXPECT_EQ(last_match_counters(matcher.get()).matches, 3);
  EXPECT_EQ(last_match_counters(matcher.get()).file_literal_bytes, 0);
  EXPECT_EQ(stats.matched_bytes, 1401);
  EXPECT_EQ(stats.literal_bytes, 0);
  free_sum_set(set);
}

TEST_F(MatchTest, WithoutBasisTheFileGoesInLiteralPieces) {
  // 100000 bytes: pieces end at 32768, 65536, 67232 and 100000.
  std::string data = random_bytes(100000, 13);
  sum_set* set = sums_of("", 700);
  std::string sent = match(data, set);
  std::string expect;
  int64_t ends[] = {32768, 65536, 67232, 100000};
  int64_t from = 0;
  for (int64_t e : ends) {
    expect += le32(static_cast<int32_t>(e - from)) + data.substr(from, e - from);
    from = e;
  }
  expect += le32(0) + file_sum(data);
  EXPECT_TRUE(sent == expect);
  EXPECT_EQ(stats.literal_bytes, 100000);
  free_sum_set(set);

  // An empty file: the end token and the checksum; an older peer gets no
  // checksum.
  EXPECT_EQ(match("", nullptr), le32(0) + file_sum(""));
  proto.remote_version = 13;
  EXPECT_EQ(match("abc", nullptr), le32(3) + "abc" + le32(0));
}

TEST_F(MatchTest, LiteralDataLagsTheWindowBy32768PlusN) {
  // No block matches: literal data goes out once the window is 32768 + n
  // bytes past it, up to n bytes behind the window, until the last 32768
  // bytes before the end of the search; the rest goes with the end token.
  // A match ends a run early and the lag counts on from the match, so
  // the second case has one lag flush after it, then the end.
  std::string file = random_bytes(100000, 16);
  std::string basis = random_bytes(700, 17);
  const struct {
    const char* what;
    std::string file;
    std::vector<int64_t> ends;  // where each literal piece ends; -1: block 0
  } cases[] = {
      {"no match", file, {32768, 65536, 98304, 100000}},
      {"match inside",
       file.substr(0, 40000) + basis + file.substr(40000),
       {32768, 40000, -1, 40700 + 32768, 100700}},
  };
  sum_set* set = sums_of(basis, 700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expect;
    int64_t from = 0;
    for (int64_t e : c.ends) {
      if (e < 0) {
        expect += le32(-1);
        from += 700;
        continue;
      }
      expect += le32(static_cast<int32_t>(e - from)) + c.file.substr(from, e - from);
      from = e;
    }
    expect += le32(0) + file_sum(c.file);
    EXPECT_TRUE(match(c.file, set) == expect);
  }
  free_sum_set(set);
}

TEST_F(MatchTest, FirstOfIdenticalBlocksIsReferenced) {
  std::string block = random_bytes(700, 14);
  std::string other = random_bytes(700, 15);
  sum_set* set = sums_of(other + block + block + block, 700);
  EXPECT_EQ(match(block + block, set), le32(-2) + le32(-2) + le32(0) + file_sum(block + block));
  free_sum_set(set);
}

}  // namespace
}  // namespace kavit

namespace kavit {
namespace {

// A set the receiver controls entirely: blocks whose claimed lengths do not
// fit the sender's file must never be matched, so the search never reads
// past the file's end (a block of 2^31 - 1 bytes matched near the end once
// did, and the file checksum hashed memory outside the window).
TEST_F(MatchTest, BlocksLongerThanWhatIsLeftNeverMatch) {
  std::string zeros700(700, '\0');
  char strong[SUM_LENGTH];
  get_checksum2(zeros700.data(), zeros700.size(), strong);
  block_sum blocks[2] = {};
  for (int i = 0; i < 2; i++) {
    blocks[i].sum1 = weak_checksum(zeros700.data(), zeros700.size());
    memcpy(blocks[i].strong_sum, strong, SUM_LENGTH);
    blocks[i].index = i;
  }
  const int32_t n = INT32_MAX;
  blocks[0].len = n;
  blocks[1].len = 700;
  blocks[1].offset = n;
  sum_set set{int64_t{n} + 700, 2, 700, n, blocks};
  proto.strong_sum_length = 2;
  std::string file(10000, '\0');
  std::string sent = match(file, &set);
  // The 700-byte block fits only at the very end; the rest is literal.
  EXPECT_TRUE(sent == le32(9300) + file.substr(0, 9300) + le32(-2) + le32(0) + file_sum(file))
      << sent.size();
  EXPECT_EQ(last_match_counters(matcher.get()).matches, 1);
}

// The search keeps its window moving forward by what it has passed, not by
// the whole block length at every step, nor back to the literal data that
// trails it by n bytes: the bytes it copies stay a small multiple of the
// file's size whatever block length the set claims.
TEST_F(MatchTest, WindowCopyingDoesNotGrowWithTheBlockLength) {
  const int64_t size = 24 * 1048576;
  std::string file = random_bytes(static_cast<size_t>(size), 21);
  for (int32_t n : {700, 65536, 1048576, 4 * 1048576}) {
    SCOPED_TRACE(n);
    sum_set* set = sums_of(random_bytes(static_cast<size_t>(n) * 2, 22), n);
    kavit_test::wire_files w;
    kavit_test::write_file(w.dir() / "new", file);
    int fd = open((w.dir() / "new").c_str(), O_RDONLY);
    map_window* window = map_file(fd, size);
    match_sums(kavit_test::scoped_matcher().get(), w.out_fd(), set, window, size);
    EXPECT_LT(window->bytes_copied, 3 * size);
    std::string sent = w.written();
    EXPECT_EQ(sent.size(), static_cast<size_t>(size + (size / 32768) * 4 + 4 + SUM_LENGTH));
    unmap_window(window);
    close(fd);
    free_sum_set(set);
  }
}

// A run of one byte value whose window has a weak checksum of the set, with
// a strong checksum none of its blocks has: the strong checksum is computed
// once for the run, not once per offset (n bytes each).  The stream is still
// the plain tag walk's.
TEST_F(MatchTest, OneStrongChecksumPerRunOfEqualWindows) {
  const int32_t n = 4096;
  std::string zeros(static_cast<size_t>(n), '\0');
  block_sum block = {};
  block.len = n;
  block.sum1 = weak_checksum(zeros.data(), zeros.size());
  memset(block.strong_sum, 0x5a, SUM_LENGTH);
  sum_set set{n, 1, 0, n, &block};
  proto.strong_sum_length = SUM_LENGTH;
  std::string file =
      random_bytes(1000, 24) + std::string(256 * 1024, '\0') + random_bytes(1000, 25);
  plain_matcher plain{file, &set, {}, 0, {}};
  plain.run();
  std::string sent = match(file, &set);
  EXPECT_TRUE(sent == plain.wire + file_sum(file));
  EXPECT_EQ(last_match_counters(matcher.get()).false_alarms, plain.counters.false_alarms);
  EXPECT_GT(last_match_counters(matcher.get()).false_alarms, 250000);
  EXPECT_LE(last_match_counters(matcher.get()).strong_sums, 2);
}

// A file that shrinks while it is sent: the missing bytes go out as zeros,
// and the file checksum is one the receiver cannot match, so the receiver
// never keeps what the source never held.
TEST_F(MatchTest, FileThatShrinksGetsAnUnmatchableChecksum) {
  std::string data = random_bytes(3 * 1048576, 23);
  for (bool with_basis : {false, true}) {
    SCOPED_TRACE(with_basis);
    sum_set* set = with_basis ? sums_of(data.substr(0, 7000), 700) : nullptr;
    kavit_test::wire_files w;
    kavit_test::write_file(w.dir() / "new", data);
    int fd = open((w.dir() / "new").c_str(), O_RDONLY);
    map_window* window = map_file(fd, static_cast<int64_t>(data.size()));
    ASSERT_EQ(truncate((w.dir() / "new").c_str(), 1048576 + 5), 0);
    match_sums(kavit_test::scoped_matcher().get(), w.out_fd(), set, window,
               static_cast<int64_t>(data.size()));
    EXPECT_TRUE(window->short_read);
    std::string sent = w.written();
    ASSERT_GE(sent.size(), static_cast<size_t>(SUM_LENGTH));
    std::string sum = sent.substr(sent.size() - SUM_LENGTH);
    std::string held = data.substr(0, 1048576 + 5) + std::string(data.size() - 1048576 - 5, '\0');
    EXPECT_NE(sum, file_sum(held));
    EXPECT_NE(sum, file_sum(data));
    unmap_window(window);
    close(fd);
    free_sum_set(set);
  }
}

}  // namespace
}  // namespace kavit
