// pngread.cpp: read contexts (creation, reset, release) and the read entry points.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "../internal.h"

namespace {

// Creation and reset share everything after the version check: zbuf, the inflate stream and
// the built-in reader. `full_messages` picks the creation wording of the zlib failures.
void setup_read_context(png_struct *png_ptr, bool full_messages) {
  png_ptr->zbuf_size = 8192;
  png_ptr->zbuf = static_cast<uint8_t *>(png_large_malloc(png_ptr, png_ptr->zbuf_size));
  png_ptr->zstream = static_cast<z_stream *>(png_malloc(png_ptr, sizeof(z_stream)));
  std::memset(png_ptr->zstream, 0, sizeof(z_stream));
  png_ptr->zstream->zalloc = png_zalloc;
  png_ptr->zstream->zfree = png_zfree;
  png_ptr->zstream->opaque = png_ptr;

  switch (inflateInit(png_ptr->zstream)) {
    case Z_OK:
      break;
    case Z_MEM_ERROR:
    case Z_STREAM_ERROR:
      png_error(png_ptr, full_messages ? "zlib memory error" : "zlib memory");
    case Z_VERSION_ERROR:
      png_error(png_ptr, full_messages ? "zlib version error" : "zlib version");
    default:
      png_error(png_ptr, "Unknown zlib error");
  }

  png_ptr->zstream->next_out = png_ptr->zbuf;
  png_ptr->zstream->avail_out = png_ptr->zbuf_size;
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

VORLIX_API png_struct *png_create_read_struct(const char *user_png_ver, void *error_ptr,
                                              png_error_ptr error_fn, png_error_ptr warn_fn) {
  auto *png_ptr = static_cast<png_struct *>(png_create_struct(1));
  if (png_ptr == nullptr) return nullptr;

  if (setjmp(png_ptr->jmpbuf)) {
    png_large_free(png_ptr, png_ptr->zbuf);
    png_free(png_ptr, png_ptr->zstream);
    png_destroy_struct(png_ptr);
    return nullptr;
  }

  png_set_error_fn(png_ptr, error_ptr, error_fn, warn_fn);

  if (user_png_ver == nullptr || user_png_ver[0] != png_vorlix_ver[0])
    png_error(png_ptr, "Incompatible vorlix versions");
  if (std::strcmp(user_png_ver, png_vorlix_ver) != 0)
    png_warning(png_ptr, "Different vorlix versions");

  setup_read_context(png_ptr, true);
  png_ptr->owned_buffers |= PNG_STRUCT_CREATED;
  return png_ptr;
}

VORLIX_API void png_read_init(png_struct *png_ptr) {
  jmp_buf saved;
  std::memcpy(saved, png_ptr->jmpbuf, sizeof(jmp_buf));
  std::memset(png_ptr, 0, sizeof(png_struct));
  std::memcpy(png_ptr->jmpbuf, saved, sizeof(jmp_buf));
  setup_read_context(png_ptr, false);
}

VORLIX_API void png_read_destroy(png_struct *png_ptr, png_info *info_ptr, png_info *end_info_ptr) {
  release_info(png_ptr, info_ptr);
  release_info(png_ptr, end_info_ptr);
  if (png_ptr == nullptr) return;

  png_large_free(png_ptr, png_ptr->zbuf);
  png_large_free(png_ptr, png_ptr->row_buf);
  png_large_free(png_ptr, png_ptr->prev_row);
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

  if (png_ptr->zstream != nullptr) inflateEnd(png_ptr->zstream);
  png_free(png_ptr, png_ptr->zstream);
  png_large_free(png_ptr, png_ptr->save_buffer);
  // A text chunk's buffer that a fatal error interrupted before it reached a description
  // record is parked here by the chunk handlers.
  png_large_free(png_ptr, png_ptr->current_text);

  jmp_buf saved_jmp;
  std::memcpy(saved_jmp, png_ptr->jmpbuf, sizeof(jmp_buf));
  png_error_ptr error_fn = png_ptr->error_fn;
  png_error_ptr warning_fn = png_ptr->warning_fn;
  void *error_ptr = png_ptr->error_ptr;
  std::memset(png_ptr, 0, sizeof(png_struct));
  std::memcpy(png_ptr->jmpbuf, saved_jmp, sizeof(jmp_buf));
  png_ptr->error_fn = error_fn;
  png_ptr->warning_fn = warning_fn;
  png_ptr->error_ptr = error_ptr;
}

VORLIX_API void png_destroy_read_struct(png_struct **png_ptr_ptr, png_info **info_ptr_ptr,
                                        png_info **end_info_ptr_ptr) {
  png_struct *png_ptr = png_ptr_ptr != nullptr ? *png_ptr_ptr : nullptr;
  png_info *info_ptr = info_ptr_ptr != nullptr ? *info_ptr_ptr : nullptr;
  png_info *end_info_ptr = end_info_ptr_ptr != nullptr ? *end_info_ptr_ptr : nullptr;

  png_read_destroy(png_ptr, info_ptr, end_info_ptr);

  if (info_ptr != nullptr) {
    png_destroy_struct(info_ptr);
    *info_ptr_ptr = nullptr;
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
