// pngridat.cpp: the IDAT reader, the one place compressed image data is taken from the stream
// and inflated: it moves from IDAT chunk to IDAT chunk with every check, inflates the filtered
// rows of a pass ahead into the strip, unfilters them there, and drains the stream at the end of
// the image.
//
// Where the reader is lives in the context's own state (IdatMode, see internal.h); within the
// image data, idat_remaining counts the unread data bytes of the current chunk, whose CRC follows
// them, and next_in/avail_in hold the piece of it in zbuf that the inflater has not used yet.
//
// Every outcome is defined by reading the rows one at a time: for each row, inflate into what is
// left of the row, moving on to the next piece of IDAT data whenever the inflater has used up the
// last one, until the row is full. The strip inflates as many rows per call as it has room for,
// with the inflater stopping at every row end as a call of one row would have, and so
//   - the source is read only where reading row by row reads it: a piece is fetched when the row
//     asked for is not complete and the last piece is used up; when the input runs out with rows
//     complete, those are handed on first (a failing read then fails in the next row's call);
//   - a failure found while inflating ahead is kept and reported when its row is asked for, the
//     rows before it being handed on as they would have been (the inflater says which row a
//     failure belongs to; see inflate.h);
//   - the end of the stream belongs to the row in whose own call it would have been seen, and
//     PNG_IDAT_ENDED is set when that row is handed on.
// After the last row the source stands just before the last IDAT chunk's CRC (or wherever the
// drain took it), as reading row by row leaves it.
#include <cstring>

#include "../internal.h"

