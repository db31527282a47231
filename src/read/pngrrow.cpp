// pngrrow.cpp: the row set-up, inflating the filtered rows from the IDAT chunks, unfiltering,
// and the row and pass bookkeeping with the drain at the end of the image.
#include <zlib.h>

#include <cstring>

#include "../internal.h"

using vorlix::kMaxU32;
using vorlix::pass_columns;
using vorlix::pass_rows;
using vorlix::row_bytes;

namespace {

void set_pass_geometry(png_struct *png_ptr) {
  png_ptr->pass_width = pass_columns(png_ptr->width, png_ptr->pass);
  png_ptr->pass_rowbytes = uint32_t(row_bytes(png_ptr->pass_width, png_ptr->pixel_depth) + 1);
}

// The widest pixel, in bits, that the requested transformations can make of a file pixel.
unsigned widest_pixel_depth(const png_struct *png_ptr) {
  uint32_t t = png_ptr->transformations;
  unsigned d = png_ptr->pixel_depth;
  if ((t & PNG_PACKING) && png_ptr->bit_depth < 8) d = 8;
  if (t & PNG_EXPAND) {
    if (png_ptr->color_type == PNG_COLOR_TYPE_PALETTE) {
      d = png_ptr->num_trans != 0 ? 32 : 24;
    } else if (png_ptr->color_type == PNG_COLOR_TYPE_GRAY) {
      if (d < 8) d = 8;
      if (png_ptr->num_trans != 0) d *= 2;
    } else if (png_ptr->color_type == PNG_COLOR_TYPE_RGB && png_ptr->num_trans != 0) {
      d = d * 4 / 3;
    }
  }
  // Grey to RGB is sized before the filler: the filler only ever joins 8-bit RGB, while a
  // 16-bit grey row widened to RGB needs 48 bits however the filler rounded the depth.
  if (t & PNG_GRAY_TO_RGB) {
    if ((png_ptr->num_trans != 0 && (t & PNG_EXPAND)) ||
        png_ptr->color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
      if (d <= 16)
        d = 32;
      else if (d <= 32)
        d = 64;
    } else {
      if (d <= 8)
        d = 24;
      else if (d <= 16)
        d = 48;
    }
  }
  if ((t & PNG_FILLER) && d < 32) d = 32;
  return d;
}

// row_buf's full size: a full-width row at the widest transformed pixel, rounded up to whole
// groups of eight pixels, the filter byte and one pixel of slack.
uint64_t full_row_buf_size(const png_struct *png_ptr) {
  unsigned d = widest_pixel_depth(png_ptr);
  uint64_t w8 = (uint64_t(png_ptr->width) + 7) & ~uint64_t(7);
  return row_bytes(w8, d) + 1 + (d + 7) / 8;
}

// A header alone can ask for rows of gigabytes. Until the stream has delivered the first row,
// row_buf grows with the data inflated so far, from this size on, and prev_row does not exist;
// so a header that promises more than the stream holds fails on the missing data without the
// promised buffers having been allocated.
constexpr uint64_t kRowStagingSize = 65536;

uint32_t staging_size(const png_struct *png_ptr) {
  uint64_t full = full_row_buf_size(png_ptr);
  return uint32_t(full < kRowStagingSize ? full : kRowStagingSize);
}

// Replaces row_buf by a block of `size` bytes that keeps its first `used` bytes.
void regrow_row_buf(png_struct *png_ptr, uint32_t size, uint32_t used) {
  auto *grown = static_cast<uint8_t *>(png_large_malloc(png_ptr, size));
  std::memcpy(grown, png_ptr->row_buf, used);
  png_large_free(png_ptr, png_ptr->row_buf);
  png_ptr->row_buf = grown;
}

}  // namespace

void png_read_start_row(png_struct *png_ptr) {
  png_ptr->zstream->avail_in = 0;
  png_init_read_transformations(png_ptr);

  if (png_ptr->interlace_type != 0) {
    png_ptr->num_rows = (png_ptr->transformations & PNG_INTERLACE_HANDLING)
                            ? png_ptr->height
                            : pass_rows(png_ptr->height, 0);
    set_pass_geometry(png_ptr);
  } else {
    png_ptr->num_rows = png_ptr->height;
    png_ptr->pass_width = png_ptr->width;
    png_ptr->pass_rowbytes = png_ptr->rowbytes + 1;
  }

  if (full_row_buf_size(png_ptr) > kMaxU32)
    png_error(png_ptr, "Image too wide for the requested transformations");

  // Buffers of an earlier image on a reused context would otherwise be lost.
  png_large_free(png_ptr, png_ptr->row_buf);
  png_ptr->row_buf = nullptr;
  png_large_free(png_ptr, png_ptr->prev_row);
  png_ptr->prev_row = nullptr;
  // Only a staging buffer until the first row has arrived; vorlix::inflate_row then makes
  // both buffers full-sized.
  png_ptr->row_buf = static_cast<uint8_t *>(png_large_malloc(png_ptr, staging_size(png_ptr)));

  png_ptr->flags |= PNG_FLAG_ROWS_STARTED;
}

