// Tests of row encoding: filter selection and its tie rules, pass gathering, the rows asked for
// in both interlace modes, IDAT splitting, buffer lifetime, refused rows, and the write
// transformations through the public interface.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "write_support.h"

namespace {

using vt::Bytes;
using wt::Writer;

// The concatenated, inflated image data of a stream: filter bytes and filtered rows.
Bytes raw_image_data(const Bytes &png) {
  std::vector<wt::Chunk> chunks;
  std::string error;
  EXPECT_TRUE(wt::parse_chunks(png, chunks, error)) << error;
  Bytes z, raw;
  for (auto &c : chunks)
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  EXPECT_TRUE(wt::inflate_all(z, raw));
  return raw;
}

wt::Decoded decode_ok(const Bytes &png) {
  wt::Decoded d;
  std::string error;
  EXPECT_TRUE(wt::decode(png, d, error)) << error;
  return d;
}

TEST(FilterSelection, TwoPixelRgbRowPicksSubOverPaeth) {
  // Costs: None 120, Sub 60, Up 120, Average 90, Paeth 60; Sub and Paeth tie, Sub is earlier.
  Writer w;
  w.header(2, 1, 8, PNG_COLOR_TYPE_RGB);
  uint8_t row[] = {10, 20, 30, 10, 20, 30};
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_write_row(w.png, row);
    png_write_end(w.png, nullptr);
  }));
  EXPECT_EQ(w.png->filter_selection, 0xf8);
  EXPECT_EQ(raw_image_data(w.sink.data), (Bytes{1, 10, 20, 30, 0, 0, 0}));
  // Every candidate was computed in full, with the costs above.
  auto cost = [](const uint8_t *r) {
    uint32_t c = 0;
    for (int i = 1; i <= 6; ++i) c += r[i] < 128 ? r[i] : 256 - r[i];
    return c;
  };
  EXPECT_EQ(cost(w.png->sub_row), 60u);
  EXPECT_EQ(cost(w.png->up_row), 120u);
  EXPECT_EQ(cost(w.png->average_row), 90u);
  EXPECT_EQ(cost(w.png->paeth_row), 60u);
}

TEST(FilterSelection, TiesAndSingleFilters) {
  struct Case {
    const char *name;
    int choice;
    Bytes row;       // one 8-bit grey row
    Bytes expected;  // filter byte and filtered bytes
  } cases[] = {
      // None costs 128 x n; Sub's first byte costs 128, the rest 0.
      {"all 128", 0xf8, {128, 128, 128, 128}, {1, 128, 0, 0, 0}},
      // A flat zero row costs 0 under None, which no later filter beats.
      {"zeros", 0xf8, {0, 0, 0}, {0, 0, 0, 0}},
      // Up alone on the first row equals the raw row, with type byte 2.
      {"up only", 2, {5, 200, 7}, {2, 5, 200, 7}},
      {"average only", 3, {10, 20, 30}, {3, 10, 15, 20}},
      {"paeth only", 4, {10, 20, 35}, {4, 10, 10, 15}},
      // Without None the first candidate always replaces the start value.
      {"sub and up", PNG_FILTER_SUB | PNG_FILTER_UP, {0, 0}, {1, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    png_set_filter(w.png, 0, uint8_t(c.choice));
    w.header(uint32_t(c.row.size()), 1, 8, PNG_COLOR_TYPE_GRAY);
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      png_write_row(w.png, c.row.data());
    }));
    EXPECT_EQ(raw_image_data(w.sink.data), c.expected);
  }
}

TEST(FilterSelection, NoneOnlyImagesSkipTheCandidates) {
  Writer w;
  w.header(8, 8, 4, PNG_COLOR_TYPE_GRAY);
  Bytes pixels(4 * 8);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37);
  auto rows = wt::row_pointers(pixels, 4, 8);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_write_image(w.png, rows.data());
    png_write_end(w.png, nullptr);
  }));
  EXPECT_EQ(w.png->sub_row, nullptr);
  EXPECT_EQ(w.png->prev_row, nullptr);
  wt::Decoded d = decode_ok(w.sink.data);
  EXPECT_EQ(d.filter_types, std::vector<int>(8, 0));
  EXPECT_EQ(d.image.pixels, pixels);
}

