// The one-pass read chains must give exactly what the separate steps give, one after another,
// for every combination of requests they accept, at every instruction-set level, in place and
// from one buffer into another; for all others they must decline and leave the row alone.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Layout {
  uint8_t color_type, bit_depth, channels;
};

const Layout kLayouts[] = {{0, 1, 1}, {0, 2, 1},  {0, 4, 1},  {0, 8, 1}, {0, 16, 1},
                           {2, 8, 3}, {2, 16, 3}, {3, 1, 1},  {3, 2, 1}, {3, 4, 1},
                           {3, 8, 1}, {4, 8, 2},  {4, 16, 2}, {6, 8, 4}, {6, 16, 4}};

// The chains' own requests, and requests whose steps leave some of the chains' rows alone.
const uint32_t kRequests[] = {PNG_EXPAND, PNG_STRIP_16, PNG_GRAY_TO_RGB, PNG_FILLER,
                              PNG_SWAP,   PNG_PACKING,  PNG_BGR,         PNG_INVERT_MONO};
constexpr unsigned kRequestCount = sizeof kRequests / sizeof kRequests[0];

// The steps of the pipeline that these requests select, in the pipeline's order.
void run_steps(png_struct *p, png_row_info *ri, uint8_t *row) {
  uint32_t t = p->transformations;
  if (t & PNG_EXPAND) {
    if (ri->color_type == PNG_COLOR_TYPE_PALETTE)
      png_do_expand_palette(ri, row, p->palette, p->num_palette, p->trans, p->num_trans);
    else
      png_do_expand(ri, row, p->num_trans != 0 ? &p->trans_values : nullptr);
  }
  if (t & PNG_STRIP_16) png_do_chop(ri, row);
  if (t & PNG_INVERT_MONO) png_do_invert(ri, row);
  if (t & PNG_PACKING) png_do_unpack(ri, row);
  if (t & PNG_BGR) png_do_bgr(ri, row);
  if (t & PNG_GRAY_TO_RGB) png_do_gray_to_rgb(ri, row);
  if (t & PNG_SWAP) png_do_swap(ri, row);
  if (t & PNG_FILLER) png_do_read_filler(ri, row, p->filler, p->flags);
}

