// Colour on read through the public API: conformance images with gAMA, bKGD and tRNS decoded
// with png_set_gamma and png_set_background (every gamma code, with and without need_expand),
// and RGB and palette images dithered. Chosen pixels are compared with values computed here
// from the formulas of gamma correction and compositing; every row buffer is exactly the size
// png_read_update_info reports, so the sanitizer build checks the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "colour_helpers.h"

namespace {

// ---- decoding -----------------------------------------------------------------------------------

struct FileFacts {
  uint32_t width = 0, height = 0;
  int depth = 0, color_type = 0;
  bool has_gama = false, has_bkgd = false, has_trns = false;
  double gamma = 0;
  png_color_16 bkgd{};
  std::vector<png_color> palette;
  std::vector<uint16_t> hist;
};

struct Decoded {
  bool ok = false;
  FileFacts file;
  png_info info{};                 // after png_read_update_info; pointers not valid afterwards
  std::vector<png_color> palette;  // the context's palette after the set-up
  png_row_info last_row{};         // the pipeline's description of the last row it produced
  int gamma_shift = 0;
  std::vector<std::vector<uint8_t>> rows;
};

// The caller's requests, made after png_read_info with the file's facts known.
using Configure = void (*)(png_struct *, png_info *, const FileFacts &, const void *);

Decoded decode(const std::string &name, Configure configure, const void *arg) {
  Decoded d;
  vt::MemSource src{vt::read_file(vt::suite_png(name))};
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  vt::attach_source(png, &src);
  std::vector<uint8_t *> pointers;

  bool ok = vt::guarded(png, [&] { png_read_info(png, info); });
  if (ok) {
    FileFacts &f = d.file;
    f.width = info->width;
    f.height = info->height;
    f.depth = info->bit_depth;
    f.color_type = info->color_type;
    f.has_gama = info->valid & PNG_INFO_gAMA;
    f.has_bkgd = info->valid & PNG_INFO_bKGD;
    f.has_trns = info->valid & PNG_INFO_tRNS;
    f.gamma = info->gamma;
    f.bkgd = info->background;
    if (info->palette != nullptr)
      f.palette.assign(info->palette, info->palette + info->num_palette);
    if ((info->valid & PNG_INFO_hIST) && info->hist != nullptr)
      f.hist.assign(info->hist, info->hist + info->num_palette);
    ok = vt::guarded(png, [&] {
      configure(png, info, d.file, arg);
      png_set_interlace_handling(png);
      png_read_update_info(png, info);
    });
  }
  if (ok) {
    d.info = *info;
    d.palette.assign(png->palette, png->palette + png->num_palette);
    d.gamma_shift = png->gamma_shift;
    d.rows.assign(info->height, std::vector<uint8_t>(info->rowbytes));
    for (auto &r : d.rows) pointers.push_back(r.data());
    ok = vt::guarded(png, [&] {
      png_read_image(png, pointers.data());
      png_read_end(png, nullptr);
    });
    d.last_row = png->row_info;
  }
  d.ok = ok;
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

uint32_t sample_at(const std::vector<uint8_t> &row, uint32_t index, int depth) {
  if (depth == 16) return ct::get16(&row[2 * index]);
  if (depth == 8) return row[index];
  const uint32_t bit = index * depth;
  return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

std::vector<std::string> names_with_prefixes(std::initializer_list<const char *> prefixes) {
  std::vector<std::string> out;
  for (const auto &n : vt::suite_names())
    for (const char *p : prefixes)
      if (n.rfind(p, 0) == 0) out.push_back(n);
  return out;
}

// ---- the formulas -------------------------------------------------------------------------------

struct Request {
  bool expand = true;
  bool gamma = false;
  bool background = false;
  int code = 0;
  int need_expand = 0;
  bool strip = false;
};

constexpr double kScreenGamma = 2.2;
constexpr double kOwnGamma = 1.7;

// The gammas as the context keeps them (single precision), widened.
struct Gammas {
  double file, screen, own;
};

Gammas gammas_for(const FileFacts &f) {
  return {double(float(f.has_gama ? f.gamma : 0.45455)), double(float(kScreenGamma)),
          double(float(kOwnGamma))};
}

uint32_t level(double f, double g, double max) {
  const double x = std::pow(f, g) * max + 0.5;
  return x >= max ? uint32_t(max) : uint32_t(x);
}

// A 16-bit table entry: row (low byte >> shift) stands for low byte row * step / 16, with the
// format's row base steps.
uint32_t look16(uint32_t v, double g, int shift) {
  static const uint32_t kStep[8] = {16, 33, 66, 132, 272, 584, 1360, 4080};
  const uint32_t row = (v & 0xff) >> shift;
  const uint32_t base = shift < 8 ? row * kStep[shift] / 16 : 0;
  return level((base + 256.0 * (v >> 8)) / 65535.0, g, 65535);
}

// Corrects v (full scale 255 or 65535) with exponent g as the tables of that width do.
uint32_t correct(uint32_t v, double g, bool wide, int shift = 0) {
  return wide ? look16(v, g, shift) : level(v / 255.0, g, 255);
}

// The background the caller gives: in the file's format with need_expand (the file's own bKGD
// when it has one), else in the format of the expanded rows.
png_color_16 background_for(const FileFacts &f, int need_expand) {
  png_color_16 bg{};
  if (need_expand) {
    if (f.has_bkgd) return f.bkgd;
    const uint16_t top = uint16_t((1u << f.depth) - 1);
    bg.index = uint8_t(f.palette.size() / 2);
    bg.gray = uint16_t(top / 3);
    bg.red = uint16_t(top / 5);
    bg.green = uint16_t(top / 2);
    bg.blue = top;
    return bg;
  }
  const bool wide = f.depth == 16;
  bg.gray = wide ? 0x9999 : 0x99;
  bg.red = wide ? 0x3333 : 0x33;
  bg.green = wide ? 0x6666 : 0x66;
  bg.blue = wide ? 0xcccc : 0xcc;
  return bg;
}

// The background after the set-up, per channel (grey: gray in all three), and its linear twin.
struct Background {
  uint32_t screen[3], linear[3];
};

Background prepared_background(const FileFacts &f, const Request &r) {
  png_color_16 bg = background_for(f, r.need_expand);
  const bool grey = !(f.color_type & PNG_COLOR_MASK_COLOR);
  const bool palette = f.color_type == PNG_COLOR_TYPE_PALETTE;
  bool scaled = false;
  if (r.need_expand && grey) {
    if (f.depth < 8) {
      bg.gray = uint16_t((bg.gray & ((1u << f.depth) - 1)) * (255 / ((1u << f.depth) - 1)));
      scaled = true;
    }
  } else if (r.need_expand && palette) {
    const png_color &c = f.palette[bg.index];
    bg.red = c.red;
    bg.green = c.green;
    bg.blue = c.blue;
  }
  uint32_t b[3] = {bg.red, bg.green, bg.blue};
  if (grey) b[0] = b[1] = b[2] = bg.gray;
  if (palette)
    for (uint32_t &v : b) v &= 0xff;
  Background out;
  for (int k = 0; k < 3; ++k) out.screen[k] = out.linear[k] = b[k];
  if (r.gamma) {
    // Every code but the file's and the background's own names the screen's space (code 0
    // names none: the colour is shown as given).
    const Gammas gm = gammas_for(f);
    double g = gm.screen, gs = 1;
    if (r.code == 2) g = 1 / gm.file, gs = 1 / (gm.file * gm.screen);
    if (r.code == 3) g = 1 / gm.own, gs = 1 / (gm.own * gm.screen);
    // The level's scale: 8 bits once low-depth grey is expanded (scaled up, or given for the
    // expanded rows) and for a palette's colours, the file's depth otherwise.
    const double m =
        std::pow(2.0, scaled || palette || (r.expand && f.depth < 8) ? 8 : f.depth) - 1;
    for (int k = 0; k < 3; ++k) {
      out.linear[k] = uint32_t(std::min(65535.0, m * std::pow(b[k] / m, g) + 0.5));
      out.screen[k] = uint32_t(std::min(65535.0, m * std::pow(b[k] / m, gs) + 0.5));
    }
  }
  return out;
}

// Expected output channels of one pixel, from its expected RGBA values at file precision.
std::vector<uint32_t> expected_pixel(const FileFacts &f, const Request &r, const uint32_t *rgba,
                                     int shift) {
  const bool grey = !(f.color_type & PNG_COLOR_MASK_COLOR);
  const bool palette = f.color_type == PNG_COLOR_TYPE_PALETTE;
  const bool wide = f.depth == 16;
  const uint32_t full = wide ? 65535 : 255;
  const uint32_t keep = wide ? 0xffff : 0xff;
  const Gammas gm = gammas_for(f);
  const double g = 1 / (gm.file * gm.screen), to_lin = 1 / gm.file, from_lin = 1 / gm.screen;
  const uint32_t a = rgba[3];
  const int colours = grey ? 1 : 3;

  std::vector<uint32_t> out;
  const Background bg = r.background ? prepared_background(f, r) : Background{};
  for (int k = 0; k < colours; ++k) {
    const uint32_t v = rgba[k];
    uint32_t e;
    if (!r.background) {
      e = r.gamma ? correct(v, g, wide, shift) : v;
    } else if (palette) {
      // Palette images are composited in the palette itself, with the background converted by
      // its gamma code as for any other 8-bit image.
      const uint32_t b = std::min(bg.screen[k], 255u), bl = std::min(bg.linear[k], 255u);
      if (r.gamma) {
        e = a == 0     ? b
            : a == 255 ? correct(v, g, false)
                       : correct((a * correct(v, to_lin, false) + (255 - a) * bl + 127) / 255,
                                 from_lin, false);
      } else {
        e = a == 0 ? b : a == 255 ? v : (a * v + (255 - a) * b + 127) / 255;
      }
    } else {
      const uint32_t b = bg.screen[k] & keep, bl = bg.linear[k] & keep;
      if (a == full)
        e = r.gamma ? correct(v, g, wide, shift) : v;
      else if (a == 0)
        e = b;
      else if (r.gamma)
        e = correct((correct(v, to_lin, wide, shift) * a + bl * (full - a) + full / 2) / full,
                    from_lin, wide, shift);
      else
        e = (v * a + b * (full - a) + full / 2) / full;
    }
    out.push_back(r.strip && wide ? e >> 8 : e);
  }
  if (!r.background && (f.color_type & PNG_COLOR_MASK_ALPHA || (f.has_trns && r.expand)))
    out.push_back(r.strip && wide ? a >> 8 : a);
  return out;
}

void configure_colour(png_struct *png, png_info *, const FileFacts &f, const void *arg) {
  const Request &r = *static_cast<const Request *>(arg);
  if (r.expand) png_set_expand(png);
  if (r.strip) png_set_strip_16(png);
  if (r.gamma) png_set_gamma(png, kScreenGamma, gammas_for(f).file);
  if (r.background) {
    const png_color_16 bg = background_for(f, r.need_expand);
    png_set_background(png, &bg, r.code, r.need_expand, kOwnGamma);
  }
}

std::string describe(const std::string &name, const Request &r) {
  return name + (r.expand ? " expand" : "") + (r.gamma ? " gamma" : "") +
         (r.background ? " background code " + std::to_string(r.code) + " need_expand " +
                             std::to_string(r.need_expand)
                       : "") +
         (r.strip ? " strip" : "");
}

// Pixels worth looking at: the corners, the middle, and the first of each alpha class.
std::vector<uint32_t> chosen_pixels(const std::vector<uint32_t> &rgba, uint32_t count,
                                    uint32_t full) {
  std::vector<uint32_t> chosen = {0, 1, count / 2 + 3, count - 1};
  bool seen[3] = {false, false, false};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = rgba[4 * i + 3];
    const int kind = a == 0 ? 0 : a == full ? 1 : 2;
    if (!seen[kind]) chosen.push_back(i), seen[kind] = true;
  }
  return chosen;
}

void check_colour_case(const std::string &name, const Request &r) {
  SCOPED_TRACE(describe(name, r));
  const Decoded d = decode(name, configure_colour, &r);
  ASSERT_TRUE(d.ok);
  const FileFacts &f = d.file;
  const bool palette_out = f.color_type == PNG_COLOR_TYPE_PALETTE && !r.expand;
  const bool grey = !(f.color_type & PNG_COLOR_MASK_COLOR);

  // The description matches the request and the rows the pipeline produced.
  int depth = f.depth;
  if (r.expand && depth < 8) depth = 8;
  if (r.strip && depth == 16) depth = 8;
  bool alpha = !r.background && ((f.color_type & PNG_COLOR_MASK_ALPHA) || (r.expand && f.has_trns));
  int color_type = palette_out
                       ? PNG_COLOR_TYPE_PALETTE
                       : (grey ? 0 : PNG_COLOR_MASK_COLOR) | (alpha ? PNG_COLOR_MASK_ALPHA : 0);
  if (f.color_type == PNG_COLOR_TYPE_PALETTE && !palette_out) depth = 8;
  EXPECT_EQ(d.info.color_type, color_type);
  EXPECT_EQ(d.info.bit_depth, depth);
  const int channels = palette_out ? 1 : (grey ? 1 : 3) + (alpha ? 1 : 0);
  EXPECT_EQ(d.info.channels, channels);
  EXPECT_EQ(d.info.rowbytes, (uint64_t(f.width) * channels * depth + 7) / 8);
  EXPECT_EQ(d.last_row.color_type, d.info.color_type);
  EXPECT_EQ(d.last_row.bit_depth, d.info.bit_depth);
  EXPECT_EQ(d.last_row.channels, d.info.channels);
  EXPECT_EQ(d.last_row.pixel_depth, d.info.pixel_depth);

  const auto rgba = vt::read_json_samples(vt::suite_json(name));
  const uint32_t count = f.width * f.height;
  ASSERT_EQ(rgba.size(), size_t(count) * 4);
  const uint32_t full = f.depth == 16 ? 65535 : 255;
  for (uint32_t p : chosen_pixels(rgba, count, full)) {
    const uint32_t x = p % f.width, y = p / f.width;
    std::vector<uint32_t> got;
    if (palette_out) {
      const uint32_t index = sample_at(d.rows[y], x, depth);
      ASSERT_LT(index, d.palette.size());
      const png_color &c = d.palette[index];
      got = {c.red, c.green, c.blue};
    } else {
      for (int c = 0; c < channels; ++c)
        got.push_back(sample_at(d.rows[y], x * channels + c, depth));
    }
    std::vector<uint32_t> want;
    if (palette_out || r.expand || f.depth >= 8) {
      want = expected_pixel(f, r, &rgba[4 * p], d.gamma_shift);
    } else {
      // Packed grey rows: samples keep their file values, the transparent ones take the
      // background level masked to the depth.
      const uint32_t top = (1u << f.depth) - 1;
      const uint32_t raw = rgba[4 * p] * top / 255;
      const Background bg = prepared_background(f, r);
      want = {rgba[4 * p + 3] == 0 && r.background ? (bg.screen[0] & top) : raw};
    }
    EXPECT_EQ(got, want) << "pixel " << x << "," << y << " rgba " << rgba[4 * p] << " "
                         << rgba[4 * p + 1] << " " << rgba[4 * p + 2] << " " << rgba[4 * p + 3];
  }
}

const std::vector<std::string> &colour_images() {
  static const auto names = names_with_prefixes({"g", "bg", "tb", "tp"});
  return names;
}

TEST(ColourRead, GammaOnlyMatchesTheFormulas) {
  for (const auto &name : colour_images()) {
    Request r;
    r.gamma = true;
    check_colour_case(name, r);
    r.expand = false;
    check_colour_case(name, r);
  }
}

TEST(ColourRead, BackgroundWithEveryGammaCode) {
  for (const auto &name : colour_images()) {
    for (int code = 0; code <= 3; ++code) {
      for (int need_expand : {0, 1}) {
        Request r;
        r.gamma = true;
        r.background = true;
        r.code = code;
        r.need_expand = need_expand;
        check_colour_case(name, r);
      }
    }
  }
}

TEST(ColourRead, BackgroundWithoutGammaAndWithoutExpansion) {
  for (const auto &name : colour_images()) {
    for (int need_expand : {0, 1}) {
      Request r;
      r.background = true;
      r.need_expand = need_expand;
      check_colour_case(name, r);
      r.gamma = true;
      r.code = PNG_BACKGROUND_GAMMA_FILE;
      r.expand = false;
      if (need_expand) check_colour_case(name, r);  // without expansion only the file format fits
    }
  }
}

// One picture stored as 8-bit RGBA and as a palette with tRNS: pixels of alpha 0, 1 (black),
// 128, 254 and 255.
struct AlphaPicture {
  png_color colour[5] = {{0, 0, 0}, {0, 0, 0}, {200, 100, 50}, {10, 20, 30}, {64, 128, 192}};
  uint8_t alpha[5] = {0, 1, 128, 254, 255};

  vt::Bytes rgba() const {
    vt::Bytes row = {0};
    for (int i = 0; i < 5; ++i)
      row.insert(row.end(), {colour[i].red, colour[i].green, colour[i].blue, alpha[i]});
    return vt::PngBuilder()
        .sig()
        .ihdr(5, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA)
        .idat_rows(row)
        .iend()
        .bytes();
  }
  vt::Bytes palette() const {
    vt::Bytes plte;
    for (const png_color &c : colour) plte.insert(plte.end(), {c.red, c.green, c.blue});
    return vt::PngBuilder()
        .sig()
        .ihdr(5, 1, 8, PNG_COLOR_TYPE_PALETTE)
        .chunk("PLTE", plte)
        .chunk("tRNS", vt::Bytes(alpha, alpha + 5))
        .idat_rows({0, 0, 1, 2, 3, 4})
        .iend()
        .bytes();
  }
};

// The row of a 5 x 1 image expanded, gamma-corrected for a screen of 2.2 from a file gamma of 1
// and composited over (40, 90, 200) given with `code`.
vt::Bytes composited(const vt::Bytes &file, int code) {
  vt::MemSource src{file};
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  vt::attach_source(png, &src);
  vt::Bytes row(15, 0);
  png_color_16 bg{};
  bg.red = 40;
  bg.green = 90;
  bg.blue = 200;
  const bool ok = vt::guarded(png, [&] {
    png_read_info(png, info);
    png_set_expand(png);
    png_set_gamma(png, 2.2, 1.0);
    png_set_background(png, &bg, code, 0, 1.7);
    png_read_update_info(png, info);
    if (info->rowbytes != row.size()) png_error(png, "unexpected row size");
    png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
  });
  png_destroy_read_struct(&png, &info, nullptr);
  EXPECT_TRUE(ok);
  return row;
}

// The background's gamma code means the same for both ways of storing a picture, and a code that
// names no space (0, or one not known) has the colour shown as given where alpha is 0 and blended
// towards that same colour where alpha is small: no jump between alpha 0 and alpha 1.
TEST(ColourRead, BackgroundOfPaletteAndAlphaImagesAlike) {
  const AlphaPicture picture;
  const vt::Bytes rgba = picture.rgba(), palette = picture.palette();
  const struct {
    int code;
    uint8_t shown[3];  // pixel 0 (alpha 0): the background on the screen (own gamma 1.7)
  } codes[] = {
      {PNG_BACKGROUND_GAMMA_NONE, {40, 90, 200}},
      {PNG_BACKGROUND_GAMMA_SCREEN, {40, 90, 200}},
      {PNG_BACKGROUND_GAMMA_FILE, {110, 159, 228}},
      {PNG_BACKGROUND_GAMMA_UNIQUE, {155, 193, 239}},
      {7, {40, 90, 200}},
  };
  for (const auto &c : codes) {
    SCOPED_TRACE(c.code);
    const vt::Bytes from_rgba = composited(rgba, c.code);
    EXPECT_EQ(composited(palette, c.code), from_rgba);
    EXPECT_EQ(vt::Bytes(from_rgba.begin(), from_rgba.begin() + 3), vt::Bytes(c.shown, c.shown + 3));
    for (int k = 0; k < 3; ++k)
      EXPECT_LE(std::abs(from_rgba[3 + k] - from_rgba[k]), 2) << "channel " << k;
  }
}

// 16-bit images cut to 8 bits: under background the 16-bit tables are used and the result
// chopped; with gamma alone the inverted table gives rounded 8-bit levels.
TEST(ColourRead, SixteenBitImagesStrippedToEight) {
  for (const auto &name : colour_images()) {
    if (name.find("16") == std::string::npos) continue;
    Request r;
    r.strip = true;
    r.gamma = true;
    r.background = true;
    r.code = PNG_BACKGROUND_GAMMA_SCREEN;
    check_colour_case(name, r);

    SCOPED_TRACE(name + " strip gamma");
    Request g;
    g.strip = true;
    g.gamma = true;
    const Decoded d = decode(name, configure_colour, &g);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.info.bit_depth, 8);
    const auto rgba = vt::read_json_samples(vt::suite_json(name));
    const Gammas gm = gammas_for(d.file);
    const int channels = d.info.channels;
    for (uint32_t p = 0; p < d.file.width * d.file.height; p += 37) {
      const uint32_t x = p % d.file.width, y = p / d.file.width;
      // The level is the first whose upper boundary, ((i + 0.5) / 256) raised to the inverse
      // exponent, lies at or above the sample with its ignored low bits dropped.
      const uint32_t v = rgba[4 * p];
      const int shift = d.gamma_shift;
      const uint32_t j = v >> shift, entries = 65536u >> shift;
      uint32_t want = 255;
      for (uint32_t i = 0; i < 256; ++i) {
        if (j <= uint32_t(std::pow((i + 0.5) / 256, gm.file * gm.screen) * entries)) {
          want = i;
          break;
        }
      }
      EXPECT_EQ(d.rows[y][x * channels], want) << v;
    }
  }
}

// The palette of an expanded palette image is corrected and composited at set-up; its expanded
// rows must come out as exactly those palette colours, not corrected a second time.
TEST(ColourRead, ExpandedPaletteRowsAreCorrectedOnce) {
  for (const auto &name : colour_images()) {
    if (name.find("3p") == std::string::npos) continue;
    Request r;
    r.gamma = true;
    r.background = true;
    r.need_expand = 1;
    const Decoded expanded = decode(name, configure_colour, &r);
    r.expand = false;
    const Decoded indexed = decode(name, configure_colour, &r);
    ASSERT_TRUE(expanded.ok && indexed.ok);
    ASSERT_EQ(expanded.info.color_type, PNG_COLOR_TYPE_RGB) << name;
    for (uint32_t y = 0; y < expanded.file.height; ++y) {
      for (uint32_t x = 0; x < expanded.file.width; ++x) {
        const png_color &c = indexed.palette[sample_at(indexed.rows[y], x, indexed.info.bit_depth)];
        ASSERT_EQ(expanded.rows[y][3 * x], c.red) << name << " " << x << "," << y;
        ASSERT_EQ(expanded.rows[y][3 * x + 2], c.blue) << name << " " << x << "," << y;
      }
    }
  }
}

TEST(ColourRead, ExpandedPaletteRowsAreShiftedOnce) {
  const std::string name = "cs5n3p08";  // sBIT of 5 bits per channel
  auto configure = [](png_struct *png, png_info *info, const FileFacts &, const void *) {
    png_set_expand(png);
    png_set_shift(png, &info->sig_bit);
  };
  const Decoded d = decode(name, configure, nullptr);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.info.color_type, PNG_COLOR_TYPE_RGB);
  const auto rgba = vt::read_json_samples(vt::suite_json(name));
  for (uint32_t p = 0; p < d.file.width * d.file.height; p += 13) {
    const uint32_t x = p % d.file.width, y = p / d.file.width;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(d.rows[y][x * 3 + c], rgba[4 * p + c] >> 3) << p;
  }
}