TEST(FilterSelection, LaterRowsFilterAgainstThePreviousRowOfTheirPass) {
  // Random rows decode back exactly with every filter, which needs the right previous row,
  // including its reset to zeros at the start of each pass.
  std::mt19937 rng(7);
  for (int interlace : {0, 1}) {
    for (int choice : {1, 2, 3, 4, 0xf8}) {
      Writer w;
      png_set_filter(w.png, 0, uint8_t(choice));
      w.header(13, 11, 16, PNG_COLOR_TYPE_RGB, interlace);
      Bytes pixels(13 * 6 * 11);
      for (auto &b : pixels) b = uint8_t(rng() % 7 * 40);
      auto rows = wt::row_pointers(pixels, 13 * 6, 11);
      ASSERT_TRUE(vt::guarded(w.png, [&] {
        png_write_info(w.png, w.info);
        png_write_image(w.png, rows.data());
        png_write_end(w.png, nullptr);
      }));
      wt::Decoded d = decode_ok(w.sink.data);
      EXPECT_EQ(d.image.pixels, pixels) << interlace << " " << choice;
      if (choice < 5) {
        EXPECT_EQ(d.filter_types, std::vector<int>(d.filter_types.size(), choice));
      }
    }
  }
}

TEST(PassGathering, OneBitRow) {
  // Pixels 1 0 1 1 0 0 1 1 1 0.
  struct Case {
    int pass;
    uint32_t width;
    Bytes bytes;
  } cases[] = {
      {0, 2, {0xc0}},  // columns 0, 8: 1 1
      {1, 1, {0x00}},  // column 4: 0
      {3, 2, {0xc0}},  // columns 2, 6: 1 1
      {5, 5, {0x50}},  // columns 1, 3, 5, 7, 9: 0 1 0 1 0
      {6, 10, {0xb3, 0x80}},
  };
  for (const Case &c : cases) {
    uint8_t row[2] = {0xb3, 0x80};
    png_row_info ri{10, 2, PNG_COLOR_TYPE_GRAY, 1, 1, 1};
    png_do_write_interlace(&ri, row, c.pass);
    EXPECT_EQ(ri.width, c.width) << c.pass;
    ASSERT_EQ(ri.rowbytes, c.bytes.size());
    EXPECT_EQ(Bytes(row, row + ri.rowbytes), c.bytes) << c.pass;
  }
}

TEST(PassGathering, WidePixels) {
  // Eleven 3-byte pixels numbered 0..10; pass 2 keeps columns 0, 4, 8.
  uint8_t row[33];
  for (int i = 0; i < 33; ++i) row[i] = uint8_t(i / 3);
  png_row_info ri{11, 33, PNG_COLOR_TYPE_RGB, 8, 3, 24};
  png_do_write_interlace(&ri, row, 2);
  EXPECT_EQ(ri.width, 3u);
  EXPECT_EQ(ri.rowbytes, 9u);
  EXPECT_EQ(Bytes(row, row + 9), (Bytes{0, 0, 0, 4, 4, 4, 8, 8, 8}));
  png_row_info two{3, 1, PNG_COLOR_TYPE_GRAY, 2, 1, 2};
  uint8_t packed[] = {0x1b};  // 0 1 2 3 (4 pixels, width 3 uses the first three)
  png_do_write_interlace(&two, packed, 5);  // column 1
  EXPECT_EQ(two.width, 1u);
  EXPECT_EQ(packed[0], 0x40);
}

