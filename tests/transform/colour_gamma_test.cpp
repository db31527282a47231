// Tests of the gamma tables (8-bit, 16-bit, inverted for 16-to-8 stripping, linear pairs) and of
// the gamma row step, driven through the table builder and the row step directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "colour_helpers.h"

namespace {

using ct::Context;

TEST(GammaTable8, WorkedValuesForFileGammaOneOnScreenTwoPointTwo) {
  Context c(8, PNG_COLOR_TYPE_GRAY);
  c.gamma(1.0, 2.2);
  ASSERT_TRUE(c.build());
  const uint8_t *t = c->gamma_table;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[1], 21);
  EXPECT_EQ(t[64], 136);
  EXPECT_EQ(t[128], 186);
  EXPECT_EQ(t[192], 224);
  // No background requested: no linear pair, and no 16-bit table for a file of 8 bits.
  EXPECT_EQ(c->gamma_to_linear, nullptr);
  EXPECT_EQ(c->gamma_from_linear, nullptr);
  EXPECT_EQ(c->gamma16_table, nullptr);
}

TEST(GammaTable8, EndsAreFixedAndProductOneIsTheIdentity) {
  const struct {
    double file, screen;
  } cases[] = {{0.45455, 2.2}, {1.0, 1.0}, {0.5, 2.0}, {2.5, 1.0}, {0.1, 0.3}};
  for (const auto &k : cases) {
    Context c(4, PNG_COLOR_TYPE_GRAY);
    c.gamma(k.file, k.screen);
    c->transformations |= PNG_BACKGROUND;
    ASSERT_TRUE(c.build());
    const double g = 1.0 / (double(float(k.file)) * double(float(k.screen)));
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(c->gamma_table[i], ct::formula(i / 255.0, g, 255)) << k.file << " " << i;
    EXPECT_EQ(c->gamma_table[0], 0);
    EXPECT_EQ(c->gamma_table[255], 255);
    for (const uint8_t *t : {c->gamma_to_linear, c->gamma_from_linear}) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t[0], 0);
      EXPECT_EQ(t[255], 255);
    }
    if (std::fabs(float(k.file) * double(float(k.screen)) - 1.0) < 1e-6) {
      for (int i = 0; i < 256; ++i) ASSERT_EQ(c->gamma_table[i], i);
    }
  }
}

TEST(GammaTable8, LinearPairUsesEachGammaAlone) {
  Context c(8, PNG_COLOR_TYPE_RGB_ALPHA);
  c.gamma(0.5, 2.0);
  c->transformations |= PNG_BACKGROUND;
  ASSERT_TRUE(c.build());
  for (int i = 0; i < 256; i += 15) {
    EXPECT_EQ(c->gamma_to_linear[i], ct::formula(i / 255.0, 2.0, 255)) << i;
    EXPECT_EQ(c->gamma_from_linear[i], ct::formula(i / 255.0, 0.5, 255)) << i;
  }
}

// gamma_shift and the table shapes of 16-bit files. The last row is touched at every column so
// that the sanitizer build would catch a table with fewer rows than 2^(8 - gamma_shift).
TEST(GammaTable16, ShiftAndRowsFollowSignificantBitsAndStripping) {
  const struct {
    int color_type;
    png_color_8 sig;
    bool strip, background;
    int shift;
  } cases[] = {
      {PNG_COLOR_TYPE_RGB, {12, 10, 8, 0, 0}, false, false, 4},
      {PNG_COLOR_TYPE_RGB, {12, 10, 8, 0, 0}, true, false, 5},
      {PNG_COLOR_TYPE_RGB, {8, 10, 12, 0, 0}, false, true, 4},
      {PNG_COLOR_TYPE_RGB, {0, 0, 0, 0, 0}, false, false, 0},
      {PNG_COLOR_TYPE_RGB, {0, 0, 0, 0, 0}, true, false, 5},
      {PNG_COLOR_TYPE_RGB_ALPHA, {0, 0, 0, 0, 0}, true, true, 5},
      {PNG_COLOR_TYPE_GRAY, {16, 16, 16, 12, 0}, false, false, 4},   // grey uses gray only
      {PNG_COLOR_TYPE_GRAY_ALPHA, {0, 0, 0, 4, 0}, false, true, 8},  // 16 - 4 limited to 8
      {PNG_COLOR_TYPE_GRAY, {0, 0, 0, 20, 0}, false, false, 0},      // damaged sBIT: 16 - 20
      {PNG_COLOR_TYPE_RGB, {15, 15, 15, 0, 0}, true, false, 5},
  };
  for (const auto &k : cases) {
    Context c(16, k.color_type);
    c.gamma(0.45455, 2.2);
    c->sig_bit = k.sig;
    if (k.strip) c->transformations |= PNG_STRIP_16;
    if (k.background) c->transformations |= PNG_BACKGROUND;
    ASSERT_TRUE(c.build());
    EXPECT_EQ(c->gamma_shift, k.shift);
    EXPECT_EQ(c->gamma_table, nullptr);
    const uint32_t rows = 1u << (8 - k.shift);
    uint16_t **tables[] = {c->gamma16_table, c->gamma16_to_linear, c->gamma16_from_linear};
    ASSERT_NE(tables[0], nullptr);
    for (int i = 1; i < 3; ++i) EXPECT_EQ(tables[i] != nullptr, k.background);
    for (uint16_t **t : tables) {
      if (t == nullptr) continue;
      uint32_t sum = 0;
      for (uint32_t j = 0; j < 256; ++j) sum += t[rows - 1][j];
      EXPECT_GT(sum, 0u);
    }
  }
}

