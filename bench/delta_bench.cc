// Throughput of the delta engine: MD4 beside OpenSSL's, the matcher's search
// with no matches against small and large signature sets, the all-match path,
// and rebuilding a file from a token stream.  Prints the figures and then the
// ratios against the references measured in the same run.  Signatures and
// the search may use helper threads beside this one, so their rows are
// timed by the clock, not by this thread's processor time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "delta/map_window.h"
#include "delta/match.h"
#include "delta/md4.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "io/channel.h"
#include "rate_reporter.h"
#include "run/settings.h"
#include "run/stats.h"

#ifdef KAVIT_HAVE_CRYPTO
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

using namespace kavit;

// Measures the delta engine on generated data: inputs come from fixed seeds and are built before
// the timed loops, so every run works on the same bytes. The search and rebuild rows work through
// the shared globals opt and proto and the channel state, which setup_state and reset_channel put
// back to a known start, so one row does not inherit from another. Signature sets come either from
// unrelated_sums, for searches that should find nothing, or from generate_sums over the real data.
// When the rows are done, main finds their rates by the full row name and prints them as ratios or
// plain rates.
constexpr int64_t MiB = 1048576;

// fill_random overwrites this at the start of each call, so its output depends on nothing but the
// seed and the length.
uint64_t rng_state = 0x9E3779B97F4A7C15ull;
void fill_random(char* p, size_t len, uint64_t seed) {
  // The + 1 gives seed 0 the state 1. A state of 0 would stay 0 through every shift and xor below
  // and fill the buffer with zeros.
  rng_state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < len; i += 8) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    // The last step copies what is left when len is no multiple of 8: for 700 bytes, 87 full words
    // cover 696 and the last copy takes 4.
    size_t n = len - i < 8 ? len - i : 8;
    memcpy(p + i, &rng_state, n);
  }
}

// The same seed gives the same bytes, and a shorter buffer is a prefix of a longer one. The MD4
// rows and their OpenSSL counterparts rely on this to hash equal data (seed 1 for 1 MiB, seed 2
// for the 700-byte blocks).
std::string random_buffer(size_t len, uint64_t seed) {
  std::string s(len, '\0');
  fill_random(s.data(), len, seed);
  return s;
}

// A descriptor on memory holding data, so windows and channels read no disk.
int memory_file(const std::string& data) {
  int fd = memfd_create("kavit-bench", 0);
  // write may take less than it is given, so the loop goes on from where it stopped. A failed
  // memfd_create also ends in the abort below, because writing to -1 fails; only empty data would
  // skip that check.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w <= 0) abort();
    done += static_cast<size_t>(w);
  }
  // The caller owns the descriptor. Its offset is left at the end of the data.
  return fd;
}

// A fresh channel speaking the current protocol with a fixed seed.
void reset_channel() {
  io_reset_state();
  proto.remote_version = PROTOCOL_VERSION;
  proto.checksum_seed = 0x5EED1234;
}

// Called first by the rows that make or use signatures, before any checksum is computed, so that a
// set and the search over it are made under the same settings. The strong sum length is set after
// the channel reset, so the reset cannot undo it.
void setup_state() {
  opt = settings{};
  reset_channel();
  proto.strong_sum_length = 2;  // phase 1 with a current peer
}