TEST(RowsAskedFor, WithInterlaceHandling) {
  {  // 1 x 1: seven calls, only pass 0 compresses, the seventh ends the stream
    Writer w;
    w.header(1, 1, 8, PNG_COLOR_TYPE_GRAY, 1);
    uint8_t px = 77;
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      EXPECT_EQ(png_set_interlace_handling(w.png), 7);
      png_write_row(w.png, &px);
      // A skipped row is not read at all.
      for (int i = 0; i < 5; ++i) png_write_row(w.png, nullptr);
    }));
    EXPECT_FALSE(w.png->mode & PNG_HAVE_IDAT);
    ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_row(w.png, nullptr); }));
    EXPECT_TRUE(w.png->mode & PNG_HAVE_IDAT);
    EXPECT_EQ(w.png->pass, 7);
    EXPECT_EQ(raw_image_data(w.sink.data), (Bytes{0, 77}));
  }
  {  // 3 pixels wide: no row in pass 1 (width below 5), rows in pass 3 (column 2)
    Writer w;
    png_set_filter(w.png, 0, 0);
    w.header(3, 1, 8, PNG_COLOR_TYPE_GRAY, 1);
    uint8_t row[] = {1, 2, 3};
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      png_set_interlace_handling(w.png);
      for (int i = 0; i < 7; ++i) png_write_row(w.png, row);
    }));
    // pass 0: column 0; pass 3: column 2; pass 5: column 1; passes 2, 4, 6 have no row 0
    EXPECT_EQ(raw_image_data(w.sink.data), (Bytes{0, 1, 0, 3, 0, 2}));
  }
}

TEST(RowsAskedFor, WithoutInterlaceHandling) {
  {
    Writer w;
    w.header(1, 1, 8, PNG_COLOR_TYPE_GRAY, 1);
    uint8_t px = 5;
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      png_write_row(w.png, &px);
    }));
    EXPECT_EQ(w.png->pass, 7);
    EXPECT_EQ(raw_image_data(w.sink.data), (Bytes{0, 5}));
  }
  {  // 2 x 2: pass 0 one pixel, passes 1 to 4 nothing, pass 5 one pixel, pass 6 two pixels
    Writer w;
    png_set_filter(w.png, 0, 0);
    w.header(2, 2, 8, PNG_COLOR_TYPE_GRAY, 1);
    std::vector<std::pair<int, uint32_t>> asked;  // pass and width before each row
    uint8_t row[2] = {9, 8};
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      do {
        png_write_row(w.png, row);
        if (w.png->pass < 7) asked.emplace_back(w.png->pass, w.png->user_width);
      } while (w.png->pass < 7);
    }));
    EXPECT_EQ(asked, (std::vector<std::pair<int, uint32_t>>{{5, 1}, {6, 2}}));
    EXPECT_EQ(raw_image_data(w.sink.data), (Bytes{0, 9, 0, 9, 0, 9, 8}));
  }
}

TEST(RowsAskedFor, RowsOutsideTheImageAreRefused) {
  Writer w;
  uint8_t row[4] = {};
  EXPECT_FALSE(vt::guarded(w.png, [&] { png_write_row(w.png, row); }));
  EXPECT_EQ(w.msgs.errors, std::vector<std::string>{"Image header not written before rows"});
  EXPECT_TRUE(w.sink.data.empty());

  for (int interlace : {0, 1}) {
    Writer v;
    v.header(4, 2, 8, PNG_COLOR_TYPE_GRAY, interlace);
    Bytes pixels(8, 3);
    auto rows = wt::row_pointers(pixels, 4, 2);
    ASSERT_TRUE(vt::guarded(v.png, [&] {
      png_write_info(v.png, v.info);
      png_write_image(v.png, rows.data());
    }));
    size_t written = v.sink.data.size();
    EXPECT_FALSE(vt::guarded(v.png, [&] { png_write_row(v.png, row); }));
    EXPECT_EQ(v.msgs.errors, std::vector<std::string>{"Too many rows written for the image"});
    EXPECT_EQ(v.sink.data.size(), written);
  }
}

