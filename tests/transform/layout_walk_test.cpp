// layout_walk_test.cpp: the walk over the pipeline's steps describes what the steps do. For every
// file layout and every combination of requests, running the steps on a row ends in the layout
// the walk ends in, never wider than the widest point the walk reports, and the row set-up's
// buffer holds that widest row.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FileLayout {
  uint8_t color_type, bit_depth;
};

// Fifteen pairs, those the PNG standard permits: grey (0) at 1 to 16 bits, RGB (2) and the two
// alpha types (4 and 6) at 8 or 16, palette (3) at 1 to 8.
const FileLayout kLayouts[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                               {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

// A flag's position here is its bit number in `subset` below, so the length of this list and the
// two 12s in the loops have to change together.
const uint32_t kRequests[] = {PNG_EXPAND, PNG_BACKGROUND,  PNG_GAMMA, PNG_STRIP_16,
                              PNG_DITHER, PNG_INVERT_MONO, PNG_SHIFT, PNG_PACKING,
                              PNG_BGR,    PNG_GRAY_TO_RGB, PNG_SWAP,  PNG_FILLER};

TEST(LayoutWalk, EndsWhereTheStepsEnd) {
  std::mt19937 rng(7);
  // The values are kept under 16, so that a dithered pixel is an index into the 16-entry palette.
  Bytes lookup(32 * 32 * 32), index(256);
  for (auto &v : lookup) v = uint8_t(rng() % 16);
  for (auto &v : index) v = uint8_t(rng() % 16);
  png_color palette[16];
  for (auto &c : palette) c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
  uint8_t trans[16];
  for (auto &a : trans) a = uint8_t(rng());
  // Five pixels fill no whole number of bytes below 8 bits (5, 10 or 20 bits), so the rounding up
  // of rowbytes is tested too.
  const uint32_t width = 5;
  const bool saved = vorlix::fast_chains(false);
  for (const FileLayout &l : kLayouts) {
    for (int keyed = 0; keyed <= 1; ++keyed) {
      for (uint32_t subset = 0; subset < (1u << 12); ++subset) {
        png_struct p{};
        // For example, subset 5 has bits 0 and 2 set and requests PNG_EXPAND with PNG_GAMMA.
        for (unsigned b = 0; b < 12; ++b)
          if (subset & (1u << b)) p.transformations |= kRequests[b];
        p.color_type = l.color_type;
        p.bit_depth = l.bit_depth;
        p.channels = vorlix::channels_of(l.color_type);
        p.pixel_depth = uint8_t(p.channels * l.bit_depth);
        p.width = width;
        p.palette = palette;
        p.num_palette = 16;
        p.trans = trans;
        // A palette image gets alpha for the first 8 of its 16 entries; for the other colour
        // types, 1 stands for the single key colour in trans_values.
        p.num_trans = uint16_t(keyed ? (l.color_type == 3 ? 8 : 1) : 0);
        p.trans_values = png_color_16{0, 3, 5, 7, 1};
        p.background = png_color_16{2, 100, 120, 140, 90};
        p.background_linear = p.background;
        p.shift = png_color_8{5, 5, 5, 5, 5};
        p.dither_lookup = lookup.data();
        p.dither_index = index.data();
        p.filler = 0x77;

        // The walk is taken from the same starting description that the steps receive, and before
        // they run, because they overwrite p.row_info.
        const png_row_info start = vorlix::file_row(&p, width);
        const vorlix::LayoutWalk walk = vorlix::walk_layout(&p, start);
        // One filter byte, 8 bytes for each pixel (four 16-bit channels) and 8 spare: 49 bytes at
        // this width. The limit of 64 bits asserted below keeps the widest row inside it.
        Bytes row(1 + width * 8 + 8);
        for (auto &v : row) v = uint8_t(rng());
        p.row_buf = row.data();
        p.row_info = start;
        png_do_read_transformations(&p);
        const png_row_info &got = p.row_info;
        const std::string what = "layout " + std::to_string(l.color_type) + "/" +
                                 std::to_string(l.bit_depth) + " keyed " + std::to_string(keyed) +
                                 " requests " + std::to_string(subset);
        ASSERT_EQ(got.color_type, walk.end.color_type) << what;
        ASSERT_EQ(got.bit_depth, walk.end.bit_depth) << what;
        ASSERT_EQ(got.channels, walk.end.channels) << what;
        ASSERT_EQ(got.pixel_depth, walk.end.pixel_depth) << what;
        ASSERT_EQ(got.rowbytes, walk.end.rowbytes) << what;
        ASSERT_GE(walk.widest_depth, start.pixel_depth) << what;
        ASSERT_GE(walk.widest_depth, walk.end.pixel_depth) << what;
        ASSERT_LE(walk.widest_depth, 64) << what;
        // The row, palette and tables belong to the test, so p gives up its pointers to them
        // before it goes out of scope.
        p.row_buf = nullptr;
        p.palette = nullptr;
        p.trans = nullptr;
        p.dither_lookup = p.dither_index = nullptr;
      }
    }
  }
  vorlix::fast_chains(saved);
}

// png_read_transform_info describes full-width rows at the walk's end.
TEST(LayoutWalk, DescriptionIsTheWalksEnd) {
  png_struct p{};
  p.color_type = PNG_COLOR_TYPE_PALETTE;
  p.bit_depth = 2;
  p.channels = 1;
  p.pixel_depth = 2;
  p.width = 13;
  p.num_trans = 1;
  // The entry's alpha makes the expansion produce RGBA at 8 bits. That leaves the filler nothing
  // to add: 4 channels, 32 bits a pixel and 13 * 4 = 52 bytes a row.
  p.transformations = PNG_EXPAND | PNG_FILLER | PNG_BGR;
  png_info info{};
  info.width = 13;
  info.color_type = PNG_COLOR_TYPE_PALETTE;
  info.bit_depth = 2;
  info.num_trans = 1;
  png_read_transform_info(&p, &info);
  EXPECT_EQ(info.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(info.bit_depth, 8);
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.pixel_depth, 32);
  EXPECT_EQ(info.rowbytes, 52u);
  // The transparency has become the alpha channel, so no separate entries are reported.
  EXPECT_EQ(info.num_trans, 0);
  // Called again, it describes the same rows.
  png_read_transform_info(&p, &info);
  EXPECT_EQ(info.rowbytes, 52u);
}

}  // namespace
