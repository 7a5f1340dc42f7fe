#pragma once
// Helpers shared by the compression tests: whole-buffer drivers for our
// compressor and decompressor, a corpus of test inputs, and a bit writer for
// hand-made DEFLATE streams.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compress/deflate.h"
#include "compress/inflate.h"

#ifdef KAVIT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace kavit_test {

using bytes = std::vector<uint8_t>;

inline bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes random_data(size_t len, uint32_t seed) {
  std::mt19937 gen(seed);
  bytes b(len);
  for (auto& c : b) c = static_cast<uint8_t>(gen());
  return b;
}

inline bytes file_prefix(const std::string& path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() > limit) b.resize(limit);
  return b;
}

struct corpus_item {
  std::string name;
  bytes data;
};

// Real and generated inputs of modest size: text, a binary, random bytes,
// long runs, 1 byte, nothing, and data that repeats from beyond the window.
inline std::vector<corpus_item> test_corpus() {
  std::vector<corpus_item> c;
  bytes text;
  for (const char* p : {"/usr/include/stdio.h", "/usr/include/stdlib.h", "/usr/include/unistd.h",
                        "/usr/include/string.h", "/usr/include/fcntl.h"}) {
    bytes part = file_prefix(p, 40000);
    text.insert(text.end(), part.begin(), part.end());
  }
  if (text.size() > 90000) text.resize(90000);
  c.push_back({"text", text});
  c.push_back({"binary", file_prefix(KAVIT_BINARY, 90000)});
  c.push_back({"random", random_data(40000, 7)});
  bytes runs(50000, 'a');
  for (int i = 0; i < 20000; i++) runs.push_back(static_cast<uint8_t>("xyz"[i % 3]));
  runs.insert(runs.end(), 300, 0);
  c.push_back({"runs", runs});
  c.push_back({"one byte", {0x42}});
  c.push_back({"empty", {}});
  // Repeats at distances just inside and beyond the 32 KiB window.
  bytes far = random_data(20000, 8);
  bytes block = far;
  far.resize(32760 - 100);
  for (size_t i = far.size(); i < 32760; i++) far.push_back(static_cast<uint8_t>(i * 7));
  far.insert(far.end(), block.begin(), block.begin() + 5000);
  bytes tail = random_data(10000, 9);
  far.insert(far.end(), tail.begin(), tail.end());
  far.insert(far.end(), block.begin(), block.begin() + 5000);
  c.push_back({"beyond window", far});
  return c;
}

// Compresses data with our engine, feeding it in pieces of `piece` bytes and
// calling deflate with `flush` after each, then FLUSH_FINISH.  Output space
// per call is `out_step` bytes.  Fails the calling test (via return code) on
// any unexpected result: the returned ok flag is false then.
struct deflate_result {
  bool ok = true;
  std::string error;
  bytes out;
};

// With a history, that is first added with FLUSH_INSERT_ONLY, which must
// take all of it and emit nothing.
inline deflate_result deflate_buffer(const bytes& data, int level, int strategy, int flush,
                                     size_t piece = 1u << 30, size_t out_step = 1u << 20,
                                     int window_bits = -15, const bytes* history = nullptr) {
  deflate_result res;
  kavit::compress_stream s;
  int r = kavit::deflate_init(&s, level, kavit::COMP_DEFLATED, window_bits, 8, strategy,
                              kavit::COMP_ENGINE_VERSION, sizeof s);
  if (r != kavit::COMP_OK) return {false, "init " + std::to_string(r), {}};
  bytes buf(out_step);
  auto drain = [&](int mode) -> int {
    for (;;) {
      s.out_next = buf.data();
      s.out_avail = static_cast<uint32_t>(buf.size());
      int rr = kavit::deflate(&s, mode);
      res.out.insert(res.out.end(), buf.data(), s.out_next);
      // A compressor that keeps producing (empty blocks, say) fails here
      // instead of hanging the test.
      if (res.out.size() > 2 * data.size() + 100000) return kavit::COMP_ERRNO;
      if (rr == kavit::COMP_STREAM_END) return rr;
      if (rr != kavit::COMP_OK && rr != kavit::COMP_BUF_ERROR) return rr;
      if (rr == kavit::COMP_BUF_ERROR || (s.in_avail == 0 && s.out_avail != 0))
        return kavit::COMP_OK;
    }
  };
  if (history != nullptr && !history->empty()) {
    s.in_next = history->data();
    s.in_avail = static_cast<uint32_t>(history->size());
    s.out_next = buf.data();
    s.out_avail = static_cast<uint32_t>(buf.size());
    r = kavit::deflate(&s, kavit::FLUSH_INSERT_ONLY);
    if (r != kavit::COMP_OK || s.in_avail != 0 || s.out_total != 0) {
      kavit::deflate_end(&s);
      return {false, "insert " + std::to_string(r) + " left " + std::to_string(s.in_avail), {}};
    }
  }
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = std::min(piece, data.size() - pos);
    s.in_next = data.data() + pos;
    s.in_avail = static_cast<uint32_t>(n);
    pos += n;
    r = drain(flush);
    if (r != kavit::COMP_OK) {
      res.ok = false;
      res.error = "deflate " + std::to_string(r);
      kavit::deflate_end(&s);
      return res;
    }
  }
  s.in_next = data.data();
  s.in_avail = 0;
  r = drain(kavit::FLUSH_FINISH);
  if (r != kavit::COMP_STREAM_END) {
    res.ok = false;
    res.error = "finish " + std::to_string(r);
  }
  kavit::deflate_end(&s);
  return res;
}

