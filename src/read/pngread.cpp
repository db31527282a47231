// pngread.cpp: read contexts (creation, reset, release), the chunk loops before and after the
// image data, and the row entry points.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../internal.h"

namespace {

// Creation and reset share everything after the version check: the context's own state, zbuf
// and the built-in reader. The library inflates with an inflater of its own (made when the image
// data or a zTXt chunk first needs it), so a read context has no zlib stream: zstream stays null.
void setup_read_context(png_struct *png_ptr) {
  vorlix::create_state(png_ptr);
  png_set_read_fn(png_ptr, nullptr, nullptr);
}

// Frees the text entries of a description record and zero-fills it. Without a context the
// entries go straight back to the heap that png_large_malloc draws on.
void release_info(png_struct *png_ptr, png_info *info_ptr) {
  if (info_ptr == nullptr) return;
  for (int32_t i = 0; info_ptr->text != nullptr && i < info_ptr->num_text; ++i) {
    if (png_ptr != nullptr)
      png_large_free(png_ptr, info_ptr->text[i].key);
    else
      std::free(info_ptr->text[i].key);
  }
  if (png_ptr != nullptr)
    png_large_free(png_ptr, info_ptr->text);
  else
    std::free(info_ptr->text);
  png_info_init(info_ptr);
}

void free_gamma16(png_struct *png_ptr, uint16_t **table) {
  if (table == nullptr) return;
  int32_t shift = png_ptr->gamma_shift;
  int rows = (shift >= 0 && shift <= 8) ? 1 << (8 - shift) : 0;
  for (int i = 0; i < rows; ++i) png_large_free(png_ptr, table[i]);
  png_large_free(png_ptr, table);
}

}  // namespace

vorlix::Inflater *vorlix::context_inflater(png_struct *png_ptr) {
  ContextState *st = state(png_ptr);
  if (st->inflater == nullptr) st->inflater = inflater_create(png_ptr);
  return st->inflater;
}

void vorlix::release_context_inflater(png_struct *png_ptr) {
  ContextState *st = state(png_ptr);
  if (st == nullptr) return;
  inflater_destroy(png_ptr, st->inflater);
  st->inflater = nullptr;
}

VORLIX_API png_struct *png_create_read_struct(const char *user_png_ver, void *error_ptr,
                                              png_error_ptr error_fn, png_error_ptr warn_fn) {
  return vorlix::create_context(user_png_ver, error_ptr, error_fn, warn_fn, setup_read_context);
}

VORLIX_API void png_read_init(png_struct *png_ptr) {
  vorlix::zero_context(png_ptr);
  setup_read_context(png_ptr);
}

namespace {

// Everything a read context and its description records hold goes back to the heap; the
// context's own fields are left as they were.
void release_read_context(png_struct *png_ptr, png_info *info_ptr, png_info *end_info_ptr) {
  release_info(png_ptr, info_ptr);
  release_info(png_ptr, end_info_ptr);
  if (png_ptr == nullptr) return;

  png_large_free(png_ptr, png_ptr->row_buf);  // and prev_row, in the same block
  png_large_free(png_ptr, png_ptr->dither_lookup);
  png_large_free(png_ptr, png_ptr->dither_index);
  png_large_free(png_ptr, png_ptr->gamma_table);
  png_large_free(png_ptr, png_ptr->gamma_from_linear);
  png_large_free(png_ptr, png_ptr->gamma_to_linear);

  if (png_ptr->owned_buffers & PNG_OWNS_PALETTE) png_large_free(png_ptr, png_ptr->palette);
  if (png_ptr->owned_buffers & PNG_OWNS_TRANS) png_large_free(png_ptr, png_ptr->trans);
  if (png_ptr->owned_buffers & PNG_OWNS_HIST) png_large_free(png_ptr, png_ptr->hist);

  free_gamma16(png_ptr, png_ptr->gamma16_table);
  free_gamma16(png_ptr, png_ptr->gamma16_from_linear);
  free_gamma16(png_ptr, png_ptr->gamma16_to_linear);

  // With the inflater, the strip and the text a fatal error interrupted before it reached a
  // description record.
  vorlix::release_context_inflater(png_ptr);
  vorlix::release_state(png_ptr);
}

}  // namespace

VORLIX_API void png_read_destroy(png_struct *png_ptr, png_info *info_ptr, png_info *end_info_ptr) {
  release_read_context(png_ptr, info_ptr, end_info_ptr);
  if (png_ptr != nullptr) vorlix::zero_context_keep_handlers(png_ptr);
}

