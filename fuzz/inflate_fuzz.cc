// Arbitrary bytes into the decompressor, whole and in pieces of arbitrary
// size with arbitrary output space: both ways must agree on the output, on
// the result and on the error text.  Sanitizers catch the rest.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compress/deflate.h"
#include "compress/inflate.h"

namespace {

constexpr size_t OUTPUT_CAP = 1 << 20;  // bounds the work for streams that expand a lot

struct outcome {
  int result = 0;
  std::string message;
  std::vector<uint8_t> out;
  bool capped = false;
};

// Decodes in input pieces of 1..max_in bytes and output spaces of
// 1..max_out bytes, drawn from a small generator seeded with seed; max_in 0
// gives all input at once.
outcome decode(const uint8_t* data, size_t size, int window_bits, size_t max_in, size_t max_out,
               uint32_t seed) {
  outcome o;
  kavit::compress_stream s;
  if (kavit::inflate_init(&s, window_bits, kavit::COMP_ENGINE_VERSION, sizeof s) !=
      kavit::COMP_OK) {
    abort();
  }
  std::vector<uint8_t> buf(max_out);
  size_t pos = 0;
  uint32_t x = seed | 1;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (;;) {
    size_t n = max_in == 0 ? size - pos : std::min<size_t>(size - pos, 1 + next() % max_in);
    s.in_next = data + pos;
    s.in_avail = static_cast<uint32_t>(n);
    s.out_next = buf.data();
    s.out_avail = static_cast<uint32_t>(max_in == 0 ? max_out : 1 + next() % max_out);
    uint32_t out_before = s.out_avail;
    int r = kavit::inflate(&s, kavit::FLUSH_NONE);
    size_t produced = out_before - s.out_avail;
    size_t consumed = n - s.in_avail;
    if (produced > out_before || consumed > n) abort();
    o.out.insert(o.out.end(), buf.data(), buf.data() + produced);
    pos += consumed;
    o.result = r;
    if (r == kavit::COMP_STREAM_END || r == kavit::COMP_DATA_ERROR) break;
    if (r == kavit::COMP_BUF_ERROR) {
      if (produced != 0 || consumed != 0) abort();  // progress must be reported as such
      if (pos == size) break;
      // Given input and output space, the decoder always takes or delivers.
      abort();
    }
    if (r != kavit::COMP_OK) abort();
    if (o.out.size() >= OUTPUT_CAP) {
      o.capped = true;
      break;
    }
  }
  if (s.in_total != pos || s.out_total != o.out.size()) abort();
  if (o.result == kavit::COMP_DATA_ERROR) {
    o.message = s.message ? s.message : "";
    if (o.message.empty()) abort();
    // The error sticks.
    s.in_next = data;
    s.in_avail = 0;
    s.out_next = buf.data();
    s.out_avail = static_cast<uint32_t>(buf.size());
    if (kavit::inflate(&s, kavit::FLUSH_NONE) != kavit::COMP_DATA_ERROR) abort();
  }
  kavit::inflate_end(&s);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: raw or wrapped stream and the window size; second: the
  // seed of the pieces.
  int bits = 8 + (data[0] >> 1) % 8;
  int window_bits = (data[0] & 1) ? bits : -bits;
  uint32_t seed = data[1] * 2654435761u;
  data += 2;
  size -= 2;

  outcome whole = decode(data, size, window_bits, 0, OUTPUT_CAP, seed);
  outcome pieces = decode(data, size, window_bits, 1 + seed % 64, 1 + (seed >> 8) % 300, seed);
  // Bytes decoded before an error may not all have been delivered when it
  // was found: then one output is a prefix of the other.
  size_t n = std::min(whole.out.size(), pieces.out.size());
  if (n > 0 && std::memcmp(whole.out.data(), pieces.out.data(), n) != 0) abort();
  if (whole.capped || pieces.capped) return 0;
  if (whole.result != pieces.result || whole.message != pieces.message) abort();
  if (whole.result != kavit::COMP_DATA_ERROR && whole.out.size() != pieces.out.size()) abort();
  return 0;
}
