// The compression engine against independent DEFLATE implementations on a
// corpus of real data: a tar of /usr/include plus a few binaries, made in a
// temporary folder at the start, and 64 MiB of incompressible bytes.  Level 6
// is compared with `gzip -6` and libdeflate level 6 (size and speed),
// decompression with `gzip -d` and libdeflate, all on the same gzip-made
// stream.  Prints the figures and the ratios against the goals at the end.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "compress/deflate.h"
#include "compress/deflate_split.h"
#include "compress/inflate.h"
#include "rate_reporter.h"
#include "support/workers.h"

#ifdef KAVIT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

using namespace kavit;
using bytes = std::vector<uint8_t>;

bytes read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool run(const std::string& cmd) { return system(cmd.c_str()) == 0; }

// A data set and the gzip -6 forms of it, made once: the corpus, or
// incompressible bytes, where the goal is to spend nothing on a search that
// cannot pay.
struct corpus {
  std::string dir;
  std::string tar;  // the data as a file
  std::string gz;   // gzip -6 of it
  bytes data;       // the data in memory
  bytes gzip_raw;   // the raw DEFLATE stream inside gz
  size_t gzip6_size = 0;
  bool ok = false;

  explicit corpus(bool random) {
    char tmpl[] = "/tmp/kavit-compress-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    tar = dir + "/corpus.tar";
    gz = dir + "/corpus.tar.gz";
    if (random) {
      // 64 MiB from a xorshift generator: no byte or string statistics to use.
      data.resize(64 << 20);
      uint64_t x = 0x9E3779B97F4A7C15ull;
      for (size_t i = 0; i < data.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(data.data() + i, &x, 8);
      }
      std::ofstream f(tar, std::ios::binary);
      f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
      if (!f) return;
    } else {
      std::string binaries;
      for (const char* b : {"/usr/bin/bash", "/usr/bin/gdb", "/usr/bin/cmake", KAVIT_BINARY}) {
        if (access(b, R_OK) == 0) binaries += std::string(" '") + b + "'";
      }
      if (!run("tar cf '" + tar + "' -C /usr include 2>/dev/null") ||
          !run("tar rf '" + tar + "' -P" + binaries + " 2>/dev/null")) {
        return;
      }
      data = read_all(tar);
    }
    if (!run("gzip -6 -n -c '" + tar + "' > '" + gz + "'")) return;
    bytes g = read_all(gz);
    if (data.empty() || g.size() < 18) return;
    gzip6_size = g.size() - 18;  // 10-byte header, 8-byte trailer
    gzip_raw.assign(g.begin() + 10, g.end() - 8);
    ok = true;
  }
  ~corpus() {
    if (!dir.empty()) run("rm -rf '" + dir + "'");
  }
};

corpus& the_corpus(bool random) {
  static corpus text(false), noise(true);
  return random ? noise : text;
}

// Compressed sizes in bytes by row name ("ours/corpus", "gzip/random", ...).
std::map<std::string, double> compressed_size;

const char* set_name(bool random) { return random ? "random" : "corpus"; }

// Our compressor as the token layer sets it up, on the whole corpus in
// 32 KiB input pieces and 16383-byte output pieces.
size_t our_deflate(const bytes& in, int level, bytes& out) {
  compress_stream s;
  deflate_init(&s, level, COMP_DEFLATED, -15, 8, 0, COMP_ENGINE_VERSION, sizeof s);
  size_t pos = 0, produced = 0;
  out.resize(16383);
  int flush = FLUSH_NONE;
  for (;;) {
    if (s.in_avail == 0 && pos < in.size()) {
      size_t n = std::min<size_t>(32768, in.size() - pos);
      s.in_next = in.data() + pos;
      s.in_avail = static_cast<uint32_t>(n);
      pos += n;
    }
    if (pos == in.size() && s.in_avail == 0) flush = FLUSH_FINISH;
    s.out_next = out.data();
    s.out_avail = static_cast<uint32_t>(out.size());
    int r = deflate(&s, flush);
    produced += out.size() - s.out_avail;
    if (r == COMP_STREAM_END) break;
    if (r != COMP_OK) abort();
  }
  deflate_end(&s);
  return produced;
}

// The same with the token layer's helpers: one stretch ended by a sync flush,
// its pieces compressed on up to 8 threads of the processors this process
// may use.
size_t our_deflate_split(const bytes& in, bytes& out) {
  static split_deflater* sd = [] {
    int n = worker_processors_allowed();
    return split_deflater_create(6, -15, 8, 0, n < 8 ? n : 8);
  }();
  compress_stream s;
  deflate_init(&s, 6, COMP_DEFLATED, -15, 8, 0, COMP_ENGINE_VERSION, sizeof s);
  size_t pos = 0, produced = 0;
  out.resize(16383);
  for (;;) {
    if (s.in_avail == 0 && pos < in.size()) {
      size_t n = std::min<size_t>(32768, in.size() - pos);
      s.in_next = in.data() + pos;
      s.in_avail = static_cast<uint32_t>(n);
      pos += n;
    }
    int flush = pos == in.size() ? FLUSH_SYNC : FLUSH_NONE;
    s.out_next = out.data();
    s.out_avail = static_cast<uint32_t>(out.size());
    if (deflate_split(&s, sd, flush) != COMP_OK) abort();
    produced += out.size() - s.out_avail;
    if (flush == FLUSH_SYNC && s.in_avail == 0 && s.out_avail != 0) break;
  }
  deflate_end(&s);
  return produced + 2;  // the final empty block that would end the stream
}

