// rows_test.cpp: unfiltering, interlace widening and merging, and the row and pass bookkeeping.
#include <gtest/gtest.h>

#include <cstdlib>

#include "decode_util.h"
#include "kernel_test_support.h"

namespace {

using vt::Bytes;

png_row_info row_of(uint32_t width, int depth, int channels = 1, int color_type = 0) {
  png_row_info ri{};
  ri.width = width;
  ri.bit_depth = uint8_t(depth);
  ri.channels = uint8_t(channels);
  ri.color_type = uint8_t(color_type);
  ri.pixel_depth = uint8_t(depth * channels);
  ri.rowbytes = uint32_t((uint64_t(width) * ri.pixel_depth + 7) / 8);
  return ri;
}

TEST(Unfilter, FirstRowsTiesAndBadType) {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  const Bytes zeros(8, 0);
  struct Case {
    int filter;
    int depth, channels;
    Bytes row, prev, expected;
  };
  const Case cases[] = {
      // Against a zero row: Up changes nothing, Average adds half the left byte, Paeth is Sub.
      {2, 8, 1, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}},
      {3, 8, 1, {10, 4, 6}, {0, 0, 0}, {10, 9, 10}},
      {4, 8, 1, {10, 4, 6}, {0, 0, 0}, {10, 14, 20}},
      {1, 8, 1, {10, 250, 6}, {0, 0, 0}, {10, 4, 10}},
      // a = b = c = 4 at the second byte.
      {4, 8, 1, {0, 1}, {4, 4}, {4, 5}},
      // Average takes the sum before wrapping: (200 + 100) / 2 = 150.
      {3, 8, 1, {0, 0}, {0, 100}, {0, 50}},
      {3, 8, 1, {200, 0}, {0, 100}, {200, 150}},
      // Paeth ties: a (3) against c (5) goes to a; b (3) against c (5) goes to b.
      {4, 8, 1, {254, 0}, {5, 6}, {3, 3}},
      {4, 8, 1, {1, 0}, {5, 3}, {6, 3}},
      // Depths below 8 use one-byte pixels; 16-bit RGBA steps 8 bytes.
      {1, 1, 1, {0x0f, 0x01}, {0, 0}, {0x0f, 0x10}},
      {1,
       16,
       4,
       {1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 1, 1, 1, 1, 1, 1},
       Bytes(16, 0),
       {1, 2, 3, 4, 5, 6, 7, 8, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter);
    Bytes row = c.row;
    png_row_info ri =
        row_of(uint32_t(row.size() * 8 / (c.depth * c.channels)), c.depth, c.channels);
    ri.rowbytes = uint32_t(row.size());
    ASSERT_TRUE(vt::guarded(
        png, [&] { png_read_filter_row(png, &ri, row.data(), c.prev.data(), c.filter); }));
    EXPECT_EQ(row, c.expected);
  }
  Bytes row{1};
  png_row_info ri = row_of(1, 8);
  vt::Messages msgs;
  png_set_error_fn(png, &msgs, vt::record_error, vt::record_warning);
  EXPECT_FALSE(
      vt::guarded(png, [&] { png_read_filter_row(png, &ri, row.data(), zeros.data(), 5); }));
  EXPECT_EQ(msgs.errors.at(0), "Bad adaptive filter type");
  png_destroy_read_struct(&png, nullptr, nullptr);
}

TEST(Interlace, WideningPackedAndWholePixels) {
  // Pass 0 of a 1-bit image 10 pixels wide: two pass pixels become 16.
  Bytes row{0x80, 0xff, 0xff};  // pixels 1, 0 (bits after them are junk)
  png_row_info ri = row_of(2, 1);
  png_do_read_interlace(&ri, row.data(), 0);
  EXPECT_EQ(ri.width, 16u);
  EXPECT_EQ(ri.rowbytes, 2u);
  EXPECT_EQ(row[0], 0xff);
  EXPECT_EQ(row[1], 0x00);
  EXPECT_EQ(row[2], 0xff);  // beyond the final width, untouched

  // 2-bit pixels in pass 5 (inc 2): 3 pixels become 6, bit fields replaced individually.
  row = {0b00011011, 0};
  ri = row_of(3, 2);
  png_do_read_interlace(&ri, row.data(), 5);
  EXPECT_EQ(row[0], 0b00000101);
  EXPECT_EQ(row[1], 0b10100000);

  // 64-bit pixels move as 8-byte units.
  row.assign(64, 0);
  for (int i = 0; i < 16; ++i) row[size_t(i)] = uint8_t(i + 1);
  ri = row_of(2, 16, 4, 6);
  png_do_read_interlace(&ri, row.data(), 4);
  EXPECT_EQ(ri.width, 4u);
  for (int p = 0; p < 4; ++p)
    for (int b = 0; b < 8; ++b) EXPECT_EQ(row[size_t(p * 8 + b)], (p < 2 ? 1 : 9) + b);

  png_do_read_interlace(nullptr, row.data(), 0);
  png_do_read_interlace(&ri, nullptr, 0);
}

TEST(Interlace, MergingByMasks) {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  Bytes buf(32, 0);
  png->row_buf = buf.data();

  // 1-bit, 10 pixels, all ones in the row buffer: mask 0x80 touches columns 0 and 8 only.
  png->width = 10;
  png->row_info = row_of(16, 1);
  buf[1] = buf[2] = buf[3] = 0xff;
  Bytes dst{0, 0, 0xaa};
  png_combine_row(png, dst.data(), 0x80);
  EXPECT_EQ(dst, (Bytes{0x80, 0x80, 0xaa}));
  png_combine_row(png, dst.data(), 0xff);  // two whole bytes, the junk bits included
  EXPECT_EQ(dst, (Bytes{0xff, 0xff, 0xaa}));

  // 8-bit grey, 7 pixels, pass 3: image mask 0x22 writes 2 and 6; display mask 0x33 2, 3, 6.
  png->width = 7;
  png->row_info = row_of(8, 8);
  for (int i = 0; i < 8; ++i) buf[size_t(1 + i)] = uint8_t(10 + i);
  dst.assign(7, 0);
  png_combine_row(png, dst.data(), 0x22);
  EXPECT_EQ(dst, (Bytes{0, 0, 12, 0, 0, 0, 16}));
  dst.assign(7, 0);
  png_combine_row(png, dst.data(), 0x33);
  EXPECT_EQ(dst, (Bytes{0, 0, 12, 13, 0, 0, 16}));

  // 2-bit with mask 0xAA: columns 0, 2, 4, 6 come from the row, 1, 3, 5, 7 keep their bits.
  png->width = 8;
  png->row_info = row_of(8, 2);
  buf[1] = buf[2] = 0xff;
  dst = {0x00, 0x00};
  png_combine_row(png, dst.data(), 0xaa);
  EXPECT_EQ(dst, (Bytes{0xcc, 0xcc}));

  png->row_buf = nullptr;
  png_destroy_read_struct(&png, nullptr, nullptr);
}

// A filtered interlaced stream of an 8-bit grey image whose pixel (x, y) is x + 16 y.
Bytes interlaced_grey(uint32_t w, uint32_t h) {
  Bytes raw;
  for (int p = 0; p < 7; ++p) {
    uint32_t cols = (w + uint32_t(png_pass_inc[p]) - 1 - uint32_t(png_pass_start[p])) /
                    uint32_t(png_pass_inc[p]);
    if (cols == 0) continue;
    for (uint32_t y = uint32_t(png_pass_ystart[p]); y < h; y += uint32_t(png_pass_yinc[p])) {
      raw.push_back(0);
      for (uint32_t x = uint32_t(png_pass_start[p]); x < w; x += uint32_t(png_pass_inc[p]))
        raw.push_back(uint8_t(x + 16 * y));
    }
  }
  return vt::PngBuilder().sig().ihdr(w, h, 8, 0, 1).idat_rows(raw).iend().bytes();
}

TEST(Interlace, PassRowsGoToTheirColumnsAsWideningAndMergingWouldPutThem) {
  // An image row takes a pass row straight to its columns; a display row takes it widened and
  // merged. Both must put the same pixels in the pass's columns and leave the others alone, at
  // every level (one-byte pixels go 16 at a time with vectors: widths around the blocks' ends).
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  std::vector<uint32_t> widths;
  for (uint32_t width = 1; width <= 19; ++width) widths.push_back(width);
  for (uint32_t width : {31u, 32u, 33u, 34u, 35u, 63u, 64u, 65u, 66u, 67u, 68u, 69u, 70u, 130u,
                         131u, 132u, 133u, 134u, 1001u})
    widths.push_back(width);
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    const kt::LevelCap cap(level);
    for (int depth : {1, 2, 4, 8, 16, 24, 32, 48, 64}) {
      for (int pass = 0; pass < 6; ++pass) {
        for (uint32_t width : widths) {
          const uint32_t cols = vorlix::pass_columns(width, pass);
          if (cols == 0) continue;
          SCOPED_TRACE(std::string(kt::level_name(level)) + ", " + std::to_string(depth) +
                       " bits, pass " + std::to_string(pass) + ", width " + std::to_string(width));
          const png_row_info ri = row_of(cols, depth);
          Bytes pass_row(vorlix::row_bytes(uint64_t(cols) * 8, unsigned(depth)));
          for (size_t i = 0; i < pass_row.size(); ++i) pass_row[i] = uint8_t(i * 71 + 13);
          const size_t image_bytes = size_t(vorlix::row_bytes(width, unsigned(depth)));

          Bytes scattered(image_bytes, 0xc3);
          vorlix::scatter_pass_row(&ri, pass_row.data(), scattered.data(), pass);

          Bytes widened = pass_row, merged(image_bytes, 0xc3);
          png->width = width;
          png->row_info = ri;
          png_do_read_interlace(&png->row_info, widened.data(), pass);
          vorlix::combine_row(png, widened.data(), merged.data(), png_pass_mask[pass]);
          EXPECT_EQ(scattered, merged);
        }
      }
    }
  }
  png_destroy_read_struct(&png, nullptr, nullptr);
}

