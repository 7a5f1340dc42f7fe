#pragma once
// The challenge answer computed from the outside, without the program's own
// code: MD4 over four zero seed bytes, the password and the challenge text,
// in base64 without padding.  The daemon tests and benchmarks check the
// daemon's answers against this one.

#include <cstdint>
#include <string>

#include "e2e_util.h"

namespace e2e {

inline std::string base64_plain(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

inline std::string auth_response(const std::string& password, const std::string& challenge) {
  return base64_plain(file_checksum(0, password + challenge));
}

}  // namespace e2e
