// kernel_test_support.h: what the row-kernel tests of the decoder and the encoder share: a cap
// on the instruction-set level for the duration of a scope, level names, test rows and lengths.
#ifndef VORLIX_KERNEL_TEST_SUPPORT_H
#define VORLIX_KERNEL_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "internal.h"

namespace kt {

// Caps the kernels at `level` (scalar up to what the processor supports) and restores the
// previous cap afterwards, even when an assertion fails.
struct LevelCap {
  int saved;
  explicit LevelCap(int level) : saved(vorlix::simd_limit(level)) {}
  ~LevelCap() { vorlix::simd_limit(saved); }
};

inline const char *level_name(int level) {
  static const char *names[] = {"scalar", "SSE2", "SSSE3", "AVX2"};
  return names[level];
}

// Random rows, and rows drawn from the extremes, where sums wrap and Paeth distances tie.
inline std::vector<uint8_t> make_row(std::mt19937 &rng, size_t n, bool extremes) {
  static const uint8_t edge[] = {0, 1, 2, 127, 128, 129, 254, 255};
  std::vector<uint8_t> row(n);
  for (auto &v : row) v = extremes ? edge[rng() % 8] : uint8_t(rng());
  return row;
}

// Every length up to 64, then lengths around and beyond the vector widths.
inline std::vector<size_t> lengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 64; ++n) out.push_back(n);
  for (size_t n : {95u, 127u, 128u, 129u, 255u, 1000u, 3 * 341u, 4096u + 7}) out.push_back(n);
  return out;
}

}  // namespace kt

#endif