TEST(FastChains, MatchTheStepsOrDecline) {
  std::mt19937 rng(99);
  png_color palette[100];
  for (auto &c : palette) c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
  uint8_t trans[100];
  for (auto &a : trans) a = uint8_t(rng());
  int taken = 0;
  int saved = vorlix::simd_limit(vorlix::kSimdAvx2);
  for (int level : {int(vorlix::kSimdScalar), vorlix::simd_supported()}) {
    vorlix::simd_limit(level);
    for (const Layout &l : kLayouts) {
      for (int keyed = 0; keyed <= 1; ++keyed) {
        for (unsigned subset = 0; subset < (1u << kRequestCount); ++subset) {
          for (int after = 0; after <= 1; ++after) {
            for (uint32_t width : {0u, 1u, 7u, 13u, 64u}) {
              png_struct p{};
              p.transformations = 0;
              for (unsigned b = 0; b < kRequestCount; ++b)
                if (subset & (1u << b)) p.transformations |= kRequests[b];
              p.flags = after ? PNG_FLAG_FILLER_AFTER : 0;
              p.filler = 0x5a;
              p.palette = palette;
              p.num_palette = 100;
              p.trans = trans;
              p.num_trans = uint16_t(keyed ? (l.color_type == 3 ? 50 : 1) : 0);
              p.trans_values.gray = l.bit_depth == 16 ? 0x1234 : l.bit_depth == 8 ? 0x34 : 1;
              p.trans_values.red = l.bit_depth == 16 ? 0x1234 : 0x34;
              p.trans_values.green = l.bit_depth == 16 ? 0x5678 : 0x78;
              p.trans_values.blue = l.bit_depth == 16 ? 0x9abc : 0xbc;

              size_t bytes = (size_t(width) * l.channels * l.bit_depth + 7) / 8;
              Bytes raw(bytes);
              for (auto &v : raw) v = uint8_t(rng());
              // Some pixels equal the tRNS key, and some palette indices lie past the palette.
              for (uint32_t i = 0; i < width && l.bit_depth >= 8; i += 3) {
                uint8_t *px = raw.data() + size_t(i) * l.channels * l.bit_depth / 8;
                if (l.color_type == 0 && l.bit_depth == 8) px[0] = 0x34;
                if (l.color_type == 0 && l.bit_depth == 16) px[0] = 0x12, px[1] = 0x34;
                if (l.color_type == 2 && l.bit_depth == 8) px[0] = 0x34, px[1] = 0x78, px[2] = 0xbc;
                if (l.color_type == 2 && l.bit_depth == 16) {
                  const uint8_t key[6] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
                  std::copy(key, key + 6, px);
                  // The next pixel equals the key in two channels, and in the third all but
                  // the low byte: opaque.
                  if (i + 1 < width) {
                    std::copy(key, key + 6, px + 6);
                    px[6 + 2 * (i / 3 % 3) + 1] ^= 1;
                  }
                }
                if (l.color_type == 3) px[0] = uint8_t(250 - i % 7);
              }

              png_row_info start{width,       uint32_t(bytes), l.color_type,
                                 l.bit_depth, l.channels,      uint8_t(l.channels * l.bit_depth)};
              Bytes expected(size_t(width) * 8 + 9, 0xee), got = expected;
              std::copy(raw.begin(), raw.end(), expected.begin() + 1);
              std::copy(raw.begin(), raw.end(), got.begin() + 1);
              png_row_info expected_info = start;
              run_steps(&p, &expected_info, expected.data() + 1);

              p.row_buf = got.data();
              p.row_info = start;
              bool fast = vorlix::do_fast_chain(&p);
              if (!fast) {
                EXPECT_EQ(Bytes(got.begin() + 1, got.begin() + 1 + long(bytes)), raw);
                continue;
              }
              ++taken;
              SCOPED_TRACE(testing::Message()
                           << "level " << level << " colour " << int(l.color_type) << " depth "
                           << int(l.bit_depth) << " keyed " << keyed << " requests "
                           << p.transformations << " after " << after << " width " << width);
              EXPECT_EQ(p.row_info.color_type, expected_info.color_type);
              EXPECT_EQ(p.row_info.bit_depth, expected_info.bit_depth);
              EXPECT_EQ(p.row_info.channels, expected_info.channels);
              EXPECT_EQ(p.row_info.pixel_depth, expected_info.pixel_depth);
              ASSERT_EQ(p.row_info.rowbytes, expected_info.rowbytes);
              const Bytes finished(expected.begin() + 1,
                                   expected.begin() + 1 + expected_info.rowbytes);
              ASSERT_EQ(Bytes(got.begin() + 1, got.begin() + 1 + expected_info.rowbytes), finished);
              // The same chain from the row where it lies into another buffer (as into the
              // caller's row), each of exactly its row's size: nothing read or written beyond.
              vorlix::FastChain chain;
              ASSERT_TRUE(vorlix::choose_fast_chain(&p, start, &chain));
              Bytes src = raw, dst(expected_info.rowbytes, 0xee);
              p.row_info = start;
              vorlix::run_fast_chain(&p, &chain, src.data(), dst.data());
              EXPECT_EQ(dst, finished);
              EXPECT_EQ(src, raw);
              EXPECT_EQ(p.row_info.rowbytes, expected_info.rowbytes);
            }
          }
        }
      }
    }
  }
  vorlix::simd_limit(saved);
  // The chains the decoder meets most must actually take the one-pass route.
  EXPECT_GT(taken, 0);
}

