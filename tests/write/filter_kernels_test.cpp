// Tests of the filter-candidate kernels of the encoder: every instruction-set level the
// processor offers, the scalar one included, must produce the candidate bytes and the cost that
// the filter-selection rules define.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "internal.h"
#include "kernel_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Candidate {
  Bytes bytes;
  uint32_t cost;
};

// Treats each byte as a signed difference and sums the magnitudes: 5 costs 5, 251 stands for -5
// and also costs 5, and 128 costs the maximum of 128.
uint32_t reference_cost(const Bytes &row) {
  uint32_t cost = 0;
  for (uint8_t v : row) cost += v < 128 ? v : 256 - v;
  return cost;
}

// Works byte by byte straight from the definition. The neighbours come from the raw rows and not
// from earlier output, and those left of the first pixel count as 0. The prior row must be at
// least as long as raw.
Candidate reference_candidate(int filter, const Bytes &raw, const Bytes &prior, size_t bpp) {
  Bytes out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    int left = i >= bpp ? raw[i - bpp] : 0;
    int above = prior[i];
    int corner = i >= bpp ? prior[i - bpp] : 0;
    int pred = 0;
    if (filter == 1) pred = left;
    if (filter == 2) pred = above;
    // The sum is taken in int, so 255 + 255 gives 510 and halves to 255 instead of wrapping at a
    // byte.
    if (filter == 3) pred = (left + above) / 2;
    if (filter == 4) {
      int estimate = left + above - corner;
      int dl = std::abs(estimate - left), da = std::abs(estimate - above),
          dc = std::abs(estimate - corner);
      // Ties go to left, then above, then corner, and the order matters for the bytes. With left
      // 0, above 30 and corner 20 the estimate is 10, dl and dc are both 10, and left wins.
      pred = (dl <= da && dl <= dc) ? left : (da <= dc ? above : corner);
    }
    // The difference wraps modulo 256: 10 - 20 becomes 246, which reference_cost counts as 10.
    out[i] = uint8_t(raw[i] - pred);
  }
  return {out, reference_cost(out)};
}

using kt::LevelCap;
using kt::level_name;
using kt::lengths;
using kt::make_row;

TEST(FilterKernels, EveryLevelMatchesTheSelectionRules) {
  // The fixed seed repeats the same number sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(777);
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    LevelCap cap(level);
    for (size_t n : lengths()) {
      for (bool extremes : {false, true}) {
        Bytes raw = make_row(rng, n, extremes);
        Bytes prior = make_row(rng, n, extremes);
        ASSERT_EQ(vorlix::filter_cost(raw.data(), n), reference_cost(raw))
            << level_name(level) << " n " << n;
        for (int filter = 1; filter <= 4; ++filter) {
          for (size_t bpp = 1; bpp <= 8; ++bpp) {
            Candidate expected = reference_candidate(filter, raw, prior, bpp);
            Bytes out(n);  // exact size: the sanitizer build sees any write past the row
            uint32_t cost =
                vorlix::filter_candidate(filter, out.data(), raw.data(), prior.data(), n, uint32_t(bpp));
            ASSERT_EQ(out, expected.bytes) << level_name(level) << " filter " << filter
                                           << " bpp " << bpp << " n " << n;
            ASSERT_EQ(cost, expected.cost) << level_name(level) << " filter " << filter
                                           << " bpp " << bpp << " n " << n;
          }
        }
      }
    }
  }
}

TEST(FilterKernels, TwoEqualRgbPixelsOnTheFirstRow) {
  // Costs None 120, Sub 60, Up 120, Average 90, Paeth 60.
  const Bytes raw = {10, 20, 30, 10, 20, 30};
  // A row of zeros stands for the missing row above the first one. Average then subtracts half of
  // left: the second pixel gives 5, 10, 15, so the cost is 60 + 30 = 90. Paeth's estimate equals
  // left, so it matches Sub.
  const Bytes zeros(6, 0);
  // Indexed by filter - 1, since the unfiltered cost is checked separately through filter_cost.
  const uint32_t costs[] = {60, 120, 90, 60};
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    LevelCap cap(level);
    EXPECT_EQ(vorlix::filter_cost(raw.data(), raw.size()), 120u);
    Bytes out(6);
    for (int filter = 1; filter <= 4; ++filter)
      EXPECT_EQ(vorlix::filter_candidate(filter, out.data(), raw.data(), zeros.data(), 6, 3),
                costs[filter - 1])
          << level_name(level) << " filter " << filter;
    vorlix::filter_candidate(1, out.data(), raw.data(), nullptr, 6, 3);  // Sub needs no prior row
    EXPECT_EQ(out, (Bytes{10, 20, 30, 0, 0, 0}));
  }
}

TEST(FilterKernels, CostOfBytesAt128) {
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    LevelCap cap(level);
    // 128 is the byte with the largest cost. A row of 1000 of them sums to 128000, more than a
    // 16-bit total could hold.
    for (size_t n : {1u, 15u, 16u, 33u, 1000u}) {
      Bytes row(n, 128);
      EXPECT_EQ(vorlix::filter_cost(row.data(), n), 128u * n) << level_name(level) << " n " << n;
    }
  }
}

}  // namespace
