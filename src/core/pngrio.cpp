// pngrio.cpp: the byte source of a read context: the built-in standard stream or the caller's.
#include <cstdio>

#include "../internal.h"

namespace {

void png_stdio_read(png_struct *png_ptr, uint8_t *data, uint32_t length) {
  auto *fp = static_cast<FILE *>(png_ptr->io_ptr);
  // A short read, whether from end of file or a stream error, is fatal, so callers never continue
  // with a partly filled buffer.
  if (fp == nullptr || std::fread(data, 1, length, fp) != length) png_error(png_ptr, "Read Error");
}

}  // namespace

VORLIX_API void png_read_data(png_struct *png_ptr, uint8_t *data, uint32_t length) {
  // png_error does not return, so the call below is never made through a null pointer.
  if (png_ptr->read_data_fn == nullptr) png_error(png_ptr, "Call to NULL read function");
  png_ptr->read_data_fn(png_ptr, data, length);
}

VORLIX_API void png_set_read_fn(png_struct *png_ptr, void *io_ptr, png_rw_ptr read_data_fn) {
  png_ptr->io_ptr = io_ptr;
  // With the fallback, io_ptr must be a FILE pointer, since png_stdio_read casts it to one.
  png_ptr->read_data_fn = read_data_fn != nullptr ? read_data_fn : png_stdio_read;
  // Clearing the output callbacks leaves the context set up for reading only.
  png_ptr->write_data_fn = nullptr;
  png_ptr->flush_fn = nullptr;
}

VORLIX_API void *png_get_io_ptr(png_struct *png_ptr) { return png_ptr->io_ptr; }

// Shares io_ptr with png_get_io_ptr, so setting either kind of pointer replaces the other.
VORLIX_API void *png_get_progressive_ptr(png_struct *png_ptr) { return png_ptr->io_ptr; }
