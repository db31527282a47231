// fuzz_common.cpp: byte source and sink, quiet handlers and the harness's own memory.
#include "fuzz_common.h"

#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vfuzz {

namespace {

void source_read(png_struct *png_ptr, uint8_t *data, uint32_t length) {
  auto *src = static_cast<Source *>(png_get_io_ptr(png_ptr));
  // pos never passes size, so the subtraction cannot wrap. A short source fails the whole request
  // and consumes nothing.
  if (src->size - src->pos < length) png_error(png_ptr, "Read Error");
  std::memcpy(data, src->data + src->pos, length);
  src->pos += length;
}

void sink_write(png_struct *png_ptr, const uint8_t *data, uint32_t length) {
  auto *sink = static_cast<Sink *>(png_get_io_ptr(png_ptr));
  if (length == 0) return;
  if (sink->capacity - sink->size < length) {
    // Doubles from 4096 until the write fits: 5000 bytes into an empty sink give a capacity of
    // 8192.
    size_t want = sink->capacity ? sink->capacity : 4096;
    while (want - sink->size < length) want *= 2;
    // Kept apart from sink->data until it is known to be good: on failure the old block still
    // belongs to the sink, and sink_free can release it after the jump.
    auto *grown = static_cast<uint8_t *>(std::realloc(sink->data, want));
    if (!grown) png_error(png_ptr, "Write Error");
    sink->data = grown;
    sink->capacity = want;
  }
  std::memcpy(sink->data + sink->size, data, length);
  sink->size += length;
}

void sink_flush(png_struct *png_ptr) { static_cast<Sink *>(png_get_io_ptr(png_ptr))->flushes++; }

}  // namespace

void attach_source(png_struct *png_ptr, Source *src) { png_set_read_fn(png_ptr, src, source_read); }

void attach_sink(png_struct *png_ptr, Sink *sink) {
  png_set_write_fn(png_ptr, sink, sink_write, sink_flush);
}

void sink_free(Sink *sink) {
  std::free(sink->data);
  *sink = Sink{};
}

// Needs a setjmp on the context's jump buffer in a frame that is still live.
void quiet_error(png_struct *png_ptr, const char *) { std::longjmp(png_ptr->jmpbuf, 1); }

void quiet_warning(png_struct *, const char *) {}

void *scratch_alloc(Scratch *scratch, uint64_t size) {
  if (scratch->count == int(sizeof scratch->blocks / sizeof scratch->blocks[0])) return nullptr;
  if (size == 0) size = 1;
  // A single block is capped at 36 MiB, pointer tables included.
  if (size > kMaxImageBytes + kMaxRowBytes) return nullptr;
  void *block = std::calloc(1, size_t(size));
  if (block) scratch->blocks[scratch->count++] = block;
  return block;
}

void scratch_free(Scratch *scratch) {
  for (int i = 0; i < scratch->count; ++i) std::free(scratch->blocks[i]);
  scratch->count = 0;
}

// Takes two of the Scratch slots. If either block is refused, the other stays recorded there until
// scratch_free. With 8-byte pointers the block cap also limits the table to 4,718,592 rows,
// however narrow they are.
uint8_t **alloc_rows(Scratch *scratch, uint32_t height, uint64_t rowbytes) {
  if (height == 0 || rowbytes == 0 || rowbytes > kMaxRowBytes) return nullptr;
  if (uint64_t(height) * rowbytes > kMaxImageBytes) return nullptr;
  auto *pixels = static_cast<uint8_t *>(scratch_alloc(scratch, uint64_t(height) * rowbytes));
  auto *rows = static_cast<uint8_t **>(scratch_alloc(scratch, uint64_t(height) * sizeof(void *)));
  if (!pixels || !rows) return nullptr;
  for (uint32_t y = 0; y < height; ++y) rows[y] = pixels + uint64_t(y) * rowbytes;
  return rows;
}

namespace {
constexpr uint32_t kStart[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kInc[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kYStart[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kYInc[7] = {8, 8, 8, 4, 4, 2, 2};
}  // namespace

uint32_t pass_cols(uint32_t width, int pass) {
  // Rounds (width - start) / step up. In pass 1, width 4 gives (4 + 7 - 4) / 8 = 0 columns and
  // width 5 gives 1. Each start is below its step, so the numerator never goes negative, even for
  // width 0.
  return uint32_t((uint64_t(width) + kInc[pass] - 1 - kStart[pass]) / kInc[pass]);
}

uint32_t pass_rows(uint32_t height, int pass) {
  return uint32_t((uint64_t(height) + kYInc[pass] - 1 - kYStart[pass]) / kYInc[pass]);
}

bool rows_equal(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t pixel_bits) {
  uint64_t bits = uint64_t(width) * pixel_bits;
  size_t whole = size_t(bits / 8);
  if (std::memcmp(a, b, whole) != 0) return false;
  unsigned tail = unsigned(bits % 8);
  if (tail == 0) return true;
  // Pixels fill a byte from the high bits down. Ten 1-bit pixels leave a tail of 2, so the mask is
  // 0xC0 and the low six bits are ignored.
  uint8_t mask = uint8_t(0xFF << (8 - tail));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

void repair_crcs(uint8_t *png, size_t size) {
  static const uint8_t kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (size < 8 || std::memcmp(png, kSig, 8) != 0) return;
  size_t pos = 8;
  while (size - pos >= 12) {
    uint32_t length = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 |
                      uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    // A chunk whose data or CRC is cut off ends the walk unchanged. This also keeps pos within
    // size, so the loop's subtraction cannot wrap.
    if (length > size - pos - 12) break;
    // The CRC covers the type and the data but not the length field, hence the start at pos + 4
    // and the 4 extra bytes.
    uint32_t crc = uint32_t(crc32(0, png + pos + 4, uInt(length) + 4));
    uint8_t *at = png + pos + 8 + length;
    at[0] = uint8_t(crc >> 24);
    at[1] = uint8_t(crc >> 16);
    at[2] = uint8_t(crc >> 8);
    at[3] = uint8_t(crc);
    pos += 12 + size_t(length);
  }
}

void fail(const char *what) {
  std::fprintf(stderr, "vorlix fuzz: %s\n", what);
  std::abort();
}

}  // namespace vfuzz