VORLIX_API void png_destroy_read_struct(png_struct **png_ptr_ptr, png_info **info_ptr_ptr,
                                        png_info **end_info_ptr_ptr) {
  png_struct *png_ptr = png_ptr_ptr != nullptr ? *png_ptr_ptr : nullptr;
  png_info *info_ptr = info_ptr_ptr != nullptr ? *info_ptr_ptr : nullptr;
  png_info *end_info_ptr = end_info_ptr_ptr != nullptr ? *end_info_ptr_ptr : nullptr;
  // png_read_end may fill the record png_read_info filled; given twice, it is released once.
  if (end_info_ptr == info_ptr) end_info_ptr = nullptr;

  // The context is freed below: nothing reads it zeroed.
  release_read_context(png_ptr, info_ptr, end_info_ptr);

  if (info_ptr != nullptr) {
    png_destroy_struct(info_ptr);
    *info_ptr_ptr = nullptr;
    if (end_info_ptr_ptr != nullptr && *end_info_ptr_ptr == info_ptr) *end_info_ptr_ptr = nullptr;
  }
  if (end_info_ptr != nullptr) {
    png_destroy_struct(end_info_ptr);
    *end_info_ptr_ptr = nullptr;
  }
  if (png_ptr != nullptr) {
    png_destroy_struct(png_ptr);
    *png_ptr_ptr = nullptr;
  }
}

// ---- chunk loops ------------------------------------------------------------------------------

namespace {

bool chunk_type_valid(const uint8_t *type) {
  for (int i = 0; i < 4; ++i) {
    uint8_t c = type[i];
    if (!((c >= 65 && c <= 90) || (c >= 97 && c <= 122))) return false;
  }
  return true;
}

bool chunk_is_critical(const uint8_t *type) { return !(type[0] & 0x20); }

// A chunk's header; a length the format forbids is refused before anything else is done with it.
vorlix::ChunkHeader chunk_header(png_struct *png_ptr) {
  const vorlix::ChunkHeader header = vorlix::read_chunk_header(png_ptr);
  if (header.length > vorlix::kMaxChunkLength) png_error(png_ptr, "Invalid chunk length");
  return header;
}

void check_chunk_crc(png_struct *png_ptr) {
  if (!vorlix::chunk_crc_matches(png_ptr)) png_error(png_ptr, "Bad CRC value");
}

using Handler = void (*)(png_struct *, png_info *, uint32_t);

// The chunks with a handler. After the image data only the text and time chunks may come; the
// others are refused there with their message.
struct KnownChunk {
  const uint8_t *type;
  Handler handle;
  const char *after_idat;  // message when the chunk follows the image data; null: allowed
};

constexpr KnownChunk kKnownChunks[] = {
    {png_IHDR, png_handle_IHDR, "Invalid IHDR after IDAT"},
    {png_PLTE, png_handle_PLTE, "Invalid PLTE after IDAT"},
    {png_gAMA, png_handle_gAMA, "Invalid gAMA after IDAT"},
    {png_sBIT, png_handle_sBIT, "Invalid sBIT after IDAT"},
    {png_cHRM, png_handle_cHRM, "Invalid cHRM after IDAT"},
    {png_tRNS, png_handle_tRNS, "Invalid tRNS after IDAT"},
    {png_bKGD, png_handle_bKGD, "Invalid bKGD after IDAT"},
    {png_hIST, png_handle_hIST, "Invalid hIST after IDAT"},
    {png_pHYs, png_handle_pHYs, "Invalid pHYs after IDAT"},
    {png_oFFs, png_handle_oFFs, "Invalid oFFs after IDAT"},
    {png_tIME, png_handle_tIME, nullptr},
    {png_tEXt, png_handle_tEXt, nullptr},
    {png_zTXt, png_handle_zTXt, nullptr},
};

const KnownChunk *find_chunk(const uint8_t *type) {
  for (const KnownChunk &k : kKnownChunks)
    if (vorlix::chunk_is(type, k.type)) return &k;
  return nullptr;
}

}  // namespace

