// dither_test.cpp: `vorlix convert --dither`, the tool run as a process: the palette it
// chooses from the image, as the written file shows it: every colour kept when there are no
// more than asked for, the warning when transparency is dropped, and the mean error against
// Pillow's median cut on the benchmark images.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "spawn.h"
#include "stb_png.h"
#include "test_support.h"

namespace {

using vt::Bytes;
using vt::contents;
using vt::Outcome;
using vt::spawn;
using vt::tool_path;

// 8-bit RGB samples of an image, alpha left out, as an independent decoder reads them.
struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> samples;
};

Rgb decode_rgb(const std::string &path) {
  Rgb img;
  int channels = 0;
  stbi_uc *px = stbi_load(path.c_str(), &img.width, &img.height, &channels, 3);
  if (px != nullptr) img.samples.assign(px, px + size_t(img.width) * size_t(img.height) * 3);
  stbi_image_free(px);
  return img;
}

// Mean absolute difference over every sample, in 8-bit levels.
double mean_error(const Rgb &a, const Rgb &b) {
  if (a.samples.size() != b.samples.size() || a.samples.empty()) return 1e9;
  uint64_t sum = 0;
  for (size_t i = 0; i < a.samples.size(); i++)
    sum += uint64_t(std::abs(a.samples[i] - b.samples[i]));
  return double(sum) / double(a.samples.size());
}

// Colour type from IHDR and the number of PLTE entries of a PNG file.
void png_layout(const std::string &path, int *color_type, int *entries) {
  std::string f = contents(path);
  *color_type = f.size() > 25 ? uint8_t(f[25]) : -1;
  *entries = 0;
  for (size_t pos = 8; pos + 8 <= f.size();) {
    uint32_t len = uint32_t(uint8_t(f[pos])) << 24 | uint32_t(uint8_t(f[pos + 1])) << 16 |
                   uint32_t(uint8_t(f[pos + 2])) << 8 | uint8_t(f[pos + 3]);
    if (f.compare(pos + 4, 4, "PLTE") == 0) *entries = int(len / 3);
    pos += 12 + size_t(len);
  }
}

// A PNG of WIDTH x HEIGHT pixels of DEPTH bits; PIXEL(x, y) gives each pixel's samples.
template <class Pixel>
Bytes make_png(uint32_t width, uint32_t height, int depth, int color_type, const Bytes &plte,
               Pixel pixel) {
  Bytes rows;
  for (uint32_t y = 0; y < height; y++) {
    rows.push_back(0);
    Bytes row;
    uint32_t bits = 0, acc = 0;
    for (uint32_t x = 0; x < width; x++)
      for (uint32_t v : pixel(x, y)) {
        if (depth >= 8) {
          if (depth == 16) row.push_back(uint8_t(v >> 8));
          row.push_back(uint8_t(v));
          continue;
        }
        acc = acc << depth | v;
        if ((bits += uint32_t(depth)) == 8) row.push_back(uint8_t(acc)), bits = acc = 0;
      }
    if (bits) row.push_back(uint8_t(acc << (8 - bits)));
    rows.insert(rows.end(), row.begin(), row.end());
  }
  vt::PngBuilder b;
  b.sig().ihdr(width, height, depth, color_type);
  if (!plte.empty()) b.chunk("PLTE", plte);
  return b.idat_rows(rows).iend().bytes();
}

