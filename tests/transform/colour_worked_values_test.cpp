// The worked values of gamma correction, compositing and dithering, checked through the public
// API on small streams built here: png_read_info, the requests, png_read_update_info and
// png_read_image.
#include <gtest/gtest.h>

#include <functional>

#include "colour_helpers.h"

namespace {

// One image: its header and rows (without filter bytes; each gets filter 0), plus chunks to
// put between IHDR and IDAT.
struct Image {
  uint32_t width, height;
  int depth, color_type;
  std::vector<std::pair<const char *, vt::Bytes>> chunks;
  std::vector<vt::Bytes> rows;
};

vt::Bytes stream_of(const Image &img) {
  vt::PngBuilder b;
  b.sig().ihdr(img.width, img.height, img.depth, img.color_type);
  for (const auto &c : img.chunks) b.chunk(c.first, c.second);
  vt::Bytes filtered;
  for (const auto &r : img.rows) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), r.begin(), r.end());
  }
  b.idat_rows(filtered).iend();
  return b.bytes();
}

struct Output {
  bool ok = false;
  png_info info{};
  int gamma_shift = -1;
  std::vector<vt::Bytes> rows;
};

// Decodes `img` with the requests that `configure` makes after png_read_info.
Output decode(const Image &img, const std::function<void(png_struct *, png_info *)> &configure) {
  Output out;
  vt::MemSource src{stream_of(img)};
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  vt::attach_source(png, &src);
  std::vector<uint8_t *> pointers;
  bool ok = vt::guarded(png, [&] {
    png_read_info(png, info);
    configure(png, info);
    png_read_update_info(png, info);
  });
  if (ok) {
    out.info = *info;
    out.gamma_shift = png->gamma_shift;
    out.rows.assign(info->height, vt::Bytes(info->rowbytes));
    for (auto &r : out.rows) pointers.push_back(r.data());
    ok = vt::guarded(png, [&] { png_read_image(png, pointers.data()); });
  }
  out.ok = ok;
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

vt::Bytes grey_ramp() {
  vt::Bytes r(256);
  for (int i = 0; i < 256; ++i) r[i] = uint8_t(i);
  return r;
}

TEST(ColourWorkedValues, GreyRampUnderFileGammaOneAndScreenGammaTwoPointTwo) {
  Image img{256, 1, 8, PNG_COLOR_TYPE_GRAY, {}, {grey_ramp()}};
  Output out = decode(img, [](png_struct *png, png_info *) { png_set_gamma(png, 2.2, 1.0); });
  ASSERT_TRUE(out.ok);
  const vt::Bytes &r = out.rows[0];
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 21);
  EXPECT_EQ(r[64], 136);
  EXPECT_EQ(r[128], 186);
  EXPECT_EQ(r[192], 224);
  EXPECT_EQ(r[255], 255);

  // The same through the file's gAMA of 1.0 (100000), the caller passing it on.
  img.chunks = {{"gAMA", vt::be32(100000)}};
  out = decode(img, [](png_struct *png, png_info *info) {
    ASSERT_TRUE(info->valid & PNG_INFO_gAMA);
    png_set_gamma(png, 2.2, info->gamma);
  });
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.rows[0][64], 136);
}

TEST(ColourWorkedValues, GammaProductOneIsTheIdentityAtEightAndSixteenBits) {
  Image img8{256, 1, 8, PNG_COLOR_TYPE_GRAY, {}, {grey_ramp()}};
  Output out = decode(img8, [](png_struct *png, png_info *) { png_set_gamma(png, 2.0, 0.5); });
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.rows[0], grey_ramp());

  // Every 16-bit value once: 256 rows of 256 samples.
  Image img16{256, 256, 16, PNG_COLOR_TYPE_GRAY, {}, {}};
  for (uint32_t y = 0; y < 256; ++y) {
    vt::Bytes row;
    for (uint32_t x = 0; x < 256; ++x) {
      row.push_back(uint8_t(x));
      row.push_back(uint8_t(y));
    }
    img16.rows.push_back(row);
  }
  out = decode(img16, [](png_struct *png, png_info *) { png_set_gamma(png, 2.0, 0.5); });
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.gamma_shift, 0);
  for (uint32_t y = 0; y < 256; ++y) ASSERT_EQ(out.rows[y], img16.rows[y]) << y;
}

TEST(ColourWorkedValues, SixteenBitGammaShiftFromSignificantBits) {
  const struct {
    bool sbit, strip;
    int shift, depth;
  } cases[] = {{true, false, 4, 16}, {true, true, 5, 8}, {false, false, 0, 16}, {false, true, 5, 8}};
  for (const auto &k : cases) {
    Image img{2, 1, 16, PNG_COLOR_TYPE_RGB, {}, {vt::Bytes(12, 0x80)}};
    if (k.sbit) img.chunks = {{"sBIT", vt::Bytes{12, 10, 8}}};
    Output out = decode(img, [&](png_struct *png, png_info *) {
      png_set_gamma(png, 2.2, 0.45455);
      if (k.strip) png_set_strip_16(png);
    });
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.gamma_shift, k.shift);
    EXPECT_EQ(out.info.bit_depth, k.depth);
    EXPECT_EQ(out.info.rowbytes, 2u * 3 * k.depth / 8);
  }
}

