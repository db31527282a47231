// Tests of background compositing (the row step) and of the colour set-up: background
// expansion, background conversion by gamma code, palette compositing with and without gamma,
// palette gamma and palette shift.
#include <gtest/gtest.h>

#include <cmath>

#include "colour_helpers.h"

namespace {

using ct::Context;

png_color_16 grey(uint16_t g) {
  png_color_16 c{};
  c.gray = g;
  return c;
}

png_color_16 rgb(uint16_t r, uint16_t g, uint16_t b) {
  png_color_16 c{};
  c.red = r;
  c.green = g;
  c.blue = b;
  return c;
}

// Calls the row step without any gamma table.
void composite(png_row_info *ri, uint8_t *row, const png_color_16 *trans, const png_color_16 &bg) {
  png_do_background(ri, row, trans, &bg, &bg, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    0);
}

// Calls the row step with the tables of a context whose set-up has run.
void composite(png_row_info *ri, uint8_t *row, const png_color_16 *trans, const Context &c) {
  png_do_background(ri, row, trans, &c->background, &c->background_linear, c->gamma_table,
                    c->gamma_from_linear, c->gamma_to_linear, c->gamma16_table,
                    c->gamma16_from_linear, c->gamma16_to_linear, c->gamma_shift);
}

TEST(BackgroundRow, EightBitAlphaBlendsWithoutGamma) {
  const struct {
    uint8_t v, a, bg, want;
  } cases[] = {
      {200, 128, 0, 100},  // (200 * 128 + 127) / 255
      {200, 255, 7, 200},  // opaque: the colour exactly
      {200, 0, 7, 7},      // transparent: the background exactly
      {10, 1, 250, (10 * 1 + 250 * 254 + 127) / 255},
  };
  for (const auto &k : cases) {
    uint8_t row[] = {k.v, k.a};
    png_row_info ri = ct::row_info(1, PNG_COLOR_TYPE_GRAY_ALPHA, 8);
    png_color_16 bg = grey(k.bg);
    composite(&ri, row, nullptr, bg);
    EXPECT_EQ(row[0], k.want) << int(k.v) << " " << int(k.a);
    EXPECT_EQ(ri.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(ri.channels, 1);
    EXPECT_EQ(ri.pixel_depth, 8);
    EXPECT_EQ(ri.rowbytes, 1u);
  }
}

TEST(BackgroundRow, AlphaRowsLoseTheirAlphaChannel) {
  const png_color_16 bg = rgb(1, 2, 3);
  for (int depth : {8, 16}) {
    std::vector<uint8_t> row(10 * 4 * depth / 8, 0x80);
    png_row_info ri = ct::row_info(10, PNG_COLOR_TYPE_RGB_ALPHA, depth);
    composite(&ri, row.data(), nullptr, bg);
    EXPECT_EQ(ri.color_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(ri.channels, 3);
    EXPECT_EQ(ri.pixel_depth, 3 * depth);
    EXPECT_EQ(ri.rowbytes, depth == 8 ? 30u : 60u);
  }
}

TEST(BackgroundRow, SixteenBitAlphaBlendsWithoutGamma) {
  auto row = ct::be16({40000, 10000, 50000, 0x8000, 1, 2, 3, 0, 9, 8, 7, 65535});
  png_row_info ri = ct::row_info(3, PNG_COLOR_TYPE_RGB_ALPHA, 16);
  const png_color_16 bg = rgb(1000, 2000, 60000);
  composite(&ri, row.data(), nullptr, bg);
  const uint32_t a = 0x8000;
  auto mix = [&](uint32_t v, uint32_t b) { return (v * a + b * (65535 - a) + 32767) / 65535; };
  const uint32_t want[] = {
      mix(40000, 1000), mix(10000, 2000), mix(50000, 60000), 1000, 2000, 60000, 9, 8, 7};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ct::get16(&row[2 * i]), want[i]) << i;
  EXPECT_EQ(ri.rowbytes, 18u);
}

// Under gamma, partial alpha is blended in linear light: with the linear background, not the
// screen one. The two are made to differ so that using the wrong one shows.
TEST(BackgroundRow, SixteenBitAlphaUnderGammaBlendsInLinearLight) {
  Context c(16, PNG_COLOR_TYPE_RGB_ALPHA);
  c.gamma(0.45455, 2.2);
  c->transformations |= PNG_BACKGROUND;
  c->background = rgb(0x4000, 0x8000, 0xc000);
  c->background_gamma_type = PNG_BACKGROUND_GAMMA_FILE;
  ASSERT_TRUE(c.init());
  const int s = c->gamma_shift;
  ASSERT_NE(c->background.red, c->background_linear.red);

  auto row = ct::be16(
      {0x1234, 0x5678, 0x9abc, 0x8000, 0x1234, 0x5678, 0x9abc, 0, 0x1234, 0x5678, 0x9abc, 0xffff});
  png_row_info ri = ct::row_info(3, PNG_COLOR_TYPE_RGB_ALPHA, 16);
  composite(&ri, row.data(), nullptr, c);
  const uint32_t v[] = {0x1234, 0x5678, 0x9abc};
  const uint32_t bl[] = {c->background_linear.red, c->background_linear.green,
                         c->background_linear.blue};
  const uint32_t b[] = {c->background.red, c->background.green, c->background.blue};
  for (int k = 0; k < 3; ++k) {
    const uint32_t lin = ct::look16(c->gamma16_to_linear, v[k], s);
    const uint32_t w = (lin * 0x8000 + bl[k] * (65535 - 0x8000) + 32767) / 65535;
    EXPECT_EQ(ct::get16(&row[2 * k]), ct::look16(c->gamma16_from_linear, w, s)) << k;
    EXPECT_EQ(ct::get16(&row[6 + 2 * k]), b[k]) << k;  // alpha 0: the background exactly
    EXPECT_EQ(ct::get16(&row[12 + 2 * k]), ct::look16(c->gamma16_table, v[k], s)) << k;
  }
}

TEST(BackgroundRow, EightBitAlphaUnderGamma) {
  Context c(8, PNG_COLOR_TYPE_GRAY_ALPHA);
  c.gamma(1.0, 2.2);
  c->transformations |= PNG_BACKGROUND;
  c->background = grey(90);
  c->background_gamma_type = PNG_BACKGROUND_GAMMA_SCREEN;
  ASSERT_TRUE(c.init());
  uint8_t row[] = {64, 255, 64, 0, 64, 100};
  png_row_info ri = ct::row_info(3, PNG_COLOR_TYPE_GRAY_ALPHA, 8);
  composite(&ri, row, nullptr, c);
  EXPECT_EQ(row[0], 136);  // opaque: gamma corrected
  EXPECT_EQ(row[1], c->background.gray);
  const uint32_t w = (c->gamma_to_linear[64] * 100u + c->background_linear.gray * 155u + 127) / 255;
  EXPECT_EQ(row[2], c->gamma_from_linear[w]);
}

TEST(BackgroundRow, RowsWithoutAlphaReplaceOnlyTheTransparentColour) {
  // 8-bit RGB: (10, 20, 30) becomes the background, (10, 20, 31) stays.
  const png_color_16 trans = rgb(10, 20, 30);
  const png_color_16 bg = rgb(1, 2, 3);
  uint8_t row[] = {10, 20, 30, 10, 20, 31};
  png_row_info ri = ct::row_info(2, PNG_COLOR_TYPE_RGB, 8);
  composite(&ri, row, &trans, bg);
  const uint8_t want[] = {1, 2, 3, 10, 20, 31};
  EXPECT_EQ(0, std::memcmp(row, want, 6));
  EXPECT_EQ(ri.rowbytes, 6u);

  // The same under gamma: the other pixel is corrected.
  Context c(8, PNG_COLOR_TYPE_RGB);
  c.gamma(1.0, 2.2);
  c->transformations |= PNG_BACKGROUND;
  c->background = bg;
  ASSERT_TRUE(c.init());
  uint8_t row2[] = {10, 20, 30, 10, 20, 31};
  composite(&ri, row2, &trans, c);
  const uint8_t want2[] = {1, 2, 3, c->gamma_table[10], c->gamma_table[20], c->gamma_table[31]};
  EXPECT_EQ(0, std::memcmp(row2, want2, 6));

  // Without a transparent colour nothing is replaced: black stays black, with gamma corrected.
  uint8_t row3[] = {0, 0, 0, 64, 64, 64};
  composite(&ri, row3, nullptr, c);
  const uint8_t want3[] = {0, 0, 0, 136, 136, 136};
  EXPECT_EQ(0, std::memcmp(row3, want3, 6));

  // 16-bit grey compared as big-endian values.
  const png_color_16 tg = grey(0x0102);
  const png_color_16 bg16 = grey(0xbeef);
  auto g16 = ct::be16({0x0102, 0x0201, 0x0102});
  png_row_info r16 = ct::row_info(3, PNG_COLOR_TYPE_GRAY, 16);
  composite(&r16, g16.data(), &tg, bg16);
  EXPECT_EQ(ct::get16(&g16[0]), 0xbeefu);
  EXPECT_EQ(ct::get16(&g16[2]), 0x0201u);
  EXPECT_EQ(ct::get16(&g16[4]), 0xbeefu);
}

TEST(BackgroundRow, PackedGreyPixelsAreReplacedInPlace) {
  // 1-bit grey, tRNS grey 1 over background 0: every set pixel clears, others stay.
  const png_color_16 t1 = grey(1);
  uint8_t row[] = {0xb5, 0x80};
  png_row_info ri = ct::row_info(9, PNG_COLOR_TYPE_GRAY, 1);
  composite(&ri, row, &t1, grey(0));
  EXPECT_EQ(row[0], 0x00);
  EXPECT_EQ(row[1], 0x00);

  // A level that does not fit the depth is masked to it instead of spilling into the pixel to
  // its left: 2-bit pixels 3, 1, 1, 0 with tRNS 1 over background 0x1e (masked: 2).
  const png_color_16 t2 = grey(1);
  uint8_t row2[] = {0xd4};
  ri = ct::row_info(4, PNG_COLOR_TYPE_GRAY, 2);
  composite(&ri, row2, &t2, grey(0x1e));
  EXPECT_EQ(row2[0], 0xe8);  // 3, 2, 2, 0

  // 4-bit: the last pixel of an odd width.
  const png_color_16 t4 = grey(0x7);
  uint8_t row4[] = {0x77, 0x70};
  ri = ct::row_info(3, PNG_COLOR_TYPE_GRAY, 4);
  composite(&ri, row4, &t4, grey(0xa));
  EXPECT_EQ(row4[0], 0xaa);
  EXPECT_EQ(row4[1], 0xa0);
}

TEST(BackgroundRow, PaletteRowsAndNullArgumentsAreLeft) {
  uint8_t row[] = {1, 2, 3};
  png_row_info ri = ct::row_info(3, PNG_COLOR_TYPE_PALETTE, 8);
  const png_color_16 t = grey(1);
  composite(&ri, row, &t, grey(9));
  EXPECT_EQ(row[0], 1);
  png_row_info ga = ct::row_info(1, PNG_COLOR_TYPE_GRAY_ALPHA, 8);
  png_do_background(&ga, row, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, 0);
  EXPECT_EQ(ga.color_type, PNG_COLOR_TYPE_GRAY_ALPHA);
}

// ---- set-up -------------------------------------------------------------------------------------

TEST(BackgroundSetup, ExpansionScalesGreyAndLooksUpThePalette) {
  const struct {
    int depth;
    uint16_t gray, want;
  } cases[] = {
      {1, 1, 255},      {2, 2, 170}, {4, 3, 51}, {8, 77, 77},
      {16, 4660, 4660}, {1, 3, 255}, {2, 6, 170}};  // the last two do not fit their depth: masked
  for (const auto &k : cases) {
    Context c(k.depth, PNG_COLOR_TYPE_GRAY);
    c->transformations |= PNG_BACKGROUND | PNG_BACKGROUND_EXPAND;
    c->background = grey(k.gray);
    ASSERT_TRUE(c.init());
    EXPECT_EQ(c->background.gray, k.want) << k.depth;
    EXPECT_EQ(c->background.red, k.want);
    EXPECT_EQ(c->background.green, k.want);
    EXPECT_EQ(c->background.blue, k.want);
    EXPECT_EQ(c->background_linear.gray, k.want);
  }

  png_color palette[] = {{1, 2, 3}, {40, 50, 60}};
  for (uint8_t index : {1, 2}) {
    Context c(8, PNG_COLOR_TYPE_PALETTE);
    c->palette = palette;
    c->num_palette = 2;
    c->transformations |= PNG_BACKGROUND | PNG_BACKGROUND_EXPAND;
    c->background = rgb(7, 8, 9);
    c->background.index = index;
    ASSERT_TRUE(c.init());
    if (index == 1) {
      EXPECT_EQ(c->background.red, 40);
      EXPECT_EQ(c->background.blue, 60);
    } else {  // past the palette: the caller's colour stays
      EXPECT_EQ(c->background.red, 7);
      EXPECT_EQ(c->background.blue, 9);
    }
    c->palette = nullptr;
  }
}

// Background conversion by gamma code, against the formulas: to linear with g, to the screen
// with gs, both at the full scale of the depth the background is expressed in. A code naming no
// space (none, or one not known) is the screen's: the colour is shown as given.
TEST(BackgroundSetup, ConversionByGammaCode) {
  const double file = 0.45455, screen = 2.2, own = 0.8;
  const double f = float(file), s = float(screen), o = float(own);
  const struct {
    int code;
    double g, gs;
  } codes[] = {{PNG_BACKGROUND_GAMMA_NONE, s, 1.0},
               {PNG_BACKGROUND_GAMMA_SCREEN, s, 1.0},
               {PNG_BACKGROUND_GAMMA_FILE, 1 / f, 1 / (f * s)},
               {PNG_BACKGROUND_GAMMA_UNIQUE, 1 / o, 1 / (o * s)},
               {9, s, 1.0}};
  const struct {
    int depth, color_type;
    uint32_t expand;  // PNG_BACKGROUND_EXPAND (need_expand), PNG_EXPAND (the rows) or 0
    png_color_16 bg;
  } images[] = {
      {8, PNG_COLOR_TYPE_RGB, 0, rgb(30, 128, 250)},
      {16, PNG_COLOR_TYPE_RGB_ALPHA, 0, rgb(300, 32768, 65000)},
      {16, PNG_COLOR_TYPE_GRAY, 0, grey(20000)},
      {8, PNG_COLOR_TYPE_GRAY_ALPHA, 0, grey(77)},
      {2, PNG_COLOR_TYPE_GRAY, PNG_BACKGROUND_EXPAND, grey(1)},  // scaled to 85, then at 8 bits
      {2, PNG_COLOR_TYPE_GRAY, PNG_EXPAND, grey(128)},  // given for the 8-bit rows: at 8 bits
      {4, PNG_COLOR_TYPE_GRAY, 0, grey(5)},             // converted at its own 4 bits
  };
  for (const auto &img : images) {
    for (const auto &code : codes) {
      Context c(img.depth, img.color_type);
      c.gamma(file, screen);
      c->transformations |= PNG_BACKGROUND | img.expand;
      c->background = img.bg;
      c->background_gamma_type = uint8_t(code.code);
      c->background_gamma = float(own);
      ASSERT_TRUE(c.init());
      const int d = img.expand != 0 ? 8 : img.depth;
      const double m = std::pow(2.0, d) - 1;
      png_color_16 start = img.bg;
      if (img.expand == PNG_BACKGROUND_EXPAND) start = grey(85);
      auto conv = [&](uint32_t b, double g) { return ct::formula(b / m, g, m); };
      if (img.color_type & PNG_COLOR_MASK_COLOR) {
        EXPECT_EQ(c->background.red, conv(start.red, code.gs));
        EXPECT_EQ(c->background.green, conv(start.green, code.gs));
        EXPECT_EQ(c->background.blue, conv(start.blue, code.gs));
        EXPECT_EQ(c->background_linear.red, conv(start.red, code.g));
        EXPECT_EQ(c->background_linear.blue, conv(start.blue, code.g));
      } else {
        EXPECT_EQ(c->background.gray, conv(start.gray, code.gs))
            << img.depth << " code " << code.code;
        EXPECT_EQ(c->background_linear.gray, conv(start.gray, code.g));
      }
    }
  }
}

TEST(BackgroundSetup, WithoutGammaTheBackgroundIsUsedAsGiven) {
  Context c(8, PNG_COLOR_TYPE_RGB);
  c->transformations |= PNG_BACKGROUND;
  c->background_gamma_type = PNG_BACKGROUND_GAMMA_FILE;
  c->background = rgb(10, 20, 30);
  ASSERT_TRUE(c.init());
  EXPECT_EQ(c->background.green, 20);
  EXPECT_EQ(c->background_linear.green, 20);
  EXPECT_EQ(c->gamma_table, nullptr);
}

struct PaletteImage {
  png_color palette[4] = {{200, 100, 50}, {10, 20, 30}, {255, 255, 255}, {64, 128, 192}};
  uint8_t trans[3] = {0, 128, 255};
  Context c{8, PNG_COLOR_TYPE_PALETTE};
  PaletteImage() {
    c->palette = palette;
    c->num_palette = 4;
    c->trans = trans;
    c->num_trans = 3;
  }
  ~PaletteImage() {
    c->palette = nullptr;
    c->trans = nullptr;
  }
};

TEST(PaletteSetup, CompositingWithoutGamma) {
  PaletteImage p;
  p.c->transformations |= PNG_BACKGROUND;
  p.c->background = rgb(0x190, 0x0a, 0x14);  // low bytes 0x90, 10, 20
  ASSERT_TRUE(p.c.init());
  const png_color want[] = {{0x90, 10, 20},
                            {(128 * 10 + 127 * 0x90 + 127) / 255, (128 * 20 + 127 * 10 + 127) / 255,
                             (128 * 30 + 127 * 20 + 127) / 255},
                            {255, 255, 255},
                            {64, 128, 192}};  // past num_trans: left
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p.palette[i].red, want[i].red) << i;
    EXPECT_EQ(p.palette[i].green, want[i].green) << i;
    EXPECT_EQ(p.palette[i].blue, want[i].blue) << i;
  }
}

