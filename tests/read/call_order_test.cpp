// call_order_test.cpp: legal call orders that are not the usual one: interlace handling asked
// for after the row set-up or after the first row, rows asked for after the last one, pass rows
// merged into wide caller rows, one description record given twice, a caller's palette adopted
// by dithering, png_read_image taking over after rows read one by one, a context reused after
// png_read_destroy. None may overrun, read bytes the stream did not produce, or free twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_util.h"
#include "internal.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// A width x height image, 8 bits per sample, of `channels` samples; rows filtered None.
Bytes pixels_of(uint32_t width, uint32_t height, int channels) {
  Bytes p(size_t(width) * height * channels);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 37 + i / 7);
  return p;
}

// The filtered data of an image stored with or without Adam7 interlacing.
Bytes filtered_of(const Bytes &pixels, uint32_t width, uint32_t height, int channels,
                  bool interlaced) {
  Bytes out;
  const int passes = interlaced ? 7 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const uint32_t x0 = interlaced ? uint32_t(png_pass_start[pass]) : 0;
    const uint32_t dx = interlaced ? uint32_t(png_pass_inc[pass]) : 1;
    const uint32_t y0 = interlaced ? uint32_t(png_pass_ystart[pass]) : 0;
    const uint32_t dy = interlaced ? uint32_t(png_pass_yinc[pass]) : 1;
    if (x0 >= width) continue;
    for (uint32_t y = y0; y < height; y += dy) {
      out.push_back(0);
      for (uint32_t x = x0; x < width; x += dx)
        for (int c = 0; c < channels; ++c)
          out.push_back(pixels[(size_t(y) * width + x) * channels + c]);
    }
  }
  return out;
}

Bytes image_file(uint32_t width, uint32_t height, int color_type, int channels, bool interlaced,
                 const Bytes &extra_idat = {}) {
  vt::PngBuilder b;
  b.sig().ihdr(width, height, 8, color_type, interlaced ? 1 : 0);
  b.idat_rows(filtered_of(pixels_of(width, height, channels), width, height, channels, interlaced));
  if (!extra_idat.empty()) b.chunk("IDAT", extra_idat);
  return b.iend().bytes();
}

