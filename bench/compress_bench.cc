// The compression engine against independent DEFLATE implementations on a
// corpus of real data: a tar of /usr/include plus a few binaries, made in a
// temporary folder at the start.  Level 6 is compared with `gzip -6` and
// libdeflate level 6 (size and speed), decompression with `gzip -d` and
// libdeflate, all on the same gzip-made stream.  Prints the figures and the
// ratios against the goals at the end.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "compress/deflate.h"
#include "compress/inflate.h"

#include "rate_reporter.h"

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

// The corpus and the gzip -6 forms of it, made once.
struct corpus {
  std::string dir;
  std::string tar;      // the corpus as a file
  std::string gz;       // gzip -6 of it
  bytes data;           // the corpus in memory
  bytes gzip_raw;       // the raw DEFLATE stream inside gz
  size_t gzip6_size = 0;
  bool ok = false;

  corpus() {
    char tmpl[] = "/tmp/kavit-compress-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    tar = dir + "/corpus.tar";
    gz = dir + "/corpus.tar.gz";
    std::string binaries;
    for (const char* b : {"/usr/bin/bash", "/usr/bin/gdb", "/usr/bin/cmake", KAVIT_BINARY}) {
      if (access(b, R_OK) == 0) binaries += std::string(" '") + b + "'";
    }
    if (!run("tar cf '" + tar + "' -C /usr include 2>/dev/null") ||
        !run("tar rf '" + tar + "' -P" + binaries + " 2>/dev/null") ||
        !run("gzip -6 -n -c '" + tar + "' > '" + gz + "'")) {
      return;
    }
    data = read_all(tar);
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

corpus& the_corpus() {
  static corpus c;
  return c;
}

std::map<std::string, double> compressed_size;  // bytes: "ours", "gzip", "libdeflate"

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

void BM_deflate6_ours(benchmark::State& state) {
  corpus& c = the_corpus();
  if (!c.ok) return state.SkipWithError("no corpus");
  bytes out;
  size_t n = 0;
  for (auto _ : state) n = our_deflate(c.data, 6, out);
  compressed_size["ours"] = double(n);
  state.counters["ratio"] = double(n) / double(c.data.size());
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}
BENCHMARK(BM_deflate6_ours)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_deflate6_gzip(benchmark::State& state) {
  corpus& c = the_corpus();
  if (!c.ok) return state.SkipWithError("no corpus");
  std::string cmd = "gzip -6 -n -c '" + c.tar + "' > /dev/null";
  for (auto _ : state) {
    if (!run(cmd)) return state.SkipWithError("gzip failed");
  }
  compressed_size["gzip"] = double(c.gzip6_size);
  state.counters["ratio"] = double(c.gzip6_size) / double(c.data.size());
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}
BENCHMARK(BM_deflate6_gzip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_inflate_ours(benchmark::State& state) {
  corpus& c = the_corpus();
  if (!c.ok) return state.SkipWithError("no corpus");
  for (auto _ : state) {
    if (our_inflate(c.gzip_raw) != c.data.size()) return state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}
BENCHMARK(BM_inflate_ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_inflate_gzip(benchmark::State& state) {
  corpus& c = the_corpus();
  if (!c.ok) return state.SkipWithError("no corpus");
  std::string cmd = "gzip -d -c '" + c.gz + "' > /dev/null";
  for (auto _ : state) {
    if (!run(cmd)) return state.SkipWithError("gzip -d failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}
BENCHMARK(BM_inflate_gzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

#ifdef KAVIT_HAVE_LIBDEFLATE
void BM_deflate6_libdeflate(benchmark::State& state) {
  corpus& c = the_corpus();
  if (!c.ok) return state.SkipWithError("no corpus");
  libdeflate_compressor* z = libdeflate_alloc_compressor(6);
  bytes out(libdeflate_deflate_compress_bound(z, c.data.size()));
  size_t n = 0;
  for (auto _ : state) n = libdeflate_deflate_compress(z, c.data.data(), c.data.size(), out.data(), out.size());
  libdeflate_free_compressor(z);
  compressed_size["libdeflate"] = double(n);
  state.counters["ratio"] = double(n) / double(c.data.size());
  state.SetBytesProcessed(int64_t(state.iterations() * c.data.size()));
}
BENCHMARK(BM_deflate6_libdeflate)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_inflate_libdeflate(benchmark::State& state) {
  corpus& c = the_corpus();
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
BENCHMARK(BM_inflate_libdeflate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
#endif


std::string full_name(const char* base, int iterations) {
  return std::string(base) + "/iterations:" + std::to_string(iterations) + "/real_time";
}

// ratio = a / b of the given table; goal > 0 asks for at least it, goal < 0
// for at most -goal.
void print_ratio(const std::map<std::string, double>& table, const char* what, const std::string& a,
                 const std::string& b, const char* unit, double goal) {
  auto ia = table.find(a), ib = table.find(b);
  if (ia == table.end() || ib == table.end()) {
    printf("  %-44s n/a\n", what);
    return;
  }
  double ratio = ia->second / ib->second;
  printf("  %-44s %12.1f / %12.1f %s = %6.3f", what, ia->second, ib->second, unit, ratio);
  if (goal > 0) printf("  (goal >= %.2f: %s)", goal, ratio >= goal ? "met" : "NOT MET");
  if (goal < 0) printf("  (goal <= %.2f: %s)", -goal, ratio <= -goal ? "met" : "NOT MET");
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corpus& c = the_corpus();
  if (c.ok) printf("corpus: %zu bytes (tar of /usr/include and binaries)\n", c.data.size());
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  printf("\ncompression engine, figures of this run:\n");
  print_ratio(compressed_size, "level 6 size, ours / gzip -6", "ours", "gzip", "B", -1.01);
  print_ratio(compressed_size, "level 6 size, ours / libdeflate 6", "ours", "libdeflate", "B", 0);
  print_ratio(rep.rate, "level 6 speed, ours / gzip -6", full_name("BM_deflate6_ours", 2),
              full_name("BM_deflate6_gzip", 2), "MB/s", 1.0);
  print_ratio(rep.rate, "level 6 speed, ours / libdeflate 6", full_name("BM_deflate6_ours", 2),
              full_name("BM_deflate6_libdeflate", 2), "MB/s", 0);
  print_ratio(rep.rate, "inflate speed, ours / gzip -d", full_name("BM_inflate_ours", 3),
              full_name("BM_inflate_gzip", 3), "MB/s", 1.2);
  print_ratio(rep.rate, "inflate speed, ours / libdeflate", full_name("BM_inflate_ours", 3),
              full_name("BM_inflate_libdeflate", 3), "MB/s", 0);
  return 0;
}