// Signatures of an unrelated basis of length bytes, made block by block from
// a generator so that a 1 GiB basis needs no 1 GiB buffer.
sum_set* unrelated_sums(int64_t length, int32_t n, uint64_t seed) {
  // The set and its blocks are two separate calloc allocations, so a caller that drops the set
  // frees blocks first and then the set.
  sum_set* set = static_cast<sum_set*>(calloc(1, sizeof(sum_set)));
  set->n = n;
  set->flength = length;
  // Rounds up so that a short tail gets a block of its own: 1500 bytes in blocks of 700 give (1500
  // + 699) / 700 = 3 blocks and a remainder of 100. A 1 GiB basis in blocks of 16384 gives 65536
  // and a remainder of 0.
  set->count = static_cast<int32_t>((length + n - 1) / n);
  set->rem = static_cast<int32_t>(length % n);
  set->blocks = static_cast<block_sum*>(calloc(static_cast<size_t>(set->count), sizeof(block_sum)));
  std::string block(static_cast<size_t>(n), '\0');
  for (int32_t i = 0; i < set->count; i++) {
    // A remainder of 0 means the last block is full; without that test it would get length 0.
    int32_t len = (i == set->count - 1 && set->rem != 0) ? set->rem : n;
    // Each block has its own seed. Callers pass 1000 or more, clear of the seeds 1 to 8 used for
    // file data: with a shared seed, a block would equal the first bytes of that file and the
    // search would no longer be one without matches.
    fill_random(block.data(), static_cast<size_t>(len), seed + static_cast<uint64_t>(i));
    block_sum* b = &set->blocks[i];
    b->offset = static_cast<int64_t>(i) * n;
    b->len = len;
    b->index = i;
    b->sum1 = weak_checksum(block.data(), static_cast<size_t>(len));
    get_checksum2(block.data(), static_cast<size_t>(len), b->strong_sum);
  }
  return set;
}

// ---- MD4 ----