TEST(ColourWorkedValues, GreyAlphaCompositing) {
  // (200, 128) over grey 0 without gamma: 100; alpha 0 gives the background, with or without
  // gamma; alpha 255 keeps the value (or corrects it).
  Image img{3, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {}, {vt::Bytes{200, 128, 200, 0, 64, 255}}};
  for (bool gamma : {false, true}) {
    for (uint16_t level : {0, 77}) {
      png_color_16 bg{};
      bg.gray = level;
      Output out = decode(img, [&](png_struct *png, png_info *) {
        if (gamma) png_set_gamma(png, 2.2, 1.0);
        png_set_background(png, &bg, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
      });
      ASSERT_TRUE(out.ok);
      EXPECT_EQ(out.info.color_type, PNG_COLOR_TYPE_GRAY);
      EXPECT_EQ(out.info.rowbytes, 3u);
      const vt::Bytes &r = out.rows[0];
      if (!gamma && level == 0) {
        EXPECT_EQ(r[0], 100);
      }
      EXPECT_EQ(r[1], level) << gamma;
      EXPECT_EQ(r[2], gamma ? 136 : 64);
    }
  }
}

// A 2-bit grey image expanded to 8 bits, with a background given for the 8-bit rows (no
// need_expand): the level 128 is converted on the 8-bit scale, 255 * (128 / 255)^2 = 64 under
// the file-gamma code with file gamma 0.5 and screen gamma 1, not on the 2-bit one.
TEST(ColourWorkedValues, BackgroundForExpandedLowDepthGreyIsConvertedAtEightBits) {
  Image img{4, 1, 2, PNG_COLOR_TYPE_GRAY, {{"tRNS", vt::be16(1)}}, {vt::Bytes{0x1b}}};
  for (int code : {PNG_BACKGROUND_GAMMA_FILE, PNG_BACKGROUND_GAMMA_UNIQUE}) {
    png_color_16 bg{};
    bg.gray = 128;
    Output out = decode(img, [&](png_struct *png, png_info *) {
      png_set_expand(png);
      png_set_gamma(png, 1.0, 0.5);
      png_set_background(png, &bg, code, 0, 0.5);
    });
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.info.rowbytes, 4u);
    EXPECT_EQ(out.rows[0], (vt::Bytes{0, 64, 113, 255})) << code;  // pixels 0, 1 (tRNS), 2, 3
  }
}

// A 16-bit RGBA pixel with alpha 0x8000 under gamma is blended with the background's linear
// value: computed here from the table formulas at gamma_shift 0.
TEST(ColourWorkedValues, SixteenBitAlphaUnderGammaBlendsInLinearLight) {
  const double fg = double(0.45455f), sg = double(2.2f);
  auto look = [](uint32_t v, double g) { return ct::formula(v / 65535.0, g, 65535); };
  Image img{1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, {},
            {ct::be16({0x2000, 0x8000, 0xe000, 0x8000})}};
  png_color_16 bg{};
  bg.red = 0x1000;
  bg.green = 0x9000;
  bg.blue = 0xffff;
  Output out = decode(img, [&](png_struct *png, png_info *) {
    png_set_gamma(png, 2.2, 0.45455);
    png_set_background(png, &bg, PNG_BACKGROUND_GAMMA_FILE, 0, 1.0);
  });
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.gamma_shift, 0);
  ASSERT_EQ(out.info.rowbytes, 6u);
  const uint32_t v[] = {0x2000, 0x8000, 0xe000};
  const uint32_t b[] = {bg.red, bg.green, bg.blue};
  for (int k = 0; k < 3; ++k) {
    // The background's linear value by the file-gamma code, at full scale 65535.
    const uint32_t bl = uint32_t(65535 * std::pow(b[k] / 65535.0, 1 / fg) + 0.5);
    const uint32_t lin = look(v[k], 1 / fg);
    const uint32_t w = (lin * 0x8000 + bl * (65535 - 0x8000) + 32767) / 65535;
    EXPECT_EQ(ct::get16(&out.rows[0][2 * k]), look(w, 1 / sg)) << k;
  }
}

TEST(ColourWorkedValues, DitherLookupForBlackAndWhite) {
  // Grey 120 falls in cell 15 (nearer black), 128 in cell 16 (nearer white).
  Image img{4, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {},
            {vt::Bytes{120, 120, 120, 255, 128, 128, 128, 0, 0, 0, 0, 9, 255, 255, 255, 9}}};
  png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
  Output out = decode(img, [&](png_struct *png, png_info *) {
    png_set_dither(png, palette, 2, 2, nullptr, 1);
  });
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.info.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(out.info.channels, 1);
  ASSERT_EQ(out.info.rowbytes, 4u);  // an RGBA row of width 4 becomes a 4-byte palette row
  EXPECT_EQ(out.rows[0], (vt::Bytes{0, 1, 0, 1}));
}

}  // namespace