TEST(Interlace, PassBookkeeping) {
  // Every small size through the full image and progressive display reads.
  for (uint32_t w = 1; w <= 10; ++w)
    for (uint32_t h = 1; h <= 10; ++h) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      Bytes f = interlaced_grey(w, h);
      for (dt::Pull pull : {dt::Pull::kImage, dt::Pull::kRowByRowDisplay}) {
        dt::Result r = dt::decode(f, 0, pull);
        ASSERT_TRUE(r.ok) << r.error;
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(r.rows[y][x], uint8_t(x + 16 * y));
        if (pull == dt::Pull::kRowByRowDisplay) {
          EXPECT_EQ(r.display, r.rows);
        }
      }
    }

  // Without interlace handling a 1x1 image is one row of pass 0, then finished.
  Bytes one = interlaced_grey(1, 1);
  vt::Messages msgs;
  vt::MemSource src{one, 0};
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  vt::attach_source(png, &src);
  uint8_t row[1] = {0xee};
  EXPECT_TRUE(vt::guarded(png, [&] {
    png_read_info(png, info);
    png_read_row(png, row, nullptr);
  }));
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(png->pass, 7);
  EXPECT_TRUE(png->mode & PNG_IDAT_ENDED);
  EXPECT_TRUE(vt::guarded(png, [&] { png_read_end(png, nullptr); })) << msgs.errors.at(0);
  png_destroy_read_struct(&png, &info, nullptr);
}

