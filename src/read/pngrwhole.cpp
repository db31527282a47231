// pngrwhole.cpp: reading a whole non-interlaced image in one inflate pass.
//
// Row by row, inflate() is asked for one row at a time; each call ends with up to 258 bytes
// decoded by zlib's slow path and a copy into its window, which on typical rows costs 10 to 25
// per cent on top of inflating the image in one call. When png_read_image is asked for the
// whole image, zlib's callback interface (inflateBack) can write straight into the 32 KiB window
// that inflate() would allocate anyway and hand the rows over as they complete, at the speed of
// a single call and without any buffer beyond the two rows and zbuf. Every row then goes
// through exactly the steps png_read_row gives it, and the stream is checked with the same
// messages: the zlib header and the Adler-32 trailer, which inflateBack leaves to its caller,
// are checked here. Streams this path does not take on (an unusual zlib header, a window
// smaller than 32 KiB, a first IDAT chunk shorter than the header) go through png_read_row.
#include <zlib.h>

#include <csetjmp>
#include <cstring>

#include "../internal.h"

namespace {

constexpr uint32_t kWindowSize = 32768;

struct WholeImage {
  png_struct *png_ptr;
  uint8_t **image;
  uint32_t have;  // bytes of the current filtered row already in row_buf
  uint32_t adler;
  uint64_t left;        // filtered bytes of the image not yet handed to take_output
  const char *pending;  // a chunk-boundary failure held back until the rows are counted
  bool pending_crc;
};

bool rows_done(const png_struct *png_ptr) { return png_ptr->row_number >= png_ptr->num_rows; }

// Moves on to the next IDAT chunk once the current one is used up: checks the finished chunk's
// CRC and reads the next header. Its messages depend on whether the rows are complete (those of
// png_read_row while they are not, those of the final drain once they are). Returns null when
// the move succeeded, or the failure: "Bad CRC value" (an error while rows are missing, a warning
// in the drain, reported here) or the message for a chunk that is not IDAT.
const char *next_idat(png_struct *png_ptr, bool draining, bool *bad_crc) {
  *bad_crc = false;
  while (png_ptr->idat_remaining == 0) {
    uint8_t buf[8];
    png_read_data(png_ptr, buf, 4);
    if (png_ptr->crc != ~png_get_uint_32(buf)) {
      if (!draining) {
        *bad_crc = true;
        return "Bad CRC value";
      }
      png_warning(png_ptr, "Bad CRC value");
    }
    png_read_data(png_ptr, buf, 4);
    png_ptr->idat_remaining = png_get_uint_32(buf);
    png_reset_crc(png_ptr);
    png_crc_read(png_ptr, buf + 4, 4);
    if (!vorlix::chunk_is(buf + 4, png_IDAT))
      return draining ? "Not enough image data" : "Not enough IDATs for image";
  }
  return nullptr;
}

uint32_t read_zbuf(png_struct *png_ptr) {
  uint32_t n =
      png_ptr->idat_remaining < png_ptr->zbuf_size ? png_ptr->idat_remaining : png_ptr->zbuf_size;
  png_crc_read(png_ptr, png_ptr->zbuf, n);
  png_ptr->idat_remaining -= n;
  return n;
}

// The next piece of IDAT data into zbuf, once every row has been handed over, or before the
// first: then it is known whether the rows are complete.
uint32_t fill_zbuf(png_struct *png_ptr) {
  bool bad_crc;
  if (const char *failure = next_idat(png_ptr, rows_done(png_ptr), &bad_crc))
    png_error(png_ptr, failure);
  return read_zbuf(png_ptr);
}

// inflateBack's input. Rows it has inflated may still sit in its window, so at a chunk boundary
// within the last window's worth of the image it is not known whether the rows are complete.
// A boundary that passes is the same either way; a failure there is held back and no input is
// given, which makes inflateBack hand over what it holds and return, after which the failure is
// reported with the rows counted.
unsigned pull_input(void *desc, z_const unsigned char **buf) {
  auto *w = static_cast<WholeImage *>(desc);
  png_struct *png_ptr = w->png_ptr;
  bool sure = w->left == 0 || w->left > kWindowSize;
  bool bad_crc;
  if (const char *failure = next_idat(png_ptr, w->left == 0, &bad_crc)) {
    if (sure) png_error(png_ptr, failure);
    w->pending = failure;
    w->pending_crc = bad_crc;
    return 0;
  }
  *buf = png_ptr->zbuf;
  return read_zbuf(png_ptr);
}

// What png_read_row does with a row once it is inflated, for a non-interlaced image.
void finish_row(png_struct *png_ptr, uint8_t *image_row) {
  png_row_info *ri = &png_ptr->row_info;
  ri->width = png_ptr->pass_width;
  ri->color_type = png_ptr->color_type;
  ri->bit_depth = png_ptr->bit_depth;
  ri->channels = png_ptr->channels;
  ri->pixel_depth = png_ptr->pixel_depth;
  ri->rowbytes = uint32_t(vorlix::row_bytes(png_ptr->pass_width, png_ptr->pixel_depth));

  png_read_filter_row(png_ptr, ri, png_ptr->row_buf + 1, png_ptr->prev_row + 1,
                      png_ptr->row_buf[0]);
  bool keeps_row = (png_ptr->transformations & ~uint32_t(PNG_INTERLACE_HANDLING)) == 0;
  if (!keeps_row) std::memcpy(png_ptr->prev_row, png_ptr->row_buf, size_t(ri->rowbytes) + 1);
  if (png_ptr->transformations != 0) png_do_read_transformations(png_ptr);
  if (image_row != nullptr) png_combine_row(png_ptr, image_row, 0xff);
  if (keeps_row) {
    uint8_t *unfiltered = png_ptr->row_buf;
    png_ptr->row_buf = png_ptr->prev_row;
    png_ptr->prev_row = unfiltered;
  }
  png_ptr->row_number++;
}

// Splits the inflated bytes into rows; bytes beyond the last row are the "Extra compressed
// data" of the final drain.
int take_output(void *desc, unsigned char *buf, unsigned len) {
  auto *w = static_cast<WholeImage *>(desc);
  png_struct *png_ptr = w->png_ptr;
  w->adler = uint32_t(adler32(w->adler, buf, len));
  w->left = len < w->left ? w->left - len : 0;
  while (len > 0) {
    if (rows_done(png_ptr)) png_error(png_ptr, "Extra compressed data");
    uint32_t want = png_ptr->pass_rowbytes - w->have;
    uint32_t n = len < want ? len : want;
    std::memcpy(png_ptr->row_buf + w->have, buf, n);
    w->have += n;
    buf += n;
    len -= n;
    if (w->have == png_ptr->pass_rowbytes) {
      w->have = 0;
      finish_row(png_ptr, w->image[png_ptr->row_number]);
    }
  }
  return 0;
}

// One byte of the stream after inflateBack has finished, fetching IDAT data as needed.
uint8_t next_stream_byte(png_struct *png_ptr) {
  z_stream *zs = png_ptr->zstream;
  if (zs->avail_in == 0) {
    zs->avail_in = fill_zbuf(png_ptr);
    zs->next_in = png_ptr->zbuf;
  }
  zs->avail_in--;
  return *zs->next_in++;
}

// Puts the context's stream back into the state png_read_row and the chunk handlers expect: a
// fresh inflate stream with nothing in its input.
void restore_inflate(png_struct *png_ptr, uint8_t *window) {
  z_stream *zs = png_ptr->zstream;
  inflateBackEnd(zs);
  png_large_free(png_ptr, window);
  zs->next_in = nullptr;
  zs->avail_in = 0;
  if (inflateInit(zs) != Z_OK)
    png_error(png_ptr, zs->msg != nullptr ? zs->msg : "zlib memory error");
}

}  // namespace