// ---- dithering ----------------------------------------------------------------------------------

struct DitherRequest {
  int maximum;
  bool full;
  bool histogram;
};

// A palette for an RGB image: its distinct colours (the first 256 met), with their counts as the
// histogram.
struct CallerPalette {
  std::vector<png_color> colours;
  std::vector<uint16_t> counts;
};

CallerPalette palette_of(const std::string &name) {
  CallerPalette cp;
  const auto rgba = vt::read_json_samples(vt::suite_json(name));
  const bool wide = name.find("16") != std::string::npos;
  std::map<uint32_t, size_t> seen;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const uint8_t r = uint8_t(wide ? rgba[i] >> 8 : rgba[i]);
    const uint8_t g = uint8_t(wide ? rgba[i + 1] >> 8 : rgba[i + 1]);
    const uint8_t b = uint8_t(wide ? rgba[i + 2] >> 8 : rgba[i + 2]);
    const uint32_t key = (uint32_t(r) << 16) | (g << 8) | b;
    auto found = seen.find(key);
    if (found != seen.end()) {
      if (cp.counts[found->second] < 65535) ++cp.counts[found->second];
    } else if (cp.colours.size() < 256) {
      seen[key] = cp.colours.size();
      cp.colours.push_back({r, g, b});
      cp.counts.push_back(1);
    }
  }
  return cp;
}

