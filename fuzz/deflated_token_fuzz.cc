// The receiving side of the compressed token stream on arbitrary input, and
// the whole stream from sender to receiver on arbitrary files and token
// sequences.  The receiver's faults come back as results here (the program
// ends on them), so the fuzzer only stops on real crashes and on a round
// trip that does not give back the file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delta/deflate_token.h"
#include "delta/map_window.h"
#include "io/channel.h"

namespace {

using kavit::token_fault;
using kavit::token_source;

struct memory_source {
  const uint8_t* p;
  size_t left;
  static bool read(void* arg, void* buf, size_t len) {
    auto* m = static_cast<memory_source*>(arg);
    if (len > m->left) return false;
    std::memcpy(buf, m->p, len);
    m->p += len;
    m->left -= len;
    return true;
  }
};

// Contents for a block the receiver "copies from its basis": a fixed
// pattern of a length that depends on the index, up to two stored blocks.
const std::vector<char>& pattern() {
  static std::vector<char> p = [] {
    std::vector<char> v(140000);
    uint32_t x = 1;
    for (auto& c : v) c = char((x = x * 1103515245u + 12345u) >> 24);
    return v;
  }();
  return p;
}

void decode_arbitrary(const uint8_t* data, size_t size) {
  memory_source m{data, size};
  token_source src{&m, memory_source::read};
  kavit::deflate_receiver rx;
  int seen = 0;
  for (int tokens = 0; tokens < 200000; tokens++) {
    char* out = nullptr;
    token_fault fault;
    int32_t t = kavit::decode_deflated_token(&rx, &src, &out, &fault);
    if (fault.kind != kavit::FAULT_NONE) break;
    if (t > 32768) abort();
    if (t > 0) {
      volatile char sink = out[0];
      sink = out[t - 1];
      (void)sink;
    } else if (t < 0 && seen++ < 32) {
      uint32_t len = uint32_t(-(int64_t(t) + 1) * 2654435761u) % 140000u;
      if (kavit::see_deflated_data(&rx, pattern().data(), int32_t(len), &fault) != 0) break;
    }
  }
  kavit::release_deflate_receiver(&rx);
}

int memory_file(const void* data, size_t size) {
  int fd = memfd_create("kavit-fuzz", 0);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != ssize_t(size)) abort();
  return fd;
}

std::string file_contents(int fd) {
  std::string s;
  char buf[65536];
  off_t off = 0;
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    s.append(buf, size_t(n));
    off += n;
  }
  return s;
}

struct sent_block {
  int32_t index;
  int64_t offset;
  int32_t len;
};

// The file is the data after the script; the script's bytes say, two at a
// time, how many literal bytes come next and what follows them.
void round_trip(const uint8_t* script, size_t script_len, const uint8_t* file, size_t file_len) {
  int src_fd = memory_file(file, file_len);
  int wire_fd = memory_file(nullptr, 0);
  kavit::map_window* w = kavit::map_file(src_fd, int64_t(file_len));
  std::vector<sent_block> blocks;
  kavit::deflate_sender tx;
  kavit::deflate_receiver rx;
  int64_t pos = 0;
  int32_t last = -1;
  for (size_t i = 0; i + 1 < script_len; i += 2) {
    int64_t left = int64_t(file_len) - pos;
    int32_t n =
        int32_t(std::min<int64_t>(left, int64_t(script[i]) * (file_len >= 65536 ? 1021 : 97)));
    uint8_t what = script[i + 1];
    if (what < 48) {
      kavit::send_deflated_token(&tx, wire_fd, -2, w, pos, n, 0);
      pos += n;
      continue;
    }
    int32_t len = int32_t(std::min<int64_t>(left - n, 1 + int64_t(what) * 311 % 70000));
    if (len <= 0) break;
    int32_t b = what < 160   ? last + 1
                : what < 220 ? last + 1 + (what & 63)
                             : int32_t(what) * 1000003;
    if (b < 0 || b == INT32_MAX) b = 0;
    kavit::send_deflated_token(&tx, wire_fd, b, w, pos, n, len);
    blocks.push_back({b, pos + n, len});
    pos += n + len;
    last = b;
  }
  kavit::send_deflated_token(&tx, wire_fd, -1, w, pos, int32_t(int64_t(file_len) - pos), 0);
  kavit::flush_output();
  std::string wire = file_contents(wire_fd);

  memory_source m{reinterpret_cast<const uint8_t*>(wire.data()), wire.size()};
  token_source src{&m, memory_source::read};
  std::string got;
  size_t next_block = 0;
  for (;;) {
    char* out = nullptr;
    token_fault fault;
    int32_t t = kavit::decode_deflated_token(&rx, &src, &out, &fault);
    if (fault.kind != kavit::FAULT_NONE) abort();
    if (t == 0) break;
    if (t > 0) {
      got.append(out, size_t(t));
      continue;
    }
    if (next_block >= blocks.size() || -(t + 1) != blocks[next_block].index) abort();
    const sent_block& sb = blocks[next_block++];
    const char* bytes = reinterpret_cast<const char*>(file) + sb.offset;
    got.append(bytes, size_t(sb.len));
    if (kavit::see_deflated_data(&rx, bytes, sb.len, &fault) != 0) abort();
  }
  if (next_block != blocks.size() || m.left != 0) abort();
  if (got.size() != file_len || std::memcmp(got.data(), file, file_len) != 0) abort();
  kavit::release_deflate_sender(&tx);
  kavit::release_deflate_receiver(&rx);
  kavit::unmap_window(w);
  close(src_fd);
  close(wire_fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    decode_arbitrary(data + 1, size - 1);
    return 0;
  }
  // Round trip: the second byte gives the script length.  With bits 1 and 2
  // of the first byte set the file is its bytes many times over (to 70,000
  // bytes), each copy a little changed: blocks and literals then reach the
  // sizes where stored blocks split and the window slides.  Such an input
  // costs as much as dozens of others, so only 1 round trip in 4 grows.
  if (size < 2) return 0;
  size_t script_len = std::min<size_t>(size - 2, size_t(data[1]) * 2);
  const uint8_t* file = data + 2 + script_len;
  size_t file_len = size - 2 - script_len;
  std::vector<uint8_t> grown;
  if ((data[0] & 6) == 6 && file_len > 0) {
    for (uint32_t copy = 0; grown.size() < 70000; copy++) {
      size_t at = grown.size();
      grown.insert(grown.end(), file, file + file_len);
      grown[at + copy % file_len] ^= uint8_t(copy | 1);
    }
    file = grown.data();
    file_len = grown.size();
  }
  round_trip(data + 2, script_len, file, file_len);
  return 0;
}