class Dither : public ::testing::Test {
 protected:
  void SetUp() override {
    if (*tool_path() == '\0') GTEST_SKIP() << "the tool is not built (VORLIX_TOOLS=OFF)";
    char templ[] = "/tmp/vorlix-dither-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') unlink(path(e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir_.c_str());
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  Outcome tool(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv);
  }
  void write(const std::string &name, const std::string &data) const {
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string dir_;
};

// Seven colours, each in a cell of its own of the library's 32 x 32 x 32 lookup.
const uint8_t kColours[7][3] = {{0, 0, 0},     {255, 255, 255}, {200, 30, 30},  {30, 200, 30},
                                {30, 30, 200}, {250, 220, 40},  {120, 120, 120}};

// A palette of 32 colours: the 27 of a coarse grid, far apart, and five reds close to each
// other. Merging the closest colours first would make one red of the five.
Bytes grid_and_reds() {
  Bytes plte;
  for (int k = 0; k < 27; k++)
    for (int ch : {k / 9, k / 3 % 3, k % 3}) plte.push_back(uint8_t(ch * 127 + ch / 2));
  for (int k = 0; k < 5; k++) plte.insert(plte.end(), {uint8_t(200 + 10 * k), 40, 40});
  return plte;
}

TEST_F(Dither, AnImageOfNoMoreColoursThanAskedForKeepsThemAll) {
  auto rgb = [](uint32_t x, uint32_t y) {
    const uint8_t *c = kColours[(x + 3 * y) % 7];
    return std::vector<uint32_t>{c[0], c[1], c[2]};
  };
  auto rgb16 = [&](uint32_t x, uint32_t y) {
    auto v = rgb(x, y);
    for (auto &s : v) s *= 257;
    return v;
  };
  // the five reds of the palette, entries 27 to 31
  auto reds = [](uint32_t x, uint32_t y) { return std::vector<uint32_t>{27 + (x + y) % 5}; };
  Bytes plte32 = grid_and_reds();
  Bytes plte16(plte32.end() - 16 * 3, plte32.end());  // 11 grid colours and the reds
  auto reds16 = [](uint32_t x, uint32_t y) { return std::vector<uint32_t>{11 + (x + y) % 5}; };
  struct Case {
    const char *name;
    Bytes png;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"rgb8", make_png(21, 9, 8, PNG_COLOR_TYPE_RGB, {}, rgb), {"--dither=7"}},
      {"rgb8 room to spare", make_png(21, 9, 8, PNG_COLOR_TYPE_RGB, {}, rgb), {"--dither=200"}},
      {"rgb16", make_png(21, 9, 16, PNG_COLOR_TYPE_RGB, {}, rgb16), {"--dither=8"}},
      {"palette8", make_png(15, 4, 8, PNG_COLOR_TYPE_PALETTE, plte32, reds), {"--dither=8"}},
      {"palette8 full",
       make_png(15, 4, 8, PNG_COLOR_TYPE_PALETTE, plte32, reds),
       {"--dither=5", "--full-dither"}},
      {"palette4", make_png(15, 4, 4, PNG_COLOR_TYPE_PALETTE, plte16, reds16), {"--dither=5"}},
      {"palette4 full",
       make_png(15, 4, 4, PNG_COLOR_TYPE_PALETTE, plte16, reds16),
       {"--dither=6", "--full-dither"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write("in.png", std::string(c.png.begin(), c.png.end()));
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {path("in.png"), path("out.png")});
    Outcome r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    int color_type, entries, most = std::atoi(c.options[0].c_str() + 9);
    png_layout(path("out.png"), &color_type, &entries);
    EXPECT_EQ(color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_GE(entries, 1);
    EXPECT_LE(entries, most);
    Rgb in = decode_rgb(path("in.png")), out = decode_rgb(path("out.png"));
    ASSERT_FALSE(in.samples.empty());
    EXPECT_TRUE(in.samples == out.samples) << "mean error " << mean_error(in, out);
  }
}

TEST_F(Dither, DroppedTransparencyIsNamedInAWarning) {
  const std::string warning = "dithering drops the";
  struct Case {
    const char *file;
    std::vector<std::string> options;
    bool warns;
  };
  const Case cases[] = {
      {"basn6a08", {"--dither=16"}, true},  // RGBA
      {"tbrn2c08", {"--dither=16"}, true},  // RGB with tRNS
      {"tbbn3p08", {"--dither=16"}, true},  // palette with tRNS
      {"tbbn3p08", {"--dither=16", "--full-dither"}, true},
      {"basn6a08", {"--dither=16", "--background=white"}, false},  // composited first
      {"tbrn2c08", {"--dither=16", "--background=#102030"}, false},
      {"basn2c08", {"--dither=16"}, false},  // opaque
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options.back());
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {vt::suite_png(c.file), path("out.png")});
    Outcome r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warns) << r.err;
    EXPECT_EQ(r.err.find("--expand keeps"), std::string::npos) << "no remedy for dithering";
    int color_type, entries;
    png_layout(path("out.png"), &color_type, &entries);
    EXPECT_EQ(color_type, PNG_COLOR_TYPE_PALETTE);
  }
}

