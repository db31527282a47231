// pngwrite.cpp: write contexts, compression and filter settings, flushing, and the write entry
// points (header chunks, rows, end of file, time conversions).
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <ctime>

#include "../internal.h"

namespace {

void setup_write_context(png_struct *png_ptr) {
  vorlix::create_state(png_ptr);
  png_set_write_fn(png_ptr, nullptr, nullptr, nullptr);
}

void write_text_entries(png_struct *png_ptr, png_info *info_ptr) {
  for (int32_t i = 0; info_ptr->text != nullptr && i < info_ptr->num_text; ++i) {
    png_text *t = &info_ptr->text[i];
    if (t->compression < 0)
      png_write_tEXt(png_ptr, t->key, t->text, t->text_length);
    else
      png_write_zTXt(png_ptr, t->key, t->text, t->text_length, t->compression);
  }
}

// How many of `count` per-entry values (transparency, histogram) go with the palette: those of
// the entries PLTE holds when it was cut to what the bit depth can index, all otherwise (the
// writers check the count against the palette as usual). A count the caller's own palette cannot
// hold is passed on whole, so that it is refused as it would be without the cut.
int palette_entries_kept(const png_struct *png_ptr, const png_info *info_ptr, int count) {
  const bool cut = png_ptr->color_type == PNG_COLOR_TYPE_PALETTE &&
                   (png_ptr->mode & PNG_HAVE_PLTE) && png_ptr->num_palette < info_ptr->num_palette;
  return cut && count > png_ptr->num_palette && count <= info_ptr->num_palette
             ? png_ptr->num_palette
             : count;
}

}  // namespace

// ---- contexts --------------------------------------------------------------------------------

VORLIX_API png_struct *png_create_write_struct(const char *user_png_ver, void *error_ptr,
                                               png_error_ptr error_fn, png_error_ptr warn_fn) {
  return vorlix::create_context(user_png_ver, error_ptr, error_fn, warn_fn, setup_write_context);
}

VORLIX_API void png_write_init(png_struct *png_ptr) {
  vorlix::zero_context(png_ptr);
  setup_write_context(png_ptr);
}

VORLIX_API void png_write_destroy(png_struct *png_ptr) {
  if (png_ptr == nullptr) return;
  if (png_ptr->zstream != nullptr) deflateEnd(png_ptr->zstream);
  png_free(png_ptr, png_ptr->zstream);
  vorlix::release_write_rows(png_ptr);
  // With a zTXt chunk's text that a fatal error interrupted.
  vorlix::release_state(png_ptr);

  vorlix::zero_context_keep_handlers(png_ptr);
}

VORLIX_API void png_destroy_write_struct(png_struct **png_ptr_ptr, png_info **info_ptr_ptr) {
  if (info_ptr_ptr != nullptr && *info_ptr_ptr != nullptr) {
    png_destroy_struct(*info_ptr_ptr);
    *info_ptr_ptr = nullptr;
  }
  if (png_ptr_ptr != nullptr && *png_ptr_ptr != nullptr) {
    png_write_destroy(*png_ptr_ptr);
    png_destroy_struct(*png_ptr_ptr);
    *png_ptr_ptr = nullptr;
  }
}

// ---- settings --------------------------------------------------------------------------------

VORLIX_API void png_set_compression_level(png_struct *png_ptr, int level) {
  png_ptr->flags |= PNG_FLAG_CUSTOM_LEVEL;
  png_ptr->compression_level = level;
}

VORLIX_API void png_set_compression_mem_level(png_struct *png_ptr, int mem_level) {
  png_ptr->flags |= PNG_FLAG_CUSTOM_MEM_LEVEL;
  png_ptr->compression_mem_level = mem_level;
}

VORLIX_API void png_set_compression_strategy(png_struct *png_ptr, int strategy) {
  png_ptr->flags |= PNG_FLAG_CUSTOM_STRATEGY;
  png_ptr->compression_strategy = strategy;
}

VORLIX_API void png_set_compression_window_bits(png_struct *png_ptr, int window_bits) {
  if (window_bits > 15) png_warning(png_ptr, "Only compression windows <= 32k supported by PNG");
  png_ptr->flags |= PNG_FLAG_CUSTOM_WINDOW_BITS;
  png_ptr->compression_window_bits = window_bits;
}

VORLIX_API void png_set_compression_method(png_struct *png_ptr, int method) {
  if (method != 8) png_warning(png_ptr, "Only compression method 8 is supported by PNG");
  png_ptr->flags |= PNG_FLAG_CUSTOM_METHOD;
  png_ptr->compression_method = method;
}