// Counts of the palette indices of a palette image, each pixel counted for the first entry of
// its colour.
std::vector<uint16_t> index_histogram(const std::string &name) {
  auto configure = [](png_struct *, png_info *, const FileFacts &, const void *) {};
  const Decoded d = decode(name, configure, nullptr);
  std::vector<uint16_t> counts(256, 0);
  const auto rgba = vt::read_json_samples(vt::suite_json(name));
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    for (size_t k = 0; k < d.palette.size(); ++k) {
      const png_color &c = d.palette[k];
      if (c.red == rgba[i] && c.green == rgba[i + 1] && c.blue == rgba[i + 2]) {
        if (counts[k] < 65535) ++counts[k];
        break;
      }
    }
  }
  return counts;
}

struct DitherArg {
  DitherRequest request;
  std::vector<png_color> *palette;
  std::vector<uint16_t> *hist;
};

void configure_dither(png_struct *png, png_info *info, const FileFacts &f, const void *arg) {
  const DitherArg &a = *static_cast<const DitherArg *>(arg);
  if (f.depth == 16) png_set_strip_16(png);
  if (f.color_type == PNG_COLOR_TYPE_PALETTE) {
    if (f.depth < 8) png_set_packing(png);
    if (a.request.full) png_set_expand(png);  // the lookup works on RGB rows
  }
  // The image's own palette is shrunk in place; with full dithering a copy, so that expansion
  // still sees the file's palette.
  png_color *palette = a.palette->data();
  int n = int(a.palette->size());
  if (f.color_type == PNG_COLOR_TYPE_PALETTE && !a.request.full) {
    palette = info->palette;
    n = info->num_palette;
  }
  const uint16_t *hist = a.request.histogram ? a.hist->data() : nullptr;
  png_set_dither(png, palette, n, a.request.maximum, hist, a.request.full);
}

