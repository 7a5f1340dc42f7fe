// The multiplexed frame reader on arbitrary input: data frames, message
// frames (logged), bad tags and lengths.  Integers and byte runs are read
// through it as a receiving client reads a daemon's output, until the input
// ends or is refused.  Delivered data must be exactly the data frames' bytes.

#include <string>

#include "fuzz_util.h"
#include "io/multiplex.h"

namespace {

// The data frames' bytes, as the reader should deliver them, up to the
// first frame that is not data or a well-formed message.
std::string expected_data(const uint8_t* p, size_t size) {
  std::string out;
  size_t at = 0;
  while (at + 4 <= size) {
    uint32_t h = uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
                 uint32_t(p[at + 3]) << 24;
    size_t len = h & 0xFFFFFF;
    int tag = static_cast<int8_t>(h >> 24) - kavit::MPLX_BASE;
    at += 4;
    if (tag != 0 && ((tag != 1 && tag != 2) || len > kavit::MPLX_MAX_MESSAGE)) break;
    size_t take = std::min(len, size - at);
    if (tag == 0) out.append(reinterpret_cast<const char*>(p + at), take);
    if (take < len) break;
    at += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavit_fuzz::init();
  if (size < 1) return 0;
  kavit_fuzz::reset();
  uint8_t pattern = data[0];
  int fd = kavit_fuzz::memory_file(data + 1, size - 1);
  std::string got;
  try {
    kavit::io_start_multiplex_in(fd);
    // Reads of varying sizes, as the protocol's integers and runs come.
    for (int i = 0;; i++) {
      switch ((pattern >> (2 * (i % 4))) & 3) {
        case 0: {
          int32_t v = kavit::read_int32(fd);
          got.append(reinterpret_cast<const char*>(&v), 4);
          break;
        }
        case 1:
          got.push_back(static_cast<char>(kavit::read_byte(fd)));
          break;
        default: {
          char buf[5000];
          size_t n = 1 + (i * 977) % sizeof buf;
          kavit::read_bytes(fd, buf, n);
          got.append(buf, n);
        }
      }
    }
  } catch (const kavit_fuzz::fatal_exit&) {
  }
  // Whatever was delivered is a prefix of the data frames' bytes.
  std::string want = expected_data(data + 1, size - 1);
  if (got.size() > want.size() || want.compare(0, got.size(), got) != 0) abort();
  close(fd);
  return 0;
}