VORLIX_API void png_set_filter(png_struct *png_ptr, int method, uint8_t filters) {
  if (method != 0) png_error(png_ptr, "Unknown custom filter method");

  uint8_t &selection = png_ptr->filter_selection;
  if (filters <= 4) {  // one PNG filter type
    selection = vorlix::kWriteFilters[filters].bit;
  } else if (filters <= 7) {
    png_warning(png_ptr, "Unknown custom row filter for method 0");
    selection = PNG_FILTER_NONE;
  } else {  // a set of PNG_FILTER_* bits
    selection = filters;
  }
  if (png_ptr->row_buf == nullptr) return;  // the first row allocates what the selection needs

  // The image is under way: candidates of newly chosen filters are made now. Up, Average and
  // Paeth need the previous row, which is only kept if one of them was chosen at the start.
  for (const vorlix::WriteFilter &f : vorlix::kWriteFilters) {
    if (f.type == 0 || !(selection & f.bit) || png_ptr->*f.candidate != nullptr) continue;
    if (f.needs_prior_row != nullptr && png_ptr->prev_row == nullptr) {
      png_warning(png_ptr, f.needs_prior_row);
      selection = uint8_t(selection & ~f.bit);
    } else {
      png_ptr->*f.candidate = vorlix::alloc_candidate(png_ptr, f.type);
    }
  }
  if (selection == 0) selection = PNG_FILTER_NONE;
}

VORLIX_API void png_set_flush(png_struct *png_ptr, int nrows) {
  png_ptr->flush_distance = nrows < 0 ? 0u : uint32_t(nrows);
}

VORLIX_API void png_write_flush(png_struct *png_ptr) {
  if (png_ptr->row_number == 0 && png_ptr->num_rows == 0) return;  // rows not started
  if (vorlix::write_rows_done(png_ptr)) return;
  // Nothing compressed since the last flush (the rows in between were skipped by the pass, or
  // the automatic flush has just run): everything is out already, and zlib would answer a sync
  // flush with no new input with Z_BUF_ERROR.
  if (png_ptr->rows_since_flush == 0) return;

  z_stream *zs = png_ptr->zstream;
  for (;;) {
    if (deflate(zs, Z_SYNC_FLUSH) != Z_OK) vorlix::deflate_error(png_ptr);
    if (zs->avail_out != 0) break;
    vorlix::drain_zbuf(png_ptr, png_ptr->zbuf_size);
  }
  if (zs->avail_out != png_ptr->zbuf_size)
    vorlix::drain_zbuf(png_ptr, png_ptr->zbuf_size - zs->avail_out);
  png_ptr->rows_since_flush = 0;
  png_flush(png_ptr);
}

// ---- rows ------------------------------------------------------------------------------------

VORLIX_API void png_write_row(png_struct *png_ptr, const uint8_t *row) {
  // Rows before the header would meet no deflate stream, and rows after the last would be
  // compressed into a stream that has already ended; both are caller errors.
  if (!(png_ptr->mode & PNG_HAVE_IHDR)) png_error(png_ptr, "Image header not written before rows");
  if (vorlix::write_rows_done(png_ptr)) png_error(png_ptr, "Too many rows written for the image");

  if (png_ptr->row_buf == nullptr) png_write_start_row(png_ptr);

  if (png_ptr->interlace_type != 0 && (png_ptr->transformations & PNG_INTERLACE_HANDLING)) {
    // A row the pass does not contain is counted and skipped unread.
    bool merge_display = false;
    const bool skip =
        !vorlix::pass_has_row(png_ptr->pass, png_ptr->row_number, png_ptr->width, &merge_display);
    if (skip) {
      png_write_finish_row(png_ptr);
      return;
    }
  }

  png_row_info *ri = &png_ptr->row_info;
  ri->width = png_ptr->user_width;
  ri->color_type = png_ptr->color_type;
  ri->bit_depth = png_ptr->user_bit_depth;
  ri->channels = png_ptr->user_channels;
  ri->pixel_depth = uint8_t(ri->bit_depth * ri->channels);
  const uint64_t bytes = vorlix::row_bytes(ri->width, ri->pixel_depth);
  // The buffers were sized for the caller's layout at the first row; a layout request made
  // later cannot be honoured without overrunning them.
  if (bytes + 1 > vorlix::state(png_ptr)->row_capacity)
    png_error(png_ptr, "Row layout changed after the first row");
  ri->rowbytes = uint32_t(bytes);
  std::memcpy(png_ptr->row_buf + 1, row, ri->rowbytes);

  if (png_ptr->interlace_type != 0 && (png_ptr->transformations & PNG_INTERLACE_HANDLING) &&
      png_ptr->pass < 6) {
    png_do_write_interlace(ri, png_ptr->row_buf + 1, png_ptr->pass);
    if (ri->width == 0) {
      png_write_finish_row(png_ptr);
      return;
    }
  }

  if (png_ptr->transformations != 0) png_do_write_transformations(png_ptr);
  if (ri->rowbytes > png_ptr->rowbytes)
    png_error(png_ptr, "Row layout changed after the first row");

  png_write_find_filter(png_ptr, ri);
}

VORLIX_API void png_write_rows(png_struct *png_ptr, uint8_t **rows, uint32_t num_rows) {
  for (uint32_t i = 0; i < num_rows; ++i) png_write_row(png_ptr, rows[i]);
}

