// The receiver of a plain token stream on arbitrary input: the echoed layout,
// literal runs, block references and the file checksum, rebuilt over a basis
// file.  The basis is made to the length the layout describes (so recorded
// replies are taken), or one byte longer when the first input byte is odd
// (the layout must then be refused).  Also read as a dropped reply, and with
// no basis.  Refusals go through the fatal path; nothing may crash, a refused
// layout writes nothing, and an accepted file is exactly what the tokens say.

#include <cstring>
#include <string>

#include "delta/map_window.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "fuzz_util.h"

namespace {

int32_t le32_at(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                              uint32_t(p[3]) << 24);
}

// What the tokens say the file is, or false where the stream is not one the
// receiver may take.
bool expected_file(const uint8_t* p, size_t size, const std::string& basis, std::string* out) {
  if (size < 12) return false;
  int32_t count = le32_at(p), n = le32_at(p + 4), rem = le32_at(p + 8);
  size_t at = 12;
  for (;;) {
    if (at + 4 > size) return false;
    int32_t t = le32_at(p + at);
    at += 4;
    if (t == 0) return true;
    if (t > 0) {
      if (t > kavit::LITERAL_CHUNK || at + size_t(t) > size) return false;
      out->append(reinterpret_cast<const char*>(p + at), size_t(t));
      at += size_t(t);
      continue;
    }
    int64_t block = -(int64_t(t) + 1);
    if (block >= count) return false;
    int64_t len = block == count - 1 && rem != 0 ? rem : n;
    out->append(basis, size_t(block * n), size_t(len));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavit_fuzz::init();
  if (size < 13) return 0;
  const uint8_t* stream = data + 1;
  size_t stream_size = size - 1;
  int32_t count = le32_at(stream), n = le32_at(stream + 4), rem = le32_at(stream + 8);
  // Bases up to 256 KiB: longer ones only make each input slower.
  int64_t basis_len = 0;
  if (count > 0 && n > 0 && rem >= 0 && rem < n && int64_t(count) * n <= 262144)
    basis_len = int64_t(count - 1) * n + (rem != 0 ? rem : n);
  if (data[0] & 1) basis_len++;
  static const std::string pattern = [] {
    std::string p(65536, '\0');
    uint32_t x = 12345;
    for (char& c : p) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
    return p;
  }();
  std::string basis;
  while (int64_t(basis.size()) < basis_len)
    basis.append(pattern, 0, std::min<size_t>(pattern.size(), size_t(basis_len) - basis.size()));
  int basis_fd = kavit_fuzz::memory_file(basis.data(), basis.size());

  for (int mode = 0; mode < 3; mode++) {
    kavit_fuzz::reset();
    kavit::proto.strong_sum_length = kavit::SUM_LENGTH;
    int in = kavit_fuzz::memory_file(stream, stream_size);
    int out = mode == 1 ? -1 : memfd_create("kavit-fuzz-out", 0);
    kavit::map_window* window =
        mode != 2 && basis_len > 0 ? kavit::map_file(basis_fd, basis_len) : nullptr;
    int result = -2;
    kavit::token_receiver tokens;
    try {
      result = kavit::rebuild_file(&tokens, in, window, out, "fuzz", 0);
    } catch (const kavit_fuzz::fatal_exit&) {
    }
    kavit::release_token_receiver(&tokens);
    if (out != -1) {
      std::string written = kavit_fuzz::file_contents(out);
      if (result == -1 && !written.empty()) abort();
      std::string want;
      if (result == 1 && (!expected_file(stream, stream_size, basis, &want) || written != want))
        abort();
      close(out);
    }
    kavit::unmap_window(window);
    close(in);
  }
  close(basis_fd);
  return 0;
}
