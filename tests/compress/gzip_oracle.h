#pragma once
// The gzip command as an independent decoder that every test machine has
// (gzip is in the project's package list; libdeflate may be missing).  A raw
// DEFLATE stream is wrapped in a gzip member (RFC 1952: a 10-byte header,
// the stream, then the CRC-32 and the length of the bytes it must decode
// to), and `gzip -dc` must accept the member and give back exactly those
// bytes: a stream that decodes to anything else fails gzip's own check.
// Members are concatenated into one file, so one gzip run checks a whole
// table of streams.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kavit_test {

// CRC-32 as gzip computes it (reflected, polynomial 0xEDB88320).
inline uint32_t gzip_crc32(const std::vector<uint8_t>& data) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

class gzip_oracle {
 public:
  // Queues one raw stream (it must end in a final block) and what it must
  // decode to; label names it when it fails.
  void add(const std::string& label, const std::vector<uint8_t>& raw,
           const std::vector<uint8_t>& expected) {
    std::string member = "\x1f\x8b\x08";  // magic, method 8 (deflate)
    member.append(6, '\0');               // flags, mtime, extra flags
    member += '\xff';                     // operating system: unknown
    member.append(raw.begin(), raw.end());
    append_le32(&member, gzip_crc32(expected));
    append_le32(&member, static_cast<uint32_t>(expected.size()));  // length modulo 2^32
    members_.push_back({label, member, std::string(expected.begin(), expected.end())});
  }

  // Runs gzip over every queued member at once; "" when each decodes to its
  // bytes, else the first member gzip refuses or decodes wrongly, with
  // gzip's message.
  std::string check() const {
    if (std::system("gzip --version > /dev/null 2>&1") != 0) {
      return "the gzip command is missing: it is the compressor's independent check";
    }
    std::string all, expected;
    for (const auto& m : members_) {
      all += m.bytes;
      expected += m.expected;
    }
    if (decodes(all, expected, nullptr)) return "";
    for (const auto& m : members_) {
      std::string why;
      if (!decodes(m.bytes, m.expected, &why)) return m.label + ": " + why;
    }
    return "the members decode one by one but not together";
  }

 private:
  struct member {
    std::string label;
    std::string bytes;
    std::string expected;
  };

  static void append_le32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; i++) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }

  static bool decodes(const std::string& gz, const std::string& expected, std::string* why) {
    temp_dir dir;
    write_file(dir / "in.gz", gz);
    std::string cmd =
        "gzip -dc < '" + (dir / "in.gz") + "' > '" + (dir / "out") + "' 2> '" + (dir / "err") + "'";
    int status = std::system(cmd.c_str());
    std::string out = read_file(dir / "out");
    if (status == 0 && out == expected) return true;
    if (why != nullptr) {
      *why = status != 0 ? "gzip: " + read_file(dir / "err")
                         : "gzip gave " + std::to_string(out.size()) + " bytes, expected " +
                               std::to_string(expected.size());
    }
    return false;
  }

  std::vector<member> members_;
};

}  // namespace kavit_test