VORLIX_API void png_write_image(png_struct *png_ptr, uint8_t **image) {
  int passes = png_set_interlace_handling(png_ptr);
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t i = 0; i < png_ptr->height; ++i) png_write_row(png_ptr, image[i]);
}

// ---- header and end --------------------------------------------------------------------------

VORLIX_API void png_write_info(png_struct *png_ptr, png_info *info_ptr) {
  // A header the format forbids is refused before the first byte goes out.
  vorlix::check_header_size(png_ptr, info_ptr->width, info_ptr->height, info_ptr->bit_depth,
                            info_ptr->color_type);
  png_write_sig(png_ptr);
  png_write_IHDR(png_ptr, info_ptr->width, info_ptr->height, info_ptr->bit_depth,
                 info_ptr->color_type, info_ptr->compression_type, info_ptr->filter_type,
                 info_ptr->interlace_type);

  const uint32_t valid = info_ptr->valid;
  if (valid & PNG_INFO_gAMA) png_write_gAMA(png_ptr, double(info_ptr->gamma));
  if (valid & PNG_INFO_sBIT) png_write_sBIT(png_ptr, &info_ptr->sig_bit, info_ptr->color_type);
  if (valid & PNG_INFO_cHRM)
    png_write_cHRM(png_ptr, double(info_ptr->x_white), double(info_ptr->y_white),
                   double(info_ptr->x_red), double(info_ptr->y_red), double(info_ptr->x_green),
                   double(info_ptr->y_green), double(info_ptr->x_blue), double(info_ptr->y_blue));
  if (valid & PNG_INFO_PLTE)
    png_write_PLTE(png_ptr, info_ptr->palette, info_ptr->num_palette);
  else if (info_ptr->color_type == PNG_COLOR_TYPE_PALETTE)
    png_error(png_ptr, "Valid palette required for paletted images\n");
  if (valid & PNG_INFO_tRNS)
    png_write_tRNS(png_ptr, info_ptr->trans, &info_ptr->trans_values,
                   palette_entries_kept(png_ptr, info_ptr, info_ptr->num_trans),
                   info_ptr->color_type);
  if (valid & PNG_INFO_bKGD) png_write_bKGD(png_ptr, &info_ptr->background, info_ptr->color_type);
  if (valid & PNG_INFO_hIST)
    png_write_hIST(png_ptr, info_ptr->hist,
                   palette_entries_kept(png_ptr, info_ptr, info_ptr->num_palette));
  if (valid & PNG_INFO_pHYs)
    png_write_pHYs(png_ptr, info_ptr->x_pixels_per_unit, info_ptr->y_pixels_per_unit,
                   info_ptr->phys_unit_type);
  if (valid & PNG_INFO_oFFs)
    png_write_oFFs(png_ptr, info_ptr->x_offset, info_ptr->y_offset, info_ptr->offset_unit_type);
  // Only a time actually written keeps the end record's from being written after the image.
  if ((valid & PNG_INFO_tIME) && png_write_tIME(png_ptr, &info_ptr->mod_time))
    png_ptr->flags |= PNG_FLAG_WROTE_tIME;
  write_text_entries(png_ptr, info_ptr);
}

VORLIX_API void png_write_end(png_struct *png_ptr, png_info *info_ptr) {
  if (!(png_ptr->mode & PNG_HAVE_IDAT)) png_error(png_ptr, "No IDATs written into file");
  // Anything after IEND would make the file invalid; refused before a byte goes out, as rows
  // after the last one are.
  if (png_ptr->mode & PNG_HAVE_IEND) png_error(png_ptr, "Image end already written");
  if (info_ptr != nullptr) {
    if ((info_ptr->valid & PNG_INFO_tIME) && !(png_ptr->flags & PNG_FLAG_WROTE_tIME))
      png_write_tIME(png_ptr, &info_ptr->mod_time);
    write_text_entries(png_ptr, info_ptr);
  }
  png_ptr->mode |= PNG_AFTER_IDAT;
  png_write_IEND(png_ptr);
}

// ---- time ------------------------------------------------------------------------------------

VORLIX_API void png_convert_from_struct_tm(png_time *ptime, const struct tm *ttime) {
  ptime->year = uint16_t(ttime->tm_year + 1900);
  ptime->month = uint8_t(ttime->tm_mon + 1);
  ptime->day = uint8_t(ttime->tm_mday);
  ptime->hour = uint8_t(ttime->tm_hour);
  ptime->minute = uint8_t(ttime->tm_min);
  ptime->second = uint8_t(ttime->tm_sec);
}

VORLIX_API void png_convert_from_time_t(png_time *ptime, time_t ttime) {
  // The re-entrant conversion fills a record of our own, so threads share no static one; a
  // time it cannot convert leaves the caller's record as it was.
  struct tm broken_down;
  if (gmtime_r(&ttime, &broken_down) == nullptr) return;
  png_convert_from_struct_tm(ptime, &broken_down);
}
