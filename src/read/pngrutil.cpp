// pngrutil.cpp: the chunk framing (the one reader of chunk headers and CRCs), the chunk data
// readers every handler consumes its chunk with, and the critical chunk handlers (IHDR, PLTE).
#include <cstring>

#include "../internal.h"

using vorlix::channels_of;
using vorlix::kMaxU32;
using vorlix::require_ihdr;
using vorlix::row_bytes;
using vorlix::skip_chunk;

void vorlix::require_ihdr(png_struct *png_ptr, const char *message) {
  if (!(png_ptr->mode & PNG_HAVE_IHDR)) png_error(png_ptr, message);
}

void vorlix::skip_chunk(png_struct *png_ptr, uint32_t length, const char *warning) {
  png_warning(png_ptr, warning);
  png_crc_skip(png_ptr, length);
}

// ---- chunk data -------------------------------------------------------------------------------

void png_crc_read(png_struct *png_ptr, uint8_t *buf, uint32_t length) {
  png_read_data(png_ptr, buf, length);
  png_calculate_crc(png_ptr, buf, length);
}

void png_crc_skip(png_struct *png_ptr, uint32_t length) {
  while (length > png_ptr->zbuf_size) {
    png_crc_read(png_ptr, png_ptr->zbuf, png_ptr->zbuf_size);
    length -= png_ptr->zbuf_size;
  }
  if (length != 0) png_crc_read(png_ptr, png_ptr->zbuf, length);
}

// ---- chunk framing ----------------------------------------------------------------------------

vorlix::ChunkHeader vorlix::read_chunk_header(png_struct *png_ptr) {
  uint8_t buf[8];
  png_read_data(png_ptr, buf, 8);
  ChunkHeader header;
  header.length = png_get_uint_32(buf);
  std::memcpy(header.type, buf + 4, 4);
  png_reset_crc(png_ptr);
  png_calculate_crc(png_ptr, header.type, 4);
  return header;
}

bool vorlix::chunk_crc_matches(png_struct *png_ptr) {
  uint8_t buf[4];
  png_read_data(png_ptr, buf, 4);
  return png_ptr->crc == ~png_get_uint_32(buf);
}

// ---- critical chunks --------------------------------------------------------------------------

void png_handle_IHDR(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  if (png_ptr->mode != 0) png_error(png_ptr, "Out of place IHDR");
  if (length != 13) png_error(png_ptr, "Invalid IHDR chunk");

  uint8_t buf[13];
  png_crc_read(png_ptr, buf, 13);
  uint32_t width = png_get_uint_32(buf);
  uint32_t height = png_get_uint_32(buf + 4);
  int bit_depth = buf[8];
  int color_type = buf[9];
  int compression_type = buf[10];
  int filter_type = buf[11];
  int interlace_type = buf[12];

  if (width == 0 || height == 0) png_error(png_ptr, "Invalid image size in IHDR");
  if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8 && bit_depth != 16)
    png_error(png_ptr, "Invalid bit depth in IHDR");
  if (color_type == 1 || color_type == 5 || color_type > 6)
    png_error(png_ptr, "Invalid color type in IHDR");
  if (color_type == PNG_COLOR_TYPE_PALETTE && bit_depth > 8)
    png_error(png_ptr, "Invalid color type and bit depth combination in IHDR");
  if ((color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_GRAY_ALPHA ||
       color_type == PNG_COLOR_TYPE_RGB_ALPHA) &&
      bit_depth < 8)
    png_error(png_ptr, "Invalid color type and bit depth in IHDR");
  if (interlace_type > 1) png_error(png_ptr, "Invalid interlace method in IHDR");
  if (compression_type != 0) png_error(png_ptr, "Invalid compression method in IHDR");
  if (filter_type != 0) png_error(png_ptr, "Invalid filter method in IHDR");

  uint8_t channels = channels_of(color_type);
  uint8_t pixel_depth = uint8_t(channels * bit_depth);
  // Every row size of the image is held in 32 bits: the file row rounded up to whole groups of
  // eight pixels (interlace widening), its filter byte and one pixel of slack must fit.
  uint64_t widest =
      row_bytes((uint64_t(width) + 7) & ~uint64_t(7), pixel_depth) + 1 + (pixel_depth + 7) / 8;
  if (widest > kMaxU32) png_error(png_ptr, "Image width in IHDR too large");

  png_ptr->width = width;
  png_ptr->height = height;
  png_ptr->bit_depth = uint8_t(bit_depth);
  png_ptr->interlace_type = uint8_t(interlace_type);
  png_ptr->color_type = uint8_t(color_type);
  png_ptr->channels = channels;
  png_ptr->pixel_depth = pixel_depth;
  png_ptr->rowbytes = uint32_t(row_bytes(width, pixel_depth));

  png_read_IHDR(png_ptr, info_ptr, width, height, bit_depth, color_type, compression_type,
                filter_type, interlace_type);
  png_ptr->mode |= PNG_HAVE_IHDR;
}

void png_handle_PLTE(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before PLTE");
  if (png_ptr->mode & PNG_HAVE_PLTE) png_error(png_ptr, "Multiple PLTE");

  // num_palette is 16 bits wide: a palette of more entries cannot be described, so it is
  // refused like one of a broken length.
  if (length % 3 != 0 || length / 3 > 0xffffu) {
    if (png_ptr->color_type != PNG_COLOR_TYPE_PALETTE)
      return skip_chunk(png_ptr, length, "Invalid palette chunk");
    png_error(png_ptr, "Invalid palette chunk");
  }

  uint32_t num = length / 3;
  // Owned by the context from the moment it exists, so a short read cannot strand it. An empty
  // palette allocates nothing, and there is nothing to own.
  auto *palette = static_cast<png_color *>(png_large_malloc(png_ptr, num * 3));
  png_ptr->palette = palette;
  if (palette != nullptr) png_ptr->owned_buffers |= PNG_OWNS_PALETTE;
  // The entries are the chunk's bytes as they stand: one read, one CRC pass (read entry by entry,
  // a 256-colour palette cost a small image several microseconds).
  static_assert(sizeof(png_color) == 3, "png_color is the three bytes of a PLTE entry");
  if (num != 0) png_crc_read(png_ptr, reinterpret_cast<uint8_t *>(palette), num * 3);

  png_ptr->num_palette = uint16_t(num);
  png_read_PLTE(png_ptr, info_ptr, palette, int(num));
  png_ptr->mode |= PNG_HAVE_PLTE;
}