void BM_md4_1MiB(benchmark::State& state) {
  std::string buf = random_buffer(MiB, 1);
  char sum[SUM_LENGTH];
  for (auto _ : state) {
    md4_state s;
    md4_begin(&s);
    // Passes 1048576 / 64 = 16384 whole blocks straight to the block function. This row is the
    // denominator of every ratio printed as "vs raw MD4".
    md4_blocks(&s, reinterpret_cast<const uint8_t*>(buf.data()), MiB / 64);
    copy_strong_sum(&s, sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * MiB);
}
BENCHMARK(BM_md4_1MiB);

void BM_md4_block700_seeded(benchmark::State& state) {
  setup_state();
  std::string buf = random_buffer(MiB, 2);
  char sum[SUM_LENGTH];
  // Rounds down to 1497 whole blocks. The last 676 bytes of the buffer are not hashed, and the
  // byte count below leaves them out too.
  const int64_t blocks = MiB / 700;
  for (auto _ : state) {
    for (int64_t i = 0; i < blocks; i++) {
      get_checksum2(buf.data() + i * 700, 700, sum);
      benchmark::DoNotOptimize(sum);
    }
  }
  state.SetBytesProcessed(state.iterations() * blocks * 700);
}
BENCHMARK(BM_md4_block700_seeded);

// Independent messages of 1 MiB together at once (as many as the lanes take
// and half as many), with the engine given (0 plain, 1 AVX2, 2 AVX-512; one
// the processor lacks runs the best it has).
void BM_md4_lanes(benchmark::State& state) {
  std::string buf = random_buffer(MiB, 1);
  // The engine is a process-wide setting. It is saved here and restored after the loop, because
  // later rows use it and main prints it as this processor's engine.
  md4_engine best = md4_lanes_engine();
  md4_set_lanes_engine(static_cast<md4_engine>(state.range(0)));
  const size_t lanes = static_cast<size_t>(state.range(1));
  // Splits one MiB among the lanes, so the total stays the same and the rates compare directly
  // with BM_md4_1MiB: 16 lanes get 1024 blocks (64 KiB) each, 8 lanes get 2048. The lane count
  // must divide 16384, or the byte count below would be too high.
  const size_t per = MiB / lanes / 64;
  for (auto _ : state) {
    md4_state s[MD4_LANES];
    md4_state* states[MD4_LANES];
    const uint8_t* data[MD4_LANES];
    size_t blocks[MD4_LANES];
    for (size_t l = 0; l < lanes; l++) {
      md4_begin(&s[l]);
      states[l] = &s[l];
      data[l] = reinterpret_cast<const uint8_t*>(buf.data()) + l * per * 64;
      blocks[l] = per;
    }
    md4_blocks_lanes(states, data, blocks, lanes);
    benchmark::DoNotOptimize(s);
  }
  md4_set_lanes_engine(best);
  state.SetBytesProcessed(state.iterations() * MiB);
}
// Makes six rows named by engine and lane count, such as BM_md4_lanes/1/16. main spells the counts
// 8 and 16 in its lookups, so a change of MD4_LANES needs a change there.
BENCHMARK(BM_md4_lanes)->ArgsProduct({{0, 1, 2}, {MD4_LANES / 2, MD4_LANES}});

// The generator's signature of a basis: weak and strong sums of every block.
void sums_of(benchmark::State& state, int64_t length, int32_t n) {
  setup_state();
  std::string data = random_buffer(static_cast<size_t>(length), 8);
  int fd = memory_file(data);
  for (auto _ : state) {
    // Mapping the window and freeing the set are part of the timed work; making the data and its
    // memory file is not.
    map_window* w = map_file(fd, length);
    sum_set* set = generate_sums(w, length, n);
    benchmark::DoNotOptimize(set->blocks);
    free_sum_set(set);
    unmap_window(w);
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * length);
}

void BM_generate_sums_256MiB(benchmark::State& state) {
  sums_of(state, 256 * MiB, choose_block_length(256 * MiB, DEFAULT_BLOCK_SIZE));
}
// The fixed iteration count and real time become part of the row's name, as
// "/iterations:3/real_time". Changing either here without changing the lookup in main turns the
// printed figure into n/a.
BENCHMARK(BM_generate_sums_256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 64 MiB in blocks of 700 gives 95870 signatures, the last for a block of 564 bytes, so the cost
// per block weighs far more than in the row above.
void BM_generate_sums_64MiB_700(benchmark::State& state) { sums_of(state, 64 * MiB, 700); }
BENCHMARK(BM_generate_sums_64MiB_700)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

#ifdef KAVIT_HAVE_CRYPTO
const EVP_MD* openssl_md4() {
  // Runs once, so the rows do not time the fetch. OpenSSL 3 keeps MD4 in the legacy provider, and
  // loading a provider explicitly stops the default one from loading by itself, hence both calls.
  // The result is null where MD4 cannot be had, which the callers test.
  static const EVP_MD* md = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return EVP_MD_fetch(nullptr, "MD4", nullptr);
  }();
  return md;
}

void BM_openssl_md4_1MiB(benchmark::State& state) {
  const EVP_MD* md = openssl_md4();
  if (md == nullptr) {
    state.SkipWithError("OpenSSL MD4 unavailable");
    return;
  }
  std::string buf = random_buffer(MiB, 1);
  // One context serves all iterations, so its allocation stays out of the timing.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, buf.data(), buf.size());
    EVP_DigestFinal_ex(ctx, sum, &len);
    benchmark::DoNotOptimize(sum);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * MiB);
}
BENCHMARK(BM_openssl_md4_1MiB);

void BM_openssl_md4_block700_seeded(benchmark::State& state) {
  const EVP_MD* md = openssl_md4();
  if (md == nullptr) {
    state.SkipWithError("OpenSSL MD4 unavailable");
    return;
  }
  std::string buf = random_buffer(MiB, 2);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const char seed[4] = {0x34, 0x12, 0x5E, 0x5E};
  const int64_t blocks = MiB / 700;
  for (auto _ : state) {
    for (int64_t i = 0; i < blocks; i++) {
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, buf.data() + i * 700, 700);
      // The message becomes 700 + 4 = 704 bytes, exactly 11 MD4 blocks, so the padding takes a
      // twelfth.
      EVP_DigestUpdate(ctx, seed, 4);
      EVP_DigestFinal_ex(ctx, sum, &len);
      benchmark::DoNotOptimize(sum);
    }
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * blocks * 700);
}
BENCHMARK(BM_openssl_md4_block700_seeded);
#endif

