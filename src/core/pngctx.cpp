// pngctx.cpp: the parts of a context's life that reading and writing share: creation with the
// version check, the library's own state of the context, and the two ways of clearing a record.
#include <csetjmp>
#include <cstring>

#include "../internal.h"

png_struct *vorlix::create_context(const char *user_png_ver, void *error_ptr,
                                   png_error_ptr error_fn, png_error_ptr warn_fn,
                                   void (*setup)(png_struct *)) {
  auto *png_ptr = static_cast<png_struct *>(png_create_struct(1));
  if (png_ptr == nullptr) return nullptr;

  // Armed only while this call runs: the caller arms it again before its own calls.
  if (setjmp(png_ptr->jmpbuf)) {
    release_state(png_ptr);
    png_free(png_ptr, png_ptr->zstream);
    png_destroy_struct(png_ptr);
    return nullptr;
  }

  png_set_error_fn(png_ptr, error_ptr, error_fn, warn_fn);

  if (user_png_ver == nullptr || user_png_ver[0] != png_vorlix_ver[0])
    png_error(png_ptr, "Incompatible vorlix versions");
  if (std::strcmp(user_png_ver, png_vorlix_ver) != 0)
    png_warning(png_ptr, "Different vorlix versions");

  setup(png_ptr);
  png_ptr->owned_buffers |= PNG_STRUCT_CREATED;
  return png_ptr;
}

// The state and `zbuf` share one block, the buffer behind the state at a cache line's boundary:
// both live exactly as long as the context, and a small image's decode pays for one allocation
// fewer. Only the state is zeroed; the buffer is written before it is read.
constexpr uint32_t kZbufOffset = (uint32_t(sizeof(vorlix::ContextState)) + 63u) & ~63u;

void vorlix::create_state(png_struct *png_ptr) {
  auto *block = static_cast<uint8_t *>(png_malloc(png_ptr, kZbufOffset + kZbufSize));
  std::memset(block, 0, sizeof(ContextState));
  png_ptr->current_buffer_ptr = block;
  png_ptr->zbuf_size = kZbufSize;
  png_ptr->zbuf = block + kZbufOffset;
}

void vorlix::release_state(png_struct *png_ptr) {
  ContextState *st = state(png_ptr);
  if (st == nullptr) return;
  release_buffer(png_ptr, &st->strip.out);
  release_buffer(png_ptr, &st->strip.rows);
  release_buffer(png_ptr, &st->chunk_text);
  release_buffer(png_ptr, &st->ztxt_text);
  release_buffer(png_ptr, &st->ztxt_deflated);
  png_free(png_ptr, st);  // and zbuf with it
  png_ptr->current_buffer_ptr = nullptr;
  png_ptr->zbuf = nullptr;
  png_ptr->zbuf_size = 0;
}

void vorlix::zero_context(png_struct *png_ptr) {
  jmp_buf saved;
  std::memcpy(saved, png_ptr->jmpbuf, sizeof(jmp_buf));
  std::memset(png_ptr, 0, sizeof(png_struct));
  std::memcpy(png_ptr->jmpbuf, saved, sizeof(jmp_buf));
}

void vorlix::zero_context_keep_handlers(png_struct *png_ptr) {
  png_error_ptr error_fn = png_ptr->error_fn;
  png_error_ptr warning_fn = png_ptr->warning_fn;
  void *error_ptr = png_ptr->error_ptr;
  vorlix::zero_context(png_ptr);
  png_ptr->error_fn = error_fn;
  png_ptr->warning_fn = warning_fn;
  png_ptr->error_ptr = error_ptr;
}