TEST(GammaTable16, ProductOneAtShiftZeroIsTheIdentity) {
  Context c(16, PNG_COLOR_TYPE_GRAY);
  c.gamma(0.5, 2.0);
  c->transformations |= PNG_BACKGROUND;
  ASSERT_TRUE(c.build());
  ASSERT_EQ(c->gamma_shift, 0);
  for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(ct::look16(c->gamma16_table, v, 0), v) << v;
  // The linear pair are each other's inverse to within rounding.
  for (uint32_t v = 0; v < 65536; v += 257) {
    uint32_t back = ct::look16(c->gamma16_from_linear, ct::look16(c->gamma16_to_linear, v, 0), 0);
    EXPECT_NEAR(double(back), double(v), 260.0) << v;
  }
}

// Row i of a 16-bit table at shift s stands for the low byte i * step[s] / 16, with the steps
// of the format's row base table written out here (not read back from the library's copy).
TEST(GammaTable16, EntriesFollowTheRowBaseSteps) {
  const uint32_t kStep[8] = {16, 33, 66, 132, 272, 584, 1360, 4080};
  const double g = 1.0 / (double(0.45455f) * double(2.2f));
  for (int shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    Context c(16, PNG_COLOR_TYPE_RGB);
    c.gamma(0.45455, 2.2);
    const uint8_t sig = uint8_t(16 - shift);
    c->sig_bit = png_color_8{sig, sig, sig, 0, 0};
    ASSERT_TRUE(c.build());
    ASSERT_EQ(c->gamma_shift, shift);
    const uint32_t rows = 256u >> shift;
    for (uint32_t i = 0; i < rows; i += (rows > 4 ? rows / 4 - 1 : 1)) {
      const uint32_t base = i * kStep[shift] / 16;
      for (uint32_t j = 0; j < 256; j += 51)
        EXPECT_EQ(c->gamma16_table[i][j],
                  std::min(65535u, ct::formula((base + 256.0 * j) / 65535.0, g, 65535)))
            << "row " << i << " column " << j;
    }
  }
}

// At shift 1 and 2 the last rows stand for low bytes above 255, so the top column would compute
// more than 65535; those entries are limited instead of wrapping to a near-black value.
TEST(GammaTable16, OversizedTopEntriesAreLimited) {
  for (int sig : {15, 14}) {
    Context c(16, PNG_COLOR_TYPE_GRAY);
    c.gamma(1.0, 1.0);
    c->sig_bit.gray = uint8_t(sig);
    ASSERT_TRUE(c.build());
    const int shift = 16 - sig;
    ASSERT_EQ(c->gamma_shift, shift);
    const uint32_t rows = 1u << (8 - shift);
    EXPECT_EQ(c->gamma16_table[rows - 1][255], 65535);
    EXPECT_GT(c->gamma16_table[rows - 1][254], 65000);
    // Monotonic along the high byte in every row.
    for (uint32_t i = 0; i < rows; ++i)
      for (uint32_t j = 1; j < 256; ++j)
        ASSERT_GE(c->gamma16_table[i][j], c->gamma16_table[i][j - 1]) << i << " " << j;
  }
}

// With stripping and no background the table is built by inverting the correction at the 256
// output levels: every entry has equal bytes (or is 65535), and the high byte is the rounded
// 8-bit result of the correction.
TEST(GammaTable16, InvertedTableForStrippingGivesRoundedEightBitLevels) {
  for (double screen : {2.2, 1.0, 0.8}) {
    Context c(16, PNG_COLOR_TYPE_RGB);
    c.gamma(0.45455, screen);
    c->transformations |= PNG_STRIP_16;
    ASSERT_TRUE(c.build());
    ASSERT_EQ(c->gamma_shift, 5);
    const int shift = c->gamma_shift;
    const double exponent = 1.0 / (double(0.45455f) * double(float(screen)));
    uint32_t previous = 0;
    for (uint32_t v = 0; v < 65536; ++v) {
      const uint32_t e = ct::look16(c->gamma16_table, v, shift);
      ASSERT_TRUE((e >> 8) == (e & 0xff) || e == 65535) << v;
      ASSERT_GE(e, previous) << v;
      previous = e;
    }
    // The level is that of the sample's quantised value (the low `shift` bits are ignored).
    for (uint32_t v = 0; v < 65536; v += 331) {
      const uint32_t j = v >> shift;
      const double x = double(j) / double(65536 >> shift);
      const double exact = std::pow(x, exponent) * 256.0 - 0.5;
      const uint32_t level = ct::look16(c->gamma16_table, v, shift) >> 8;
      EXPECT_NEAR(double(level), exact, 1.0) << v;
    }
  }
}