// ---- References for the search: the plain loops the matcher must beat ----

// Rolling the weak checksum and looking each tag up in a table with no
// entries: the floor of any search.
void BM_reference_roll_empty_table(benchmark::State& state) {
  std::string buf = random_buffer(64 * MiB, 3);
  // One slot for each 16-bit tag, all -1 for "no entry", so hits stays 0 and the loop costs just
  // the roll and one lookup per offset.
  std::vector<int32_t> tag_index(65536, -1);
  const uint32_t k = 16384;
  int64_t hits = 0;
  for (auto _ : state) {
    uint32_t sum = weak_checksum(buf.data(), k);
    uint32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
    // The roll takes out buf[i] and brings in buf[i + k], so i + k must stay inside the buffer.
    // That makes size - k steps, the number reported as bytes below.
    for (size_t i = 0; i + k < buf.size(); i++) {
      // The tag is the sum of both halves modulo 65536: 0xFFF0 + 0x0020 gives 0x0010. The mask
      // keeps the index inside the table.
      uint32_t t = (s1 + s2) & 0xFFFF;
      if (tag_index[t] != -1) hits++;
      weak_roll(&s1, &s2, k, buf[i], buf[i + k], true);
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size() - k));
}
BENCHMARK(BM_reference_roll_empty_table)->Unit(benchmark::kMillisecond);

// The straightforward tag walk against the 65536 blocks of a 1 GiB basis.
void BM_reference_plain_walk_1GiB_basis(benchmark::State& state) {
  setup_state();
  // Static, so that the signatures of 1 GiB are computed once even if the library calls this
  // function again. The set lives until the process ends.
  static sum_set* set = unrelated_sums(1024 * MiB, 16384, 1000);
  std::string buf = random_buffer(64 * MiB, 4);
  std::vector<std::pair<uint16_t, int32_t>> entries;
  for (int32_t i = 0; i < set->count; i++) {
    // weak_sum_tag must give the same tag as the sum of halves in the loop below, or lookups would
    // land on the wrong entries.
    entries.emplace_back(static_cast<uint16_t>(weak_sum_tag(set->blocks[i].sum1)), i);
  }
  // Brings equal tags together so that one walk covers them; the stable sort keeps blocks of equal
  // tag in block order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int32_t> tag_index(65536, -1);
  // Going backwards lets the lowest position win, so each tag points to the start of its run: for
  // sorted tags 5, 5, 9 the slot of 5 is set to 1 and then to 0, and the slot of 9 holds 2.
  for (int32_t i = set->count - 1; i >= 0; i--) tag_index[entries[i].first] = i;
  const uint32_t k = 16384;
  int64_t found = 0;
  for (auto _ : state) {
    uint32_t sum = weak_checksum(buf.data(), k);
    uint32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
    for (size_t i = 0; i + k < buf.size(); i++) {
      uint32_t t = (s1 + s2) & 0xFFFF;
      int32_t j = tag_index[t];
      if (j != -1) {
        uint32_t w = ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF);
        // Walks the run of entries with this tag and stops at the first other tag or at the end.
        // Just the full weak sum is compared and no strong sum is computed, so a weak match costs
        // no more than a count.
        for (; j < set->count && entries[j].first == t; j++) {
          if (set->blocks[entries[j].second].sum1 == w) found++;
        }
      }
      weak_roll(&s1, &s2, k, buf[i], buf[i + k], true);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size() - k));
}
BENCHMARK(BM_reference_plain_walk_1GiB_basis)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- The matcher ----

struct match_input {
  int fd = -1;
  int64_t length = 0;
};

