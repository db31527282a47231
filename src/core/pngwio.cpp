// pngwio.cpp: the byte sink and flush hook of a write context.
#include <cstdio>

#include "../internal.h"

namespace {

void png_stdio_write(png_struct *png_ptr, const uint8_t *data, uint32_t length) {
  auto *fp = static_cast<FILE *>(png_ptr->io_ptr);
  // With an item size of 1, fwrite returns a byte count, so a short write, such as 10 of 12 bytes,
  // is fatal, while a zero length passes.
  if (fp == nullptr || std::fwrite(data, 1, length, fp) != length)
    png_error(png_ptr, "Write Error");
}

void png_stdio_flush(png_struct *png_ptr) {
  auto *fp = static_cast<FILE *>(png_ptr->io_ptr);
  if (fp != nullptr) std::fflush(fp);
}

}  // namespace

VORLIX_API void png_write_data(png_struct *png_ptr, const uint8_t *data, uint32_t length) {
  // Still null only if png_set_write_fn has not run on this context, since that call substitutes
  // the stdio writer for null.
  if (png_ptr->write_data_fn == nullptr) png_error(png_ptr, "Call to NULL write function");
  png_ptr->write_data_fn(png_ptr, data, length);
}

void png_flush(png_struct *png_ptr) {
  // Unlike a missing writer, a missing flush hook is skipped silently.
  if (png_ptr->flush_fn != nullptr) png_ptr->flush_fn(png_ptr);
}

// The built-in flush belongs with the built-in writer: with a caller's write function, io_ptr is
// the caller's and not a stream, so without a flush function of the caller's flushing does
// nothing.
VORLIX_API void png_set_write_fn(png_struct *png_ptr, void *io_ptr, png_write_ptr write_data_fn,
                                 png_flush_ptr output_flush_fn) {
  png_ptr->io_ptr = io_ptr;
  png_ptr->write_data_fn = write_data_fn != nullptr ? write_data_fn : png_stdio_write;
  if (output_flush_fn != nullptr)
    png_ptr->flush_fn = output_flush_fn;
  else
    png_ptr->flush_fn = write_data_fn == nullptr ? png_stdio_flush : nullptr;
  png_ptr->read_data_fn = nullptr;
}