bool vorlix::read_whole_image(png_struct *png_ptr, uint8_t **image) {
  if (png_ptr->interlace_type != 0 || image == nullptr) return false;
  if (!(png_ptr->flags & PNG_FLAG_ROWS_STARTED)) png_read_start_row(png_ptr);
  if (png_ptr->row_number != 0 || png_ptr->pass != 0 || (png_ptr->flags & PNG_FLAG_ZSTREAM_ENDED) ||
      png_ptr->zstream->avail_in != 0 || png_ptr->num_rows != png_ptr->height)
    return false;
  if (!(png_ptr->mode & PNG_HAVE_IDAT)) png_error(png_ptr, "Invalid attempt to read row data");
  // Rows wider than the staging buffer are read row by row until the stream has delivered the
  // first one, so that a header alone cannot make this path allocate its full-sized buffers.
  if (!vorlix::row_buffers_cheap(png_ptr)) return false;
  vorlix::full_row_buffers(png_ptr, 0);

  // The zlib header: method 8, a 32 KiB window, no preset dictionary, a valid check value.
  // Anything else is left to inflate() itself, with the input where it would have found it.
  z_stream *zs = png_ptr->zstream;
  uint32_t n = fill_zbuf(png_ptr);
  zs->next_in = png_ptr->zbuf;
  zs->avail_in = n;
  if (n < 2) return false;
  unsigned cmf = png_ptr->zbuf[0], flg = png_ptr->zbuf[1];
  if ((cmf << 8 | flg) % 31 != 0 || cmf != 0x78 || (flg & 0x20) != 0) return false;

  uint8_t *window = static_cast<uint8_t *>(png_large_malloc(png_ptr, kWindowSize));
  inflateEnd(zs);
  if (inflateBackInit(zs, 15, window) != Z_OK) {
    png_large_free(png_ptr, window);
    zs->next_in = nullptr;
    zs->avail_in = 0;
    if (inflateInit(zs) != Z_OK) png_error(png_ptr, "zlib memory error");
    return false;
  }

  // A fatal error inside zlib's loop comes here first, so that the callback state and its
  // window are released and the context keeps an ordinary inflate stream; then it goes on to
  // the caller's jump buffer.
  jmp_buf caller;
  std::memcpy(caller, png_ptr->jmpbuf, sizeof(jmp_buf));
  if (setjmp(png_ptr->jmpbuf) != 0) {
    std::memcpy(png_ptr->jmpbuf, caller, sizeof(jmp_buf));
    restore_inflate(png_ptr, window);
    longjmp(png_ptr->jmpbuf, 1);
  }

  WholeImage w{png_ptr,
               image,
               0,
               uint32_t(adler32(0, nullptr, 0)),
               uint64_t(png_ptr->num_rows) * png_ptr->pass_rowbytes,
               nullptr,
               false};
  zs->next_in = png_ptr->zbuf + 2;
  zs->avail_in = n - 2;
  int ret = inflateBack(zs, pull_input, &w, take_output, &w);
  if (w.pending != nullptr) {
    // A held-back chunk-boundary failure, now with every inflated row handed over. A bad CRC
    // found once the rows were complete is a warning in the row-by-row drain, which would then
    // go on inflating; the rest of the stream cannot be judged from here, so it stays fatal.
    if (w.pending_crc || !rows_done(png_ptr)) png_error(png_ptr, w.pending);
    png_error(png_ptr, w.pending_crc ? "Bad CRC value" : "Not enough image data");
  }
  if (ret != Z_STREAM_END) {
    const char *fallback = rows_done(png_ptr) ? "Decompression Error" : "Decompression error";
    png_error(png_ptr, zs->msg != nullptr ? zs->msg : fallback);
  }
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored = stored << 8 | next_stream_byte(png_ptr);
  if (stored != w.adler) png_error(png_ptr, "incorrect data check");
  if (zs->avail_in != 0 || png_ptr->idat_remaining != 0)
    png_error(png_ptr, "Extra compressed data");
  if (!rows_done(png_ptr)) {
    // Row by row, a stream that ends with a row short, exactly at a row's end, is found out
    // when the next row asks for more data.
    if (w.have == 0) fill_zbuf(png_ptr);
    png_error(png_ptr, "Extra compressed data");
  }

  std::memcpy(png_ptr->jmpbuf, caller, sizeof(jmp_buf));
  restore_inflate(png_ptr, window);
  png_ptr->mode |= PNG_IDAT_ENDED;
  return true;
}
