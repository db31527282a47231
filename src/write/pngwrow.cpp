// pngwrow.cpp: row encoding: the buffers set up at the first row, pass gathering, filter
// choice, compression into IDAT chunks and the end of the deflate stream.
#include <zlib.h>

#include <cstring>

#include "../internal.h"

using vorlix::alloc_candidate;
using vorlix::deflate_error;
using vorlix::drain_zbuf;
using vorlix::filter_candidate;
using vorlix::filter_cost;
using vorlix::kMaxU32;
using vorlix::kWriteFilters;
using vorlix::pass_columns;
using vorlix::pass_rows;
using vorlix::WriteFilter;

namespace {

// Bytes of the row buffer and the previous-row buffer: the caller's full-width row, or the file
// row if that were ever larger, plus the filter-type byte.
uint64_t row_buffer_size(const png_struct *png_ptr) {
  uint64_t user =
      vorlix::row_bytes(png_ptr->width, unsigned(png_ptr->user_bit_depth) * png_ptr->user_channels);
  uint64_t file = png_ptr->rowbytes;
  return (user > file ? user : file) + 1;
}

}  // namespace

// ---- compression helpers ---------------------------------------------------------------------

void vorlix::deflate_error(png_struct *png_ptr) {
  const char *msg = png_ptr->zstream != nullptr ? png_ptr->zstream->msg : nullptr;
  png_error(png_ptr, msg != nullptr ? msg : "zlib error");
}

void vorlix::drain_zbuf(png_struct *png_ptr, uint32_t length) {
  png_write_IDAT(png_ptr, png_ptr->zbuf, length);
  png_ptr->zstream->next_out = png_ptr->zbuf;
  png_ptr->zstream->avail_out = png_ptr->zbuf_size;
}

bool vorlix::write_rows_done(const png_struct *png_ptr) {
  if (png_ptr->interlace_type != 0) return png_ptr->pass >= 7;
  return png_ptr->num_rows != 0 && png_ptr->row_number >= png_ptr->num_rows;
}

// ---- rows ------------------------------------------------------------------------------------

uint8_t *vorlix::alloc_candidate(png_struct *png_ptr, uint8_t filter_type) {
  auto *row = static_cast<uint8_t *>(png_large_malloc(png_ptr, png_ptr->rowbytes + 1));
  row[0] = filter_type;
  return row;
}

void png_write_start_row(png_struct *png_ptr) {
  uint64_t buf_size = row_buffer_size(png_ptr);
  if (buf_size > kMaxU32) png_error(png_ptr, "Image row size too large");
  // The capacity is kept so that a row layout changed after this point (a late filler or
  // packing request) is refused instead of overrunning the buffers.
  vorlix::state(png_ptr)->row_capacity = uint32_t(buf_size);
  const uint8_t filters = png_ptr->filter_selection;

  // row_buf is the None candidate, with filter type 0 in front of the row.
  png_ptr->row_buf = static_cast<uint8_t *>(png_large_malloc(png_ptr, uint32_t(buf_size)));
  png_ptr->row_buf[0] = 0;
  // The previous row is kept only if a filter that predicts from it is selected now.
  bool keep_prior = false;
  for (const WriteFilter &f : kWriteFilters)
    if (f.needs_prior_row != nullptr && (filters & f.bit)) keep_prior = true;
  if (keep_prior) {
    png_ptr->prev_row = static_cast<uint8_t *>(png_large_malloc(png_ptr, uint32_t(buf_size)));
    std::memset(png_ptr->prev_row, 0, size_t(buf_size));
  }
  for (const WriteFilter &f : kWriteFilters)
    if (f.type != 0 && (filters & f.bit)) png_ptr->*f.candidate = alloc_candidate(png_ptr, f.type);

  if (png_ptr->interlace_type != 0 && !(png_ptr->transformations & PNG_INTERLACE_HANDLING)) {
    png_ptr->num_rows = pass_rows(png_ptr->height, 0);
    png_ptr->user_width = pass_columns(png_ptr->width, 0);
  } else {
    png_ptr->num_rows = png_ptr->height;
    png_ptr->user_width = png_ptr->width;
  }
  png_ptr->zstream->next_out = png_ptr->zbuf;
  png_ptr->zstream->avail_out = png_ptr->zbuf_size;
}

void vorlix::release_write_rows(png_struct *png_ptr) {
  uint8_t **rows[] = {&png_ptr->row_buf, &png_ptr->prev_row,    &png_ptr->sub_row,
                      &png_ptr->up_row,  &png_ptr->average_row, &png_ptr->paeth_row};
  for (uint8_t **row : rows) {
    png_large_free(png_ptr, *row);
    *row = nullptr;
  }
  vorlix::state(png_ptr)->row_capacity = 0;
}

