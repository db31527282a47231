// read_allocation_test.cpp: every allocation of rich reads refused in turn: palette, tRNS and
// histogram, text and compressed text before and after the image data, interlaced and not, each
// family of requests, at every entry point (whole images, png_read_rows, png_read_row with display
// rows, the passes' own rows without interlace handling). Each refusal ends in "Out of Memory" (or in no
// context at all, when the context's own set-up is refused), and every block the library
// allocated has been freed again once the context is destroyed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../read/decode_util.h"
#include "internal.h"
#include "test_support.h"

namespace {

using vt::Bytes;

char g_key_before[] = "Title", g_key_ztxt[] = "Description", g_key_after[] = "Comment";
char g_text_before[] = "before the image";
char g_text_after[] = "after the image";

// A file written by the library itself: `color_type` at `depth`, with every chunk the reader
// allocates for, text before and after the image data.
Bytes rich_file(int color_type, int depth, int interlace) {
  // The loop stops one short of the end, so the last byte of this static buffer stays zero: 4999
  // letters and a terminator.
  static char long_text[5000];
  for (size_t i = 0; i + 1 < sizeof long_text; ++i) long_text[i] = char('a' + (i * i) % 26);
  // The leading number picks the storage: -1 is plain text, 0 is compressed text. Lengths leave
  // out the terminating zero.
  png_text before[2] = {{-1, g_key_before, g_text_before, sizeof g_text_before - 1},
                        {0, g_key_ztxt, long_text, sizeof long_text - 1}};
  png_text after[2] = {{-1, g_key_after, g_text_after, sizeof g_text_after - 1},
                       {0, g_key_ztxt, long_text, sizeof long_text - 1}};
  png_color palette[16];
  uint16_t hist[16];
  for (int i = 0; i < 16; ++i) {
    palette[i] = {uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5)};
    hist[i] = uint16_t(i * 100);
  }
  // Four alpha values for sixteen palette entries; PNG treats the entries beyond them as opaque.
  uint8_t trans[4] = {0, 64, 128, 255};
  const uint32_t width = 21, height = 19;
  // Rows are sized for palette, grey and RGB, so a colour type with alpha must not be passed in.
  const int channels = color_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  // Rounds up to whole bytes: 21 pixels at 4 bits are 84 bits, and (84 + 7) / 8 gives 11 bytes.
  const size_t rowbytes = (size_t(width) * channels * depth + 7) / 8;
  Bytes pixels(rowbytes * height);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + i / rowbytes);
  // Indexes must stay below the 16 palette entries. At depth 4 a byte holds two indexes that
  // cannot exceed 15, so it is kept whole; at depth 8 the mask turns 0xA7 into 7.
  if (color_type == PNG_COLOR_TYPE_PALETTE)
    for (auto &v : pixels) v &= depth == 4 ? 0xff : 0x0f;
  std::vector<uint8_t *> rows;
  for (uint32_t y = 0; y < height; ++y) rows.push_back(pixels.data() + y * rowbytes);

  vt::MemSink sink;
  png_struct *png = png_create_write_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  vt::attach_sink(png, &sink);
  EXPECT_TRUE(vt::guarded(png, [&] {
    info->width = width;
    info->height = height;
    info->bit_depth = uint8_t(depth);
    info->color_type = uint8_t(color_type);
    info->interlace_type = uint8_t(interlace);
    info->valid = PNG_INFO_gAMA | PNG_INFO_sBIT | PNG_INFO_bKGD | PNG_INFO_tIME;
    info->gamma = 0.45455f;
    // The grey figure follows the depth, 12 for 16-bit samples and 3 otherwise, so that it fits
    // within the sample size of the images used here.
    info->sig_bit = png_color_8{5, 6, 5, uint8_t(depth > 8 ? 12 : 3), 0};
    info->background = png_color_16{2, 100, 150, 200, 90};
    info->mod_time = png_time{2026, 12, 24, 8, 0, 0};
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
      info->valid |= PNG_INFO_PLTE | PNG_INFO_tRNS | PNG_INFO_hIST;
      // The info struct borrows these local arrays, which therefore have to live until the write
      // struct is destroyed.
      info->palette = palette;
      info->num_palette = 16;
      info->trans = trans;
      info->num_trans = 4;
      info->hist = hist;
    } else if (!(color_type & PNG_COLOR_MASK_ALPHA)) {
      // Without a palette, tRNS names one transparent colour instead of a list: grey images use
      // the 7, RGB images the 10, 20, 30.
      info->valid |= PNG_INFO_tRNS;
      info->trans_values = png_color_16{0, 10, 20, 30, 7};
    }
    info->text = before;
    info->num_text = 2;
    info->max_text = 2;
    png_write_info(png, info);
    png_write_image(png, rows.data());
    // Swapping the text between the two calls is what puts one pair ahead of the image data and
    // the other behind it.
    info->text = after;
    info->valid = PNG_INFO_tIME;
    png_write_end(png, info);
  }));
  // The text entries are locals of this function, so they are detached before the struct is
  // destroyed.
  info->text = nullptr;
  info->num_text = 0;
  png_destroy_write_struct(&png, &info);
  return sink.data;
}

