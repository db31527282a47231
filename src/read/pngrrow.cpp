// pngrrow.cpp: the rows of the image: the row set-up and its plan, the one path every row takes
// from the IDAT reader's strip to the caller (the transformations, widening and merging), and
// the row and pass bookkeeping.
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

// row_buf's full size: a full-width row at the widest transformed pixel, rounded up to whole
// groups of eight pixels, the filter byte and one pixel of slack.
uint64_t full_row_buf_size(const png_struct *png_ptr) {
  const unsigned d =
      vorlix::walk_layout(png_ptr, vorlix::file_row(png_ptr, png_ptr->width)).widest_depth;
  uint64_t w8 = (uint64_t(png_ptr->width) + 7) & ~uint64_t(7);
  return row_bytes(w8, d) + 1 + (d + 7) / 8;
}

bool interlace_handling(const png_struct *png_ptr) {
  return png_ptr->interlace_type != 0 && (png_ptr->transformations & PNG_INTERLACE_HANDLING);
}

// The one path of a row of the current pass to the caller. `unfiltered` points at its filter
// byte in the IDAT reader's strip, where it stays until the next row is asked for.
void hand_on_row(png_struct *png_ptr, const uint8_t *unfiltered, uint8_t *row,
                 uint8_t *display_row) {
  png_row_info *ri = &png_ptr->row_info;
  *ri = vorlix::file_row(png_ptr, png_ptr->pass_width);
  const uint8_t *pixels = unfiltered + 1;
  // A pass row goes into `row` as it is; only a display row needs it widened.
  const bool interlaced = interlace_handling(png_ptr);
  const bool widen = interlaced && png_ptr->pass < 6 && display_row != nullptr;
  const bool transforms = (png_ptr->transformations & ~uint32_t(PNG_INTERLACE_HANDLING)) != 0;
  vorlix::ContextState *st = vorlix::state(png_ptr);
  st->kept_row = nullptr;
  const vorlix::FastChain *chain = &st->plan.transform.chain;
  if (transforms && chain->kernel != nullptr) {
    // A chain reads the row where it lies, and writes it finished straight into the caller's row
    // when nothing else is to be done with it, else into row_buf.
    if (!interlaced && display_row == nullptr && row != nullptr) {
      vorlix::run_fast_chain(png_ptr, chain, pixels, row);
      return;
    }
    vorlix::run_fast_chain(png_ptr, chain, pixels, png_ptr->row_buf + 1);
    pixels = png_ptr->row_buf + 1;
  } else if (transforms || widen) {
    // The steps work in row_buf, which has room for the widest row they make.
    std::memcpy(png_ptr->row_buf, unfiltered, size_t(ri->rowbytes) + 1);
    if (transforms) png_do_read_transformations(png_ptr);
    pixels = png_ptr->row_buf + 1;
  } else if (interlaced && png_ptr->pass < 6) {
    st->kept_row = unfiltered;
  }

  if (interlaced) {
    if (row != nullptr) st->plan.scatter(ri, pixels, row, png_ptr->pass);
    if (widen) png_do_read_interlace(ri, png_ptr->row_buf + 1, png_ptr->pass);
    if (display_row != nullptr)
      vorlix::combine_row(png_ptr, pixels, display_row, png_pass_dsp_mask[png_ptr->pass]);
  } else {
    if (row != nullptr) vorlix::combine_row(png_ptr, pixels, row, 0xff);
    if (display_row != nullptr) vorlix::combine_row(png_ptr, pixels, display_row, 0xff);
  }
}

// A display row of an image row that the pass does not carry is filled from the pass's last row
// widened. hand_on_row widens a pass row only when it has a display row to merge it into, and
// leaves it in the strip when no step needs row_buf: it is brought into row_buf and widened here,
// once. A pass without columns has no row of its own, and its display merges fill no column.
void widen_kept_row(png_struct *png_ptr) {
  vorlix::ContextState *st = vorlix::state(png_ptr);
  if (st->kept_row != nullptr) {
    std::memcpy(png_ptr->row_buf, st->kept_row, png_ptr->pass_rowbytes);
    st->kept_row = nullptr;
  }
  png_row_info *ri = &png_ptr->row_info;
  if (png_ptr->pass < 6 && png_ptr->pass_width != 0 && ri->width == png_ptr->pass_width)
    png_do_read_interlace(ri, png_ptr->row_buf + 1, png_ptr->pass);
}

}  // namespace

