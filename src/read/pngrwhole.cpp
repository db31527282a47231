// pngrwhole.cpp: png_read_image's whole-image inflate: the image's compressed data gathered from
// its IDAT chunks and inflated in one call of the library's inflater (inflate/) into the filtered
// image, whose rows then take the one per-row path (read/pngrrow.cpp) like rows inflated by zlib
// row by row.
//
// Every outcome stays the one of reading row by row with zlib. The data is read ahead in exactly
// the pieces the row reader reads it in (zbuf-sized pieces of each chunk's data, its CRC, the
// next chunk's length and type), and what was read is kept (core/pngrio.cpp). The whole-image
// inflate vouches for an image only when
//   - the IDAT chunks ended at a chunk of another type, with every CRC right;
//   - the call inflated all of the data, nothing left over, to exactly the filtered image's
//     size, with the Adler-32 right.
// The inflater takes exactly the streams zlib takes; and how zlib is handed its output does not
// change what it accepts (its window is 32 KiB whatever the stream's header declares, and a
// match may reach back to the first byte of the data however the output was handed out). So
// reading row by row would then have inflated every row and ended the stream in the chunk that
// holds its last byte, leaving that chunk's CRC as the next thing to read: the kept bytes are
// handed back from there, so png_read_end reads that CRC and the next chunk header as it would
// have. Anything else (a failing source, a bad CRC or length, data the call refuses, a stream
// that ends early or late) is read again from memory, from the start, by zlib's row path, which
// reaches zlib's verdict and delivers exactly its rows.
//
// Memory: the compressed data grows with what the source delivers, up to a bound set by the
// image's size (beyond it, zlib's path takes the rest from the source), and the filtered image is
// allocated only when the data could inflate to it (deflate expands at most 1032 to 1), so a
// header's claim alone never allocates.
#include <zlib.h>

#include <atomic>
#include <cstring>

#include "../internal.h"

using vorlix::pass_columns;
using vorlix::pass_rows;
using vorlix::ReadAhead;
using vorlix::row_bytes;

namespace {

std::atomic<bool> g_enabled{true};
thread_local uint64_t t_inflated = 0;

// Bytes of the filtered rows of one pass (the image, when not interlaced).
uint64_t pass_data_size(const png_struct *png_ptr, int pass) {
  if (png_ptr->interlace_type == 0)
    return uint64_t(png_ptr->height) * (row_bytes(png_ptr->width, png_ptr->pixel_depth) + 1);
  const uint32_t cols = pass_columns(png_ptr->width, pass);
  if (cols == 0) return 0;
  return uint64_t(pass_rows(png_ptr->height, pass)) * (row_bytes(cols, png_ptr->pixel_depth) + 1);
}

// Rows of the filtered image unfiltered at a time, so that they are still in the cache when the
// per-row path takes them.
constexpr uint32_t kUnfilterBytes = 65536;

uint64_t filtered_image_size(const png_struct *png_ptr) {
  if (png_ptr->interlace_type == 0) return pass_data_size(png_ptr, 0);
  uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) total += pass_data_size(png_ptr, pass);
  return total;
}

// The whole stream in one call of the context's inflater, the image being its own history.
bool inflate_whole(png_struct *png_ptr, const ReadAhead *ra, uint8_t *image, uint64_t size) {
  vorlix::Inflater *inf = vorlix::context_inflater(png_ptr);
  vorlix::inflater_reset(inf);
  vorlix::InflateStream s{};
  s.next_in = ra->data;
  s.avail_in = uint32_t(ra->data_size);
  s.next_out = image;
  s.avail_out = uint32_t(size);
  s.history_in_place = true;
  const int ret = vorlix::inflater_run(inf, &s);
  return ret == vorlix::kInflateStreamEnd && s.avail_in == 0 && s.avail_out == 0;
}

