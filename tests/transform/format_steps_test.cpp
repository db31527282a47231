// format_steps_test.cpp: the read format steps on single rows: values and the rewritten row
// description, including damaged palette indices.
#include <gtest/gtest.h>

#include <functional>

#include "internal.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// Builds the description of an unfiltered row from width, colour type and depth alone, so a case
// cannot start from fields that disagree with one another.
png_row_info row_of(uint32_t width, int color_type, int depth) {
  png_row_info ri{};
  ri.width = width;
  ri.color_type = uint8_t(color_type);
  ri.bit_depth = uint8_t(depth);
  // Type 3 has to be tested first because it also has the colour bit (2) set and would otherwise
  // count as three channels. For the rest, bit 2 gives 3 channels instead of 1 and bit 4 adds
  // alpha: type 6 gives 3 + 1 = 4, type 4 gives 1 + 1 = 2.
  ri.channels =
      uint8_t(color_type == 3 ? 1 : ((color_type & 2) ? 3 : 1) + ((color_type & 4) ? 1 : 0));
  ri.pixel_depth = uint8_t(ri.channels * depth);
  // Rounds up to whole bytes: 3 pixels of 4 bits are (12 + 7) / 8 = 2 bytes. The product is taken
  // in 64 bits so that a large width cannot wrap before the division.
  ri.rowbytes = uint32_t((uint64_t(width) * ri.pixel_depth + 7) / 8);
  return ri;
}

const png_color kPalette[4] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
// Shorter than the palette on purpose: indices 2 and 3 have no entry here and must come out with
// alpha 255.
const uint8_t kTrans[2] = {0, 128};

// The key is given on the scale of the row's own samples, before any expansion: 3 for the
// brightest 2-bit grey, not 255.
png_color_16 grey_key(uint16_t g) {
  png_color_16 c{};
  c.gray = g;
  return c;
}

png_color_16 rgb_key(uint16_t r, uint16_t g, uint16_t b) {
  png_color_16 c{};
  c.red = r;
  c.green = g;
  c.blue = b;
  return c;
}

// Significant bits per channel. The arguments are in the field order of png_color_8, with grey
// before alpha, because the braces fill the fields by position.
png_color_8 bits(uint8_t r, uint8_t g, uint8_t b, uint8_t gray, uint8_t a) {
  return {r, g, b, gray, a};
}

// One step applied to one row. The length of expected decides how many bytes are compared, and the
// last three fields must be spelled out since the colour type does not always fix the channel
// count: an RGB row with filler keeps type 2 but has 4 channels.
struct Case {
  const char *what;
  png_row_info in;
  Bytes row;
  std::function<void(png_row_info *, uint8_t *)> step;
  Bytes expected;
  int color_type, bit_depth, channels;  // of the result
};