const match_input& file_256MiB() {
  // Built on first use and shared by the no-match rows. The descriptor stays open for the whole
  // process, so those rows must not close it.
  static match_input in = [] {
    match_input m;
    m.length = 256 * MiB;
    m.fd = memory_file(random_buffer(static_cast<size_t>(m.length), 5));
    return m;
  }();
  return in;
}

// Times whole searches of one file: each iteration starts a fresh channel, maps the file, sends
// the tokens to /dev/null and closes the buffering, so the cost of output counts too. The caller
// keeps ownership of the set and the descriptor.
void run_match(benchmark::State& state, sum_set* set, const match_input& in) {
  int devnull = open("/dev/null", O_WRONLY);
  // Kept across iterations, so anything the matcher holds on to can be reused by the next search.
  matcher m;
  for (auto _ : state) {
    reset_channel();
    start_output_buffering(devnull);
    map_window* w = map_file(in.fd, in.length);
    match_sums(&m, devnull, set, w, in.length);
    end_output_buffering();
    unmap_window(w);
  }
  close(devnull);
  state.SetBytesProcessed(state.iterations() * in.length);
  // Read before release_matcher, which ends the matcher's life. In the no-match rows a count other
  // than 0 would mean that the row measures something else than its name says.
  state.counters["matches"] = static_cast<double>(last_match_counters(&m).matches);
  state.counters["false_alarms"] = static_cast<double>(last_match_counters(&m).false_alarms);
  release_matcher(&m);
}

void BM_match_no_match_256MiB_vs_256MiB_basis(benchmark::State& state) {
  setup_state();
  const match_input& in = file_256MiB();
  int32_t n = choose_block_length(in.length, DEFAULT_BLOCK_SIZE);
  // The static is initialized on the first call, so setup_state has to come before it.
  static sum_set* set = unrelated_sums(256 * MiB, n, 2000);
  run_match(state, set, in);
}
BENCHMARK(BM_match_no_match_256MiB_vs_256MiB_basis)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_match_no_match_256MiB_vs_1GiB_basis(benchmark::State& state) {
  setup_state();
  const match_input& in = file_256MiB();
  int32_t n = choose_block_length(in.length, DEFAULT_BLOCK_SIZE);
  // The block length comes from the 256 MiB file, not from the larger basis, so this set has four
  // times the blocks of the row above at the same length.
  static sum_set* set = unrelated_sums(1024 * MiB, n, 1000);
  run_match(state, set, in);
}
BENCHMARK(BM_match_no_match_256MiB_vs_1GiB_basis)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The search with the block length a receiver may choose, up to the largest
// a set may have: two unrelated blocks, so nothing matches.  Goal: the same
// rate whatever the length (a window that moved whole at every 64 KiB step
// would make the 16 MiB blocks more than ten times slower than 700).
void BM_match_no_match_256MiB_block_length(benchmark::State& state) {
  setup_state();
  const match_input& in = file_256MiB();
  int32_t n = static_cast<int32_t>(state.range(0));
  // Not static as in the rows above: the function runs for several block lengths, and a static set
  // would keep the first one. The length is 2 * n, so both blocks are full.
  sum_set* set = unrelated_sums(2 * static_cast<int64_t>(n), n, 3000);
  run_match(state, set, in);
  free(set->blocks);
  free(set);
}
BENCHMARK(BM_match_no_match_256MiB_block_length)
    ->UseRealTime()
    ->Arg(700)
    ->Arg(MiB)
    ->Arg(MAX_BLOCK_LENGTH)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A file against its own signatures: every block matches.
void match_all(benchmark::State& state, int64_t length, int32_t n) {
  setup_state();
  std::string data = random_buffer(static_cast<size_t>(length), 6);
  match_input in{memory_file(data), length};
  // This window serves the signatures alone and is closed before the timing; run_match maps the
  // file again in each iteration.
  map_window* w = map_file(in.fd, length);
  sum_set* set = generate_sums(w, length, n);
  unmap_window(w);
  run_match(state, set, in);
  free_sum_set(set);
  close(in.fd);
}