// Our decompressor fed as the token layer feeds it: 16383-byte input pieces
// into a 32 KiB output area.
size_t our_inflate(const bytes& in) {
  compress_stream s;
  inflate_init(&s, -15, COMP_ENGINE_VERSION, sizeof s);
  static uint8_t out[32768];
  size_t pos = 0, produced = 0;
  for (;;) {
    if (s.in_avail == 0) {
      size_t n = std::min<size_t>(16383, in.size() - pos);
      s.in_next = in.data() + pos;
      s.in_avail = static_cast<uint32_t>(n);
      pos += n;
    }
    s.out_next = out;
    s.out_avail = sizeof out;
    int r = inflate(&s, FLUSH_NONE);
    produced += sizeof out - s.out_avail;
    benchmark::DoNotOptimize(out[0]);
    if (r == COMP_STREAM_END) break;
    if (r != COMP_OK) abort();
  }
  inflate_end(&s);
  return produced;
}

void BM_deflate6_ours(benchmark::State& state, bool random) {
  corpus& c = the_corpus(random);
  if (!c.ok) return state.SkipWithError("no corpus");
  bytes out;
  size_t n = 0;
  for (auto _ : state) n = our_deflate(c.data, 6, out);
  compressed_size[std::string("ours/") + set_name(random)] = double(n);
  state.counters["ratio"] = double(n) / double(c.data.size());
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}

void BM_deflate6_split(benchmark::State& state, bool random) {
  corpus& c = the_corpus(random);
  if (!c.ok) return state.SkipWithError("no corpus");
  bytes out;
  size_t n = 0;
  for (auto _ : state) n = our_deflate_split(c.data, out);
  compressed_size[std::string("split/") + set_name(random)] = double(n);
  state.counters["ratio"] = double(n) / double(c.data.size());
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}

void BM_deflate6_gzip(benchmark::State& state, bool random) {
  corpus& c = the_corpus(random);
  if (!c.ok) return state.SkipWithError("no corpus");
  std::string cmd = "gzip -6 -n -c '" + c.tar + "' > /dev/null";
  for (auto _ : state) {
    if (!run(cmd)) return state.SkipWithError("gzip failed");
  }
  compressed_size[std::string("gzip/") + set_name(random)] = double(c.gzip6_size);
  state.counters["ratio"] = double(c.gzip6_size) / double(c.data.size());
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}

