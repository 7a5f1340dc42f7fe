// The compressor on arbitrary data with arbitrary levels, strategies, flush
// modes, history insertion and output space: the decompressor must give
// back exactly the input, and (for inputs up to 2 KiB) the stream must not
// depend on the output space the compressor was given.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compress/deflate.h"
#include "compress/inflate.h"

namespace {

using bytes = std::vector<uint8_t>;

struct generator {
  uint32_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// Matched data as the receiver of the token stream feeds it: stored blocks.
void append_stored(bytes& out, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t k = n < 65535 ? n : 65535;
    out.push_back(0);
    out.push_back(uint8_t(k));
    out.push_back(uint8_t(k >> 8));
    out.push_back(uint8_t(~k));
    out.push_back(uint8_t(~k >> 8));
    out.insert(out.end(), p, p + k);
    p += k;
    n -= k;
  }
}

// Compresses data in pieces, each with its own flush mode; inserted pieces
// go into *receiver as stored blocks at their place in the stream, compressed
// output as it comes.  Returns the compressor's own output.
bytes compress(const uint8_t* data, size_t size, int level, int strategy, uint32_t seed,
               uint32_t max_out, bytes* receiver) {
  kavit::compress_stream s;
  if (kavit::deflate_init(&s, level, kavit::COMP_DEFLATED, -15, 8, strategy,
                          kavit::COMP_ENGINE_VERSION, sizeof s) != kavit::COMP_OK) {
    abort();
  }
  generator g{seed | 1};             // the pieces and their flush modes
  generator space{(seed >> 3) | 1};  // output space per call
  bytes out, buf(max_out);
  auto run = [&](const uint8_t* in, size_t n, int flush) {
    s.in_next = in;
    s.in_avail = uint32_t(n);
    for (;;) {
      s.out_next = buf.data();
      s.out_avail = 1 + space.next() % max_out;
      uint32_t before = s.out_avail;
      int r = kavit::deflate(&s, flush);
      out.insert(out.end(), buf.data(), buf.data() + (before - s.out_avail));
      receiver->insert(receiver->end(), buf.data(), buf.data() + (before - s.out_avail));
      if (r == kavit::COMP_STREAM_END) return;
      if (r == kavit::COMP_BUF_ERROR && s.in_avail == 0) return;
      if (r != kavit::COMP_OK) abort();
      if (s.in_avail == 0 && s.out_avail != 0) return;
    }
  };
  size_t pos = 0;
  bool flushed = true;  // the output so far ends on a byte boundary with nothing pending
  while (pos < size) {
    uint32_t choice = g.next();
    size_t n = std::min<size_t>(size - pos, 1 + choice % 20000);
    int flush = int((choice >> 16) % 6);
    if (flush == kavit::FLUSH_FINISH) flush = kavit::FLUSH_NONE;
    if (flush == kavit::FLUSH_INSERT_ONLY && level > 0) {
      if (!flushed) run(data, 0, kavit::FLUSH_SYNC);
      run(data + pos, n, kavit::FLUSH_INSERT_ONLY);
      if (s.in_avail != 0) abort();
      append_stored(*receiver, data + pos, n);
    } else {
      if (flush == kavit::FLUSH_INSERT_ONLY) flush = kavit::FLUSH_SYNC;
      run(data + pos, n, flush);
      // Only these end on a byte boundary, where stored blocks can follow.
      flushed = flush == kavit::FLUSH_SYNC || flush == kavit::FLUSH_FULL;
    }
    pos += n;
  }
  run(data, 0, kavit::FLUSH_FINISH);
  if (kavit::deflate_end(&s) != kavit::COMP_OK) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int level = data[0] % 10;
  int strategy = data[1] % 3;
  uint32_t seed = data[2] * 2654435761u + 1;
  // Rarely (1 input in 13): a grown one costs as much as fifty others, more
  // at the levels that search long hash chains, so those stay with short
  // inputs.
  bool grow = (data[0] / 10) % 16 == 1;
  if (grow && level > 6) level = 6;
  data += 3;
  size -= 3;
  // Optionally the data many times over, each copy a little changed, so
  // that the window slides (past 64 KiB) and matches reach across it; no
  // larger than that needs, so that each input stays cheap.
  bytes grown;
  if (grow && size > 0) {
    for (uint32_t copy = 0; grown.size() < 66000; copy++) {
      size_t at = grown.size();
      grown.insert(grown.end(), data, data + size);
      grown[at + copy % size] ^= uint8_t(copy | 1);
    }
    data = grown.data();
    size = grown.size();
  }

  // The output space: a few bytes per call against one large area, for
  // inputs up to 2 KiB; longer ones (the costly part) are compressed once,
  // with a space that varies from call to call.
  bool compare = size <= 2048;
  bytes receiver_large;
  bytes large = compress(data, size, level, strategy, seed, compare ? 1 << 18 : 1 + seed % 4096,
                         &receiver_large);
  if (compare) {
    bytes receiver_small;
    bytes small = compress(data, size, level, strategy, seed, 1 + seed % 40, &receiver_small);
    if (small != large || receiver_small != receiver_large) abort();
  }

  kavit::compress_stream s;
  if (kavit::inflate_init(&s, -15, kavit::COMP_ENGINE_VERSION, sizeof s) != kavit::COMP_OK) abort();
  bytes decoded(size + 1);
  s.in_next = receiver_large.data();
  s.in_avail = uint32_t(receiver_large.size());
  s.out_next = decoded.data();
  s.out_avail = uint32_t(decoded.size());
  if (kavit::inflate(&s, kavit::FLUSH_NONE) != kavit::COMP_STREAM_END) abort();
  if (s.out_total != size || s.in_avail != 0) abort();
  if (size > 0 && std::memcmp(decoded.data(), data, size) != 0) abort();
  kavit::inflate_end(&s);
  return 0;
}
