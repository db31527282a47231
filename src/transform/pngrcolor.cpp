// pngrcolor.cpp: colour work on read: the one-time set-up of background, gamma tables and
// palette, gamma correction, background compositing and palette dithering.
//
// Placeholder bodies until the colour work lands: the set-up does nothing and the row steps
// leave rows unchanged.
#include "../internal.h"

void png_init_read_transformations(png_struct *) {}

void png_build_gamma_table(png_struct *) {}

void png_do_gamma(png_row_info *, uint8_t *, const uint8_t *, uint16_t *const *, int) {}

void png_do_background(png_row_info *, uint8_t *, const png_color_16 *, const png_color_16 *,
                       const png_color_16 *, const uint8_t *, const uint8_t *, const uint8_t *,
                       uint16_t *const *, uint16_t *const *, uint16_t *const *, int) {}

VORLIX_API void png_set_dither(png_struct *png_ptr, png_color *, int, int, const uint16_t *,
                               int) {
  png_ptr->transformations |= PNG_DITHER;
}

void png_do_dither(png_row_info *, uint8_t *, const uint8_t *, const uint8_t *) {}