// Decodes a stream with our engine, in input pieces and output spaces of
// random sizes up to the given maxima (1 gives one byte at a time).  Returns
// the engine's last result; the output lands in *out.
inline int inflate_buffer(const bytes& in, bytes* out, size_t max_in, size_t max_out,
                          uint32_t seed = 1, int window_bits = -15,
                          std::string* message = nullptr) {
  std::mt19937 gen(seed);
  kavit::compress_stream s;
  int r = kavit::inflate_init(&s, window_bits, kavit::COMP_ENGINE_VERSION, sizeof s);
  if (r != kavit::COMP_OK) return r;
  out->clear();
  bytes buf(max_out);
  size_t pos = 0;
  int stalls = 0;
  for (;;) {
    size_t n = std::min<size_t>(in.size() - pos, 1 + gen() % max_in);
    s.in_next = in.data() + pos;
    s.in_avail = static_cast<uint32_t>(n);
    s.out_next = buf.data();
    s.out_avail = static_cast<uint32_t>(1 + gen() % max_out);
    r = kavit::inflate(&s, kavit::FLUSH_NONE);
    out->insert(out->end(), buf.data(), s.out_next);
    pos = static_cast<size_t>(s.in_next - in.data());
    if (r == kavit::COMP_STREAM_END || r == kavit::COMP_DATA_ERROR) break;
    if (r == kavit::COMP_BUF_ERROR && pos == in.size() && ++stalls > 2) break;
  }
  if (message != nullptr) *message = s.message ? s.message : "";
  kavit::inflate_end(&s);
  return r;
}

// Stored blocks (non-final) carrying data: what the receiver feeds its
// decompressor for matched data.
inline bytes stored_blocks(const bytes& data) {
  bytes out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t k = std::min<size_t>(65535, data.size() - pos);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(k));
    out.push_back(static_cast<uint8_t>(k >> 8));
    out.push_back(static_cast<uint8_t>(~k));
    out.push_back(static_cast<uint8_t>(~k >> 8));
    out.insert(out.end(), data.begin() + pos, data.begin() + pos + k);
    pos += k;
  }
  return out;
}

// Writes DEFLATE bits: plain values least significant bit first, Huffman
// codes most significant bit first.
class bit_sink {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; i++) push((value >> i) & 1);
  }
  void code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; i--) push((code >> i) & 1);
  }
  // Fixed-code literal/length symbol and distance code.
  void fixed_symbol(int sym) {
    if (sym < 144)
      code(0x30 + sym, 8);
    else if (sym < 256)
      code(0x190 + (sym - 144), 9);
    else if (sym < 280)
      code(sym - 256, 7);
    else
      code(0xC0 + (sym - 280), 8);
  }
  void fixed_distance(int code_value) { code(static_cast<uint32_t>(code_value), 5); }
  void align() {
    while (nbits_ % 8 != 0) push(0);
  }
  void byte(uint8_t b) {
    align();
    bits(b, 8);
  }
  bytes take() {
    bytes b = out_;
    if (nbits_ % 8 != 0) b.push_back(cur_);
    return b;
  }

 private:
  void push(uint32_t bit) {
    if (bit) cur_ |= static_cast<uint8_t>(1u << (nbits_ % 8));
    nbits_++;
    if (nbits_ % 8 == 0) {
      out_.push_back(cur_);
      cur_ = 0;
    }
  }
  bytes out_;
  uint8_t cur_ = 0;
  size_t nbits_ = 0;
};

#ifdef KAVIT_HAVE_LIBDEFLATE

// libdeflate's raw decoder; false when it rejects the stream or the output
// differs from expected.  A wrapped (RFC 1950) stream has its 2-byte header
// checked here, its body decoded raw, and its Adler-32 trailer compared with
// the oracle's own checksum of the output.
inline bool libdeflate_decodes(const bytes& comp, const bytes& expected, bool wrapped = false) {
  const uint8_t* body = comp.data();
  size_t body_size = comp.size();
  if (wrapped) {
    if (comp.size() < 6 || (comp[0] & 0x0f) != 8 || (comp[0] >> 4) > 7 ||
        (comp[0] * 256 + comp[1]) % 31 != 0 || (comp[1] & 0x20) != 0) {
      return false;
    }
    body += 2;
    body_size -= 6;
  }
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  bytes out(expected.size() + 1);
  size_t got = 0;
  size_t used = 0;
  libdeflate_result r =
      libdeflate_deflate_decompress_ex(d, body, body_size, out.data(), out.size(), &used, &got);
  libdeflate_free_decompressor(d);
  out.resize(got);
  if (r != LIBDEFLATE_SUCCESS || out != expected) return false;
  if (!wrapped) return true;
  if (used != body_size) return false;
  const uint8_t* t = body + body_size;
  uint32_t trailer = (uint32_t(t[0]) << 24) | (uint32_t(t[1]) << 16) | (uint32_t(t[2]) << 8) | t[3];
  return trailer == libdeflate_adler32(1, out.data(), out.size());
}

inline bytes libdeflate_compress(const bytes& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

#endif  // KAVIT_HAVE_LIBDEFLATE

}  // namespace kavit_test
