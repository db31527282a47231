// Tests of the unfiltering kernels: every instruction-set level the processor offers, the scalar
// one included, must give exactly what the textbook definition of each filter gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "internal.h"
#include "kernel_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The filters as the format defines them, byte by byte, with nothing clever in the way.
Bytes reference_unfilter(int filter, Bytes row, const Bytes &prev, size_t bpp) {
  for (size_t i = 0; i < row.size(); ++i) {
    int a = i >= bpp ? row[i - bpp] : 0;
    int b = prev[i];
    int c = i >= bpp ? prev[i - bpp] : 0;
    int add = 0;
    if (filter == 1) add = a;
    if (filter == 2) add = b;
    if (filter == 3) add = (a + b) / 2;
    if (filter == 4) {
      int p = a + b - c;
      int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      add = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    }
    row[i] = uint8_t(row[i] + add);
  }
  return row;
}

using kt::LevelCap;
using kt::level_name;
using kt::lengths;
using kt::make_row;

TEST(UnfilterKernels, EveryLevelMatchesTheDefinition) {
  std::mt19937 rng(12345);
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    LevelCap cap(level);
    ASSERT_EQ(vorlix::simd_level(), level);
    for (int filter = 1; filter <= 4; ++filter) {
      for (size_t bpp = 1; bpp <= 8; ++bpp) {
        for (size_t n : lengths()) {
          for (bool extremes : {false, true}) {
            Bytes prev = make_row(rng, n, extremes);
            Bytes row = make_row(rng, n, extremes);
            Bytes expected = reference_unfilter(filter, row, prev, bpp);
            // Exact-size buffers, so that the sanitizer build sees any access past the row.
            Bytes got = row;
            vorlix::unfilter_row(filter, got.data(), prev.data(), n, uint32_t(bpp));
            ASSERT_EQ(got, expected) << level_name(level) << " filter " << filter << " bpp "
                                     << bpp << " n " << n << " extremes " << extremes;
          }
        }
      }
    }
  }
}

TEST(UnfilterKernels, FirstRowAgainstZeros) {
  // Up leaves the row alone, Average adds half the left neighbour, Paeth acts as Sub.
  const Bytes zeros(12, 0);
  const Bytes row = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    LevelCap cap(level);
    Bytes up = row, avg = row, paeth = row, sub = row;
    vorlix::unfilter_row(2, up.data(), zeros.data(), row.size(), 3);
    vorlix::unfilter_row(3, avg.data(), zeros.data(), row.size(), 3);
    vorlix::unfilter_row(4, paeth.data(), zeros.data(), row.size(), 3);
    vorlix::unfilter_row(1, sub.data(), zeros.data(), row.size(), 3);
    EXPECT_EQ(up, row) << level_name(level);
    EXPECT_EQ(paeth, sub) << level_name(level);
    EXPECT_EQ(avg, (Bytes{10, 20, 30, 45, 60, 75, 92, 110, 127, 146, 165, 183}))
        << level_name(level);
  }
}

TEST(UnfilterKernels, OtherFilterValuesLeaveTheRowAlone) {
  const Bytes prev(16, 7);
  Bytes row(16, 9);
  for (int filter : {0, 5, 255, -1}) {
    vorlix::unfilter_row(filter, row.data(), prev.data(), row.size(), 4);
    EXPECT_EQ(row, Bytes(16, 9)) << filter;
  }
}

TEST(UnfilterKernels, LimitCapsAndRestoresTheLevel) {
  int supported = vorlix::simd_supported();
  int saved = vorlix::simd_limit(vorlix::kSimdScalar);
  EXPECT_EQ(vorlix::simd_level(), vorlix::kSimdScalar);
  EXPECT_EQ(vorlix::simd_limit(99), vorlix::kSimdScalar);  // clamped to the highest level
  EXPECT_EQ(vorlix::simd_level(), supported);
  vorlix::simd_limit(saved);
}

}  // namespace