VORLIX_API void png_read_info(png_struct *png_ptr, png_info *info_ptr) {
  uint8_t sig[8];
  png_read_data(png_ptr, sig, 8);
  if (!png_check_sig(sig, 8)) {
    if (png_check_sig(sig, 4)) png_error(png_ptr, "PNG file corrupted by ASCII conversion");
    png_error(png_ptr, "Not a PNG file");
  }

  for (;;) {
    const vorlix::ChunkHeader header = chunk_header(png_ptr);
    const uint8_t *type = header.type;
    const uint32_t length = header.length;

    if (vorlix::chunk_is(type, png_IDAT)) {
      if (!(png_ptr->mode & PNG_HAVE_IHDR)) png_error(png_ptr, "Missing IHDR before IDAT");
      if (png_ptr->color_type == PNG_COLOR_TYPE_PALETTE && !(png_ptr->mode & PNG_HAVE_PLTE))
        png_error(png_ptr, "Missing PLTE before IDAT");
      vorlix::set_idat_mode(png_ptr, vorlix::kIdatData);
      png_ptr->idat_remaining = length;
      return;
    }
    if (vorlix::chunk_is(type, png_IEND)) png_error(png_ptr, "No image in file");
    if (const KnownChunk *known = find_chunk(type)) {
      known->handle(png_ptr, info_ptr, length);
    } else {
      char msg[64];
      if (!chunk_type_valid(type)) {
        std::snprintf(msg, sizeof msg, "Invalid chunk type 0x%02X 0x%02X 0x%02X 0x%02X",
                      unsigned(type[0]), unsigned(type[1]), unsigned(type[2]), unsigned(type[3]));
        png_error(png_ptr, msg);
      }
      if (chunk_is_critical(type)) {
        std::snprintf(msg, sizeof msg, "Unknown critical chunk %c%c%c%c", type[0], type[1], type[2],
                      type[3]);
        png_error(png_ptr, msg);
      }
      png_crc_skip(png_ptr, length);
    }

    check_chunk_crc(png_ptr);
  }
}

VORLIX_API void png_read_end(png_struct *png_ptr, png_info *info_ptr) {
  check_chunk_crc(png_ptr);

  do {
    const vorlix::ChunkHeader header = chunk_header(png_ptr);
    const uint8_t *type = header.type;
    const uint32_t length = header.length;
    const KnownChunk *known = find_chunk(type);

    if (known != nullptr && known->after_idat != nullptr) {
      png_error(png_ptr, known->after_idat);
    } else if (vorlix::chunk_is(type, png_IDAT)) {
      if (length > 0 || (png_ptr->mode & PNG_AFTER_IDAT))
        png_error(png_ptr, "Too many IDAT's found");
    } else if (known != nullptr) {
      png_ptr->mode |= PNG_AFTER_IDAT;
      if (info_ptr == nullptr)
        png_crc_skip(png_ptr, length);
      else
        known->handle(png_ptr, info_ptr, length);
    } else if (vorlix::chunk_is(type, png_IEND)) {
      png_ptr->mode |= PNG_AFTER_IDAT | PNG_HAVE_IEND;
    } else {
      if (!chunk_type_valid(type)) png_error(png_ptr, "Invalid chunk type");
      if (chunk_is_critical(type)) png_error(png_ptr, "Unknown critical chunk");
      png_ptr->mode |= PNG_AFTER_IDAT;
      png_crc_skip(png_ptr, length);
    }

    check_chunk_crc(png_ptr);
  } while (!(png_ptr->mode & PNG_HAVE_IEND));
}

// ---- rows -------------------------------------------------------------------------------------

VORLIX_API void png_start_read_image(png_struct *png_ptr) {
  if (!(png_ptr->flags & PNG_FLAG_ROWS_STARTED)) png_read_start_row(png_ptr);
}

VORLIX_API void png_read_update_info(png_struct *png_ptr, png_info *info_ptr) {
  if (!(png_ptr->flags & PNG_FLAG_ROWS_STARTED)) png_read_start_row(png_ptr);
  png_read_transform_info(png_ptr, info_ptr);
}

VORLIX_API void png_read_row(png_struct *png_ptr, uint8_t *row, uint8_t *display_row) {
  vorlix::read_row(png_ptr, row, display_row);
}

VORLIX_API void png_read_rows(png_struct *png_ptr, uint8_t **row, uint8_t **display_row,
                              uint32_t num_rows) {
  for (uint32_t i = 0; i < num_rows; ++i)
    png_read_row(png_ptr, row != nullptr ? row[i] : nullptr,
                 display_row != nullptr ? display_row[i] : nullptr);
}

// Every row goes the way png_read_row takes it. The row counters already say how many rows each
// pass has (the row set-up, or png_set_interlace_handling before the first row, made them count
// image rows).
VORLIX_API void png_read_image(png_struct *png_ptr, uint8_t **image) {
  const int passes = png_set_interlace_handling(png_ptr);
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t i = 0; i < png_ptr->height; ++i) vorlix::read_row(png_ptr, image[i], nullptr);
}
