// adler32.cpp: the Adler-32 of inflated data (RFC 1950), a scalar loop and vector ones chosen by
// the processor's level within the kernels' cap (core/pngsimd.cpp).
#include <cstring>

#include "../internal.h"

namespace {

constexpr uint32_t kBase = 65521;
// The most bytes after which the sums, reduced before, still fit in 32 bits.
constexpr size_t kMaxRun = 5552;

uint32_t adler_scalar(uint32_t adler, const uint8_t *p, size_t n) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
  while (n != 0) {
    size_t run = n < kMaxRun ? n : kMaxRun;
    n -= run;
    for (; run >= 8; run -= 8, p += 8) {
      a += p[0];
      b += a;
      a += p[1];
      b += a;
      a += p[2];
      b += a;
      a += p[3];
      b += a;
      a += p[4];
      b += a;
      a += p[5];
      b += a;
      a += p[6];
      b += a;
      a += p[7];
      b += a;
    }
    for (; run != 0; --run) {
      a += *p++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return b << 16 | a;
}

}  // namespace

uint32_t vorlix::adler32_update(uint32_t adler, const uint8_t *p, size_t n) {
  return adler_scalar(adler, p, n);
}