struct Reader {
  vt::Messages msgs;
  vt::MemSource src;
  png_struct *png = nullptr;
  png_info *info = nullptr;
  explicit Reader(const Bytes &file) : src{file, 0} {
    png =
        png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
    info = png_create_info_struct(png);
    vt::attach_source(png, &src);
  }
  ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// 13 pixels wide: the passes have 2, 2, 4, 3, 7, 6 and 13 columns, so only the last pass's rows
// are as wide as the image, and the widened rows of pass 0 reach past it.
constexpr uint32_t kWidth = 13, kHeight = 9;

TEST(CallOrder, InterlaceHandlingAfterTheSetUpIsHonoured) {
  const Bytes file = image_file(kWidth, kHeight, PNG_COLOR_TYPE_RGB, 3, true);
  const Bytes expected = pixels_of(kWidth, kHeight, 3);
  // png_read_image calls png_set_interlace_handling itself, after png_read_update_info.
  for (bool by_rows : {false, true}) {
    Reader r(file);
    std::vector<Bytes> rows(kHeight, Bytes(kWidth * 3, 0));
    std::vector<uint8_t *> ptrs;
    for (Bytes &row : rows) ptrs.push_back(row.data());
    ASSERT_TRUE(vt::guarded(r.png, [&] {
      png_read_info(r.png, r.info);
      png_read_update_info(r.png, r.info);
      if (by_rows) {
        int passes = png_set_interlace_handling(r.png);
        for (int pass = 0; pass < passes; ++pass)
          png_read_rows(r.png, ptrs.data(), nullptr, kHeight);
      } else {
        png_read_image(r.png, ptrs.data());
      }
      png_read_end(r.png, nullptr);
    })) << r.msgs.errors.front();
    EXPECT_TRUE(r.msgs.warnings.empty());
    for (uint32_t y = 0; y < kHeight; ++y)
      EXPECT_EQ(rows[y],
                Bytes(expected.begin() + y * kWidth * 3, expected.begin() + (y + 1) * kWidth * 3))
          << "row " << y;
  }
}

TEST(CallOrder, InterlaceHandlingAfterTheFirstRowIsIgnored) {
  const Bytes file = image_file(kWidth, kHeight, PNG_COLOR_TYPE_RGB, 3, true);
  const Bytes filtered = filtered_of(pixels_of(kWidth, kHeight, 3), kWidth, kHeight, 3, true);
  Reader r(file);
  // Each pass row read without interlace handling, into a buffer of its exact size.
  Bytes got;
  ASSERT_TRUE(vt::guarded(r.png, [&] {
    png_read_info(r.png, r.info);
    for (int pass = 0; pass < 7; ++pass) {
      const uint32_t cols = vorlix::pass_columns(kWidth, pass);
      const uint32_t count = vorlix::pass_rows(kHeight, pass);
      for (uint32_t y = 0; y < count; ++y) {
        Bytes row(cols * 3, 0);
        png_read_row(r.png, row.data(), nullptr);
        got.push_back(0);
        got.insert(got.end(), row.begin(), row.end());
        if (pass == 0 && y == 0) {
          EXPECT_EQ(png_set_interlace_handling(r.png), 7);
        }
      }
    }
    png_read_end(r.png, nullptr);
  })) << r.msgs.errors.front();
  EXPECT_TRUE(r.msgs.has_warning("Interlace handling requested after the first row ignored"));
  EXPECT_EQ(got, filtered);
}

TEST(CallOrder, RowsAfterTheLastOneAreRefused) {
  // Stray IDAT data holding a new zlib stream, which a row read past the end would inflate.
  const Bytes stray = vt::zlib_compress(Bytes(100, 7));
  for (bool interlaced : {false, true}) {
    for (bool handling : {false, true}) {
      SCOPED_TRACE(std::to_string(interlaced) + std::to_string(handling));
      Reader r(image_file(kWidth, kHeight, PNG_COLOR_TYPE_GRAY, 1, interlaced, stray));
      Bytes row(kWidth, 0);
      uint32_t reads = 0;
      EXPECT_FALSE(vt::guarded(r.png, [&] {
        png_read_info(r.png, r.info);
        int passes = handling ? png_set_interlace_handling(r.png) : 1;
        for (int pass = 0; pass < passes; ++pass)
          for (uint32_t y = 0; y < kHeight; ++y, ++reads) png_read_row(r.png, row.data(), nullptr);
        // Without interlace handling the passes together have fewer rows than the image.
        for (;; ++reads) png_read_row(r.png, row.data(), nullptr);
      }));
      ASSERT_EQ(r.msgs.errors.size(), 1u);
      EXPECT_EQ(r.msgs.errors[0], "Invalid attempt to read a row after the last one");
      const uint32_t rows_in_stream = interlaced ? 2 + 2 + 1 + 3 + 2 + 5 + 4 : kHeight;
      EXPECT_EQ(reads, handling && interlaced ? 7 * kHeight : rows_in_stream);
    }
  }
}

TEST(CallOrder, PassRowsFillOnlyTheirOwnPixelsOfWideRows) {
  // Rows of the passes read without interlace handling into image-wide rows: the bytes past a
  // pass row's own pixels stay as the caller left them.
  Reader r(image_file(kWidth, kHeight, PNG_COLOR_TYPE_RGB, 3, true));
  const Bytes filtered = filtered_of(pixels_of(kWidth, kHeight, 3), kWidth, kHeight, 3, true);
  size_t at = 0;
  ASSERT_TRUE(vt::guarded(r.png, [&] {
    png_read_info(r.png, r.info);
    for (int pass = 0; pass < 7; ++pass) {
      const uint32_t cols = vorlix::pass_columns(kWidth, pass);
      const uint32_t count = vorlix::pass_rows(kHeight, pass);
      for (uint32_t y = 0; y < count; ++y) {
        Bytes row(kWidth * 3, 0xee), display(kWidth * 3, 0xdd);
        png_read_row(r.png, row.data(), display.data());
        Bytes want(filtered.begin() + long(at + 1), filtered.begin() + long(at + 1 + cols * 3));
        at += 1 + cols * 3;
        EXPECT_EQ(Bytes(row.begin(), row.begin() + cols * 3), want);
        EXPECT_EQ(Bytes(display.begin(), display.begin() + cols * 3), want);
        EXPECT_EQ(Bytes(row.begin() + cols * 3, row.end()), Bytes((kWidth - cols) * 3, 0xee));
        EXPECT_EQ(Bytes(display.begin() + cols * 3, display.end()),
                  Bytes((kWidth - cols) * 3, 0xdd));
      }
    }
  }));
}

TEST(CallOrder, DisplayRowOfASkippedRowGetsThePassRowWidened) {
  // The pass rows are read into image rows only; the image rows a pass does not carry are read
  // into display rows only. Each such display row receives the pass's last row widened (every
  // pass pixel repeated over its columns), by the pass's display mask, whether or not that row
  // was read with a display row of its own.
  const Bytes pixels = pixels_of(kWidth, kHeight, 3);
  for (bool filler : {false, true}) {
    SCOPED_TRACE(filler ? "with filler" : "file layout");
    const size_t bpp = filler ? 4 : 3;
    Reader r(image_file(kWidth, kHeight, PNG_COLOR_TYPE_RGB, 3, true));
    std::vector<Bytes> display(kHeight, Bytes(kWidth * bpp, 0xdd)), want = display;
    Bytes row(kWidth * bpp);
    ASSERT_TRUE(vt::guarded(r.png, [&] {
      png_read_info(r.png, r.info);
      if (filler) png_set_filler(r.png, 0x77, PNG_FILLER_AFTER);
      const int passes = png_set_interlace_handling(r.png);
      for (int pass = 0; pass < passes; ++pass) {
        const uint32_t start = uint32_t(png_pass_start[pass]), inc = uint32_t(png_pass_inc[pass]);
        uint32_t last = 0;  // the pass's last row read
        for (uint32_t y = 0; y < kHeight; ++y) {
          bool merge = false;
          if (vorlix::pass_has_row(pass, y, kWidth, &merge)) {
            last = y;
            png_read_row(r.png, row.data(), nullptr);
            continue;
          }
          png_read_row(r.png, nullptr, display[y].data());
          if (!merge || vorlix::pass_columns(kWidth, pass) == 0) continue;
          for (uint32_t x = 0; x < kWidth; ++x) {
            if (!(png_pass_dsp_mask[pass] & (0x80 >> (x & 7)))) continue;
            const uint32_t from = start + (x - x % inc);  // the pass pixel widened over x
            for (size_t c = 0; c < 3; ++c)
              want[y][x * bpp + c] = pixels[(size_t(last) * kWidth + from) * 3 + c];
            if (filler) want[y][x * bpp + 3] = 0x77;
          }
        }
      }
      png_read_end(r.png, nullptr);
    })) << r.msgs.errors.front();
    for (uint32_t y = 0; y < kHeight; ++y) EXPECT_EQ(display[y], want[y]) << "row " << y;
  }
}

TEST(CallOrder, OneRecordForBothDescriptionsIsReleasedOnce) {
  vt::PngBuilder b;
  b.sig().ihdr(4, 2, 8, PNG_COLOR_TYPE_GRAY).chunk("tEXt", std::string("a\0before", 8));
  b.idat_rows(Bytes{0, 1, 2, 3, 4, 0, 5, 6, 7, 8}).chunk("tEXt", std::string("b\0after", 7)).iend();
  Reader r(b.bytes());
  Bytes rows(8);
  uint8_t *ptrs[2] = {rows.data(), rows.data() + 4};
  ASSERT_TRUE(vt::guarded(r.png, [&] {
    png_read_info(r.png, r.info);
    png_read_image(r.png, ptrs);
    png_read_end(r.png, r.info);
  }));
  EXPECT_EQ(r.info->num_text, 2);
  png_info *same = r.info;
  png_destroy_read_struct(&r.png, &r.info, &same);
  EXPECT_EQ(r.png, nullptr);
  EXPECT_EQ(r.info, nullptr);
  EXPECT_EQ(same, nullptr);
}

// Only heap blocks of the library's own may be released by it; this array lives in static
// storage, so a release of it fails in every build.
png_color g_caller_palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

TEST(CallOrder, EmptyPaletteThenDitheringKeepsTheCallersPalette) {
  vt::PngBuilder b;
  b.sig().ihdr(2, 1, 8, PNG_COLOR_TYPE_RGB).chunk("PLTE", Bytes{});
  b.idat_rows(Bytes{0, 250, 10, 10, 10, 240, 10}).iend();
  Reader r(b.bytes());
  Bytes row(2);
  ASSERT_TRUE(vt::guarded(r.png, [&] {
    png_read_info(r.png, r.info);
    EXPECT_EQ(r.png->palette, nullptr);
    EXPECT_FALSE(r.png->owned_buffers & PNG_OWNS_PALETTE);
    png_set_dither(r.png, g_caller_palette, 4, 4, nullptr, 1);
    png_read_row(r.png, row.data(), nullptr);
    png_read_end(r.png, nullptr);
  }));
  EXPECT_EQ(row, (Bytes{1, 2}));
  EXPECT_EQ(r.png->palette, g_caller_palette);
  EXPECT_FALSE(r.png->owned_buffers & PNG_OWNS_PALETTE);
}

// What a read ends with: the first message, the warnings, the caller's rows, blocks left.
struct Ending {
  std::string error;
  std::vector<std::string> warnings;
  std::vector<Bytes> rows;
  int64_t live = 0;
  bool operator==(const Ending &) const = default;
};

// Reads `first` rows one at a time (every other one with a display row, through png_read_rows,
// when `display`), then the rest with png_read_image or, when `image` is false, with the
// png_read_row calls png_read_image stands for. The library's blocks are filled with `fill`.
Ending read_on(const Bytes &file, uint32_t requests, uint32_t first, bool display, bool image,
               int fill) {
  Ending e;
  vorlix::AllocProbe probe{0, 0, 0, fill};
  vorlix::watch_allocations(&probe);
  {
    Reader r(file);
    std::vector<uint8_t *> ptrs;
    Bytes scratch;
    vt::guarded(r.png, [&] {
      png_read_info(r.png, r.info);
      dt::request(r.png, r.info, requests);
      png_set_interlace_handling(r.png);
      png_read_update_info(r.png, r.info);
      e.rows.assign(r.info->height, Bytes(r.info->rowbytes, 0));
      scratch.assign(r.info->rowbytes, 0);
      for (Bytes &row : e.rows) ptrs.push_back(row.data());
      for (uint32_t i = 0; i < first; ++i) {
        uint8_t *row = ptrs[i % ptrs.size()];
        uint8_t *shown = scratch.data();
        png_read_rows(r.png, &row, display && i % 2 != 0 ? &shown : nullptr, 1);
      }
      if (image) {
        png_read_image(r.png, ptrs.data());
      } else {
        const int passes = png_set_interlace_handling(r.png);
        for (int pass = 0; pass < passes; ++pass)
          for (uint8_t *row : ptrs) png_read_row(r.png, row, nullptr);
      }
      png_read_end(r.png, nullptr);
    });
    e.error = r.msgs.errors.empty() ? "" : r.msgs.errors.front();
    e.warnings = r.msgs.warnings;
  }
  vorlix::watch_allocations(nullptr);
  e.live = probe.live;
  return e;
}

TEST(CallOrder, ImageAfterRowsReadOneByOneReadsOnAsRowByRow) {
  // png_read_image reads `height` rows a pass from wherever the reading stands, so after rows
  // read one by one it runs past the last row; until then its rows are those of png_read_row.
  const uint32_t kRgba8 = dt::kExpand | dt::kStrip16 | dt::kGrayToRgb | dt::kFillerAfter;
  for (const char *name :
       {"basn0g01", "basi0g04", "basn2c16", "basi3p08", "basi4a16", "basi6a08"}) {
    const Bytes file = vt::read_file(vt::suite_png(name));
    for (uint32_t requests : {0u, kRgba8})
      for (uint32_t first : {1u, 5u, 40u})
        for (bool display : {false, true}) {
          SCOPED_TRACE(std::string(name) + " requests " + std::to_string(requests) + " first " +
                       std::to_string(first) + " display " + std::to_string(display));
          const Ending want = read_on(file, requests, first, display, false, 0x5a);
          EXPECT_EQ(want.error, "Invalid attempt to read a row after the last one");
          EXPECT_EQ(read_on(file, requests, first, display, true, 0xa5), want);
          EXPECT_EQ(want.live, 0);
        }
  }
}

TEST(CallOrder, ContextReusedAfterReadDestroyReadsAsANewOne) {
  // png_read_destroy leaves the context to png_read_init, which makes it a new one: the next
  // image, of another size and layout, reads as on a fresh context.
  const Bytes first = vt::read_file(vt::suite_png("basi6a16"));
  for (const char *name : {"basn0g01", "basi3p02", "basn2c08"}) {
    const Bytes next = vt::read_file(vt::suite_png(name));
    const dt::Result fresh = dt::decode(next, dt::kExpand);
    ASSERT_TRUE(fresh.ok) << name;
    vorlix::AllocProbe probe{0, 0, 0, 0x77};
    vorlix::watch_allocations(&probe);
    std::vector<Bytes> rows;
    std::vector<uint8_t *> ptrs;
    {
      Reader r(first);
      vt::MemSource again{next, 0};
      ASSERT_TRUE(vt::guarded(r.png, [&] {
        png_read_info(r.png, r.info);
        png_set_strip_16(r.png);
        rows.assign(r.info->height, Bytes(size_t(r.info->width) * 4, 0));
        for (Bytes &row : rows) ptrs.push_back(row.data());
        png_read_image(r.png, ptrs.data());
        png_read_end(r.png, r.info);
      }));
      png_read_destroy(r.png, r.info, nullptr);
      ASSERT_TRUE(vt::guarded(r.png, [&] {
        png_read_init(r.png);
        png_set_error_fn(r.png, &r.msgs, vt::record_error, vt::record_warning);
        vt::attach_source(r.png, &again);
        png_read_info(r.png, r.info);
        png_set_expand(r.png);
        png_read_update_info(r.png, r.info);
        rows.assign(r.info->height, Bytes(r.info->rowbytes, 0));
        ptrs.clear();
        for (Bytes &row : rows) ptrs.push_back(row.data());
        png_read_image(r.png, ptrs.data());
        png_read_end(r.png, r.info);
      })) << r.msgs.errors.front();
      EXPECT_TRUE(r.msgs.warnings.empty());
    }
    vorlix::watch_allocations(nullptr);
    EXPECT_EQ(probe.live, 0) << name;
    EXPECT_EQ(rows, fresh.rows) << name;
  }
}

}  // namespace