namespace vorlix {

void set_idat_mode(png_struct *png_ptr, IdatMode mode) {
  state(png_ptr)->idat = mode;
  switch (mode) {
    case kIdatData:
      png_ptr->mode |= PNG_HAVE_IDAT;
      break;
    case kIdatEnded:
      png_ptr->mode |= PNG_IDAT_ENDED;
      png_ptr->flags |= PNG_FLAG_ZSTREAM_ENDED;
      break;
    case kIdatDone:
      png_ptr->mode |= PNG_IDAT_ENDED;
      break;
    case kIdatNone:
      break;
  }
}

void advance_idat(png_struct *png_ptr, bool draining) {
  while (png_ptr->idat_remaining == 0) {
    if (!chunk_crc_matches(png_ptr)) {
      if (!draining) png_error(png_ptr, "Bad CRC value");
      png_warning(png_ptr, "Bad CRC value");
    }
    const ChunkHeader next = read_chunk_header(png_ptr);
    png_ptr->idat_remaining = next.length;
    if (!chunk_is(next.type, png_IDAT))
      png_error(png_ptr, draining ? "Not enough image data" : "Not enough IDATs for image");
    if (next.length > kMaxChunkLength) png_error(png_ptr, "Invalid chunk length");
  }
}

namespace {

// Gives the inflater the next piece of IDAT data: up to zbuf_size bytes of the current chunk.
void feed_idat(png_struct *png_ptr, bool draining) {
  advance_idat(png_ptr, draining);
  const uint32_t n =
      png_ptr->idat_remaining < png_ptr->zbuf_size ? png_ptr->idat_remaining : png_ptr->zbuf_size;
  png_crc_read(png_ptr, png_ptr->zbuf, n);
  ContextState *st = state(png_ptr);
  st->next_in = png_ptr->zbuf;
  st->avail_in = n;
  png_ptr->idat_remaining -= n;
}

// One inflater call on the pending input, with room [out, out + room) and stops every `length`
// bytes from `to_stop` on; *made is set to the bytes it wrote.
int inflate_into(png_struct *png_ptr, uint8_t *out, uint32_t room, uint32_t to_stop,
                 uint32_t length, uint32_t *made) {
  ContextState *st = state(png_ptr);
  InflateStream z{};
  z.next_in = st->next_in;
  z.avail_in = st->avail_in;
  z.next_out = out;
  z.avail_out = room;
  z.stop_after = to_stop;
  z.stop_every = length;
  z.history_in_place = true;
  const int ret = inflater_run(st->inflater, &z);
  st->next_in = z.next_in;
  st->avail_in = z.avail_in;
  *made = room - z.avail_out;
  return ret;
}

// Rows of the current pass that carry data (with interlace handling, image rows the pass does
// not carry come without any).
uint32_t pass_data_rows(const png_struct *png_ptr) {
  if (png_ptr->interlace_type == 0) return png_ptr->height;
  if (pass_columns(png_ptr->width, png_ptr->pass) == 0) return 0;
  return pass_rows(png_ptr->height, png_ptr->pass);
}

// The inflater's history: the output a match may reach back to.
constexpr uint64_t kHistory = 32768;
// Room for rows ahead, about this many bytes behind the history (at least one row of the widest
// pass), so that rows are still in the cache when they are unfiltered and handed on. An image
// whose filtered data is smaller is held whole.
constexpr uint64_t kAheadBytes = 262144;
// Until the first row has arrived, the strip grows with the data inflated, from this size on:
// a header alone never makes the reader allocate the rows it promises.
constexpr uint64_t kStagingBytes = 65536;

// The strip's size once the first row has arrived.
uint64_t full_strip_size(const png_struct *png_ptr) {
  uint64_t image = 0, widest = 0;
  for (int pass = 0; pass < (png_ptr->interlace_type != 0 ? 7 : 1); ++pass) {
    const uint32_t cols =
        png_ptr->interlace_type != 0 ? pass_columns(png_ptr->width, pass) : png_ptr->width;
    const uint32_t rows =
        png_ptr->interlace_type != 0 ? pass_rows(png_ptr->height, pass) : png_ptr->height;
    if (cols == 0 || rows == 0) continue;
    const uint64_t length = row_bytes(cols, png_ptr->pixel_depth) + 1;
    image += length * rows;
    if (length > widest) widest = length;
  }
  const uint64_t ahead = widest > kAheadBytes ? widest : kAheadBytes;
  // The drain's byte comes after the image.
  return image < kHistory + ahead ? image + 1 : kHistory + ahead;
}

// Moves the last 32 KiB of the output (all of it when less), and the row being inflated, to the
// front of `out`.
void slide(RowStrip *s) {
  const uint64_t filled = s->out.size;
  uint64_t keep_from = filled > kHistory ? filled - kHistory : 0;
  if (keep_from > s->pending) keep_from = s->pending;
  if (keep_from == 0) return;
  std::memmove(s->out.data, s->out.data + keep_from, size_t(filled - keep_from));
  s->out.size -= keep_from;
  s->pending -= keep_from;
}

// Room in `out` for `more` bytes after the output; false when that needs more than `limit`.
bool room_for(png_struct *png_ptr, RowStrip *s, uint64_t more, uint64_t limit) {
  if (s->out.capacity - s->out.size >= more) return true;
  slide(s);
  if (s->out.capacity - s->out.size >= more) return true;
  return reserve(png_ptr, &s->out, more, 0, limit) != nullptr;
}

// Complete row `k` from `base`, unfiltered (or about to be).
uint8_t *complete_row(RowStrip *s, uint32_t k) {
  if (k < s->in_place) return s->out.data + s->first + uint64_t(k) * s->length;
  return s->rows.data + uint64_t(k - s->in_place) * s->length;
}

// Starts a new pass, or, once every complete row has been handed on, starts the complete rows
// afresh; the last row handed on is kept in prev_row, above the next one.
void make_room(png_struct *png_ptr, RowStrip *s) {
  if (s->pass != png_ptr->pass) {
    // The rows of a pass end where its room ends: the next pass begins at the output's end.
    s->pass = png_ptr->pass;
    s->length = png_ptr->pass_rowbytes;
    s->base = 0;
    s->pending = s->out.size;
  } else {
    if (s->next == 0) return;
    std::memcpy(png_ptr->prev_row, complete_row(s, s->next - 1), s->length);
    s->base += s->next;
  }
  s->in_place = 0;
  s->rows.size = 0;
  s->next = s->complete = s->unfiltered = s->end_row = 0;
  s->failure = nullptr;
}

// What a call that stopped for good tells about the rows: the stream's end, or a failure, each
// belonging to the row whose own call would have met it (see inflate.h). Offsets are from
// `pending`, where the rows counted from `base` begin.
void settle(png_struct *png_ptr, RowStrip *s, int ret, uint64_t call_start, uint64_t room_end) {
  const ContextState *st = state(png_ptr);
  const uint64_t filled = s->out.size - s->pending, length = s->length;
  const bool at_row_end = filled % length == 0 && filled != 0;
  if (ret == kInflateStreamEnd) {
    // The end was seen by the call of the row ending here when this call made that row's last
    // bytes; otherwise by the call of the row it stopped in, with room left there.
    const bool row_full = at_row_end && filled > call_start;
    const uint32_t row = uint32_t(filled / length) - (row_full ? 1 : 0);
    if (!row_full || st->avail_in != 0 || png_ptr->idat_remaining != 0) {
      s->complete = row;
      s->fail_row = row;
      s->failure = "Extra compressed data";
    } else {
      s->complete = row + 1;
      s->end_row = row + 1;
    }
    return;
  }
  const char *message = inflater_message(st->inflater);
  // Rows ending before the failure were complete; the one ending at it only when this call began
  // there or the failure waits for room.
  uint32_t complete = uint32_t(filled / length);
  if (at_row_end && filled != call_start && !inflater_error_needs_room(st->inflater)) --complete;
  s->complete = complete;
  // A failure that belongs to the row after the room is met again by the next call, after the
  // input it would have been given.
  if (uint64_t(complete) * length < room_end) {
    s->fail_row = complete;
    s->failure = message != nullptr ? message : "Decompression error";
  }
}

// Inflates rows until the row at `next` is complete or known to fail, or the input runs out
// with rows complete before it, or the strip is full of complete rows; then copies the complete
// rows into `rows` and unfilters them there.
void fill_strip(png_struct *png_ptr, RowStrip *s) {
  ContextState *st = state(png_ptr);
  make_room(png_ptr, s);
  const uint64_t length = s->length;
  const uint64_t rows_left = pass_data_rows(png_ptr) - s->base;
  const uint64_t full = full_strip_size(png_ptr);
  if (s->out.capacity == 0)
    reserve(png_ptr, &s->out, 1, kStagingBytes < full ? kStagingBytes : full, full);
  for (;;) {
    if (s->complete == rows_left) break;
    if (s->pending + (s->complete + 1) * length > s->out.capacity) {
      if (s->complete > 0) break;  // the complete rows leave the strip first
      slide(s);
      // Until the first row has arrived, a row larger than the strip makes it grow as the data
      // fills it.
      if (s->pending + length > s->out.capacity && s->out.size == s->out.capacity)
        reserve(png_ptr, &s->out, 1, 0, full);
    }
    uint64_t room_rows = (s->out.capacity - s->pending) / length;
    if (room_rows > rows_left) room_rows = rows_left;
    const bool whole_rows = room_rows > s->complete;
    const uint64_t room_end = whole_rows ? room_rows * length : s->out.capacity - s->pending;
    const uint64_t filled = s->out.size - s->pending;
    if (st->avail_in == 0 && !s->resume) {
      if (s->complete > 0) break;  // rows are handed on before more data is read
      feed_idat(png_ptr, false);
    }
    const bool resumed = s->resume;
    uint32_t made;
    int ret = inflate_into(png_ptr, s->out.data + s->out.size, uint32_t(room_end - filled),
                           uint32_t(length - filled % length), uint32_t(length), &made);
    s->out.size += made;
    s->resume = false;
    // A call resumed inside a row may have nothing to add before it needs input.
    if (ret == kInflateBufError && resumed) ret = kInflateOk;
    if (ret == kInflateOk) {
      s->complete = uint32_t((s->out.size - s->pending) / length);
      // The room ended inside the row, where reading row by row would have gone on.
      if (!whole_rows && s->out.size - s->pending == room_end) s->resume = true;
      continue;
    }
    settle(png_ptr, s, ret, filled, room_end);
    break;
  }

  // The data has backed the first row: the full row buffers, and the strip at its full size.
  if (st->rows == RowStage::kBeforeFirstRow && s->complete > 0) {
    full_row_buffers(png_ptr);
    if (full > s->out.capacity) reserve(png_ptr, &s->out, full - s->out.size, 0, full);
  }
  if (s->complete == 0) return;
  // Rows the next matches cannot reach (more than 32 KiB behind the output) are unfiltered where
  // they lie, the others copied out first. The first row of a pass lies below zeros, the first
  // after rows handed on below prev_row.
  s->first = s->pending;
  const uint64_t safe = s->out.size > kHistory ? s->out.size - kHistory : 0;
  uint64_t in_place = safe > s->first ? (safe - s->first) / length : 0;
  if (in_place > s->complete) in_place = s->complete;
  s->in_place = uint32_t(in_place);
  s->pending += uint64_t(s->complete) * length;
  const uint64_t copied = (s->complete - in_place) * length;
  if (copied != 0) {
    // At most the rows the last 32 KiB of the output touch, and never more than the strip
    // holds: room for them in one allocation, no larger than a small image's filtered data.
    uint64_t most = kHistory + png_ptr->rowbytes + 1;
    if (most > full) most = full;
    std::memcpy(reserve(png_ptr, &s->rows, copied, most, kMaxU32),
                s->out.data + s->first + in_place * length, size_t(copied));
    s->rows.size = copied;
  }
  // One run over both, so that the several-row kernels go across from one to the other (after
  // the rows in place lie their filtered copies' bytes, which the kernels' wide loads may touch).
  const uint8_t *above = s->base != 0 ? png_ptr->prev_row : nullptr;
  s->unfiltered = uint32_t(unfilter_rows(st->plan.unfilter, complete_row(s, 0), length - 1, above,
                                         s->complete, s->rows.data, s->in_place));
}

}  // namespace

uint8_t *next_strip_row(png_struct *png_ptr) {
  RowStrip *s = &state(png_ptr)->strip;
  const bool same_pass = s->pass == png_ptr->pass;
  if (same_pass && s->failure != nullptr && s->next == s->fail_row) png_error(png_ptr, s->failure);
  if (!same_pass || s->next == s->complete) {
    fill_strip(png_ptr, s);
    if (s->failure != nullptr && s->next == s->fail_row) png_error(png_ptr, s->failure);
  }
  if (s->next == s->unfiltered) png_error(png_ptr, "Bad adaptive filter type");
  uint8_t *row = complete_row(s, s->next);
  if (++s->next == s->end_row) set_idat_mode(png_ptr, kIdatEnded);
  return row;
}

void drain_idat(png_struct *png_ptr) {
  ContextState *st = state(png_ptr);
  RowStrip *s = &st->strip;
  if (st->idat != kIdatEnded) {
    // The inflater's history stays in place: the byte it may make goes behind it.
    s->pending = s->out.size;
    room_for(png_ptr, s, 1, s->out.capacity + 1);
    for (;;) {
      if (st->avail_in == 0) feed_idat(png_ptr, true);
      uint32_t made;
      const int ret = inflate_into(png_ptr, s->out.data + s->out.size, 1, 0, 0, &made);
      if (ret == kInflateStreamEnd) {
        if (made != 0 || st->avail_in != 0 || png_ptr->idat_remaining != 0)
          png_error(png_ptr, "Extra compressed data");
        break;
      }
      if (ret != kInflateOk) {
        const char *message = inflater_message(st->inflater);
        png_error(png_ptr, message != nullptr ? message : "Decompression Error");
      }
      if (made != 0) png_error(png_ptr, "Extra compressed data");
    }
  }
  if (png_ptr->idat_remaining != 0 || st->avail_in != 0)
    png_error(png_ptr, "Extra compression data");
  inflater_reset(st->inflater);
  set_idat_mode(png_ptr, kIdatDone);
}

}  // namespace vorlix