void png_do_write_interlace(png_row_info *row_info, uint8_t *row, int pass) {
  if (row_info == nullptr || row == nullptr || pass < 0 || pass >= 6) return;
  const uint32_t start = uint32_t(png_pass_start[pass]);
  const uint32_t inc = uint32_t(png_pass_inc[pass]);
  const uint32_t width = row_info->width;
  const unsigned depth = row_info->pixel_depth;

  if (depth < 8) {
    // Kept pixels are gathered into `acc` from its top bits down; a byte of output is only
    // stored once full, by which time every input byte at or before it has been read.
    const unsigned mask = (1u << depth) - 1;
    uint8_t *out = row;
    unsigned acc = 0;
    unsigned shift = 8 - depth;
    for (uint32_t i = start; i < width; i += inc) {
      uint64_t bit = uint64_t(i) * depth;
      unsigned value = (row[bit >> 3] >> (8 - depth - unsigned(bit & 7))) & mask;
      acc |= value << shift;
      if (shift == 0) {
        *out++ = uint8_t(acc);
        acc = 0;
        shift = 8 - depth;
      } else {
        shift -= depth;
      }
    }
    if (shift != 8 - depth) *out = uint8_t(acc);
  } else {
    const size_t bytes = depth / 8;
    uint8_t *out = row;
    for (uint32_t i = start; i < width; i += inc) {
      uint8_t *in = row + size_t(i) * bytes;
      if (in != out) std::memcpy(out, in, bytes);  // in lies at least one pixel ahead
      out += bytes;
    }
  }
  row_info->width = pass_columns(width, pass);
  row_info->rowbytes = uint32_t(vorlix::row_bytes(row_info->width, depth));
}

void png_write_find_filter(png_struct *png_ptr, png_row_info *row_info) {
  const uint8_t filters = png_ptr->filter_selection;
  uint8_t *best = png_ptr->row_buf;
  if (filters == PNG_FILTER_NONE) {
    png_write_filtered_row(png_ptr, best);
    return;
  }

  const uint32_t n = row_info->rowbytes;
  const uint32_t bpp = (uint32_t(row_info->pixel_depth) + 7) >> 3;
  const uint8_t *raw = png_ptr->row_buf + 1;
  const uint8_t *prior = png_ptr->prev_row != nullptr ? png_ptr->prev_row + 1 : nullptr;
  uint32_t best_cost = 0xffffffffu;

  if (filters & PNG_FILTER_NONE) best_cost = filter_cost(raw, n);
  // Every selected candidate is built; equal costs keep the earlier filter, so only a strictly
  // smaller cost replaces the best.
  for (const WriteFilter &f : kWriteFilters) {
    uint8_t *candidate = png_ptr->*f.candidate;
    if (f.type == 0 || !(filters & f.bit) || candidate == nullptr) continue;
    if (f.needs_prior_row != nullptr && prior == nullptr) continue;
    const uint32_t cost = filter_candidate(f.type, candidate + 1, raw, prior, n, bpp);
    if (cost < best_cost) {
      best_cost = cost;
      best = candidate;
    }
  }
  png_write_filtered_row(png_ptr, best);
}

void png_write_filtered_row(png_struct *png_ptr, uint8_t *filtered_row) {
  z_stream *zs = png_ptr->zstream;
  zs->next_in = filtered_row;
  zs->avail_in = png_ptr->row_info.rowbytes + 1;
  do {
    if (deflate(zs, Z_NO_FLUSH) != Z_OK) deflate_error(png_ptr);
    if (zs->avail_out == 0) drain_zbuf(png_ptr, png_ptr->zbuf_size);
  } while (zs->avail_in > 0);

  if (png_ptr->prev_row != nullptr) {
    uint8_t *t = png_ptr->prev_row;
    png_ptr->prev_row = png_ptr->row_buf;
    png_ptr->row_buf = t;
  }
  png_write_finish_row(png_ptr);

  png_ptr->rows_since_flush++;
  if (png_ptr->flush_distance != 0 && png_ptr->rows_since_flush >= png_ptr->flush_distance)
    png_write_flush(png_ptr);
}

void png_write_finish_row(png_struct *png_ptr) {
  if (++png_ptr->row_number < png_ptr->num_rows) return;

  if (png_ptr->interlace_type != 0) {
    png_ptr->row_number = 0;
    if (png_ptr->transformations & PNG_INTERLACE_HANDLING) {
      png_ptr->pass++;
    } else {
      // The caller supplies no row for a pass without pixels, so such passes are stepped over.
      do {
        png_ptr->pass++;
        if (png_ptr->pass >= 7) break;
        png_ptr->user_width = pass_columns(png_ptr->width, png_ptr->pass);
        png_ptr->num_rows = pass_rows(png_ptr->height, png_ptr->pass);
      } while (png_ptr->user_width == 0 || png_ptr->num_rows == 0);
    }
    if (png_ptr->pass < 7) {
      if (png_ptr->prev_row != nullptr)
        std::memset(png_ptr->prev_row, 0, vorlix::state(png_ptr)->row_capacity);
      return;
    }
  }

  z_stream *zs = png_ptr->zstream;
  for (;;) {
    int ret = deflate(zs, Z_FINISH);
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK) deflate_error(png_ptr);
    if (zs->avail_out == 0) drain_zbuf(png_ptr, png_ptr->zbuf_size);
  }
  if (zs->avail_out < png_ptr->zbuf_size) drain_zbuf(png_ptr, png_ptr->zbuf_size - zs->avail_out);
  deflateReset(zs);
}