// The palette chain keeps the pixels of the last palette it expanded for the rows that follow:
// rows after it with a palette that differs in one entry (in place, as a caller changing its
// palette would), in its number of entries, in the filler or the filler's side, or at another
// depth, must each get their own pixels.
TEST(FastChains, PaletteChainFollowsEveryChangeOfPalette) {
  png_color palette[256];
  for (unsigned k = 0; k < 256; ++k) palette[k] = {uint8_t(k), uint8_t(k * 7), uint8_t(k * 13)};
  // Each row changes what it names from the row before it, and nothing else: one entry, the
  // count, the filler, the filler's side or the depth (the second row changes nothing).
  constexpr int kSame = -1;
  struct Row {
    int changed_entry;  // or kSame
    unsigned entries;
    uint8_t filler, depth;
    bool after;
  };
  const Row rows[] = {{kSame, 256, 0xff, 8, true},  {kSame, 256, 0xff, 8, true},
                      {200, 256, 0xff, 8, true},    {kSame, 180, 0xff, 8, true},
                      {kSame, 180, 0x10, 8, true},  {kSame, 180, 0x10, 8, false},
                      {kSame, 180, 0x10, 4, false}, {3, 180, 0x10, 4, false},
                      {kSame, 2, 0x10, 1, false},   {kSame, 256, 0xff, 8, true}};
  const uint32_t width = 256;
  for (const Row &r : rows) {
    if (r.changed_entry != kSame) palette[r.changed_entry].green ^= 0x55;
    png_struct p{};
    p.transformations = PNG_EXPAND | PNG_FILLER;
    p.flags = r.after ? PNG_FLAG_FILLER_AFTER : 0;
    p.filler = r.filler;
    p.palette = palette;
    p.num_palette = uint16_t(r.entries);
    const size_t bytes = (size_t(width) * r.depth + 7) / 8;
    png_row_info start{width, uint32_t(bytes), PNG_COLOR_TYPE_PALETTE, r.depth, 1, r.depth};
    Bytes expected(size_t(width) * 4 + 1, 0xee), got = expected;
    for (size_t i = 0; i < bytes; ++i) expected[1 + i] = got[1 + i] = uint8_t(i * 37 + 11);
    png_row_info expected_info = start;
    run_steps(&p, &expected_info, expected.data() + 1);
    p.row_buf = got.data();
    p.row_info = start;
    ASSERT_TRUE(vorlix::do_fast_chain(&p));
    EXPECT_EQ(got, expected) << "entry " << r.changed_entry << " entries " << r.entries << " depth "
                             << int(r.depth);
  }
}

// A 16-bit RGB pixel is transparent only when all three channels equal the key in all 16 bits.
TEST(FastChains, SixteenBitRgbKeyNeedsEveryChannel) {
  int saved = vorlix::simd_limit(vorlix::kSimdAvx2);
  for (int level : {int(vorlix::kSimdScalar), vorlix::simd_supported()}) {
    vorlix::simd_limit(level);
    png_struct p{};
    p.transformations = PNG_EXPAND | PNG_STRIP_16;
    p.num_trans = 1;
    p.trans_values.red = 0x1234;
    p.trans_values.green = 0x5678;
    p.trans_values.blue = 0x9abc;
    Bytes row = {0,    0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc,  // the key
                 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbd,        // blue differs
                 0x12, 0x35, 0x56, 0x78, 0x9a, 0xbc,        // red differs
                 0x12, 0x34, 0x57, 0x78, 0x9a, 0xbc};       // green differs
    row.resize(row.size() + 16, 0xee);
    p.row_buf = row.data();
    p.row_info = {4, 24, PNG_COLOR_TYPE_RGB, 16, 3, 48};
    ASSERT_TRUE(vorlix::do_fast_chain(&p));
    EXPECT_EQ(p.row_info.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
    ASSERT_EQ(p.row_info.rowbytes, 16u);
    EXPECT_EQ(Bytes(row.begin() + 1, row.begin() + 17),
              (Bytes{0x12, 0x56, 0x9a, 0, 0x12, 0x56, 0x9a, 0xff, 0x12, 0x56, 0x9a, 0xff, 0x12,
                     0x57, 0x9a, 0xff}))
        << "level " << level;
  }
  vorlix::simd_limit(saved);
}

// A request whose step changes the row leads to the steps; one whose step leaves the row alone
// (channel order on a grey row: grey to RGB comes after it) does not count.
TEST(FastChains, OtherRequestsUseTheSteps) {
  png_struct p{};
  Bytes row(64, 1);
  p.row_buf = row.data();
  const png_row_info grey = {8, 8, PNG_COLOR_TYPE_GRAY, 8, 1, 8};
  const png_row_info rgb = {8, 24, PNG_COLOR_TYPE_RGB, 8, 3, 24};
  p.row_info = rgb;
  p.transformations = PNG_FILLER | PNG_BGR;
  EXPECT_FALSE(vorlix::do_fast_chain(&p));
  p.row_info = grey;
  p.transformations = PNG_GRAY_TO_RGB | PNG_FILLER | PNG_GAMMA;
  EXPECT_FALSE(vorlix::do_fast_chain(&p));
  p.transformations = PNG_GRAY_TO_RGB | PNG_FILLER | PNG_BGR;
  EXPECT_TRUE(vorlix::do_fast_chain(&p));
  p.row_info = grey;
  p.transformations = PNG_GRAY_TO_RGB | PNG_FILLER;
  EXPECT_TRUE(vorlix::do_fast_chain(&p));
}

}  // namespace