TEST(RowsAskedFor, BuffersAreMadeOnceAndKept) {
  Writer w;
  w.header(40, 30, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1);
  Bytes pixels(40 * 4 * 30, 1);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_set_interlace_handling(w.png);
    png_write_row(w.png, pixels.data());
  }));
  std::set<uint8_t *> pair = {w.png->row_buf, w.png->prev_row};
  uint8_t *candidates[4] = {w.png->sub_row, w.png->up_row, w.png->average_row, w.png->paeth_row};
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    for (int i = 1; i < 7 * 30; ++i) png_write_row(w.png, pixels.data() + (i % 30) * 160);
    png_write_end(w.png, nullptr);
  }));
  EXPECT_EQ((std::set<uint8_t *>{w.png->row_buf, w.png->prev_row}), pair);
  uint8_t *after[4] = {w.png->sub_row, w.png->up_row, w.png->average_row, w.png->paeth_row};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i], candidates[i]);
  EXPECT_EQ(w.png->row_buf[0], 0);
  EXPECT_EQ(w.png->prev_row[0], 0);
}

// A sink that fails (fatally) once more than `budget` bytes have gone out.
struct FailingSink {
  size_t budget;
  size_t written = 0;
};

void write_until_full(png_struct *png_ptr, const uint8_t *, uint32_t length) {
  auto *sink = static_cast<FailingSink *>(png_get_io_ptr(png_ptr));
  sink->written += length;
  if (sink->written > sink->budget) png_error(png_ptr, "Write Error");
}

TEST(RowsAskedFor, AFailingSinkMidImageLeavesNothingBehind) {
  // The error arrives while an IDAT chunk is written from inside deflate's output loop; the
  // row buffers and the stream are then released by destroying the context (the sanitizer
  // build's leak checker watches this).
  Writer w;
  FailingSink sink{20000};
  png_set_write_fn(w.png, &sink, write_until_full, nullptr);
  w.header(200, 200, 8, PNG_COLOR_TYPE_RGB, 1);
  Bytes pixels(200 * 3 * 200);
  std::mt19937 rng(3);
  for (auto &b : pixels) b = uint8_t(rng());
  auto rows = wt::row_pointers(pixels, 600, 200);
  EXPECT_FALSE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_write_image(w.png, rows.data());
  }));
  EXPECT_EQ(w.msgs.errors, std::vector<std::string>{"Write Error"});
  EXPECT_NE(w.png->row_buf, nullptr);
  EXPECT_LT(w.png->pass, 7);
}

// The IDAT chunk lengths of a stream.
std::vector<size_t> idat_lengths(const Bytes &png) {
  std::vector<wt::Chunk> chunks;
  std::string error;
  EXPECT_TRUE(wt::parse_chunks(png, chunks, error)) << error;
  std::vector<size_t> lengths;
  for (auto &c : chunks)
    if (c.type == "IDAT") lengths.push_back(c.data.size());
  return lengths;
}

Bytes encode_noise(uint32_t width, uint32_t height, int level) {
  Writer w;
  png_set_compression_level(w.png, level);
  png_set_filter(w.png, 0, 0);
  w.header(width, height, 8, PNG_COLOR_TYPE_GRAY);
  Bytes pixels(size_t(width) * height);
  std::mt19937 rng(width);
  for (auto &b : pixels) b = uint8_t(rng());
  auto rows = wt::row_pointers(pixels, width, height);
  if (!vt::guarded(w.png, [&] {
        png_write_info(w.png, w.info);
        png_write_image(w.png, rows.data());
        png_write_end(w.png, nullptr);
      }))
    ADD_FAILURE();
  return w.sink.data;
}

