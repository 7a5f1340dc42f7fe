#include "compress/adler32.h"

namespace kavit {

namespace {
constexpr uint32_t ADLER_BASE = 65521;
// The most bytes whose sums cannot overflow 32 bits before the modulus.
constexpr size_t ADLER_NMAX = 5552;
}  // namespace

uint32_t adler32_update(uint32_t adler, const uint8_t* buf, size_t len) {
  uint32_t a = adler & 0xffff;
  uint32_t b = adler >> 16;
  while (len > 0) {
    size_t run = len < ADLER_NMAX ? len : ADLER_NMAX;
    len -= run;
    while (run-- > 0) {
      a += *buf++;
      b += a;
    }
    a %= ADLER_BASE;
    b %= ADLER_BASE;
  }
  return (b << 16) | a;
}

}  // namespace kavit