TEST(ColourRead, DitheringEveryColourImageStaysWithinTheMaximum) {
  std::vector<std::string> names;
  for (const auto &n : vt::suite_names())
    if (n[0] != 'x' && (n.find("2c") != std::string::npos || n.find("6a") != std::string::npos ||
                        n.find("3p") != std::string::npos))
      names.push_back(n);
  ASSERT_GT(names.size(), 40u);
  for (const auto &name : names) {
    for (int maximum : {256, 16, 2}) {
      for (bool full : {false, true}) {
        for (bool histogram : {false, true}) {
          SCOPED_TRACE(name + " max " + std::to_string(maximum) + (full ? " full" : "") +
                       (histogram ? " hist" : ""));
          const bool palette_file = name.find("3p") != std::string::npos;
          std::vector<png_color> colours;
          std::vector<uint16_t> hist;
          if (!palette_file || full) {
            CallerPalette cp = palette_of(name);
            colours = cp.colours;
            hist = cp.counts;
          } else {
            hist = index_histogram(name);
          }
          DitherArg arg{{maximum, full, histogram}, &colours, &hist};
          const Decoded d = decode(name, configure_dither, &arg);
          ASSERT_TRUE(d.ok);
          const bool indexed = full || palette_file;
          if (!indexed) {
            // Without the lookup an RGB image stays RGB.
            EXPECT_NE(d.info.color_type, PNG_COLOR_TYPE_PALETTE);
            continue;
          }
          ASSERT_EQ(d.info.color_type, PNG_COLOR_TYPE_PALETTE);
          ASSERT_EQ(d.info.bit_depth, 8);
          ASSERT_EQ(d.info.rowbytes, d.file.width);
          // The file's own palette was shrunk in place: its indices stay inside it.
          const size_t limit = palette_file && !full ? d.palette.size() : size_t(maximum);
          ASSERT_LE(limit, size_t(maximum));
          for (const auto &row : d.rows)
            for (uint8_t b : row) ASSERT_LT(b, limit);
        }
      }
    }
  }
}

}  // namespace