void png_read_start_row(png_struct *png_ptr) {
  vorlix::ContextState *st = vorlix::state(png_ptr);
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

  // What every row runs, chosen once.
  vorlix::choose_unfilter_kernels((png_ptr->pixel_depth + 7u) / 8, &st->plan.unfilter);
  vorlix::plan_read_transformations(png_ptr, vorlix::file_row(png_ptr, png_ptr->width),
                                    &st->plan.transform);
  st->plan.scatter = vorlix::scatter_kernel();

  // The inflater, with no input yet; the row buffers come with the first row (next_strip_row).
  vorlix::inflater_reset(vorlix::context_inflater(png_ptr));
  st->avail_in = 0;
  st->strip.pass = -1;
  st->strip.resume = false;
  st->strip.out.size = st->strip.pending = st->strip.rows.size = 0;
  st->rows = vorlix::RowStage::kBeforeFirstRow;

  png_ptr->flags |= PNG_FLAG_ROWS_STARTED;
}

// The several-row unfilter kernels load the pixels of the row above a wider than they are (6-byte
// pixels as 8): prev_row, the row above the first row of a strip, has those bytes beyond its end.
constexpr uint32_t kPrevRowSlack = 8;

// row_buf and prev_row are one block (row_buf first, prev_row at the next cache line), released
// through row_buf.
void vorlix::full_row_buffers(png_struct *png_ptr) {
  const uint64_t size = (full_row_buf_size(png_ptr) + 63) & ~uint64_t(63);
  const uint64_t prev_size = uint64_t(png_ptr->rowbytes) + 1 + kPrevRowSlack;
  if (size + prev_size > kMaxU32)
    png_error(png_ptr, "Image too wide for the requested transformations");
  auto *block = static_cast<uint8_t *>(png_large_malloc(png_ptr, uint32_t(size + prev_size)));
  png_ptr->row_buf = block;
  png_ptr->prev_row = block + size;
  std::memset(png_ptr->prev_row, 0, size_t(prev_size));
  state(png_ptr)->rows = RowStage::kRows;
}

void vorlix::read_row(png_struct *png_ptr, uint8_t *row, uint8_t *display_row) {
  if (!(png_ptr->flags & PNG_FLAG_ROWS_STARTED)) png_read_start_row(png_ptr);
  if (state(png_ptr)->idat == kIdatDone)
    png_error(png_ptr, "Invalid attempt to read a row after the last one");

  if (interlace_handling(png_ptr)) {
    bool merge_display;
    if (!pass_has_row(png_ptr->pass, png_ptr->row_number, png_ptr->width, &merge_display)) {
      if (display_row != nullptr && merge_display) {
        widen_kept_row(png_ptr);
        png_combine_row(png_ptr, display_row, png_pass_dsp_mask[png_ptr->pass]);
      }
      png_read_finish_row(png_ptr);
      return;
    }
  }

  if (!(png_ptr->mode & PNG_HAVE_IDAT)) png_error(png_ptr, "Invalid attempt to read row data");
  hand_on_row(png_ptr, next_strip_row(png_ptr), row, display_row);
  png_read_finish_row(png_ptr);
}

void png_read_finish_row(png_struct *png_ptr) {
  png_ptr->row_number++;
  if (png_ptr->row_number < png_ptr->num_rows) return;

  if (png_ptr->interlace_type != 0) {
    png_ptr->row_number = 0;
    if (png_ptr->prev_row != nullptr)
      std::memset(png_ptr->prev_row, 0, size_t(png_ptr->rowbytes) + 1);
    vorlix::state(png_ptr)->kept_row = nullptr;
    do {
      png_ptr->pass++;
      if (png_ptr->pass >= 7) break;
      set_pass_geometry(png_ptr);
      if (png_ptr->transformations & PNG_INTERLACE_HANDLING) break;
      png_ptr->num_rows = pass_rows(png_ptr->height, png_ptr->pass);
    } while (png_ptr->pass_width == 0 || png_ptr->num_rows == 0);
    if (png_ptr->pass < 7) return;
  }
  vorlix::drain_idat(png_ptr);
}

// ---- unfiltering ------------------------------------------------------------------------------

void png_read_filter_row(png_struct *png_ptr, png_row_info *row_info, uint8_t *row,
                         const uint8_t *prev_row, int filter) {
  if (filter == 0) return;
  if (filter < 0 || filter > 4) png_error(png_ptr, "Bad adaptive filter type");
  vorlix::unfilter_row(filter, row, prev_row, row_info->rowbytes, (row_info->pixel_depth + 7u) / 8);
}