// ---- interlaced images through the public calls -------------------------------------------------

// Adam7 by its definition: pass p holds the pixels at columns x0 + k dx of the rows y0 + k dy.
struct Adam7Pass {
  uint32_t x0, dx, y0, dy;
};
constexpr Adam7Pass kAdam7[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                 {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};

uint32_t adam7_count(uint32_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// Pixel `x` of a row of `bits`-bit pixels, most significant bits first, as bytes or bit fields.
uint64_t pixel_at(const uint8_t *row, uint32_t x, int bits) {
  if (bits < 8) return (row[x * bits / 8] >> (8 - bits - x * bits % 8)) & ((1u << bits) - 1);
  uint64_t v = 0;
  for (int i = 0; i < bits / 8; ++i) v = v << 8 | row[size_t(x) * (bits / 8) + i];
  return v;
}

void set_pixel(uint8_t *row, uint32_t x, int bits, uint64_t v) {
  if (bits < 8) {
    const unsigned shift = 8 - bits - x * bits % 8, mask = ((1u << bits) - 1) << shift;
    row[x * bits / 8] = uint8_t((row[x * bits / 8] & ~mask) | (unsigned(v) << shift & mask));
    return;
  }
  for (int i = bits / 8; i-- > 0; v >>= 8) row[size_t(x) * (bits / 8) + i] = uint8_t(v);
}

uint8_t paeth_of(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The row filtered with `type` against `prior` (the previous row of its pass, zeros first).
Bytes filtered(int type, const Bytes &row, const Bytes &prior, size_t bpp) {
  Bytes out(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
    const int predictor[5] = {0, a, b, (a + b) / 2, paeth_of(a, b, c)};
    out[i] = uint8_t(row[i] - predictor[type]);
  }
  return out;
}

struct PixelLayout {
  int depth, color_type, bits;
};
constexpr PixelLayout kPixelLayouts[] = {
    {1, PNG_COLOR_TYPE_GRAY, 1},       {2, PNG_COLOR_TYPE_GRAY, 2},
    {4, PNG_COLOR_TYPE_GRAY, 4},       {8, PNG_COLOR_TYPE_GRAY, 8},
    {16, PNG_COLOR_TYPE_GRAY, 16},     {8, PNG_COLOR_TYPE_RGB, 24},
    {8, PNG_COLOR_TYPE_RGB_ALPHA, 32}, {16, PNG_COLOR_TYPE_RGB, 48},
    {16, PNG_COLOR_TYPE_RGB_ALPHA, 64}};

// An interlaced image of pseudo-random pass rows: the rows of each pass in order, and the file,
// whose first rows of passes 2, 4 and 6 are filtered with Up, Average and Paeth and whose other
// rows take every filter type in turn.
struct InterlacedImage {
  uint32_t width, height;
  PixelLayout layout;
  std::vector<std::vector<Bytes>> pass_rows;  // [pass][row]
  Bytes file;

  InterlacedImage(uint32_t w, uint32_t h, const PixelLayout &l) : width(w), height(h), layout(l) {
    Bytes data;
    uint32_t seed = w * 131 + h * 7 + uint32_t(l.bits);
    const size_t bpp = size_t(l.bits + 7) / 8;
    pass_rows.resize(7);
    for (int p = 0; p < 7; ++p) {
      const uint32_t cols = adam7_count(w, kAdam7[p].x0, kAdam7[p].dx);
      const uint32_t rows = adam7_count(h, kAdam7[p].y0, kAdam7[p].dy);
      if (cols == 0) continue;
      Bytes prior((size_t(cols) * l.bits + 7) / 8, 0);
      for (uint32_t y = 0; y < rows; ++y) {
        Bytes row(prior.size());
        for (auto &b : row) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        const int type = y == 0 && p == 2   ? 2
                         : y == 0 && p == 4 ? 3
                         : y == 0 && p == 6 ? 4
                                            : int(y + p) % 5;
        data.push_back(uint8_t(type));
        const Bytes f = filtered(type, row, prior, bpp);
        data.insert(data.end(), f.begin(), f.end());
        pass_rows[p].push_back(row);
        prior = row;
      }
    }
    file =
        vt::PngBuilder().sig().ihdr(w, h, l.depth, l.color_type, 1).idat_rows(data).iend().bytes();
  }
};

// Without interlace handling the rows come pass by pass at each pass's width, and the first row
// of a pass is unfiltered against a row of zeros however wide it is: the pass before a wider
// one (or two passes before) leaves its data in the previous row, which must not show through.
TEST(Interlace, PassRowsReadOneByOneMatchTheFilterDefinition) {
  for (const PixelLayout &l : kPixelLayouts) {
    for (uint32_t w : {9u, 13u}) {
      for (uint32_t h : {5u, 9u}) {
        SCOPED_TRACE(testing::Message() << l.bits << " bits, " << w << "x" << h);
        const InterlacedImage img(w, h, l);
        vt::MemSource src{img.file, 0};
        vt::Messages msgs;
        png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error,
                                                 vt::record_warning);
        png_info *info = png_create_info_struct(png);
        vt::attach_source(png, &src);
        std::vector<std::vector<Bytes>> got(7);
        Bytes row;
        const bool ok = vt::guarded(png, [&] {
          png_read_info(png, info);
          png_read_update_info(png, info);
          row.assign(info->rowbytes, 0);
          for (int p = 0; p < 7; ++p)
            for (const Bytes &want : img.pass_rows[p]) {
              png_read_row(png, row.data(), nullptr);
              got[p].emplace_back(row.begin(), row.begin() + long(want.size()));
            }
          png_read_end(png, nullptr);
        });
        png_destroy_read_struct(&png, &info, nullptr);
        ASSERT_TRUE(ok) << msgs.errors.at(0);
        for (int p = 0; p < 7; ++p) EXPECT_EQ(got[p], img.pass_rows[p]) << "pass " << p;
      }
    }
  }
}

// With interlace handling and no display rows, each pass puts its pixels in their own places of
// the caller's rows, as widening the pass row and merging it by the pass's mask would, and
// leaves every other pixel (and the bits past a row's last pixel) as the caller had them; the
// rows of the last pass are whole image rows and are copied whole, as rows without interlacing
// are.
TEST(Interlace, EachPassPutsOnlyItsOwnPixels) {
  const uint32_t w = 13, h = 11;
  for (const PixelLayout &l : kPixelLayouts) {
    SCOPED_TRACE(testing::Message() << l.bits << " bits");
    const InterlacedImage img(w, h, l);
    vt::MemSource src{img.file, 0};
    png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
    png_info *info = png_create_info_struct(png);
    vt::attach_source(png, &src);
    const size_t rowbytes = (size_t(w) * l.bits + 7) / 8;
    std::vector<Bytes> rows(h, Bytes(rowbytes, 0x5a)), expected = rows;
    std::vector<uint8_t *> pointers;
    for (Bytes &r : rows) pointers.push_back(r.data());
    std::vector<std::vector<Bytes>> after(7);
    const bool ok = vt::guarded(png, [&] {
      png_read_info(png, info);
      const int passes = png_set_interlace_handling(png);
      png_read_update_info(png, info);
      for (int p = 0; p < passes; ++p) {
        png_read_rows(png, pointers.data(), nullptr, h);
        after[p] = rows;
      }
      png_read_end(png, nullptr);
    });
    png_destroy_read_struct(&png, &info, nullptr);
    ASSERT_TRUE(ok);
    for (int p = 0; p < 7; ++p) {
      const Adam7Pass &a = kAdam7[p];
      for (uint32_t y = a.y0, k = 0; y < h; y += a.dy, ++k) {
        const Bytes &pass_row = img.pass_rows[p][k];
        if (a.dx == 1) expected[y] = pass_row;
        for (uint32_t x = a.x0, c = 0; x < w; x += a.dx, ++c)
          set_pixel(expected[y].data(), x, l.bits, pixel_at(pass_row.data(), c, l.bits));
      }
      EXPECT_EQ(after[p], expected) << "after pass " << p;
    }
  }
}

TEST(Rows, NullRowsStillConsumeAndLateRequestsAreRefused) {
  Bytes raw;
  for (int y = 0; y < 3; ++y)
    for (int b : {0, y, y + 1}) raw.push_back(uint8_t(b));
  Bytes f = vt::PngBuilder().sig().ihdr(2, 3, 8, 0).idat_rows(raw).iend().bytes();
  vt::Messages msgs;
  vt::MemSource src{f, 0};
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  vt::attach_source(png, &src);
  uint8_t row[2] = {0, 0};
  EXPECT_TRUE(vt::guarded(png, [&] {
    png_read_info(png, info);
    png_read_update_info(png, info);
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    png_set_packing(png);
    png_read_row(png, nullptr, nullptr);
    png_read_row(png, nullptr, nullptr);
    png_read_row(png, row, nullptr);
    png_read_end(png, nullptr);
  })) << msgs.errors.at(0);
  EXPECT_EQ(row[0], 2);
  EXPECT_EQ(row[1], 3);
  EXPECT_FALSE(png->transformations & (PNG_EXPAND | PNG_GRAY_TO_RGB | PNG_FILLER));
  EXPECT_TRUE(msgs.has_warning("Transformation requested after the row set-up ignored"));
  png_destroy_read_struct(&png, &info, nullptr);
}

}  // namespace