namespace {

// Makes the stream's input non-empty, moving on to the next IDAT chunk when the current one is
// used up. `draining` selects the messages of the end-of-image drain.
void fill_idat_input(png_struct *png_ptr, bool draining) {
  while (png_ptr->idat_remaining == 0) {
    uint8_t buf[8];
    png_read_data(png_ptr, buf, 4);
    if (png_ptr->crc != ~png_get_uint_32(buf)) {
      if (draining)
        png_warning(png_ptr, "Bad CRC value");
      else
        png_error(png_ptr, "Bad CRC value");
    }
    png_read_data(png_ptr, buf, 4);
    png_ptr->idat_remaining = png_get_uint_32(buf);
    png_reset_crc(png_ptr);
    png_crc_read(png_ptr, buf + 4, 4);
    if (!vorlix::chunk_is(buf + 4, png_IDAT))
      png_error(png_ptr, draining ? "Not enough image data" : "Not enough IDATs for image");
    if (png_ptr->idat_remaining > vorlix::kMaxChunkLength)
      png_error(png_ptr, "Invalid chunk length");
  }
  uint32_t n =
      png_ptr->idat_remaining < png_ptr->zbuf_size ? png_ptr->idat_remaining : png_ptr->zbuf_size;
  png_crc_read(png_ptr, png_ptr->zbuf, n);
  png_ptr->zstream->next_in = png_ptr->zbuf;
  png_ptr->zstream->avail_in = n;
  png_ptr->idat_remaining -= n;
}

}  // namespace

// Inflates one filtered row of the current pass straight into row_buf. The first row of an
// image arrives in the growing staging buffer (prev_row still absent); once it is complete, both
// row buffers get their full size.
void vorlix::inflate_row(png_struct *png_ptr) {
  z_stream *zs = png_ptr->zstream;
  const uint32_t want = png_ptr->pass_rowbytes;
  const bool staged = png_ptr->prev_row == nullptr;
  uint32_t room = staged ? staging_size(png_ptr) : want;
  if (room > want) room = want;
  zs->next_out = png_ptr->row_buf;
  zs->avail_out = room;
  for (;;) {
    if (zs->avail_out == 0) {
      if (room == want) break;
      // Staging: the data so far fills the buffer, so it may double.
      uint32_t grown = room > want / 2 ? want : room * 2;
      regrow_row_buf(png_ptr, grown, room);
      zs->next_out = png_ptr->row_buf + room;
      zs->avail_out = grown - room;
      room = grown;
    }
    if (zs->avail_in == 0) fill_idat_input(png_ptr, false);
    int ret = inflate(zs, Z_PARTIAL_FLUSH);
    if (ret == Z_STREAM_END) {
      if (zs->avail_out != 0 || room != want || zs->avail_in != 0 || png_ptr->idat_remaining != 0)
        png_error(png_ptr, "Extra compressed data");
      png_ptr->mode |= PNG_IDAT_ENDED;
      png_ptr->flags |= PNG_FLAG_ZSTREAM_ENDED;
      break;
    }
    if (ret != Z_OK) png_error(png_ptr, zs->msg != nullptr ? zs->msg : "Decompression error");
  }

  // The stream has delivered a whole row: the buffers it asked for are backed by data.
  if (staged) vorlix::full_row_buffers(png_ptr, want);
}

bool vorlix::row_buffers_cheap(const png_struct *png_ptr) {
  return png_ptr->prev_row != nullptr || full_row_buf_size(png_ptr) <= kRowStagingSize;
}

void vorlix::full_row_buffers(png_struct *png_ptr, uint32_t keep) {
  if (png_ptr->prev_row != nullptr) return;
  regrow_row_buf(png_ptr, uint32_t(full_row_buf_size(png_ptr)), keep);
  png_ptr->prev_row = static_cast<uint8_t *>(png_large_malloc(png_ptr, png_ptr->rowbytes + 1));
  std::memset(png_ptr->prev_row, 0, size_t(png_ptr->rowbytes) + 1);
}

void png_read_finish_row(png_struct *png_ptr) {
  png_ptr->row_number++;
  if (png_ptr->row_number < png_ptr->num_rows) return;

  if (png_ptr->interlace_type != 0) {
    png_ptr->row_number = 0;
    std::memset(png_ptr->prev_row, 0, size_t(png_ptr->rowbytes) + 1);
    do {
      png_ptr->pass++;
      if (png_ptr->pass >= 7) break;
      set_pass_geometry(png_ptr);
      if (png_ptr->transformations & PNG_INTERLACE_HANDLING) break;
      png_ptr->num_rows = pass_rows(png_ptr->height, png_ptr->pass);
    } while (png_ptr->pass_width == 0 || png_ptr->num_rows == 0);
    if (png_ptr->pass < 7) return;
  }

  z_stream *zs = png_ptr->zstream;
  if (!(png_ptr->flags & PNG_FLAG_ZSTREAM_ENDED)) {
    uint8_t extra;
    zs->next_out = &extra;
    zs->avail_out = 1;
    for (;;) {
      if (zs->avail_in == 0) fill_idat_input(png_ptr, true);
      int ret = inflate(zs, Z_PARTIAL_FLUSH);
      if (ret == Z_STREAM_END) {
        if (zs->avail_out == 0 || zs->avail_in != 0 || png_ptr->idat_remaining != 0)
          png_error(png_ptr, "Extra compressed data");
        png_ptr->mode |= PNG_IDAT_ENDED;
        break;
      }
      if (ret != Z_OK) png_error(png_ptr, zs->msg != nullptr ? zs->msg : "Decompression Error");
      if (zs->avail_out == 0) png_error(png_ptr, "Extra compressed data");
    }
    zs->avail_out = 0;
  }

  if (png_ptr->idat_remaining != 0 || zs->avail_in != 0)
    png_error(png_ptr, "Extra compression data");
  inflateReset(zs);
  png_ptr->mode |= PNG_IDAT_ENDED;
}

// ---- unfiltering ------------------------------------------------------------------------------

void png_read_filter_row(png_struct *png_ptr, png_row_info *row_info, uint8_t *row,
                         const uint8_t *prev_row, int filter) {
  if (filter == 0) return;
  if (filter < 0 || filter > 4) png_error(png_ptr, "Bad adaptive filter type");
  vorlix::unfilter_row(filter, row, prev_row, row_info->rowbytes, (row_info->pixel_depth + 7u) / 8);
}