TEST(PaletteSetup, CompositingWithGamma) {
  PaletteImage p;
  p.c.gamma(0.45455, 2.2);
  p.c->transformations |= PNG_BACKGROUND;
  p.c->background = rgb(30, 60, 90);
  ASSERT_TRUE(p.c.init());
  const uint8_t *gt = p.c->gamma_table, *to = p.c->gamma_to_linear, *from = p.c->gamma_from_linear;
  const uint8_t bg[] = {30, 60, 90};
  const png_color orig[] = {{200, 100, 50}, {10, 20, 30}, {255, 255, 255}, {64, 128, 192}};
  for (int k = 0; k < 3; ++k) {
    auto ch = [&](const png_color &c) { return k == 0 ? c.red : k == 1 ? c.green : c.blue; };
    EXPECT_EQ(ch(p.palette[0]), gt[bg[k]]);
    EXPECT_EQ(ch(p.palette[1]), from[(128 * to[ch(orig[1])] + 127 * to[bg[k]] + 127) / 255]);
    EXPECT_EQ(ch(p.palette[2]), gt[ch(orig[2])]);
    EXPECT_EQ(ch(p.palette[3]), gt[ch(orig[3])]);  // past num_trans: opaque
  }
  // The background itself is not converted for palette images.
  EXPECT_EQ(p.c->background.red, 30);
}

