// pngrrow.cpp: the rows of the image: the row set-up, the one path every filtered row takes to
// the caller (unfiltering, keeping the previous row, the transformations, widening and merging),
// where the filtered rows come from, and the row and pass bookkeeping.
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

// row_buf's full size: a full-width row at the widest transformed pixel, rounded up to whole
// groups of eight pixels, the filter byte and one pixel of slack.
uint64_t full_row_buf_size(const png_struct *png_ptr) {
  const unsigned d =
      vorlix::walk_layout(png_ptr, vorlix::file_row(png_ptr, png_ptr->width)).widest_depth;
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

bool interlace_handling(const png_struct *png_ptr) {
  return png_ptr->interlace_type != 0 && (png_ptr->transformations & PNG_INTERLACE_HANDLING);
}

// Whether any step changes the row after unfiltering: a transformation, or the widening of a
// pass row to the image's width.
bool row_has_steps(const png_struct *png_ptr) {
  return (png_ptr->transformations & ~uint32_t(PNG_INTERLACE_HANDLING)) != 0 ||
         (interlace_handling(png_ptr) && png_ptr->pass < 6);
}

// The stream has delivered a whole first row: the buffers it asks for are backed by data now.
// Without steps the two buffers get the same size, so that they can trade places instead of the
// row being copied (requests made later only ever add steps).
void full_row_buffers(png_struct *png_ptr, uint32_t keep) {
  const uint32_t size = uint32_t(full_row_buf_size(png_ptr));
  png_ptr->row_buf =
      static_cast<uint8_t *>(vorlix::grow_block(png_ptr, png_ptr->row_buf, keep, size));
  const uint32_t prev_size = row_has_steps(png_ptr) ? png_ptr->rowbytes + 1 : size;
  png_ptr->prev_row = static_cast<uint8_t *>(png_large_malloc(png_ptr, prev_size));
  std::memset(png_ptr->prev_row, 0, prev_size);
  vorlix::state(png_ptr)->rows = vorlix::RowStage::kRows;
}

bool before_first_row(const png_struct *png_ptr) {
  return vorlix::state(png_ptr)->rows == vorlix::RowStage::kBeforeFirstRow;
}

// The one path of a filtered row of the current pass to the caller. `filtered` points at its
// filter byte and `prev` at the previous unfiltered row of the pass (zeros at the pass's start),
// wherever they lie, or is null for a row unfiltered already; `keep` says whether prev_row must
// receive the unfiltered row for the next one (not when the next row finds it where it lies).
void hand_on_row(png_struct *png_ptr, uint8_t *filtered, const uint8_t *prev, bool keep,
                 uint8_t *row, uint8_t *display_row) {
  png_row_info *ri = &png_ptr->row_info;
  ri->width = png_ptr->pass_width;
  ri->color_type = png_ptr->color_type;
  ri->bit_depth = png_ptr->bit_depth;
  ri->channels = png_ptr->channels;
  ri->pixel_depth = png_ptr->pixel_depth;
  ri->rowbytes = uint32_t(row_bytes(png_ptr->pass_width, png_ptr->pixel_depth));
  const size_t bytes = size_t(ri->rowbytes) + 1;

  if (prev != nullptr && filtered[0] != 0) {
    if (filtered[0] > 4) png_error(png_ptr, "Bad adaptive filter type");
    vorlix::state(png_ptr)->plan.unfilter[filtered[0]](filtered + 1, prev + 1, ri->rowbytes);
  }

  const bool steps = row_has_steps(png_ptr);
  const bool in_row_buf = filtered == png_ptr->row_buf;
  if (keep && !(in_row_buf && !steps)) std::memcpy(png_ptr->prev_row, filtered, bytes);
  const uint8_t *pixels = filtered + 1;
  // A pass row goes into `row` as it is; only a display row needs it widened.
  const bool interlaced = interlace_handling(png_ptr);
  const bool widen = interlaced && png_ptr->pass < 6 && display_row != nullptr;
  const bool transforms = (png_ptr->transformations & ~uint32_t(PNG_INTERLACE_HANDLING)) != 0;
  if (transforms || widen) {
    // The steps work in row_buf, which has room for the widest row they make.
    if (!in_row_buf) std::memcpy(png_ptr->row_buf, filtered, bytes);
    if (png_ptr->transformations != 0) png_do_read_transformations(png_ptr);
    pixels = png_ptr->row_buf + 1;
  }

  if (interlaced) {
    if (row != nullptr) vorlix::scatter_pass_row(ri, pixels, row, png_ptr->pass);
    if (widen) png_do_read_interlace(ri, png_ptr->row_buf + 1, png_ptr->pass);
    if (display_row != nullptr)
      vorlix::combine_row(png_ptr, pixels, display_row, png_pass_dsp_mask[png_ptr->pass]);
  } else {
    if (row != nullptr) vorlix::combine_row(png_ptr, pixels, row, 0xff);
    if (display_row != nullptr) vorlix::combine_row(png_ptr, pixels, display_row, 0xff);
  }

  // Row by row without steps, row_buf still holds the unfiltered row: it becomes prev_row.
  if (keep && in_row_buf && !steps) {
    png_ptr->row_buf = png_ptr->prev_row;
    png_ptr->prev_row = filtered;
  }
}

// A display row of an image row that the pass does not carry is filled from the pass's last row
// widened. hand_on_row widens a pass row only when it has a display row to merge it into; read
// without one, the row is still in row_buf at the pass's width (display rows come only through
// png_read_row, which inflates every row into row_buf, and row_buf is not traded before pass 6),
// and is widened here, once. A pass without columns has no row of its own, and its display
// merges fill no column.
void widen_kept_row(png_struct *png_ptr) {
  png_row_info *ri = &png_ptr->row_info;
  if (png_ptr->pass < 6 && png_ptr->pass_width != 0 && ri->width == png_ptr->pass_width)
    png_do_read_interlace(ri, png_ptr->row_buf + 1, png_ptr->pass);
}

// Rows of the current pass that still carry data, this one included.
uint32_t rows_left_in_pass(const png_struct *png_ptr) {
  if (!interlace_handling(png_ptr)) return png_ptr->num_rows - png_ptr->row_number;
  const uint32_t start = uint32_t(png_pass_ystart[png_ptr->pass]);
  const uint32_t inc = uint32_t(png_pass_yinc[png_ptr->pass]);
  const uint32_t r = png_ptr->row_number;
  const uint32_t before = r <= start ? 0 : (r - start + inc - 1) / inc;
  return pass_rows(png_ptr->height, png_ptr->pass) - before;
}

// Rows longer than this are inflated one at a time: zlib's slow path at the end of a row costs
// little next to them.
constexpr uint32_t kBulkRowLimit = 65536;
// Bytes of filtered rows that png_read_image inflates at a time, at least two rows.
constexpr uint32_t kBulkBytes = 131072;

// The next filtered row from `b`, or null when this row is to be inflated on its own. Sets
// `*prev` and `*keep` as hand_on_row takes them.
uint8_t *next_bulk_row(png_struct *png_ptr, vorlix::BulkRows *b, const uint8_t **prev, bool *keep) {
  if (b->whole) return vorlix::next_whole_row(png_ptr, b, prev, keep);
  if (b->next == b->ready) {
    if (b->failure != nullptr) png_error(png_ptr, b->failure);
    if (b->in.buf == nullptr && before_first_row(png_ptr) &&
        vorlix::take_whole_image(png_ptr, b)) {
      // The whole image is in memory: the full row buffers are backed by data.
      full_row_buffers(png_ptr, 0);
      return vorlix::next_whole_row(png_ptr, b, prev, keep);
    }
    const uint32_t length = png_ptr->pass_rowbytes;
    const uint32_t left = rows_left_in_pass(png_ptr);
    if (length > kBulkRowLimit) return nullptr;
    if (b->in.buf == nullptr) {
      // Taken up once the first row has arrived, so that the full row buffers exist.
      if (before_first_row(png_ptr) || left < 2) return nullptr;
      uint32_t rows = kBulkBytes / length < 2 ? 2 : kBulkBytes / length;
      // (At least 2 * length, and above kBulkBytes - length: room for a row of any later pass.)
      // An image without passes needs no more than its rows: a small one is spared the rest.
      if (png_ptr->interlace_type == 0 && left < rows) rows = left;
      const uint32_t size = rows * length;
      vorlix::release_bulk_rows(png_ptr);
      b->in.buf = static_cast<uint8_t *>(png_large_malloc(png_ptr, size));
      png_ptr->current_buffer = b->in.buf;
      png_ptr->current_buffer_size = size;
    } else {
      // Bytes already inflated of the next row move to the front. A fill holds rows of one pass
      // only, so at a new pass nothing is left over.
      const uint64_t used = uint64_t(b->ready) * b->in.length;
      const uint64_t partial = b->in.filled - used;
      if (partial != 0) std::memmove(b->in.buf, b->in.buf + used, size_t(partial));
      b->in.filled = partial;
    }
    b->capacity = png_ptr->current_buffer_size / length;
    b->in.length = length;
    b->in.room = uint64_t(b->capacity) * length;
    b->next = b->ready = 0;
    const uint32_t count = left < b->capacity ? left : b->capacity;
    b->ready = vorlix::inflate_rows(png_ptr, &b->in, count, &b->failure);
  }
  uint8_t *row = b->in.buf + uint64_t(b->next) * b->in.length;
  *prev = b->next == 0 ? png_ptr->prev_row : row - b->in.length;
  ++b->next;
  *keep = b->next == b->ready;
  return row;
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

  // What every row runs, chosen once.
  vorlix::ReadPlan *plan = &vorlix::state(png_ptr)->plan;
  for (int filter = 0; filter < 5; ++filter)
    plan->unfilter[filter] = vorlix::unfilter_kernel(filter, (png_ptr->pixel_depth + 7u) / 8);
  vorlix::plan_read_transformations(png_ptr, vorlix::file_row(png_ptr, png_ptr->width),
                                    &plan->transform);

  // Buffers of an earlier image on a reused context would otherwise be lost.
  png_large_free(png_ptr, png_ptr->row_buf);
  png_ptr->row_buf = nullptr;
  png_large_free(png_ptr, png_ptr->prev_row);
  png_ptr->prev_row = nullptr;
  // Only a staging buffer until the first row has arrived; then both get their full size.
  png_ptr->row_buf = static_cast<uint8_t *>(png_large_malloc(png_ptr, staging_size(png_ptr)));
  vorlix::state(png_ptr)->rows = vorlix::RowStage::kBeforeFirstRow;

  png_ptr->flags |= PNG_FLAG_ROWS_STARTED;
}

void vorlix::grow_staging_row(png_struct *png_ptr, RowInflater *r) {
  GrowBuffer staging{png_ptr->row_buf, r->filled, r->room};
  reserve(png_ptr, &staging, 1, 0, r->length);
  png_ptr->row_buf = r->buf = staging.data;
  r->room = staging.capacity;
}

void vorlix::read_row(png_struct *png_ptr, uint8_t *row, uint8_t *display_row, BulkRows *bulk) {
  if (!(png_ptr->flags & PNG_FLAG_ROWS_STARTED)) png_read_start_row(png_ptr);
  if (vorlix::state(png_ptr)->idat == vorlix::kIdatDone)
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

  const uint8_t *prev = nullptr;
  bool keep = true;
  uint8_t *filtered = bulk != nullptr ? next_bulk_row(png_ptr, bulk, &prev, &keep) : nullptr;
  if (filtered == nullptr) {
    const bool staged = before_first_row(png_ptr);
    RowInflater r{png_ptr->row_buf, png_ptr->pass_rowbytes,
                  staged ? staging_size(png_ptr) : png_ptr->pass_rowbytes, 0, false};
    inflate_row(png_ptr, &r);
    if (staged) full_row_buffers(png_ptr, png_ptr->pass_rowbytes);
    filtered = png_ptr->row_buf;
    prev = png_ptr->prev_row;
    keep = true;
  }
  hand_on_row(png_ptr, filtered, prev, keep, row, display_row);
  png_read_finish_row(png_ptr);
}

void vorlix::release_bulk_rows(png_struct *png_ptr) {
  png_large_free(png_ptr, png_ptr->current_buffer);
  png_ptr->current_buffer = nullptr;
  png_ptr->current_buffer_size = 0;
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
  vorlix::drain_idat(png_ptr);
}

// ---- unfiltering ------------------------------------------------------------------------------

void png_read_filter_row(png_struct *png_ptr, png_row_info *row_info, uint8_t *row,
                         const uint8_t *prev_row, int filter) {
  if (filter == 0) return;
  if (filter < 0 || filter > 4) png_error(png_ptr, "Bad adaptive filter type");
  vorlix::unfilter_row(filter, row, prev_row, row_info->rowbytes, (row_info->pixel_depth + 7u) / 8);
}
