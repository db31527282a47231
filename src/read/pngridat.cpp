// pngridat.cpp: the IDAT reader, the one place compressed image data is taken from the stream
// and inflated: it moves from IDAT chunk to IDAT chunk with every check, inflates filtered rows,
// and drains the stream at the end of the image.
//
// Where the reader is lives in the context's own state (IdatMode, see internal.h); within the
// image data, idat_remaining counts the unread data bytes of the current chunk, whose CRC follows
// them, and zstream holds the piece of it that inflate has not consumed yet.
#include <zlib.h>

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

// Gives inflate the next piece of IDAT data: up to zbuf_size bytes of the current chunk.
void feed_idat(png_struct *png_ptr, bool draining) {
  advance_idat(png_ptr, draining);
  const uint32_t n =
      png_ptr->idat_remaining < png_ptr->zbuf_size ? png_ptr->idat_remaining : png_ptr->zbuf_size;
  png_crc_read(png_ptr, png_ptr->zbuf, n);
  png_ptr->zstream->next_in = png_ptr->zbuf;
  png_ptr->zstream->avail_in = n;
  png_ptr->idat_remaining -= n;
}

const char *zlib_message(const z_stream *zs, const char *fallback) {
  return zs->msg != nullptr ? zs->msg : fallback;
}

// zlib checks that a match stays within the data only once it has room to copy it.
bool reaches_before_start(const z_stream *zs) {
  return zs->msg != nullptr && std::strcmp(zs->msg, "invalid distance too far back") == 0;
}

}  // namespace

// Row by row, each row is one loop: inflate into what is left of the row, moving on to the next
// piece of IDAT data whenever inflate has used up the last one, until the row is full. That
// loop, run one row at a time, is what every outcome is defined by.
//
// Asking zlib for several rows per call gives the same bytes and avoids its slow path at every
// row's end, but zlib does not stop at the row ends then, and three things happen there when
// rows are read one at a time:
//   1. the next row's loop takes more IDAT data before its first call when the last piece is
//      used up, even if zlib still had output to give without it;
//   2. zlib has gone on decoding the codes that need no room after the row's last byte (the end
//      of a block, a block header, a length and distance), so an error found there fails the
//      row's own call and the row is not handed on;
//   3. a match that reaches before the start of the data is found only in the next row's call,
//      once there is room to copy it, so the row before it is handed on.
// A call for several rows is therefore given all of the piece but its last byte: at every row
// end it passes, row-by-row reading would still have had input, so (1) never arises inside it.
// When it stops for want of that byte, the call is resumed with it and room only for the rest
// of the current row, as the row's own call would have gone on. (2) and (3) decide which row a
// failure stops at. A stream that ends inside such a call leaves the held-back byte unread,
// which row by row is "Extra compressed data" at the end of that same row's call.
uint32_t inflate_rows(png_struct *png_ptr, RowInflater *r, uint32_t count, const char **failure) {
  z_stream *zs = png_ptr->zstream;
  const uint64_t length = r->length;
  const uint64_t room = r->room < length * count ? r->room : length * count;
  uint32_t done = uint32_t(r->filled / length);
  // A row that ends exactly where the last call stopped is complete only once that call has been
  // finished.
  if (r->resume && r->filled % length == 0 && done > 0) --done;
  *failure = nullptr;

  for (;;) {
    // Rows a call for several went past are complete: row by row, their calls ended with input
    // left and the next one began at once.
    while ((uint64_t(done) + 1) * length < r->filled) ++done;
    const uint64_t row_end = (uint64_t(done) + 1) * length;
    if (r->filled == row_end && !r->resume) {
      if (++done == count) return done;
      continue;
    }
    if (r->filled == room && room < row_end) {
      // The buffer ends inside the row (a staging buffer about to grow): the call stopped where
      // the row's loop would not have.
      r->resume = true;
      return done;
    }
    if (zs->avail_in == 0 && !r->resume) {
      // Moving on to more IDAT data may fail: rows already complete are handed on first.
      if (done > 0) return done;
      feed_idat(png_ptr, false);
    }

    const bool many = !r->resume && zs->avail_in > 1 && room > row_end;
    const uint64_t stop = many ? room : (row_end < room ? row_end : room);
    const uint64_t call_start = r->filled;
    const bool resumed = r->resume;
    zs->next_out = r->buf + r->filled;
    zs->avail_out = uint32_t(stop - r->filled);
    if (many) zs->avail_in -= 1;
    int ret = inflate(zs, Z_PARTIAL_FLUSH);
    if (many) zs->avail_in += 1;
    r->filled = uint64_t(zs->next_out - r->buf);
    r->resume = false;
    // A resumed call may have nothing to add before it needs input.
    if (ret == Z_BUF_ERROR && resumed) ret = Z_OK;

    if (ret == Z_OK) {
      // Stopped for want of the held-back byte: the row being filled had input left.
      if (many && zs->avail_in == 1) r->resume = true;
      continue;
    }

    const char *message;
    bool keeps_last = false;  // the row ending exactly where the call stopped is handed on
    if (ret == Z_STREAM_END) {
      if (!many && r->filled == row_end && zs->avail_in == 0 && png_ptr->idat_remaining == 0) {
        set_idat_mode(png_ptr, kIdatEnded);
        continue;
      }
      message = "Extra compressed data";
    } else {
      message = zlib_message(zs, "Decompression error");
      keeps_last = many && r->filled > call_start && reaches_before_start(zs);
    }
    // Rows wholly inflated before the failure were handed on row by row (their loops ended
    // normally); the row ending at the failure only in the case (3) above.
    uint32_t complete = r->filled == 0 ? 0 : uint32_t((r->filled - 1) / length);
    if (keeps_last && r->filled % length == 0) complete = uint32_t(r->filled / length);
    if (complete < done) complete = done;
    if (complete == 0) png_error(png_ptr, message);
    *failure = message;
    return complete;
  }
}

void inflate_row(png_struct *png_ptr, RowInflater *r) {
  const char *failure;
  while (inflate_rows(png_ptr, r, 1, &failure) == 0) grow_staging_row(png_ptr, r);
}

void drain_idat(png_struct *png_ptr) {
  z_stream *zs = png_ptr->zstream;
  if (state(png_ptr)->idat != kIdatEnded) {
    uint8_t extra;
    zs->next_out = &extra;
    zs->avail_out = 1;
    for (;;) {
      if (zs->avail_in == 0) feed_idat(png_ptr, true);
      int ret = inflate(zs, Z_PARTIAL_FLUSH);
      if (ret == Z_STREAM_END) {
        if (zs->avail_out == 0 || zs->avail_in != 0 || png_ptr->idat_remaining != 0)
          png_error(png_ptr, "Extra compressed data");
        break;
      }
      if (ret != Z_OK) png_error(png_ptr, zlib_message(zs, "Decompression Error"));
      if (zs->avail_out == 0) png_error(png_ptr, "Extra compressed data");
    }
    zs->avail_out = 0;
  }

  if (png_ptr->idat_remaining != 0 || zs->avail_in != 0)
    png_error(png_ptr, "Extra compression data");
  inflateReset(zs);
  set_idat_mode(png_ptr, kIdatDone);
}

}  // namespace vorlix
