// png.cpp: constant data, the signature test, big-endian helpers, description records and the
// zlib allocation hooks.
#include <cstring>

#include "../internal.h"

// Holds the signature and chunk-name constants and the small helpers built on plain bytes. The
// integer helpers work by shifts, so stored values are big-endian whatever the host's byte order.
// The two zlib hooks receive the context as zlib's opaque pointer and pass requests on to the
// library's allocator, so a failed allocation ends in png_error.
VORLIX_API extern const char png_vorlix_ver[] = PNG_VORLIX_VER_STRING;

const uint8_t png_sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};

const uint8_t png_IHDR[4] = {'I', 'H', 'D', 'R'};
const uint8_t png_IDAT[4] = {'I', 'D', 'A', 'T'};
const uint8_t png_IEND[4] = {'I', 'E', 'N', 'D'};
const uint8_t png_PLTE[4] = {'P', 'L', 'T', 'E'};
const uint8_t png_gAMA[4] = {'g', 'A', 'M', 'A'};
const uint8_t png_sBIT[4] = {'s', 'B', 'I', 'T'};
const uint8_t png_cHRM[4] = {'c', 'H', 'R', 'M'};
const uint8_t png_tRNS[4] = {'t', 'R', 'N', 'S'};
const uint8_t png_bKGD[4] = {'b', 'K', 'G', 'D'};
const uint8_t png_hIST[4] = {'h', 'I', 'S', 'T'};
const uint8_t png_tEXt[4] = {'t', 'E', 'X', 't'};
const uint8_t png_zTXt[4] = {'z', 'T', 'X', 't'};
const uint8_t png_pHYs[4] = {'p', 'H', 'Y', 's'};
const uint8_t png_oFFs[4] = {'o', 'F', 'F', 's'};
const uint8_t png_tIME[4] = {'t', 'I', 'M', 'E'};

const uint32_t png_gamma16_row_step[8] = {16, 33, 66, 132, 272, 584, 1360, 4080};

// Compares at most the first 8 bytes, and a count below 1 never matches. With num = 4 only 137,
// 80, 78, 71 are tested, so a matching prefix is enough.
VORLIX_API int png_check_sig(const uint8_t *sig, int32_t num) {
  if (num > 8) num = 8;
  if (num < 1) return 0;
  return std::memcmp(sig, png_sig, size_t(num)) == 0 ? 1 : 0;
}

uint32_t png_get_uint_32(const uint8_t *buf) {
  // The casts come before the shifts because a byte of 128 or more shifted by 24 would not fit a
  // signed int. Bytes 0, 0, 1, 2 give 258.
  return uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
}

uint16_t png_get_uint_16(const uint8_t *buf) { return uint16_t(buf[0] << 8 | buf[1]); }

void png_save_uint_32(uint8_t *buf, uint32_t value) {
  buf[0] = uint8_t(value >> 24);
  buf[1] = uint8_t(value >> 16);
  buf[2] = uint8_t(value >> 8);
  buf[3] = uint8_t(value);
}

void png_save_uint_16(uint8_t *buf, unsigned int value) {
  buf[0] = uint8_t(value >> 8);
  buf[1] = uint8_t(value);
}

VORLIX_API png_info *png_create_info_struct(png_struct *png_ptr) {
  auto *info_ptr = static_cast<png_info *>(png_create_struct(2));
  if (info_ptr == nullptr) return nullptr;
  // Set only once the record exists, so a failed allocation leaves the context's flags as they
  // were.
  png_ptr->owned_buffers |= PNG_INFO_CREATED;
  return info_ptr;
}

VORLIX_API void png_info_init(png_info *info_ptr) { std::memset(info_ptr, 0, sizeof(png_info)); }

void *png_zalloc(void *png_ptr, unsigned int items, unsigned int size) {
  auto *p = static_cast<png_struct *>(png_ptr);
  // Multiplied in 64 bits so the limit check sees the true size: 65536 items of 65536 bytes would
  // wrap to 0 in 32 bits.
  uint64_t bytes = uint64_t(items) * size;
  if (bytes > 0xffffffffu) png_error(p, "Out of Memory");
  void *block = png_large_malloc(p, uint32_t(bytes));
  if (block != nullptr) std::memset(block, 0, size_t(bytes));
  return block;
}

void png_zfree(void *png_ptr, void *ptr) { png_large_free(static_cast<png_struct *>(png_ptr), ptr); }

VORLIX_API void png_init_io(png_struct *png_ptr, FILE *fp) { png_ptr->io_ptr = fp; }
