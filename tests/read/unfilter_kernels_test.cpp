// Tests of the unfiltering kernels: every instruction-set level the processor offers, the scalar
// one included, must give exactly what the textbook definition of each filter gives.
#include <gtest/gtest.h>

#include <algorithm>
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

using kt::lengths;
using kt::level_name;
using kt::LevelCap;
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
            ASSERT_EQ(got, expected) << level_name(level) << " filter " << filter << " bpp " << bpp
                                     << " n " << n << " extremes " << extremes;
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

// A filtered image held whole in memory: each row its filter byte, then its bytes.
struct FilteredImage {
  size_t rowbytes, height;
  Bytes data;
  uint8_t *row(size_t y) { return data.data() + y * (rowbytes + 1); }
};

// Random rows with random filter bytes (runs of one filter, to reach pairs of equal filters as
// well as every mix) and the same image unfiltered one row at a time by the definition.
FilteredImage random_image(std::mt19937 &rng, size_t rowbytes, size_t height, bool extremes) {
  FilteredImage img{rowbytes, height, Bytes(height * (rowbytes + 1))};
  int filter = 0;
  for (size_t y = 0; y < height; ++y) {
    if (rng() % 3 != 0) filter = int(rng() % 5);
    Bytes r = make_row(rng, rowbytes, extremes);
    img.row(y)[0] = uint8_t(filter);
    std::copy(r.begin(), r.end(), img.row(y) + 1);
  }
  return img;
}

FilteredImage reference_rows(FilteredImage img, size_t bpp, size_t first, size_t last) {
  Bytes zeros(img.rowbytes, 0);
  for (size_t y = first; y < last; ++y) {
    Bytes prev = y == 0 ? zeros : Bytes(img.row(y - 1) + 1, img.row(y - 1) + 1 + img.rowbytes);
    Bytes row(img.row(y) + 1, img.row(y) + 1 + img.rowbytes);
    Bytes done = reference_unfilter(img.row(y)[0], row, prev, bpp);
    std::copy(done.begin(), done.end(), img.row(y) + 1);
  }
  return img;
}

// The whole-image kernel against the definition, row by row: every level, every pixel size, row
// lengths around the vector widths (and lengths that are no multiple of the pixel, which it
// hands to the row kernels), every run of filters.
TEST(UnfilterRows, EveryLevelMatchesRowByRow) {
  std::mt19937 rng(4242);
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    LevelCap cap(level);
    for (size_t bpp = 1; bpp <= 8; ++bpp) {
      for (size_t pixels : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 33u, 100u, 257u}) {
        for (size_t extra : {0u, 1u}) {
          size_t rowbytes = pixels * bpp + extra;
          for (bool extremes : {false, true}) {
            FilteredImage img = random_image(rng, rowbytes, 40, extremes);
            FilteredImage expected = reference_rows(img, bpp, 0, img.height);
            // Exact-size buffer, so that the sanitizer build sees any access past the image.
            ASSERT_EQ(
                vorlix::unfilter_rows(img.data.data(), rowbytes, uint32_t(bpp), 0, img.height),
                img.height);
            ASSERT_EQ(img.data, expected.data)
                << level_name(level) << " bpp " << bpp << " rowbytes " << rowbytes;
          }
        }
      }
    }
  }
}

// One run of rows in two places, as the IDAT reader has them (the rows in place in its strip,
// the later ones copied out): the same rows as one image, with the several-row kernels going
// across; the rows in the second place in an exact-size buffer, and a bad filter byte there
// stopping the run at its index.
TEST(UnfilterRows, RunInTwoPlacesMatchesOneImage) {
  std::mt19937 rng(777);
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    LevelCap cap(level);
    for (size_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
      vorlix::UnfilterKernels k;
      vorlix::choose_unfilter_kernels(uint32_t(bpp), &k);
      for (size_t pixels : {3u, 4u, 17u, 100u}) {
        const size_t rowbytes = pixels * bpp, stride = rowbytes + 1, height = 12;
        for (size_t split : {0u, 1u, 2u, 3u, 5u, 11u, 12u}) {
          FilteredImage img = random_image(rng, rowbytes, height, false);
          // Paeth everywhere but a few rows, so that pairs and fours meet the split.
          for (size_t y = 0; y < height; ++y)
            if (rng() % 4 != 0) img.row(y)[0] = 4;
          FilteredImage expected = reference_rows(img, bpp, 0, height);
          FilteredImage first = img;
          Bytes rest(img.data.begin() + long(split * stride), img.data.end());
          ASSERT_EQ(
              vorlix::unfilter_rows(k, first.row(0), rowbytes, nullptr, height, rest.data(), split),
              height);
          Bytes got(first.data.begin(), first.data.begin() + long(split * stride));
          got.insert(got.end(), rest.begin(), rest.end());
          ASSERT_EQ(got, expected.data)
              << level_name(level) << " bpp " << bpp << " pixels " << pixels << " split " << split;

          if (split + 2 > height) continue;
          FilteredImage damaged = img;
          Bytes damaged_rest(img.data.begin() + long(split * stride), img.data.end());
          damaged_rest[stride] = 5;  // row split + 1
          EXPECT_EQ(vorlix::unfilter_rows(k, damaged.row(0), rowbytes, nullptr, height,
                                          damaged_rest.data(), split),
                    split + 1);
          EXPECT_EQ(Bytes(damaged_rest.begin(), damaged_rest.begin() + long(stride)),
                    Bytes(expected.data.begin() + long(split * stride),
                          expected.data.begin() + long((split + 1) * stride)));
        }
      }
    }
  }
}

TEST(UnfilterRows, RangesAndBadFilterBytes) {
  std::mt19937 rng(99);
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    LevelCap cap(level);
    for (size_t bpp : {1u, 3u, 4u, 6u, 8u}) {
      const size_t rowbytes = 21 * bpp;
      // Rows [3, 7) after rows [0, 3): the rows before the range are the unfiltered upper rows,
      // the rows after it stay as they were.
      FilteredImage img = random_image(rng, rowbytes, 10, false);
      FilteredImage expected = reference_rows(img, bpp, 0, 7);
      FilteredImage got = reference_rows(img, bpp, 0, 3);
      ASSERT_EQ(vorlix::unfilter_rows(got.data.data(), rowbytes, uint32_t(bpp), 3, 7), 7u);
      EXPECT_EQ(got.data, expected.data) << level_name(level) << " bpp " << bpp;
      EXPECT_EQ(vorlix::unfilter_rows(got.data.data(), rowbytes, uint32_t(bpp), 5, 5), 5u);

      // A bad filter byte right after a row that could have been paired with it, and one on the
      // first row: the kernel stops there, with everything before done and nothing after.
      for (size_t bad_row : {0u, 5u}) {
        for (uint8_t bad : {uint8_t(5), uint8_t(255)}) {
          FilteredImage damaged = random_image(rng, rowbytes, 10, false);
          for (size_t y = 0; y < 10; ++y) damaged.row(y)[0] = 4;
          damaged.row(bad_row)[0] = bad;
          FilteredImage want = reference_rows(damaged, bpp, 0, bad_row);
          EXPECT_EQ(vorlix::unfilter_rows(damaged.data.data(), rowbytes, uint32_t(bpp), 0, 10),
                    bad_row);
          EXPECT_EQ(damaged.data, want.data) << level_name(level) << " bpp " << bpp;
        }
      }
    }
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
