// pngrcb.cpp: the stores through which the chunk handlers fill a description record.
//
// Every store does nothing when either record is missing; arrays are kept by pointer (the
// context owns them), small records are copied whole.
#include <cstring>

#include "../internal.h"

// Fills the png_info record from values the chunk handlers have already read and checked; the
// stores validate nothing themselves. Apart from the header and the texts, a store ends by setting
// its chunk's bit in valid, which marks those fields as filled. Texts instead collect in an array
// that grows on demand, tEXt and zTXt sharing one path, and num_text tells how many there are.
void png_read_IHDR(png_struct *png_ptr, png_info *info_ptr, uint32_t width, uint32_t height,
                   int bit_depth, int color_type, int compression_type, int filter_type,
                   int interlace_type) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->width = width;
  info_ptr->height = height;
  info_ptr->bit_depth = uint8_t(bit_depth);
  info_ptr->color_type = uint8_t(color_type);
  info_ptr->compression_type = uint8_t(compression_type);
  info_ptr->filter_type = uint8_t(filter_type);
  info_ptr->interlace_type = uint8_t(interlace_type);
  // The order matters here: channels needs color_type, pixel_depth needs channels, and rowbytes
  // needs pixel_depth. For 8-bit RGB this gives 3 channels and 24 bits per pixel.
  info_ptr->channels = vorlix::channels_of(info_ptr->color_type);
  info_ptr->pixel_depth = uint8_t(info_ptr->channels * info_ptr->bit_depth);
  // The IHDR handler has already refused widths whose rows do not fit in 32 bits.
  info_ptr->rowbytes = uint32_t(vorlix::row_bytes(width, info_ptr->pixel_depth));
}

// The record only borrows the palette: release_info does not free it, the context's release does
// when PNG_OWNS_PALETTE is set.
void png_read_PLTE(png_struct *png_ptr, png_info *info_ptr, png_color *palette, int num) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->palette = palette;
  info_ptr->num_palette = uint16_t(num);
  info_ptr->valid |= PNG_INFO_PLTE;
}

void png_read_gAMA(png_struct *png_ptr, png_info *info_ptr, double gamma) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->gamma = float(gamma);
  info_ptr->valid |= PNG_INFO_gAMA;
}

void png_read_sBIT(png_struct *png_ptr, png_info *info_ptr, const png_color_8 *sig_bit) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->sig_bit = *sig_bit;
  info_ptr->valid |= PNG_INFO_sBIT;
}

// The arguments come in the order of the chunk's eight values: x then y for white, red, green and
// blue.
void png_read_cHRM(png_struct *png_ptr, png_info *info_ptr, double white_x, double white_y,
                   double red_x, double red_y, double green_x, double green_y, double blue_x,
                   double blue_y) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->x_white = float(white_x);
  info_ptr->y_white = float(white_y);
  info_ptr->x_red = float(red_x);
  info_ptr->y_red = float(red_y);
  info_ptr->x_green = float(green_x);
  info_ptr->y_green = float(green_y);
  info_ptr->x_blue = float(blue_x);
  info_ptr->y_blue = float(blue_y);
  info_ptr->valid |= PNG_INFO_cHRM;
}

void png_read_tRNS(png_struct *png_ptr, png_info *info_ptr, uint8_t *trans, int num_trans,
                   const png_color_16 *trans_values) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  // A palette image brings an array with one entry per palette index; gray and RGB bring a single
  // colour in trans_values, which must then be non-null. The handler's num_trans is the array
  // length for a palette, 3 for RGB and 1 for gray.
  if (trans != nullptr)
    info_ptr->trans = trans;
  else
    info_ptr->trans_values = *trans_values;
  info_ptr->num_trans = uint16_t(num_trans);
  info_ptr->valid |= PNG_INFO_tRNS;
}

void png_read_bKGD(png_struct *png_ptr, png_info *info_ptr, const png_color_16 *background) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->background = *background;
  info_ptr->valid |= PNG_INFO_bKGD;
}

// No count is stored, because the handler accepts only a histogram with exactly one entry per
// palette colour.
void png_read_hIST(png_struct *png_ptr, png_info *info_ptr, uint16_t *hist) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->hist = hist;
  info_ptr->valid |= PNG_INFO_hIST;
}

void png_read_pHYs(png_struct *png_ptr, png_info *info_ptr, uint32_t res_x, uint32_t res_y,
                   int unit_type) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->x_pixels_per_unit = res_x;
  info_ptr->y_pixels_per_unit = res_y;
  info_ptr->phys_unit_type = uint8_t(unit_type);
  info_ptr->valid |= PNG_INFO_pHYs;
}

// Offsets are signed, unlike the pHYs resolutions: the handler's cast turns stored bytes FF FF FF
// FF into -1.
void png_read_oFFs(png_struct *png_ptr, png_info *info_ptr, int32_t offset_x, int32_t offset_y,
                   int unit_type) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->x_offset = offset_x;
  info_ptr->y_offset = offset_y;
  info_ptr->offset_unit_type = uint8_t(unit_type);
  info_ptr->valid |= PNG_INFO_oFFs;
}

void png_read_tIME(png_struct *png_ptr, png_info *info_ptr, const png_time *mod_time) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  info_ptr->mod_time = *mod_time;
  info_ptr->valid |= PNG_INFO_tIME;
}

// A compression of -1 marks text that was stored uncompressed; the zTXt handler passes 0.
void png_read_tEXt(png_struct *png_ptr, png_info *info_ptr, char *key, char *text,
                   uint32_t text_len) {
  png_read_zTXt(png_ptr, info_ptr, key, text, text_len, -1);
}

// On success the record owns the block that starts at key. As text points into that same block,
// release_info frees key alone.
void png_read_zTXt(png_struct *png_ptr, png_info *info_ptr, char *key, char *text,
                   uint32_t text_len, int compression) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;

  if (info_ptr->num_text >= info_ptr->max_text) {
    // Without an array the counts must be zero, or the buffer described below would claim bytes
    // that do not exist.
    if (info_ptr->text == nullptr) info_ptr->num_text = info_ptr->max_text = 0;
    // The array doubles, from 16 entries: growing by a fixed step would make a stream of many
    // small text chunks cost time quadratic in their number. A refused growth leaves the old
    // array in place for the destroy functions.
    vorlix::GrowBuffer entries{reinterpret_cast<uint8_t *>(info_ptr->text),
                               uint64_t(info_ptr->num_text) * sizeof(png_text),
                               uint64_t(info_ptr->max_text) * sizeof(png_text)};
    // Sizes here are in bytes: room for one more entry, within a total of kMaxU32.
    if (vorlix::reserve(png_ptr, &entries, sizeof(png_text), 16 * sizeof(png_text),
                        vorlix::kMaxU32) == nullptr)
      png_error(png_ptr, "Out of Memory");
    // Growth can move the array, so earlier pointers to entries may no longer hold.
    info_ptr->text = reinterpret_cast<png_text *>(entries.data);
    info_ptr->max_text = int32_t(entries.capacity / sizeof(png_text));
  }

  png_text *entry = &info_ptr->text[info_ptr->num_text];
  entry->compression = compression;
  entry->key = key;
  entry->text = text;
  entry->text_length = text_len;
  // Counted only once filled, since release_info frees the key of each counted entry.
  info_ptr->num_text++;
}