enum class Entry { kImage, kRows, kRowDisplay, kPassRows };

// Reads `file` with `requests` (and dithering when asked) through `entry`, watched by `probe`.
// Returns the first error, or "" when the read succeeded, or "no context".
std::string read_watched(const Bytes &file, uint32_t requests, bool dither, Entry entry,
                         vorlix::AllocProbe *probe) {
  vorlix::AllocProbe *outer = vorlix::watch_allocations(probe);
  vt::Messages msgs;
  vt::MemSource src{file, 0};
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  if (png == nullptr) {
    vorlix::watch_allocations(outer);
    return "no context";
  }
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  vt::attach_source(png, &src);
  std::vector<Bytes> image, display;
  std::vector<uint8_t *> ptrs;
  static png_color caller_palette[8];
  vt::guarded(png, [&] {
    png_read_info(png, info);
    dt::request(png, info, requests);
    if (dither) {
      if (info->color_type == PNG_COLOR_TYPE_PALETTE)
        png_set_dither(png, info->palette, info->num_palette, 6, info->hist, 0);
      else
        png_set_dither(png, caller_palette, 8, 4, nullptr, 1);
    }
    const int passes = entry == Entry::kPassRows ? 1 : png_set_interlace_handling(png);
    png_read_update_info(png, info);
    image.assign(info->height, Bytes(info->rowbytes));
    display = image;
    for (Bytes &r : image) ptrs.push_back(r.data());
    switch (entry) {
      case Entry::kImage:
        png_read_image(png, ptrs.data());
        break;
      case Entry::kRows:
        for (int pass = 0; pass < passes; ++pass)
          png_read_rows(png, ptrs.data(), nullptr, info->height);
        break;
      case Entry::kRowDisplay:
        for (int pass = 0; pass < passes; ++pass)
          for (uint32_t y = 0; y < info->height; ++y)
            png_read_row(png, ptrs[y], display[y].data());
        break;
      case Entry::kPassRows: {
        // Every row of every pass that has pixels, each into the first image row.
        uint64_t n = info->height;
        if (info->interlace_type != 0) {
          n = 0;
          for (int pass = 0; pass < 7; ++pass)
            if (vorlix::pass_columns(info->width, pass) != 0)
              n += vorlix::pass_rows(info->height, pass);
        }
        for (uint64_t k = 0; k < n; ++k) png_read_row(png, ptrs[0], nullptr);
        break;
      }
    }
    png_read_end(png, end);
  });
  png_destroy_read_struct(&png, &info, &end);
  vorlix::watch_allocations(outer);
  return msgs.errors.empty() ? "" : msgs.errors.front();
}

TEST(ReadAllocations, EveryRefusalEndsCleanly) {
  struct Image {
    int color_type, depth, interlace;
  };
  const Image images[] = {
      {PNG_COLOR_TYPE_PALETTE, 4, 1}, {PNG_COLOR_TYPE_GRAY, 16, 1}, {PNG_COLOR_TYPE_RGB, 8, 0}};
  struct Family {
    uint32_t requests;
    bool dither;
  };
  const Family families[] = {
      {0, false},
      {dt::kExpand | dt::kStrip16 | dt::kGrayToRgb | dt::kFillerAfter, false},
      {dt::kExpand | dt::kGamma | dt::kBackground, false},
      {dt::kPacking | dt::kShiftSbit | dt::kSwap | dt::kBgr | dt::kInvert, false},
      {dt::kExpand | dt::kStrip16, true},
  };
  for (const Image &im : images) {
    const Bytes file = rich_file(im.color_type, im.depth, im.interlace);
    for (const Family &f : families) {
      for (Entry entry : {Entry::kImage, Entry::kRows, Entry::kRowDisplay, Entry::kPassRows}) {
        const std::string what = "colour " + std::to_string(im.color_type) + " requests " +
                                 std::to_string(f.requests) + " dither " +
                                 std::to_string(f.dither) + " entry " + std::to_string(int(entry));
        vorlix::AllocProbe counted{0, 0, 0, -1};
        ASSERT_EQ(read_watched(file, f.requests, f.dither, entry, &counted), "") << what;
        EXPECT_EQ(counted.live, 0) << what;
        for (uint64_t n = 1; n <= counted.count; ++n) {
          vorlix::AllocProbe probe{0, n, 0, -1};
          const std::string error = read_watched(file, f.requests, f.dither, entry, &probe);
          EXPECT_TRUE(error == "Out of Memory" || error == "no context")
              << what << ", allocation " << n << " of " << counted.count << ": " << error;
          EXPECT_EQ(probe.live, 0) << what << ", allocation " << n << " of " << counted.count;
        }
      }
    }
  }
}

}  // namespace