void BM_inflate_ours(benchmark::State& state, bool random) {
  corpus& c = the_corpus(random);
  if (!c.ok) return state.SkipWithError("no corpus");
  for (auto _ : state) {
    if (our_inflate(c.gzip_raw) != c.data.size()) return state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}

void BM_inflate_gzip(benchmark::State& state, bool random) {
  corpus& c = the_corpus(random);
  if (!c.ok) return state.SkipWithError("no corpus");
  std::string cmd = "gzip -d -c '" + c.gz + "' > /dev/null";
  for (auto _ : state) {
    if (!run(cmd)) return state.SkipWithError("gzip -d failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}

#ifdef KAVIT_HAVE_LIBDEFLATE
void BM_deflate6_libdeflate(benchmark::State& state, bool random) {
  corpus& c = the_corpus(random);
  if (!c.ok) return state.SkipWithError("no corpus");
  libdeflate_compressor* z = libdeflate_alloc_compressor(6);
  bytes out(libdeflate_deflate_compress_bound(z, c.data.size()));
  size_t n = 0;
  for (auto _ : state)
    n = libdeflate_deflate_compress(z, c.data.data(), c.data.size(), out.data(), out.size());
  libdeflate_free_compressor(z);
  compressed_size[std::string("libdeflate/") + set_name(random)] = double(n);
  state.counters["ratio"] = double(n) / double(c.data.size());
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}

void BM_inflate_libdeflate(benchmark::State& state, bool random) {
  corpus& c = the_corpus(random);
  if (!c.ok) return state.SkipWithError("no corpus");
  libdeflate_decompressor* z = libdeflate_alloc_decompressor();
  bytes out(c.data.size());
  for (auto _ : state) {
    size_t got = 0;
    if (libdeflate_deflate_decompress(z, c.gzip_raw.data(), c.gzip_raw.size(), out.data(),
                                      out.size(), &got) != LIBDEFLATE_SUCCESS) {
      return state.SkipWithError("libdeflate failed");
    }
  }
  libdeflate_free_decompressor(z);
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}
#endif

// The repetitions of all rows run in a random interleaving (main asks for
// it), so that ours and the references see the same machine over the run;
// the best repetition of each counts.
void register_all() {
  using fn = void (*)(benchmark::State&, bool);
  // In-process rows are timed by the thread's CPU time, which leaves out
  // the slices a shared machine gives to others; the gzip rows run a child
  // process and can only be timed by the clock.
  struct row {
    const char* name;
    fn f;
    int iterations;
    int repetitions;
    bool child_process;
  };
  // The helpers' row runs on several threads: it is timed by the clock.
  std::vector<row> rows = {{"deflate6_ours", BM_deflate6_ours, 2, 3, false},
                           {"deflate6_split", BM_deflate6_split, 2, 5, true},
                           {"deflate6_gzip", BM_deflate6_gzip, 1, 3, true},
#ifdef KAVIT_HAVE_LIBDEFLATE
                           {"deflate6_libdeflate", BM_deflate6_libdeflate, 2, 3, false},
                           {"inflate_libdeflate", BM_inflate_libdeflate, 3, 7, false},
#endif
                           {"inflate_ours", BM_inflate_ours, 3, 7, false},
                           {"inflate_gzip", BM_inflate_gzip, 1, 3, true}};
  for (bool random : {false, true}) {
    for (const row& r : rows) {
      std::string name = std::string(r.name) + "/" + set_name(random);
      auto* b = benchmark::RegisterBenchmark(name.c_str(), r.f, random)
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(r.iterations)
                    ->Repetitions(r.repetitions)
                    ->ReportAggregatesOnly(false);
      if (r.child_process) b->UseRealTime();
    }
  }
}

// Best rate of each row over its repetitions.
std::map<std::string, double> best_rates(const std::map<std::string, double>& rates) {
  std::map<std::string, double> best;
  for (const auto& [name, rate] : rates) {
    // "deflate6_ours/corpus/iterations:2/repeats:3" -> "deflate6_ours/corpus"
    size_t cut = name.find("/iterations:");
    std::string key = name.substr(0, cut);
    if (rate > best[key]) best[key] = rate;
  }
  return best;
}

// ratio = a / b of the given table; goal > 0 asks for at least it, goal < 0
// for at most -goal, 0 is for orientation only.
void print_ratio(const std::map<std::string, double>& table, const char* what, const std::string& a,
                 const std::string& b, const char* unit, double goal) {
  auto ia = table.find(a), ib = table.find(b);
  if (ia == table.end() || ib == table.end()) {
    printf("  %-48s n/a\n", what);
    return;
  }
  double ratio = ia->second / ib->second;
  printf("  %-48s %12.1f / %12.1f %-4s = %6.3f", what, ia->second, ib->second, unit, ratio);
  if (goal > 0) printf("  (goal >= %.2f: %s)", goal, ratio >= goal ? "met" : "NOT MET");
  if (goal < 0) printf("  (goal <= %.2f: %s)", -goal, ratio <= -goal ? "met" : "NOT MET");
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool asked = false;
  for (int i = 1; i < argc; i++) asked |= strstr(argv[i], "random_interleaving") != nullptr;
  if (!asked) args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  argc = int(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corpus& c = the_corpus(false);
  if (c.ok) printf("corpus: %zu bytes (tar of /usr/include and binaries)\n", c.data.size());
  printf("random: %zu bytes (incompressible)\n", the_corpus(true).data.size());
  register_all();
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::map<std::string, double> rate = best_rates(rep.rate);

  printf("\ncompression engine, figures of this run (speeds: the best repetition of each row):\n");
  for (bool random : {false, true}) {
    std::string set = set_name(random);
    auto row = [&](const char* what) { return std::string(what) + ", " + set; };
    print_ratio(compressed_size, row("level 6 size, ours / gzip -6").c_str(), "ours/" + set,
                "gzip/" + set, "B", -1.01);
    print_ratio(compressed_size, row("level 6 size, ours / libdeflate 6").c_str(), "ours/" + set,
                "libdeflate/" + set, "B", 0);
    print_ratio(rate, row("level 6 speed, ours / libdeflate 6").c_str(), "deflate6_ours/" + set,
                "deflate6_libdeflate/" + set, "MB/s", 0.8);
    print_ratio(compressed_size, row("helpers' size, split / one thread").c_str(), "split/" + set,
                "ours/" + set, "B", -1.01);
    print_ratio(compressed_size, row("helpers' size, split / libdeflate 6").c_str(), "split/" + set,
                "libdeflate/" + set, "B", -1.01);
    print_ratio(rate, row("helpers' speed, split / libdeflate 6 (1 core)").c_str(),
                "deflate6_split/" + set, "deflate6_libdeflate/" + set, "MB/s", 2.0);
    print_ratio(rate, row("level 6 speed, ours / gzip -6").c_str(), "deflate6_ours/" + set,
                "deflate6_gzip/" + set, "MB/s", 0);
    print_ratio(rate, row("inflate speed, ours / libdeflate").c_str(), "inflate_ours/" + set,
                "inflate_libdeflate/" + set, "MB/s", 0.9);
    print_ratio(rate, row("inflate speed, ours / gzip -d").c_str(), "inflate_ours/" + set,
                "inflate_gzip/" + set, "MB/s", 0);
  }
  return 0;
}
