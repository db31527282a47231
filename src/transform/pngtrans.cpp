// pngtrans.cpp: requests and row steps shared by reading and writing (BGR order, byte swap,
// packing, shift, interlace handling, mono inversion, filler).
#include "../internal.h"

VORLIX_API void png_set_bgr(png_struct *png_ptr) { png_ptr->transformations |= PNG_BGR; }

VORLIX_API void png_set_swap(png_struct *png_ptr) {
  if (png_ptr->bit_depth == 16) png_ptr->transformations |= PNG_SWAP;
}

// On a read context the row buffers are sized at the row set-up; requests that widen rows
// must come before it.
static bool widening_too_late(png_struct *png_ptr) {
  if (!(png_ptr->flags & PNG_FLAG_ROWS_STARTED)) return false;
  png_warning(png_ptr, "Transformation requested after the row set-up ignored");
  return true;
}

VORLIX_API void png_set_packing(png_struct *png_ptr) {
  if (widening_too_late(png_ptr)) return;
  if (png_ptr->bit_depth < 8) {
    png_ptr->transformations |= PNG_PACKING;
    png_ptr->user_bit_depth = 8;
  }
}

VORLIX_API void png_set_shift(png_struct *png_ptr, const png_color_8 *true_bits) {
  png_ptr->transformations |= PNG_SHIFT;
  png_ptr->shift = *true_bits;
}

// On a read context it may come after the row set-up (png_read_image relies on that), as long
// as no row has been read: the set-up sized the row buffers for widened rows anyway, and only
// the row count it chose must be that of interlace handling. Once rows have been read without
// it, the passes cannot be read over again with it, so the request is ignored.
VORLIX_API int png_set_interlace_handling(png_struct *png_ptr) {
  if (png_ptr->interlace_type == 0) return 1;
  if ((png_ptr->flags & PNG_FLAG_ROWS_STARTED) &&
      !(png_ptr->transformations & PNG_INTERLACE_HANDLING)) {
    if (png_ptr->row_number != 0 || png_ptr->pass != 0 ||
        vorlix::state(png_ptr)->idat == vorlix::kIdatDone) {
      png_warning(png_ptr, "Interlace handling requested after the first row ignored");
      return 7;
    }
    png_ptr->num_rows = png_ptr->height;
  }
  png_ptr->transformations |= PNG_INTERLACE_HANDLING;
  return 7;
}

VORLIX_API void png_set_invert_mono(png_struct *png_ptr) {
  png_ptr->transformations |= PNG_INVERT_MONO;
}

VORLIX_API void png_set_filler(png_struct *png_ptr, uint8_t filler, int location) {
  if (widening_too_late(png_ptr)) return;
  png_ptr->transformations |= PNG_FILLER;
  png_ptr->filler = filler;
  if (location == PNG_FILLER_AFTER)
    png_ptr->flags |= PNG_FLAG_FILLER_AFTER;
  else
    png_ptr->flags &= ~uint32_t(PNG_FLAG_FILLER_AFTER);
  if (png_ptr->color_type == PNG_COLOR_TYPE_RGB && png_ptr->bit_depth == 8)
    png_ptr->user_channels = 4;
}

VORLIX_API void png_set_xrgb(png_struct *png_ptr) { png_set_filler(png_ptr, 0xff, PNG_FILLER_BEFORE); }

VORLIX_API void png_set_rgbx(png_struct *png_ptr) { png_set_filler(png_ptr, 0xff, PNG_FILLER_AFTER); }

namespace {

// Exchanges the first and third samples of every pixel; `Sample` bytes per sample,
// `Channels` samples per pixel.
template <unsigned Sample, unsigned Channels>
void swap_red_blue(uint8_t *row, uint32_t width) {
  constexpr unsigned pixel = Sample * Channels;
  for (uint32_t i = 0; i < width; ++i, row += pixel) {
    for (unsigned b = 0; b < Sample; ++b) {
      uint8_t t = row[b];
      row[b] = row[2 * Sample + b];
      row[2 * Sample + b] = t;
    }
  }
}

}  // namespace

void png_do_bgr(png_row_info *row_info, uint8_t *row) {
  if (row_info == nullptr || row == nullptr || !(row_info->color_type & PNG_COLOR_MASK_COLOR))
    return;
  if (row_info->color_type == PNG_COLOR_TYPE_PALETTE) return;
  bool alpha = row_info->color_type & PNG_COLOR_MASK_ALPHA;
  if (row_info->bit_depth == 8) {
    if (alpha)
      swap_red_blue<1, 4>(row, row_info->width);
    else
      swap_red_blue<1, 3>(row, row_info->width);
  } else if (row_info->bit_depth == 16) {
    if (alpha)
      swap_red_blue<2, 4>(row, row_info->width);
    else
      swap_red_blue<2, 3>(row, row_info->width);
  }
}

void png_do_swap(png_row_info *row_info, uint8_t *row) {
  if (row_info == nullptr || row == nullptr || row_info->bit_depth != 16) return;
  uint64_t samples = uint64_t(row_info->width) * row_info->channels;
  for (uint64_t i = 0; i < samples; ++i, row += 2) {
    uint8_t t = row[0];
    row[0] = row[1];
    row[1] = t;
  }
}

void png_do_invert(png_row_info *row_info, uint8_t *row) {
  if (row_info == nullptr || row == nullptr) return;
  if (row_info->color_type != PNG_COLOR_TYPE_GRAY || row_info->bit_depth != 1) return;
  for (uint32_t i = 0; i < row_info->rowbytes; ++i) row[i] = uint8_t(~row[i]);
}