// Room for `more` bytes of data after what is kept.
void reserve_data(png_struct *png_ptr, ReadAhead *ra, uint64_t more) {
  const uint64_t need = ra->data_size + more;
  if (need <= ra->data_capacity) return;
  uint64_t grown = ra->data_capacity < 16384 ? 16384 : ra->data_capacity * 2;
  if (grown < need) grown = need;
  if (grown > vorlix::kMaxU32) grown = vorlix::kMaxU32;
  ra->data = static_cast<uint8_t *>(
      vorlix::grow_block(png_ptr, ra->data, uint32_t(ra->data_capacity), uint32_t(grown)));
  ra->data_capacity = grown;
}

vorlix::ReadSeam *add_seam(png_struct *png_ptr, ReadAhead *ra) {
  if (ra->seam_count == ra->seam_capacity) {
    const uint32_t grown = ra->seam_capacity < 16 ? 16 : ra->seam_capacity * 2;
    auto *seams = static_cast<vorlix::ReadSeam *>(
        png_large_malloc(png_ptr, uint32_t(grown * sizeof(vorlix::ReadSeam))));
    if (ra->seam_count != 0)
      std::memcpy(seams, ra->seams, ra->seam_count * sizeof(vorlix::ReadSeam));
    png_large_free(png_ptr, ra->seams);
    ra->seams = seams;
    ra->seam_capacity = grown;
  }
  vorlix::ReadSeam *s = &ra->seams[ra->seam_count++];
  std::memset(s, 0, sizeof *s);
  s->data_end = ra->data_size;
  return s;
}

// Reads the image data from the current IDAT chunk on, in the row reader's pieces, keeping every
// byte, while what is kept stays within `limit` bytes (a chunk header counting 12). True when
// the data ended at a chunk of another type with every CRC right; false when the source failed,
// a CRC or a length was wrong, or the limit was reached.
bool gather(png_struct *png_ptr, ReadAhead *ra, uint64_t limit) {
  for (;;) {
    vorlix::ReadSeam *seam = add_seam(png_ptr, ra);
    while (png_ptr->idat_remaining != 0) {
      const uint32_t n = png_ptr->idat_remaining < png_ptr->zbuf_size ? png_ptr->idat_remaining
                                                                      : png_ptr->zbuf_size;
      if (ra->data_size + n + 12 * uint64_t(ra->seam_count) > limit) return false;
      reserve_data(png_ptr, ra, n);
      uint8_t *piece = ra->data + ra->data_size;
      if (!vorlix::read_and_keep_failure(png_ptr, ra, piece, n)) return false;
      png_calculate_crc(png_ptr, piece, n);
      ra->data_size += n;
      png_ptr->idat_remaining -= n;
      seam->data_end = ra->data_size;
    }
    seam->crc = png_ptr->crc;
    uint8_t *b = seam->bytes;
    if (!vorlix::read_and_keep_failure(png_ptr, ra, b, 4)) return false;
    seam->count = 4;
    if (png_ptr->crc != ~png_get_uint_32(b)) return false;
    if (!vorlix::read_and_keep_failure(png_ptr, ra, b + 4, 4)) return false;
    seam->count = 8;
    png_ptr->idat_remaining = png_get_uint_32(b + 4);
    png_reset_crc(png_ptr);
    if (!vorlix::read_and_keep_failure(png_ptr, ra, b + 8, 4)) return false;
    seam->count = 12;
    png_calculate_crc(png_ptr, b + 8, 4);
    if (!vorlix::chunk_is(b + 8, png_IDAT)) return true;
    if (png_ptr->idat_remaining > vorlix::kMaxChunkLength) return false;
  }
}

}  // namespace

bool vorlix::whole_image_inflate(bool on) { return g_enabled.exchange(on); }

uint64_t vorlix::whole_images_inflated() { return t_inflated; }