// Runs each step on a fresh copy of its row and compares both the bytes and the description the
// step leaves behind. A new case needs only a new table entry.
TEST(FormatSteps, ValuesAndDescriptions) {
  // Static, so that the lambdas below can name them without a capture. key255 serves two depths:
  // at 16 bits it is 0x00ff, so the sample bytes 0, 255 match and 1, 255 do not, which shows that
  // the high byte counts too. With rgb, the second pixel differs only in the low byte of blue (7
  // against 6) and must stay opaque.
  static const png_color_16 key3 = grey_key(3), key255 = grey_key(255),
                            rgb = rgb_key(0x0102, 0x0304, 0x0506);
  // The shift is the depth minus the count. five moves 8-bit samples by 3, so 0xf8 becomes 0x1f;
  // one_of_four moves 4-bit samples by 4 - 3 = 1, so 0xee (14, 14) becomes 0x77 (7, 7).
  static const png_color_8 five = bits(5, 5, 5, 5, 0), one_of_four = bits(0, 0, 0, 3, 0);
  // Different counts per channel reveal a shift applied to the wrong one: at 16 bits, 0xffff
  // becomes 0x1f, 0x3f, 0x7f and 0x0f for red, green, blue and alpha. one_of_two moves 2-bit
  // samples by 1, turning 0xff into 0x55 without bits leaking between neighbours.
  static const png_color_8 rgba = bits(5, 6, 7, 0, 4), one_of_two = bits(0, 0, 0, 1, 0);
  // Several entries expect the row back unchanged: RGB expanded without a key, unshift on palette
  // indices, grey to RGB below 8 bits and filler on 16-bit RGB. The 4-bit rows of width 3 end in a
  // spare nibble that must not become a pixel: 0xab, 0xcd unpacks to 10, 11, 12 and the 13 is
  // dropped. In the empty palette case the colours fall back to black while the alphas still come
  // from kTrans.
  const Case cases[] = {
      {"expand grey 1",
       row_of(3, 0, 1),
       {0b10100000},
       [](auto ri, auto r) { png_do_expand(ri, r, nullptr); },
       {255, 0, 255},
       0,
       8,
       1},
      {"unpack grey 1",
       row_of(3, 0, 1),
       {0b10100000},
       [](auto ri, auto r) { png_do_unpack(ri, r); },
       {1, 0, 1},
       0,
       8,
       1},
      {"expand grey 2",
       row_of(4, 0, 2),
       {0b00011011},
       [](auto ri, auto r) { png_do_expand(ri, r, nullptr); },
       {0, 85, 170, 255},
       0,
       8,
       1},
      {"expand grey 2 with key 3",
       row_of(4, 0, 2),
       {0b00011011},
       [](auto ri, auto r) { png_do_expand(ri, r, &key3); },
       {0, 255, 85, 255, 170, 255, 255, 0},
       4,
       8,
       2},
      {"expand grey 8 with key",
       row_of(3, 0, 8),
       {255, 7, 255},
       [](auto ri, auto r) { png_do_expand(ri, r, &key255); },
       {255, 0, 7, 255, 255, 0},
       4,
       8,
       2},
      {"expand grey 16 with key",
       row_of(2, 0, 16),
       {0, 255, 1, 255},
       [](auto ri, auto r) { png_do_expand(ri, r, &key255); },
       {0, 255, 0, 0, 1, 255, 255, 255},
       4,
       16,
       2},
      {"expand rgb 16 with key",
       row_of(2, 2, 16),
       {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7},
       [](auto ri, auto r) { png_do_expand(ri, r, &rgb); },
       {1, 2, 3, 4, 5, 6, 0, 0, 1, 2, 3, 4, 5, 7, 255, 255},
       6,
       16,
       4},
      {"expand rgb 8 without key",
       row_of(1, 2, 8),
       {1, 2, 3},
       [](auto ri, auto r) { png_do_expand(ri, r, nullptr); },
       {1, 2, 3},
       2,
       8,
       3},
      {"palette 4 odd width",
       row_of(3, 3, 4),
       {0x12, 0x3f},
       [](auto ri, auto r) { png_do_expand_palette(ri, r, kPalette, 4, nullptr, 0); },
       {4, 5, 6, 7, 8, 9, 10, 11, 12},
       2,
       8,
       3},
      {"palette with 2 alphas",
       row_of(4, 3, 2),
       {0b00011011},
       [](auto ri, auto r) { png_do_expand_palette(ri, r, kPalette, 4, kTrans, 2); },
       {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255, 10, 11, 12, 255},
       6,
       8,
       4},
      // Indices past the palette (damaged file) become opaque black.
      {"palette index past the end",
       row_of(3, 3, 8),
       {1, 4, 255},
       [](auto ri, auto r) { png_do_expand_palette(ri, r, kPalette, 4, nullptr, 0); },
       {4, 5, 6, 0, 0, 0, 0, 0, 0},
       2,
       8,
       3},
      {"empty palette",
       row_of(2, 3, 1),
       {0b01000000},
       [](auto ri, auto r) { png_do_expand_palette(ri, r, nullptr, 0, kTrans, 2); },
       {0, 0, 0, 0, 0, 0, 0, 128},
       6,
       8,
       4},
      {"chop",
       row_of(1, 4, 16),
       {0x12, 0x34, 0x56, 0x78},
       [](auto ri, auto r) { png_do_chop(ri, r); },
       {0x12, 0x56},
       4,
       8,
       2},
      {"unshift 8",
       row_of(2, 0, 8),
       {0xf8, 0x08},
       [](auto ri, auto r) { png_do_unshift(ri, r, &five); },
       {0x1f, 0x01},
       0,
       8,
       1},
      {"unshift rgb 8, a count per channel",
       row_of(2, 2, 8),
       {0xff, 0xff, 0xff, 0x80, 0x80, 0x80},
       [](auto ri, auto r) { png_do_unshift(ri, r, &rgba); },
       {0x1f, 0x3f, 0x7f, 0x10, 0x20, 0x40},
       2,
       8,
       3},
      {"unshift 4",
       row_of(2, 0, 4),
       {0xee},
       [](auto ri, auto r) { png_do_unshift(ri, r, &one_of_four); },
       {0x77},
       0,
       4,
       1},
      {"unshift 2",
       row_of(4, 0, 2),
       {0xff},
       [](auto ri, auto r) { png_do_unshift(ri, r, &one_of_two); },
       {0x55},
       0,
       2,
       1},
      {"unshift rgba 16",
       row_of(1, 6, 16),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       [](auto ri, auto r) { png_do_unshift(ri, r, &rgba); },
       {0x00, 0x1f, 0x00, 0x3f, 0x00, 0x7f, 0x00, 0x0f},
       6,
       16,
       4},
      {"unshift palette",
       row_of(1, 3, 8),
       {0xff},
       [](auto ri, auto r) { png_do_unshift(ri, r, &five); },
       {0xff},
       3,
       8,
       1},
      {"grey to rgb 2 stays",
       row_of(4, 0, 2),
       {0x1b},
       [](auto ri, auto r) { png_do_gray_to_rgb(ri, r); },
       {0x1b},
       0,
       2,
       1},
      {"grey to rgb 8",
       row_of(2, 0, 8),
       {7, 9},
       [](auto ri, auto r) { png_do_gray_to_rgb(ri, r); },
       {7, 7, 7, 9, 9, 9},
       2,
       8,
       3},
      {"grey alpha to rgba 16",
       row_of(1, 4, 16),
       {1, 2, 3, 4},
       [](auto ri, auto r) { png_do_gray_to_rgb(ri, r); },
       {1, 2, 1, 2, 1, 2, 3, 4},
       6,
       16,
       4},
      {"filler after",
       row_of(2, 2, 8),
       {10, 20, 30, 40, 50, 60},
       [](auto ri, auto r) { png_do_read_filler(ri, r, 255, PNG_FLAG_FILLER_AFTER); },
       {10, 20, 30, 255, 40, 50, 60, 255},
       2,
       8,
       4},
      {"filler before",
       row_of(2, 2, 8),
       {10, 20, 30, 40, 50, 60},
       [](auto ri, auto r) { png_do_read_filler(ri, r, 255, 0); },
       {255, 10, 20, 30, 255, 40, 50, 60},
       2,
       8,
       4},
      {"filler on rgb 16",
       row_of(1, 2, 16),
       {1, 2, 3, 4, 5, 6},
       [](auto ri, auto r) { png_do_read_filler(ri, r, 0, 0); },
       {1, 2, 3, 4, 5, 6},
       2,
       16,
       3},
      {"unpack palette 4",
       row_of(3, 3, 4),
       {0xab, 0xcd},
       [](auto ri, auto r) { png_do_unpack(ri, r); },
       {10, 11, 12},
       3,
       8,
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes row = c.row;
    // The steps work in place and can lengthen the row, so it needs room beyond its input; the
    // longest result in the table is 16 bytes. The 0xee filling makes a byte that a step failed to
    // write show up as a mismatch.
    row.resize(64, 0xee);
    png_row_info ri = c.in;
    c.step(&ri, row.data());
    EXPECT_EQ(Bytes(row.begin(), row.begin() + long(c.expected.size())), c.expected);
    EXPECT_EQ(ri.color_type, c.color_type);
    EXPECT_EQ(ri.bit_depth, c.bit_depth);
    EXPECT_EQ(ri.channels, c.channels);
    EXPECT_EQ(ri.pixel_depth, c.bit_depth * c.channels);
    // Recomputed from the depth checked just above, so a step that changes the pixel size without
    // updating rowbytes fails: three 1-bit pixels go from 1 byte to 3 when expanded.
    EXPECT_EQ(ri.rowbytes, (uint64_t(ri.width) * ri.pixel_depth + 7) / 8);
    EXPECT_EQ(ri.width, c.in.width);
  }
}

// Each call lacks one argument its step needs, and neither the row nor the description may change.
TEST(FormatSteps, NullArgumentsDoNothing) {
  // A 1-bit grey row is one that expanding or unpacking would visibly change: the first byte 0x80
  // would become 255 or 1, and the depth 8.
  png_row_info ri = row_of(2, 0, 1);
  uint8_t row[8] = {0x80};
  png_do_expand(nullptr, row, nullptr);
  // The null under test is the row. A null key, the last argument, is valid and means that no
  // colour is transparent.
  png_do_expand(&ri, nullptr, nullptr);
  png_do_expand_palette(&ri, nullptr, kPalette, 4, nullptr, 0);
  png_do_unpack(nullptr, row);
  png_do_unshift(&ri, row, nullptr);
  png_do_chop(&ri, nullptr);
  png_do_gray_to_rgb(nullptr, row);
  png_do_read_filler(&ri, nullptr, 0, 0);
  EXPECT_EQ(row[0], 0x80);
  // Catches a step that rewrites the description before it finds that there is no row.
  EXPECT_EQ(ri.bit_depth, 1);
}

}  // namespace
