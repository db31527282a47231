// fuzz_common.h: what the three fuzz targets share: an in-memory byte source and sink that never
// allocate through the library, quiet error handlers, and the limits that keep one input cheap.
//
// The targets are written the way a careful application uses the library: every call that can
// fail runs with the context's jump buffer armed, and nothing with a destructor lives in a frame
// that a fatal error jumps over. Buffers the harness owns are plain malloc blocks recorded in a
// Scratch, released after the context has been destroyed.
#ifndef VORLIX_FUZZ_COMMON_H
#define VORLIX_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>

#include "vorlix.h"

namespace vfuzz {

// The entry points; each target's file defines one. LLVMFuzzerTestOneInput forwards to it in the
// libFuzzer build, and the corpus replay test calls them all directly.
int fuzz_read(const uint8_t *data, size_t size);
int fuzz_roundtrip(const uint8_t *data, size_t size);
int fuzz_write(const uint8_t *data, size_t size);
int fuzz_inflate(const uint8_t *data, size_t size);

// The harness refuses to allocate images larger than this (the library itself is not limited:
// these bound the caller's buffers, so that one input stays fast and small).
constexpr uint64_t kMaxImageBytes = uint64_t(32) << 20;
constexpr uint64_t kMaxRowBytes = uint64_t(4) << 20;

// Cursor over a byte string; reading past the end gives zeros.
struct Cursor {
  const uint8_t *data;
  size_t size;
  size_t pos;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() {
    uint16_t hi = byte();
    return uint16_t(hi << 8 | byte());
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  size_t left() const { return pos < size ? size - pos : 0; }
};

// Byte source over a fixed buffer; running short is the fatal "Read Error".
struct Source {
  const uint8_t *data;
  size_t size;
  size_t pos;
};
void attach_source(png_struct *png_ptr, Source *src);

// Growing output buffer (malloc/realloc); release with sink_free.
struct Sink {
  uint8_t *data;
  size_t size;
  size_t capacity;
  uint32_t flushes;
};
void attach_sink(png_struct *png_ptr, Sink *sink);
void sink_free(Sink *sink);

// Error handler that jumps straight to the context's jump buffer, so that the built-in handler
// does not print every rejected input; warnings are counted and dropped.
void quiet_error(png_struct *png_ptr, const char *message);
void quiet_warning(png_struct *png_ptr, const char *message);

// Owns the harness's own allocations for one input. Plain data: safe across the long jump.
struct Scratch {
  void *blocks[64];
  int count;
};
// Zeroed block of `size` bytes (at least 1) that lives until scratch_free; null on overflow of the
// block table or when the heap refuses.
void *scratch_alloc(Scratch *scratch, uint64_t size);
void scratch_free(Scratch *scratch);

// Rows of an image as one block plus a pointer table; null when the harness limits refuse it.
uint8_t **alloc_rows(Scratch *scratch, uint32_t height, uint64_t rowbytes);

// Rows in one Adam7 pass of a w x h image, and columns of a pass row (the library's geometry).
uint32_t pass_cols(uint32_t width, int pass);
uint32_t pass_rows(uint32_t height, int pass);

// Whether the significant pixels of two rows agree: the bits past `width` pixels in the last byte
// of a packed row carry no data and may differ.
bool rows_equal(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t pixel_bits);

// Rewrites the CRC of every whole chunk of a PNG stream in place, so that mutations of chunk
// data reach the chunk handlers instead of stopping at "Bad CRC value". A stream that does not
// start with the signature is left alone.
void repair_crcs(uint8_t *png, size_t size);

// A finding the sanitizers would not see (a round trip that changed data): stop hard.
[[noreturn]] void fail(const char *what);

}  // namespace vfuzz

#endif