bool vorlix::take_whole_image(png_struct *png_ptr, BulkRows *b) {
  const z_stream *zs = png_ptr->zstream;
  if (!g_enabled.load(std::memory_order_relaxed) || png_ptr->save_buffer_ptr != nullptr ||
      state(png_ptr)->idat != kIdatData || zs->total_in != 0 || zs->avail_in != 0)
    return false;
  const uint64_t size = filtered_image_size(png_ptr);
  // Streams longer than twice their image are odd enough for zlib to read them from the source.
  uint64_t limit = size * 2 + 65536;
  if (limit > kMaxU32) limit = kMaxU32;

  auto *ra = static_cast<ReadAhead *>(png_malloc(png_ptr, sizeof(ReadAhead)));
  std::memset(ra, 0, sizeof *ra);
  ra->gathering = true;
  set_read_ahead(png_ptr, ra);
  const uint32_t first_length = png_ptr->idat_remaining;
  const uint32_t first_crc = png_ptr->crc;
  const bool ended = gather(png_ptr, ra, limit);
  ra->gathering = false;

  uint8_t *image = nullptr;
  if (ended && size <= kMaxU32 && size <= ra->data_size * 1032 + 1032) {
    // What the doubling left unused goes back before the image joins it.
    ra->data = static_cast<uint8_t *>(shrink_block(ra->data, uint32_t(ra->data_size)));
    ra->data_capacity = ra->data_size;
    // The inflater first: a refusal of its memory must not strand the image's.
    vorlix::context_inflater(png_ptr);
    image = static_cast<uint8_t *>(png_large_malloc(png_ptr, uint32_t(size)));
    const bool whole = inflate_whole(png_ptr, ra, image, size);
    if (!whole) {
      png_large_free(png_ptr, image);
      image = nullptr;
    }
  }
  if (image == nullptr) {
    // zlib's row path reads it all again, from the start of the first chunk's data.
    png_ptr->idat_remaining = first_length;
    png_ptr->crc = first_crc;
    return false;
  }

  // Reading row by row would stop after the data of the chunk holding the stream's last byte.
  uint32_t last = 0;
  while (ra->seams[last].data_end < ra->data_size) ++last;
  ra->seam = last;
  ra->data_pos = ra->data_size;
  ra->seam_pos = 0;
  png_large_free(png_ptr, ra->data);
  ra->data = nullptr;
  png_ptr->crc = ra->seams[last].crc;
  png_ptr->idat_remaining = 0;
  set_idat_mode(png_ptr, kIdatEnded);

  release_bulk_rows(png_ptr);
  png_ptr->current_buffer = image;
  *b = BulkRows{};
  b->whole = true;
  b->in.buf = image;
  ++t_inflated;
  return true;
}

uint8_t *vorlix::next_whole_row(png_struct *png_ptr, BulkRows *b, const uint8_t **prev,
                                bool *keep) {
  const uint32_t length = png_ptr->pass_rowbytes;
  if (b->next == b->ready) {
    // A new pass: its rows follow those of the passes before it.
    b->block = 0;
    for (int pass = 0; png_ptr->interlace_type != 0 && pass < png_ptr->pass; ++pass)
      b->block += pass_data_size(png_ptr, pass);
    b->ready =
        png_ptr->interlace_type != 0 ? pass_rows(png_ptr->height, png_ptr->pass) : png_ptr->height;
    b->next = b->unfiltered = 0;
    b->in.length = length;
  }
  uint8_t *block = b->in.buf + b->block;
  uint8_t *row = block + uint64_t(b->next) * length;
  *keep = false;
  *prev = nullptr;  // unfiltered already
  if (b->next == b->unfiltered) {
    const uint32_t group = kUnfilterBytes / length < 1 ? 1 : kUnfilterBytes / length;
    const uint32_t last = b->ready - b->next < group ? b->ready : b->next + group;
    b->unfiltered =
        uint32_t(unfilter_rows(block, length - 1, (png_ptr->pixel_depth + 7u) / 8, b->next, last));
    // A row with a filter type that does not exist goes on filtered, to be refused there.
    if (b->unfiltered == b->next) *prev = png_ptr->prev_row;
  }
  ++b->next;
  return row;
}