TEST(IdatSplitting, FullChunksOf8192AndNoEmptyOne) {
  Bytes png = encode_noise(300, 200, 6);
  std::vector<size_t> lengths = idat_lengths(png);
  ASSERT_GE(lengths.size(), 7u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 8192u);
  EXPECT_GT(lengths.back(), 0u);
  EXPECT_LE(lengths.back(), 8192u);

  // Stored (level 0) output grows one byte per pixel, so some width in a small range makes
  // the stream end exactly on a chunk boundary: the last chunk is then a full one.
  bool found = false;
  for (uint32_t width = 16300; width < 16420 && !found; ++width) {
    lengths = idat_lengths(encode_noise(width, 1, 0));
    size_t total = 0;
    for (size_t l : lengths) total += l;
    if (total % 8192 != 0) continue;
    found = true;
    EXPECT_EQ(lengths, std::vector<size_t>(total / 8192, 8192)) << width;
  }
  EXPECT_TRUE(found);
}

// ---- write transformations ----------------------------------------------------------------

struct Layout {
  const char *name;
  int color, depth;
  uint32_t width;
  void (*request)(png_struct *);
  Bytes caller_row;
  Bytes file_row;
};

TEST(WriteTransformations, GiveTheFileLayout) {
  static const png_color_8 five = {5, 5, 5, 5, 5};
  static const png_color_8 ten = {10, 10, 10, 10, 10};
  static const png_color_8 three = {3, 3, 3, 3, 3};
  static const png_color_8 rgb = {5, 6, 7, 0, 8};
  static const png_color_8 zero_green = {5, 0, 5, 0, 0};
  static const png_color_8 red3_blue5 = {3, 8, 5, 0, 0};
  const Layout cases[] = {
      {"pack 2", 0, 2, 5, png_set_packing, {3, 0, 2, 1, 3}, {0xc9, 0xc0}},
      {"pack 1", 0, 1, 9, png_set_packing, {0, 5, 255, 0, 0, 0, 0, 1, 9}, {0x61, 0x80}},
      {"pack 4", 0, 4, 3, png_set_packing, {0x12, 0x0f, 0x03}, {0x2f, 0x30}},
      {"pack palette", 3, 2, 4, png_set_packing, {1, 2, 3, 0}, {0x6c}},
      {"shift 8/5", 0, 8, 2, [](png_struct *p) { png_set_shift(p, &five); }, {0x1f, 0x10},
       {0xff, 0x84}},
      {"shift 16/10", 0, 16, 2, [](png_struct *p) { png_set_shift(p, &ten); },
       {0x03, 0xff, 0x02, 0x00}, {0xff, 0xff, 0x80, 0x20}},
      {"shift rgb 16/10 once each", 2, 16, 1, [](png_struct *p) { png_set_shift(p, &ten); },
       {0x02, 0x00, 0x03, 0xff, 0x00, 0x01}, {0x80, 0x20, 0xff, 0xff, 0x00, 0x40}},
      {"swap then shift 16/10", 0, 16, 2,
       [](png_struct *p) {
         png_set_swap(p);
         png_set_shift(p, &ten);
       },
       {0x00, 0x02, 0xff, 0x03}, {0x80, 0x20, 0xff, 0xff}},
      {"bgr then shift red 3 blue 5", 2, 8, 1,
       [](png_struct *p) {
         png_set_bgr(p);
         png_set_shift(p, &red3_blue5);
       },
       {0x1f, 0x80, 0x07}, {0xff, 0x80, 0xff}},
      {"shift 4/3", 0, 4, 2, [](png_struct *p) { png_set_shift(p, &three); }, {0x53}, {0xb6}},
      {"shift rgba per channel", 6, 8, 2, [](png_struct *p) { png_set_shift(p, &rgb); },
       {0x1f, 0x3f, 0x7f, 0xff, 0x10, 0x20, 0x40, 0x80},
       {0xff, 0xff, 0xff, 0xff, 0x84, 0x82, 0x81, 0x80}},
      {"shift zero count leaves that channel", 2, 8, 1,
       [](png_struct *p) { png_set_shift(p, &zero_green); }, {0x10, 0x10, 0x10},
       {0x84, 0x10, 0x84}},
      {"shift palette unchanged", 3, 8, 2, [](png_struct *p) { png_set_shift(p, &five); },
       {1, 3}, {1, 3}},
      {"filler after", 2, 8, 2, [](png_struct *p) { png_set_filler(p, 0, PNG_FILLER_AFTER); },
       {1, 2, 3, 255, 4, 5, 6, 255}, {1, 2, 3, 4, 5, 6}},
      {"filler before", 2, 8, 2, png_set_xrgb, {255, 1, 2, 3, 255, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"filler after and bgr", 2, 8, 1,
       [](png_struct *p) {
         png_set_rgbx(p);
         png_set_bgr(p);
       },
       {30, 20, 10, 0}, {10, 20, 30}},
      {"filler on grey does nothing", 0, 8, 2, png_set_rgbx, {7, 8}, {7, 8}},
      {"bgr rgba 16", 6, 16, 1, png_set_bgr, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 3, 4, 1, 2, 7, 8}},
      {"swap", 4, 16, 1, png_set_swap, {0x34, 0x12, 0x78, 0x56}, {0x12, 0x34, 0x56, 0x78}},
      {"swap 8-bit does nothing", 0, 8, 2, png_set_swap, {1, 2}, {1, 2}},
      {"invert mono", 0, 1, 3, png_set_invert_mono, {0xa0}, {0x5f}},
      {"invert grey 8 does nothing", 0, 8, 1, png_set_invert_mono, {0x0f}, {0x0f}},
      {"pack then invert", 0, 1, 4,
       [](png_struct *p) {
         png_set_packing(p);
         png_set_invert_mono(p);
       },
       {1, 0, 0, 1}, {0x6f}},
  };
  for (const Layout &c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    png_set_filter(w.png, 0, 0);
    w.header(c.width, 1, c.depth, c.color);
    png_color palette[4] = {};
    if (c.color == 3) {
      w.info->valid |= PNG_INFO_PLTE;
      w.info->palette = palette;
      w.info->num_palette = 4;
    }
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      c.request(w.png);
      png_write_row(w.png, c.caller_row.data());
    }));
    Bytes raw = raw_image_data(w.sink.data);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(Bytes(raw.begin() + 1, raw.end()), c.file_row);
  }
}

