// colour_helpers.h: small helpers shared by the colour tests: a read context set up by hand,
// 16-bit table lookups and row descriptions.
#ifndef VORLIX_COLOUR_HELPERS_H
#define VORLIX_COLOUR_HELPERS_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal.h"
#include "test_support.h"

namespace ct {

// A read context whose header fields the test fills in; released (tables and all) on scope
// exit, so that the sanitizer build checks the tables against png_read_destroy's idea of them.
struct Context {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  Context() = default;
  Context(int bit_depth, int color_type) {
    png->bit_depth = uint8_t(bit_depth);
    png->color_type = uint8_t(color_type);
  }
  ~Context() { png_destroy_read_struct(&png, nullptr, nullptr); }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  png_struct *operator->() const { return png; }

  void gamma(double file, double screen) {
    png->transformations |= PNG_GAMMA;
    png->gamma = float(file);
    png->screen_gamma = float(screen);
  }
  // Runs the set-up under an armed jump buffer; false when it raised a fatal error.
  bool init() { return VT_GUARDED(png, png_init_read_transformations(png)); }
  bool build() { return VT_GUARDED(png, png_build_gamma_table(png)); }
};

inline uint32_t look16(uint16_t *const *table, uint32_t v, int shift) {
  return table[(v & 0xff) >> shift][v >> 8];
}

inline png_row_info row_info(uint32_t width, int color_type, int bit_depth) {
  png_row_info ri{};
  ri.width = width;
  ri.color_type = uint8_t(color_type);
  ri.bit_depth = uint8_t(bit_depth);
  int channels = color_type == PNG_COLOR_TYPE_RGB         ? 3
                 : color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                 : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                           : 1;
  ri.channels = uint8_t(channels);
  ri.pixel_depth = uint8_t(channels * bit_depth);
  ri.rowbytes = uint32_t((uint64_t(ri.pixel_depth) * width + 7) / 8);
  return ri;
}

// The rounding of the tables: truncate(pow(f, g) * max + 0.5).
inline uint32_t formula(double f, double g, double max) {
  return uint32_t(std::pow(f, g) * max + 0.5);
}

inline std::vector<uint8_t> be16(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

inline uint32_t get16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }

}  // namespace ct

#endif