void BM_match_all_match_256MiB(benchmark::State& state) {
  match_all(state, 256 * MiB, choose_block_length(256 * MiB, DEFAULT_BLOCK_SIZE));
}
BENCHMARK(BM_match_all_match_256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_match_all_match_64MiB_700(benchmark::State& state) { match_all(state, 64 * MiB, 700); }
BENCHMARK(BM_match_all_match_64MiB_700)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// ---- The receiver ----

// Rebuilds a 256 MiB file whose every 50th block changed, from its token
// stream, into /dev/null.
void BM_rebuild_256MiB(benchmark::State& state) {
  setup_state();
  const int64_t length = 256 * MiB;
  const int32_t n = choose_block_length(length, DEFAULT_BLOCK_SIZE);
  std::string basis = random_buffer(static_cast<size_t>(length), 7);
  std::string file = basis;
  // Flips one bit at byte 100 of blocks 0, 50, 100 and so on. With blocks of 16384 bytes that
  // spoils 328 of 16384, which must travel as literal data while the rest match.
  for (int64_t b = 0; b * n < length; b += 50) file[static_cast<size_t>(b * n + 100)] ^= 1;
  int basis_fd = memory_file(basis);
  int file_fd = memory_file(file);
  map_window* bw = map_file(basis_fd, length);
  sum_set* set = generate_sums(bw, length, n);

  // The reply as the sender writes it: layout, tokens, checksum.
  int stream_fd = memfd_create("kavit-bench-stream", 0);
  // The stream is recorded once, outside the timing. The three layout numbers come first because
  // rebuild_file reads from offset 0.
  reset_channel();
  start_output_buffering(stream_fd);
  write_int32(stream_fd, set->count);
  write_int32(stream_fd, set->n);
  write_int32(stream_fd, set->rem);
  map_window* fw = map_file(file_fd, length);
  matcher m;
  match_sums(&m, stream_fd, set, fw, length);
  release_matcher(&m);
  // Has to come before the stream is read back, so that no output is still waiting in the buffer.
  end_output_buffering();
  unmap_window(fw);

  int devnull = open("/dev/null", O_WRONLY);
  token_receiver tokens;
  for (auto _ : state) {
    reset_channel();
    // The recording, and then each rebuild, leaves the offset past the data, so every iteration
    // has to rewind.
    lseek(stream_fd, 0, SEEK_SET);
    // Any result but 1 ends the row as an error. SkipWithError does not leave the loop by itself,
    // hence the break; the cleanup below still runs.
    if (rebuild_file(&tokens, stream_fd, bw, devnull, "bench", length) != 1) {
      state.SkipWithError("checksum mismatch");
      break;
    }
  }
  release_token_receiver(&tokens);
  state.SetBytesProcessed(state.iterations() * length);
  close(devnull);
  unmap_window(bw);
  free_sum_set(set);
  for (int fd : {basis_fd, file_fd, stream_fd}) close(fd);
}
// Without UseRealTime the name ends in "/iterations:3", which is how main looks it up.
BENCHMARK(BM_rebuild_256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void print_ratio(const ratio_reporter& rep, const char* what, const char* a, const char* b,
                 double goal) {
  auto ia = rep.rate.find(a), ib = rep.rate.find(b);
  if (ia == rep.rate.end() || ib == rep.rate.end()) {
    printf("  %-52s n/a\n", what);
    return;
  }
  double ratio = ia->second / ib->second;
  printf("  %-52s %8.1f / %8.1f MB/s = %5.2f", what, ia->second, ib->second, ratio);
  if (goal > 0) printf("  (goal >= %.2f: %s)", goal, ratio >= goal ? "met" : "NOT MET");
  printf("\n");
}

// As print_ratio, but holds one row to an absolute rate, so the verdict depends on the machine.
void print_rate(const ratio_reporter& rep, const char* what, const char* a, double goal) {
  auto ia = rep.rate.find(a);
  if (ia == rep.rate.end()) {
    printf("  %-52s n/a\n", what);
    return;
  }
  printf("  %-52s %8.1f MB/s", what, ia->second);
  if (goal > 0) printf("  (goal >= %.0f MB/s: %s)", goal, ia->second >= goal ? "met" : "NOT MET");
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  printf("\ndelta engine, figures of this run:\n");
  // Indexed by the engine's numeric value, so the order must follow md4_engine: 0 plain, 1 AVX2, 2
  // AVX-512.
  static const char* const engine_names[] = {"plain", "AVX2", "AVX-512"};
  printf("  many-lane MD4 on this processor: %s\n",
         engine_names[static_cast<int>(md4_lanes_engine())]);
  // The row names here and below must match the registered ones exactly, arguments and suffixes
  // included; a mismatch shows up as n/a and not as an error.
  print_ratio(rep, "MD4 1 MiB vs OpenSSL MD4", "BM_md4_1MiB", "BM_openssl_md4_1MiB", 0.9);
  print_ratio(rep, "seeded MD4 per 700-byte block vs OpenSSL", "BM_md4_block700_seeded",
              "BM_openssl_md4_block700_seeded", 0);
  print_ratio(rep, "MD4 16 messages, plain vs raw MD4", "BM_md4_lanes/0/16", "BM_md4_1MiB", 0);
  print_ratio(rep, "MD4 8 messages, AVX2 vs raw MD4", "BM_md4_lanes/1/8", "BM_md4_1MiB", 0);
  print_ratio(rep, "MD4 16 messages, AVX2 vs raw MD4", "BM_md4_lanes/1/16", "BM_md4_1MiB", 0);
  print_ratio(rep, "MD4 8 messages, AVX-512 vs raw MD4", "BM_md4_lanes/2/8", "BM_md4_1MiB", 0);
  print_ratio(rep, "MD4 16 messages, AVX-512 vs raw MD4", "BM_md4_lanes/2/16", "BM_md4_1MiB", 0);
  print_ratio(rep, "signature (16384-byte blocks) vs raw MD4",
              "BM_generate_sums_256MiB/iterations:3/real_time", "BM_md4_1MiB", 0);
  print_ratio(rep, "signature (700-byte blocks) vs raw MD4",
              "BM_generate_sums_64MiB_700/iterations:3/real_time", "BM_md4_1MiB", 0);
  print_rate(rep, "search, no match, vs 256 MiB basis",
             "BM_match_no_match_256MiB_vs_256MiB_basis/iterations:3/real_time", 300);
  print_rate(rep, "search, no match, vs 1 GiB basis",
             "BM_match_no_match_256MiB_vs_1GiB_basis/iterations:3/real_time", 300);
  print_ratio(rep, "search vs 1 GiB basis / plain roll, empty table",
              "BM_match_no_match_256MiB_vs_1GiB_basis/iterations:3/real_time",
              "BM_reference_roll_empty_table", 0);
  print_ratio(rep, "search vs 1 GiB basis / plain tag walk",
              "BM_match_no_match_256MiB_vs_1GiB_basis/iterations:3/real_time",
              "BM_reference_plain_walk_1GiB_basis/iterations:2", 0);
  print_ratio(rep, "all-match (16384-byte blocks) vs raw MD4",
              "BM_match_all_match_256MiB/iterations:3/real_time", "BM_md4_1MiB", 0.8);
  print_ratio(rep, "all-match (700-byte blocks) vs raw MD4",
              "BM_match_all_match_64MiB_700/iterations:3/real_time", "BM_md4_1MiB", 0);
  print_ratio(rep, "rebuild from tokens vs raw MD4", "BM_rebuild_256MiB/iterations:3",
              "BM_md4_1MiB", 0);
  // A goal that is not met changes the printed text alone, not the exit code.
  return 0;
}
