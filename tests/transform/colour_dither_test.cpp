// Tests of palette dithering: the palette reduction with and without a histogram, the index map,
// the colour-cube lookup and the row step.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "colour_helpers.h"

namespace {

using ct::Context;

bool dither(Context &c, std::vector<png_color> &palette, int maximum, const uint16_t *hist,
            int full) {
  return VT_GUARDED(
      c.png, png_set_dither(c.png, palette.data(), int(palette.size()), maximum, hist, full));
}

auto key(const png_color &c) { return std::make_tuple(c.red, c.green, c.blue); }

TEST(DitherSetup, PaletteWithinTheMaximumIsKept) {
  std::vector<png_color> palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  const auto original = palette;
  {
    Context c(8, PNG_COLOR_TYPE_PALETTE);
    ASSERT_TRUE(dither(c, palette, 3, nullptr, 0));
    EXPECT_TRUE(c->transformations & PNG_DITHER);
    EXPECT_EQ(c->dither_lookup, nullptr);
    ASSERT_NE(c->dither_index, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c->dither_index[i], i);
    // A damaged row may hold any byte: the map covers all of them with a kept colour.
    for (int i = 3; i < 256; ++i) EXPECT_EQ(c->dither_index[i], 0);
    EXPECT_EQ(c->num_palette, 3);
    EXPECT_EQ(c->palette, palette.data());  // no PLTE read: the caller's palette is installed
    c->palette = nullptr;
  }
  {
    Context c(8, PNG_COLOR_TYPE_RGB);
    ASSERT_TRUE(dither(c, palette, 8, nullptr, 1));
    EXPECT_EQ(c->dither_index, nullptr);
    ASSERT_NE(c->dither_lookup, nullptr);
    c->palette = nullptr;
  }
  for (size_t i = 0; i < palette.size(); ++i) EXPECT_EQ(key(palette[i]), key(original[i]));
}

TEST(DitherSetup, LookupForBlackAndWhite) {
  std::vector<png_color> palette = {{0, 0, 0}, {255, 255, 255}};
  Context c(8, PNG_COLOR_TYPE_RGB);
  ASSERT_TRUE(dither(c, palette, 2, nullptr, 1));
  auto cell = [&](int r, int g, int b) { return c->dither_lookup[r * 1024 + g * 32 + b]; };
  EXPECT_EQ(cell(15, 15, 15), 0);  // 60 against 64
  EXPECT_EQ(cell(16, 16, 16), 1);  // 64 against 60
  EXPECT_EQ(cell(0, 0, 0), 0);
  EXPECT_EQ(cell(31, 31, 31), 1);
  c->palette = nullptr;
}

// The distance of a cell to an entry is dr + dg + db plus the largest of the three, in 5-bit
// steps. Grey 128 is cell (16, 16, 16): entry 3 differs by 2 in each channel (6 + 2 = 8),
// entries 0, 1 and 2 by 5 in blue, red or green alone (5 + 5 = 10). Without the
// largest-difference term, or with it taken over only some of the channels, one of entries 0
// to 2 would win.
TEST(DitherSetup, LookupDistanceCountsTheLargestDifferenceTwice) {
  std::vector<png_color> palette = {
      {128, 128, 168}, {168, 128, 128}, {128, 168, 128}, {144, 144, 144}};
  Context c(8, PNG_COLOR_TYPE_RGB);
  ASSERT_TRUE(dither(c, palette, 4, nullptr, 1));
  auto cell = [&](int r, int g, int b) { return c->dither_lookup[r * 1024 + g * 32 + b]; };
  EXPECT_EQ(cell(16, 16, 16), 3);
  EXPECT_EQ(cell(16, 16, 21), 0);  // the entries' own cells
  EXPECT_EQ(cell(21, 16, 16), 1);
  EXPECT_EQ(cell(16, 21, 16), 2);
  EXPECT_EQ(cell(16, 16, 19), 0);  // 2 + 2 = 4 against 2 + 2 + 1 + 2 = 7
  uint8_t row[] = {128, 128, 128, 130, 133, 135};
  png_row_info ri = ct::row_info(2, PNG_COLOR_TYPE_RGB, 8);
  png_do_dither(&ri, row, c->dither_lookup, nullptr);
  EXPECT_EQ(row[0], 3);
  EXPECT_EQ(row[1], 3);
  c->palette = nullptr;
}

TEST(DitherSetup, LookupTiesGoToTheLowestIndex) {
  std::vector<png_color> palette = {{80, 80, 80}, {80, 80, 80}, {0, 0, 248}};
  Context c(8, PNG_COLOR_TYPE_RGB);
  ASSERT_TRUE(dither(c, palette, 3, nullptr, 1));
  for (int i = 0; i < 32768; ++i) ASSERT_NE(c->dither_lookup[i], 1) << i;
  EXPECT_EQ(c->dither_lookup[10 * 1024 + 10 * 32 + 10], 0);
  EXPECT_EQ(c->dither_lookup[31], 2);
  c->palette = nullptr;
}

TEST(DitherSetup, EqualHistogramCountsMoveNothing) {
  std::vector<png_color> palette = {{0, 0, 0}, {10, 0, 0}, {200, 0, 0}, {210, 0, 0}};
  const auto original = palette;
  const uint16_t hist[] = {5, 5, 5, 5};
  for (int full : {0, 1}) {
    auto p = original;
    Context c(8, PNG_COLOR_TYPE_PALETTE);
    ASSERT_TRUE(dither(c, p, 2, hist, full));
    EXPECT_EQ(c->num_palette, 2);
    EXPECT_EQ(key(p[0]), key(original[0]));
    EXPECT_EQ(key(p[1]), key(original[1]));
    if (!full) {
      // Indices 2 and 3 map to their nearest kept colour, which is entry 1.
      const uint8_t want[] = {0, 1, 1, 1};
      for (int i = 0; i < 4; ++i) EXPECT_EQ(c->dither_index[i], want[i]) << i;
    }
    c->palette = nullptr;
  }
}

// The most used colours end up in the kept range even when the ordering leaves a much used
// colour's own place inside it (counts 10, 1, 20, 2: keep entries 0 and 2).
TEST(DitherSetup, HistogramKeepsTheMostUsedColours) {
  const std::vector<png_color> original = {{0, 0, 0}, {100, 0, 0}, {250, 250, 250}, {0, 0, 90}};
  const uint16_t hist[] = {10, 1, 20, 2};
  {
    auto p = original;
    Context c(8, PNG_COLOR_TYPE_RGB);
    ASSERT_TRUE(dither(c, p, 2, hist, 1));
    std::set<std::tuple<uint8_t, uint8_t, uint8_t>> kept = {key(p[0]), key(p[1])};
    EXPECT_TRUE(kept.count(key(original[0])));
    EXPECT_TRUE(kept.count(key(original[2])));
    c->palette = nullptr;
  }
  {
    auto p = original;
    Context c(8, PNG_COLOR_TYPE_PALETTE);
    ASSERT_TRUE(dither(c, p, 2, hist, 0));
    // Entry 2 was exchanged into slot 1; entries 1 and 3 map to their nearest kept colour:
    // (100, 0, 0) is 100 from black and 650 from white; (0, 0, 90) is 90 from black.
    EXPECT_EQ(key(p[0]), key(original[0]));
    EXPECT_EQ(key(p[1]), key(original[2]));
    const uint8_t want[] = {0, 0, 1, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c->dither_index[i], want[i]) << i;
    c->palette = nullptr;
  }
}

TEST(DitherSetup, HistogramMappingPrefersTheLowerEntryOnTies) {
  std::vector<png_color> palette = {{0, 0, 0}, {20, 0, 0}, {10, 0, 0}};
  const uint16_t hist[] = {3, 2, 1};
  Context c(8, PNG_COLOR_TYPE_PALETTE);
  ASSERT_TRUE(dither(c, palette, 2, hist, 0));
  EXPECT_EQ(c->dither_index[2], 0);  // 10 from both
  c->palette = nullptr;
}

TEST(DitherSetup, MergingRemovesTheClosestPairsFirst) {
  // Two tight pairs and two far colours: reducing 6 to 4 merges within each tight pair.
  std::vector<png_color> palette = {{0, 0, 0},   {250, 0, 0}, {1, 1, 0},
                                    {0, 250, 0}, {0, 0, 250}, {0, 251, 1}};
  Context c(8, PNG_COLOR_TYPE_PALETTE);
  ASSERT_TRUE(dither(c, palette, 4, nullptr, 0));
  ASSERT_EQ(c->num_palette, 4);
  const uint8_t *index = c->dither_index;
  EXPECT_EQ(index[0], index[2]);
  EXPECT_EQ(index[3], index[5]);
  std::set<int> slots = {index[0], index[1], index[3], index[4]};
  EXPECT_EQ(slots.size(), 4u);
  EXPECT_EQ(key(palette[index[1]]), std::make_tuple(250, 0, 0));
  EXPECT_EQ(key(palette[index[4]]), std::make_tuple(0, 0, 250));
  c->palette = nullptr;
}

// Colours further apart than the first limit need later stages; the cube corners are at least
// 255 apart, so the reduction to 2 runs until the limit covers every distance.
TEST(DitherSetup, MergingRunsThroughLaterStages) {
  std::vector<png_color> corners;
  for (int i = 0; i < 8; ++i)
    corners.push_back(
        {uint8_t(i & 1 ? 255 : 0), uint8_t(i & 2 ? 255 : 0), uint8_t(i & 4 ? 255 : 0)});
  for (int maximum : {1, 2, 3, 7}) {
    for (int full : {0, 1}) {
      auto p = corners;
      Context c(8, PNG_COLOR_TYPE_PALETTE);
      ASSERT_TRUE(dither(c, p, maximum, nullptr, full));
      EXPECT_EQ(c->num_palette, maximum);
      if (!full) {
        for (int i = 0; i < 256; ++i) ASSERT_LT(c->dither_index[i], maximum) << i;
        // Every image colour maps to a kept colour that is one of the originals.
        for (int i = 0; i < 8; ++i) {
          const png_color &to = p[c->dither_index[i]];
          EXPECT_TRUE(std::any_of(corners.begin(), corners.end(),
                                  [&](const png_color &o) { return key(o) == key(to); }));
        }
      }
      c->palette = nullptr;
    }
  }
}

// Random palettes of every interesting size, with and without a histogram and full dithering:
// the reduction ends, reaches the maximum, and every index and lookup entry is below it.
TEST(DitherSetup, ReductionAlwaysEndsWithinTheMaximum) {
  std::mt19937 rng(1996);
  for (int size : {2, 3, 17, 64, 255, 256, 300}) {
    for (int maximum : {0, 1, 2, 16, 255, 256, 1000}) {
      for (int mode = 0; mode < 4; ++mode) {
        const bool full = mode & 1, with_hist = mode & 2;
        std::vector<png_color> p(size);
        std::vector<uint16_t> hist(size);
        for (auto &c : p) c = {uint8_t(rng()), uint8_t(rng() & 0xf0), uint8_t(rng() | 0x0f)};
        for (auto &h : hist) h = uint16_t(rng() % 7);
        Context c(8, PNG_COLOR_TYPE_PALETTE);
        ASSERT_TRUE(dither(c, p, maximum, with_hist ? hist.data() : nullptr, full));
        const int limit = std::clamp(maximum, 1, 256);
        const int kept = std::min(size, limit);
        ASSERT_EQ(c->num_palette, kept) << size << " " << maximum << " " << mode;
        if (full) {
          for (int i = 0; i < 32768; ++i) ASSERT_LT(c->dither_lookup[i], kept);
        } else {
          for (int i = 0; i < std::max(size, 256); ++i) ASSERT_LT(c->dither_index[i], kept);
        }
        c->palette = nullptr;
      }
    }
  }
}

// With a PLTE already read the context keeps that palette; its count must never grow past it.
TEST(DitherSetup, ACallerPaletteLeavesTheFilePaletteCountInBounds) {
  std::vector<png_color> file_palette = {{0, 0, 0}, {9, 9, 9}, {200, 0, 0}};
  std::vector<png_color> caller(40);
  for (size_t i = 0; i < caller.size(); ++i) caller[i] = {uint8_t(i * 6), uint8_t(i), 0};
  for (int maximum : {256, 16, 2}) {
    Context c(8, PNG_COLOR_TYPE_RGB);
    c->palette = file_palette.data();
    c->num_palette = 3;
    ASSERT_TRUE(dither(c, caller, maximum, nullptr, 1));
    EXPECT_EQ(c->palette, file_palette.data());
    EXPECT_EQ(c->num_palette, std::min(3, maximum));
    c->palette = nullptr;
  }
}

TEST(DitherSetup, ASecondRequestReplacesTheTables) {
  std::vector<png_color> palette = {{0, 0, 0}, {255, 255, 255}};
  Context c(8, PNG_COLOR_TYPE_RGB);
  ASSERT_TRUE(dither(c, palette, 2, nullptr, 1));
  ASSERT_TRUE(dither(c, palette, 2, nullptr, 0));
  EXPECT_EQ(c->dither_lookup, nullptr);
  EXPECT_NE(c->dither_index, nullptr);
  c->palette = nullptr;
}

TEST(DitherSetup, RequestAfterTheRowSetUpIsIgnored) {
  std::vector<png_color> palette = {{0, 0, 0}, {255, 255, 255}};
  vt::Messages msgs;
  Context c(8, PNG_COLOR_TYPE_RGB);
  png_set_error_fn(c.png, &msgs, vt::record_error, vt::record_warning);
  c->flags |= PNG_FLAG_ROWS_STARTED;
  ASSERT_TRUE(dither(c, palette, 2, nullptr, 1));
  EXPECT_TRUE(msgs.has_warning("Transformation requested after the row set-up ignored"));
  EXPECT_FALSE(c->transformations & PNG_DITHER);
  EXPECT_EQ(c->dither_lookup, nullptr);
  EXPECT_EQ(c->palette, nullptr);
}

// ---- reading ------------------------------------------------------------------------------------

// 16 colours in a 16 x 2 image, every colour twice: as a palette image of `depth` bits and as
// its 8-bit RGB twin.
const std::vector<png_color> &sixteen_colours() {
  static const std::vector<png_color> colours = [] {
    std::vector<png_color> c;
    for (int i = 0; i < 16; ++i)
      c.push_back({uint8_t(i * 17), uint8_t(255 - i * 13), uint8_t((i * 101) % 256)});
    return c;
  }();
  return colours;
}

vt::Bytes sixteen_colour_file(bool indexed, int depth) {
  const auto &colours = sixteen_colours();
  vt::Bytes rows;
  for (int y = 0; y < 2; ++y) {
    rows.push_back(0);
    if (!indexed) {
      for (int x = 0; x < 16; ++x) {
        const png_color &c = colours[size_t((x + 5 * y) % 16)];
        rows.insert(rows.end(), {c.red, c.green, c.blue});
      }
      continue;
    }
    uint32_t acc = 0;
    int bits = 0;
    for (int x = 0; x < 16; ++x) {
      acc = acc << depth | uint32_t((x + 5 * y) % 16);
      if ((bits += depth) == 8) rows.push_back(uint8_t(acc)), acc = 0, bits = 0;
    }
  }
  vt::PngBuilder b;
  b.sig().ihdr(16, 2, indexed ? depth : 8, indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB);
  vt::Bytes plte;
  for (const png_color &c : colours) plte.insert(plte.end(), {c.red, c.green, c.blue});
  if (indexed) b.chunk("PLTE", plte);
  return b.idat_rows(rows).iend().bytes();
}

struct Dithered {
  std::vector<vt::Bytes> rows;
  std::vector<png_color> palette;  // the palette the rows index: the one given, shrunk
};

// Reads with full dithering to at most 5 colours, expanding a palette image first. The palette
// given is the file's own (the context's array) or a copy of the 16 colours.
Dithered read_dithered(const vt::Bytes &file, bool files_own, const uint16_t *hist, bool gamma) {
  Dithered d;
  std::vector<png_color> copy = sixteen_colours();
  vt::MemSource src{file};
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  vt::attach_source(png, &src);
  png_color *given = nullptr;
  const bool ok = vt::guarded(png, [&] {
    png_read_info(png, info);
    given = files_own ? info->palette : copy.data();
    png_set_expand(png);
    if (gamma) png_set_gamma(png, 2.2, 1.0);
    png_set_dither(png, given, 16, 5, hist, 1);
    png_read_update_info(png, info);
    if (info->color_type != PNG_COLOR_TYPE_PALETTE || info->rowbytes != 16)
      png_error(png, "not dithered to 8-bit palette rows");
    d.rows.assign(2, vt::Bytes(16));
    for (auto &r : d.rows) png_read_row(png, r.data(), nullptr);
    png_read_end(png, nullptr);
    d.palette.assign(given, given + 5);
  });
  EXPECT_TRUE(ok);
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// A palette image expanded before the lookup is dithered exactly as the same picture stored as
// RGB: every pixel takes the shrunk palette's entry nearest its own colour, whether the palette
// given is the file's own array or a copy, and whatever was shrunk away.
TEST(DitherRead, ExpandedPaletteImageDitheredLikeItsRgbTwin) {
  uint16_t hist[16];
  for (int i = 0; i < 16; ++i) hist[i] = uint16_t((i * 7) % 11 + 1);
  const vt::Bytes rgb = sixteen_colour_file(false, 8);
  for (int depth : {4, 8}) {
    const vt::Bytes indexed = sixteen_colour_file(true, depth);
    for (bool files_own : {true, false}) {
      for (const uint16_t *h :
           {static_cast<const uint16_t *>(nullptr), static_cast<const uint16_t *>(hist)}) {
        for (bool gamma : {false, true}) {
          SCOPED_TRACE(testing::Message() << "depth " << depth << (files_own ? " own" : " copy")
                                          << (h ? " hist" : "") << (gamma ? " gamma" : ""));
          const Dithered twin = read_dithered(rgb, false, h, gamma);
          const Dithered got = read_dithered(indexed, files_own, h, gamma);
          EXPECT_EQ(got.rows, twin.rows);
          for (int i = 0; i < 5; ++i) EXPECT_EQ(key(got.palette[i]), key(twin.palette[i])) << i;
        }
      }
    }
  }
}

TEST(DitherRow, RgbRowsBecomePaletteRows) {
  std::vector<uint8_t> lookup(32768, 0);
  lookup[1 * 1024 + 2 * 32 + 31] = 7;  // (8, 16, 255) falls in cell (1, 2, 31)
  lookup[31 * 1024 + 31 * 32 + 31] = 9;
  uint8_t rgb[] = {8, 16, 255, 255, 255, 255, 7, 15, 247};
  png_row_info ri = ct::row_info(3, PNG_COLOR_TYPE_RGB, 8);
  png_do_dither(&ri, rgb, lookup.data(), nullptr);
  EXPECT_EQ(rgb[0], 7);
  EXPECT_EQ(rgb[1], 9);
  EXPECT_EQ(rgb[2], 0);
  EXPECT_EQ(ri.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(ri.rowbytes, 3u);

  // RGB with alpha, width 4: alpha ignored, a 4-byte palette row.
  uint8_t rgba[] = {8, 16, 255, 0, 255, 255, 255, 1, 8, 16, 255, 2, 0, 0, 0, 3};
  ri = ct::row_info(4, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  png_do_dither(&ri, rgba, lookup.data(), nullptr);
  const uint8_t want[] = {7, 9, 7, 0};
  EXPECT_EQ(0, std::memcmp(rgba, want, 4));
  EXPECT_EQ(ri.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(ri.channels, 1);
  EXPECT_EQ(ri.pixel_depth, 8);
  EXPECT_EQ(ri.bit_depth, 8);
  EXPECT_EQ(ri.rowbytes, 4u);

  // Without a lookup table, or at 16 bits, the row is left.
  uint8_t keep[] = {1, 2, 3};
  ri = ct::row_info(1, PNG_COLOR_TYPE_RGB, 8);
  png_do_dither(&ri, keep, nullptr, nullptr);
  EXPECT_EQ(ri.color_type, PNG_COLOR_TYPE_RGB);
}

TEST(DitherRow, PaletteRowsGoThroughTheIndexMap) {
  std::vector<png_color> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {4, 0, 0}};
  Context c(8, PNG_COLOR_TYPE_PALETTE);
  ASSERT_TRUE(dither(c, palette, 3, nullptr, 0));
  // A byte past the palette (a damaged file) is looked up inside the map.
  uint8_t row[] = {0, 1, 2, 3, 200, 255};
  png_row_info ri = ct::row_info(6, PNG_COLOR_TYPE_PALETTE, 8);
  png_do_dither(&ri, row, nullptr, c->dither_index);
  EXPECT_EQ(row[0], row[3]);  // (4, 0, 0) merged with black
  EXPECT_NE(row[1], row[2]);
  EXPECT_EQ(row[4], 0);
  EXPECT_EQ(row[5], 0);
  for (uint8_t b : row) EXPECT_LT(b, 3);
  EXPECT_EQ(ri.color_type, PNG_COLOR_TYPE_PALETTE);
  // Packed palette rows are remapped in place, pixel by pixel; the bits past the width stay.
  const uint8_t *m = c->dither_index;
  uint8_t packed4[] = {0x31, 0x2f};
  ri = ct::row_info(3, PNG_COLOR_TYPE_PALETTE, 4);
  png_do_dither(&ri, packed4, nullptr, m);
  EXPECT_EQ(packed4[0], (m[3] << 4) | m[1]);
  EXPECT_EQ(packed4[1], (m[2] << 4) | 0xf);
  uint8_t packed2[] = {0xe4};  // 3, 2, 1, 0
  ri = ct::row_info(4, PNG_COLOR_TYPE_PALETTE, 2);
  png_do_dither(&ri, packed2, nullptr, m);
  EXPECT_EQ(packed2[0], (m[3] << 6) | (m[2] << 4) | (m[1] << 2) | m[0]);
  EXPECT_EQ(ri.bit_depth, 2);
  c->palette = nullptr;
}

}  // namespace