#ifdef VORLIX_BENCH_DATA_DIR
const char *bench_dir() { return VORLIX_BENCH_DATA_DIR; }
#else
const char *bench_dir() { return ""; }
#endif
#ifndef VORLIX_REFERENCE_PYTHON
#define VORLIX_REFERENCE_PYTHON ""
#define VORLIX_QUANTIZE_REFERENCE ""
#endif

// The goal for every benchmark image: the tool's mean error at most 1.2 times that of
// Pillow's median cut plus 2 levels (what the 32768-cell lookup may cost), at 256, 64 and 16
// colours. Pillow only ever sees PPM samples; the script refuses to run (status 3, a skip
// here) when a PNG library would be loaded into its process.
TEST_F(Dither, MeanErrorAgainstPillowsMedianCutOnTheBenchmarkImages) {
  std::vector<std::string> files;
  if (DIR *d = opendir(bench_dir())) {
    while (dirent *e = readdir(d))
      if (std::string name = e->d_name; name.size() > 4 && name.ends_with(".png"))
        files.push_back(name);
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) GTEST_SKIP() << "no benchmark images in '" << bench_dir() << "'";
  if (access(VORLIX_REFERENCE_PYTHON, X_OK) != 0)
    GTEST_SKIP() << "no Python at '" << VORLIX_REFERENCE_PYTHON << "' for the reference";
  const char *const colours[] = {"256", "64", "16"};
  std::ostringstream table;
  for (const auto &name : files) {
    std::string file = std::string(bench_dir()) + "/" + name;
    SCOPED_TRACE(name);
    Rgb in = decode_rgb(file);
    ASSERT_FALSE(in.samples.empty());
    std::string ppm = "P6\n" + std::to_string(in.width) + " " + std::to_string(in.height) +
                      "\n255\n" + std::string(in.samples.begin(), in.samples.end());
    write("in.ppm", ppm);
    Outcome ref = spawn(
        {VORLIX_REFERENCE_PYTHON, VORLIX_QUANTIZE_REFERENCE, path("in.ppm"), "256", "64", "16"});
    if (ref.status == 3) GTEST_SKIP() << "no reference: " << ref.err;
    ASSERT_EQ(ref.status, 0) << ref.err;
    std::map<std::string, double> pillow;
    std::istringstream lines(ref.out);
    for (std::string n; lines >> n;) lines >> pillow[n];
    unlink(path("in.ppm").c_str());

    int color_type, entries;
    png_layout(file, &color_type, &entries);
    std::vector<std::vector<std::string>> modes = {{}};
    if (color_type == PNG_COLOR_TYPE_PALETTE) modes.push_back({"--full-dither"});
    for (const auto &mode : modes) {
      table << name << (mode.empty() ? "" : " " + mode[0]) << ":";
      for (const char *n : colours) {
        std::vector<std::string> args = {"convert", std::string("--dither=") + n};
        args.insert(args.end(), mode.begin(), mode.end());
        args.insert(args.end(), {file, path("out.png")});
        Outcome r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        double ours = mean_error(in, decode_rgb(path("out.png")));
        char cell[64];
        snprintf(cell, sizeof cell, "  %s: %.2f (%.2f)", n, ours, pillow[n]);
        table << cell;
        EXPECT_LE(ours, 1.2 * pillow[n] + 2) << n << " colours " << (mode.empty() ? "" : mode[0]);
      }
      table << "\n";
    }
  }
  std::cout << "mean absolute error, vorlix (Pillow's median cut):\n" << table.str();
}

}  // namespace