// Non-positive and absurd gammas are meaningless, but the tables must stay inside their bounds;
// the sanitizer build checks the writes, this checks the entries are whole levels.
TEST(GammaTable, NonPositiveGammasStayInBounds) {
  const double values[] = {0.0, -1.0, -0.45, 1e-30, 1e30, NAN};
  for (double file : values) {
    for (double screen : {2.2, 0.0, -2.2}) {
      for (int depth : {8, 16}) {
        for (uint32_t extra : {0u, uint32_t(PNG_BACKGROUND), uint32_t(PNG_STRIP_16),
                               uint32_t(PNG_BACKGROUND | PNG_STRIP_16)}) {
          Context c(depth, PNG_COLOR_TYPE_RGB);
          c.gamma(file, screen);
          c->transformations |= extra;
          ASSERT_TRUE(c.build());
          if (depth == 8) {
            ASSERT_NE(c->gamma_table, nullptr);
          } else {
            const uint32_t rows = 1u << (8 - c->gamma_shift);
            for (uint32_t i = 0; i < rows; ++i) ASSERT_NE(c->gamma16_table[i], nullptr);
          }
        }
      }
    }
  }
}

TEST(GammaRow, CorrectsColourSamplesAndKeepsAlpha) {
  Context c(8, PNG_COLOR_TYPE_RGB_ALPHA);
  c.gamma(1.0, 2.2);
  ASSERT_TRUE(c.build());
  const uint8_t *t = c->gamma_table;

  // Grey with alpha, 8 bits: alpha bit for bit.
  uint8_t ga[] = {64, 1, 128, 200, 192, 0};
  png_row_info ri = ct::row_info(3, PNG_COLOR_TYPE_GRAY_ALPHA, 8);
  png_do_gamma(&ri, ga, t, nullptr, 0);
  const uint8_t ga_want[] = {136, 1, 186, 200, 224, 0};
  EXPECT_EQ(0, std::memcmp(ga, ga_want, sizeof ga));
  EXPECT_EQ(ri.color_type, PNG_COLOR_TYPE_GRAY_ALPHA);
  EXPECT_EQ(ri.rowbytes, 6u);

  // RGB with alpha.
  uint8_t rgba[] = {1, 64, 128, 7, 192, 0, 255, 64};
  ri = ct::row_info(2, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  png_do_gamma(&ri, rgba, t, nullptr, 0);
  const uint8_t rgba_want[] = {21, 136, 186, 7, 224, 0, 255, 64};
  EXPECT_EQ(0, std::memcmp(rgba, rgba_want, sizeof rgba));

  // Palette rows and packed grey rows are left: the palette is corrected at set-up and packed
  // grey only after expansion.
  uint8_t pal[] = {1, 64, 128};
  ri = ct::row_info(3, PNG_COLOR_TYPE_PALETTE, 8);
  png_do_gamma(&ri, pal, t, nullptr, 0);
  EXPECT_EQ(pal[1], 64);
  uint8_t packed[] = {0x1f};
  ri = ct::row_info(2, PNG_COLOR_TYPE_GRAY, 4);
  png_do_gamma(&ri, packed, t, nullptr, 0);
  EXPECT_EQ(packed[0], 0x1f);
}

TEST(GammaRow, SixteenBitLookupUsesHighByteAndShiftedLowByte) {
  Context c(16, PNG_COLOR_TYPE_GRAY_ALPHA);
  c.gamma(0.45455, 2.2);
  c->sig_bit.gray = 12;  // shift 4
  ASSERT_TRUE(c.build());
  const int shift = c->gamma_shift;
  ASSERT_EQ(shift, 4);
  auto row = ct::be16({0x1234, 0xabcd, 0xfff0, 0x0001});
  png_row_info ri = ct::row_info(2, PNG_COLOR_TYPE_GRAY_ALPHA, 16);
  png_do_gamma(&ri, row.data(), nullptr, c->gamma16_table, shift);
  EXPECT_EQ(ct::get16(&row[0]), c->gamma16_table[0x34 >> 4][0x12]);
  EXPECT_EQ(ct::get16(&row[2]), 0xabcdu);
  EXPECT_EQ(ct::get16(&row[4]), c->gamma16_table[0xf0 >> 4][0xff]);
  EXPECT_EQ(ct::get16(&row[6]), 0x0001u);

  // A missing table for the row's width leaves the row.
  auto rgb = ct::be16({1000, 2000, 3000});
  ri = ct::row_info(1, PNG_COLOR_TYPE_RGB, 16);
  png_do_gamma(&ri, rgb.data(), c->gamma_table, nullptr, shift);
  EXPECT_EQ(ct::get16(&rgb[2]), 2000u);
}

}  // namespace