TEST(PaletteSetup, GammaWithoutBackgroundCorrectsEveryEntry) {
  PaletteImage p;
  p.c.gamma(1.0, 2.2);
  ASSERT_TRUE(p.c.init());
  EXPECT_EQ(p.palette[3].red, 136);    // 64
  EXPECT_EQ(p.palette[3].green, 186);  // 128
  EXPECT_EQ(p.palette[3].blue, p.c->gamma_table[192]);
  EXPECT_EQ(p.palette[0].red, p.c->gamma_table[200]);
}

TEST(PaletteSetup, ShiftUsesTheFileSignificantBits) {
  {
    PaletteImage p;
    p.c->transformations |= PNG_SHIFT;
    p.c->sig_bit = png_color_8{5, 5, 5, 0, 0};
    p.c->shift = png_color_8{8, 8, 8, 0, 0};  // the caller's counts are not what is used
    ASSERT_TRUE(p.c.init());
    EXPECT_EQ(p.palette[0].red, 200 >> 3);
    EXPECT_EQ(p.palette[3].blue, 192 >> 3);
  }
  {
    PaletteImage p;
    p.c->transformations |= PNG_SHIFT;
    // A count of 0 (no sBIT) leaves the channel alone, as 9 bits do; 4 bits shift by 4.
    p.c->sig_bit = png_color_8{0, 9, 4, 0, 0};
    ASSERT_TRUE(p.c.init());
    EXPECT_EQ(p.palette[0].red, 200);
    EXPECT_EQ(p.palette[0].green, 100);
    EXPECT_EQ(p.palette[0].blue, 50 >> 4);
  }
}

}  // namespace