TEST(WriteTransformations, InterlacedPackedRows) {
  // Packing and pass gathering together: the caller hands one byte per pixel seven times.
  Writer w;
  w.header(9, 9, 2, PNG_COLOR_TYPE_GRAY, 1);
  Bytes bytes(81);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 4);
  auto rows = wt::row_pointers(bytes, 9, 9);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_set_packing(w.png);
    png_write_image(w.png, rows.data());
    png_write_end(w.png, nullptr);
  }));
  wt::Decoded d = decode_ok(w.sink.data);
  for (uint32_t y = 0; y < 9; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      uint8_t v = (d.image.row(y)[x / 4] >> (6 - 2 * (x % 4))) & 3;
      ASSERT_EQ(v, bytes[y * 9 + x]) << x << "," << y;
    }
}

TEST(WriteTransformations, LayoutChangedAfterTheFirstRowIsRefused) {
  // A filler requested once the buffers were sized for 3-byte pixels would overrun them.
  Writer w;
  w.header(4, 2, 8, PNG_COLOR_TYPE_RGB);
  Bytes row(16, 1);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_write_row(w.png, row.data());
  }));
  png_set_rgbx(w.png);
  EXPECT_FALSE(vt::guarded(w.png, [&] { png_write_row(w.png, row.data()); }));
  EXPECT_EQ(w.msgs.errors, std::vector<std::string>{"Row layout changed after the first row"});
}

TEST(WriteTransformations, FillerRequestedBeforeTheHeaderIsHarmless) {
  // The header resets the caller's layout to 3 bytes per pixel; the filler step must then not
  // read 4 bytes per pixel.
  Writer w;
  png_set_rgbx(w.png);
  png_set_filter(w.png, 0, 0);
  w.header(2, 1, 8, PNG_COLOR_TYPE_RGB);
  uint8_t row[] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_write_row(w.png, row);
  }));
  EXPECT_EQ(raw_image_data(w.sink.data), (Bytes{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
