// resource_bounds_test.cpp: what a hostile stream can make the decoder allocate. A header or a
// chunk length that promises far more data than the stream holds must fail on the missing data
// without the promised amount being allocated first; chunk lengths above 2^31 - 1 are refused
// before anything is allocated for them; row sizes that do not fit the 32-bit fields are refused.
//
// The sizes of the allocations are observed through the sanitizer allocator's hooks, so the
// bounds are checked in the AddressSanitizer build; the plain build checks the outcomes only.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define VT_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_HOOKS 1
#endif
#endif

#ifdef VT_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));
#endif

namespace {

using vt::Bytes;
using vt::zlib_unfinished;
using vt::PngBuilder;

std::atomic<size_t> g_largest{0};
std::atomic<bool> g_watching{false};

#ifdef VT_HOOKS
void on_malloc(const volatile void *, size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
void on_free(const volatile void *) {}
const bool g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
#else
const bool g_hooks_installed = false;
#endif

struct Outcome {
  bool ok;
  std::string error;
  size_t largest;  // largest single allocation during the read (0 when not observable)
};

enum class Steps { kInfo, kRows, kWhole, kImage };

// Reads the stream as an application would, watching the allocations of the library.
Outcome read_watched(const Bytes &stream, Steps steps) {
  vt::Messages msgs;
  vt::MemSource src{stream, 0};
  // Created before watching: the harness's own allocations are not the library's.
  msgs.errors.reserve(4);
  msgs.warnings.reserve(64);
  g_largest = 0;
  g_watching = true;
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  vt::attach_source(png, &src);
  // For png_read_image, every row pointer names one row buffer: the caller's rows cost nothing.
  Bytes row;
  std::vector<uint8_t *> rows;
  bool ok = vt::guarded(png, [&] {
    png_read_info(png, info);
    if (steps == Steps::kInfo) return;
    if (steps == Steps::kImage) {
      g_watching = false;
      row.resize(info->rowbytes);
      rows.assign(info->height, row.data());
      g_watching = true;
      png_read_image(png, rows.data());
      return;
    }
    png_set_expand(png);
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
      for (uint32_t y = 0; y < info->height; ++y) png_read_row(png, nullptr, nullptr);
    if (steps == Steps::kRows) return;
    png_read_end(png, end);
  });
  g_watching = false;
  png_destroy_read_struct(&png, &info, &end);
  return Outcome{ok, msgs.errors.empty() ? "" : msgs.errors.back(), g_largest.load()};
}

// Expects the largest allocation to stay below `limit` where it can be observed.
void expect_below(const Outcome &o, size_t limit) {
  if (!g_hooks_installed) return;
  EXPECT_GE(o.largest, 8192u) << "the hooks saw no allocation, not even the 8 kB buffer";
  EXPECT_LT(o.largest, limit) << "largest allocation " << o.largest;
}

// A header promising a huge image, and a stream holding three of its rows. Read row by row
// (20000 x 20000 RGBA at 16 bits, 3.2 GB of pixels): a few row buffers of 160 kB, zlib's window
// and the 8 kB buffer. Read whole (8000 x 8000 grey, 64 MB), the image is allocated only when the
// data gathered could inflate to it. Nothing image-sized either way.
TEST(ResourceBounds, HeaderPromisingAHugeImageFailsOnTheMissingData) {
  const struct {
    uint32_t width, height;
    int depth, color_type, bytes_per_pixel;
    Steps steps;
  } cases[] = {{20000, 20000, 16, 6, 8, Steps::kRows}, {8000, 8000, 8, 0, 1, Steps::kImage}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.steps == Steps::kRows ? "row by row" : "whole");
    Bytes rows;
    for (int y = 0; y < 3; ++y) {
      rows.push_back(0);
      rows.insert(rows.end(), size_t(c.width) * size_t(c.bytes_per_pixel), uint8_t(y));
    }
    Bytes stream = PngBuilder()
                       .sig()
                       .ihdr(c.width, c.height, c.depth, c.color_type)
                       .chunk("IDAT", zlib_unfinished(rows, 9))
                       .iend()
                       .bytes();
    Outcome o = read_watched(stream, c.steps);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Not enough IDATs for image");
    expect_below(o, size_t(4) << 20);
  }
}

TEST(ResourceBounds, HeaderPromisingGigabyteRowsFailsOnTheMissingData) {
  // Rows of nearly 4 GB (2^31 - 16 pixels of 16-bit grey); the stream holds a few hundred
  // bytes of the first one. The row buffers grow with the data that has arrived, so the
  // failure costs kilobytes, not the 8 GB of a row buffer and a previous row.
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    Bytes stream = PngBuilder()
                       .sig()
                       .ihdr(0x7FFFFFF0, 2, 16, 0, interlaced ? 1 : 0)
                       .chunk("IDAT", zlib_unfinished(Bytes(300, 1), 9))
                       .iend()
                       .bytes();
    Outcome o = read_watched(stream, Steps::kRows);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Not enough IDATs for image");
    expect_below(o, size_t(1) << 20);
  }
}

TEST(ResourceBounds, ChunkLengthPromisingMoreThanTheStreamHoldsFailsOnTheMissingData) {
  struct Case {
    const char *name;
    Bytes stream;
  };
  const uint32_t kLongest = 0x7FFFFFFF;  // the largest length the format allows
  auto after_header = [&](int color_type, const char *type, uint32_t length, const Bytes &data) {
    return PngBuilder()
        .sig()
        .ihdr(1, 1, 8, color_type)
        .chunk_with_length(type, length, data)
        .bytes();
  };
  const Case cases[] = {
      {"tEXt", after_header(0, "tEXt", kLongest, Bytes{'k', 0, 'v', 'a', 'l'})},
      {"zTXt", after_header(0, "zTXt", kLongest, Bytes{'k', 0, 0, 0x78, 0x9c})},
      // the largest palette num_palette can describe
      {"PLTE", after_header(3, "PLTE", 3 * 65535, Bytes(6, 9))},
      {"tRNS without PLTE", after_header(3, "tRNS", kLongest, Bytes(4, 1))},
      {"unknown ancillary", after_header(0, "prVt", kLongest, Bytes(16))},
      {"tEXt after the image data",
       [] {
         Bytes s = PngBuilder().sig().ihdr(1, 1, 8, 0).idat_rows({0, 0}).bytes();
         Bytes t = PngBuilder().chunk_with_length("tEXt", 0x7FFFFFFF, Bytes{'k', 0}).bytes();
         s.insert(s.end(), t.begin(), t.end());
         return s;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = read_watched(c.stream, Steps::kWhole);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Read Error");
    expect_below(o, size_t(1) << 20);
  }
}

TEST(ResourceBounds, ChunkLengthsAboveTheFormatLimitAreRefusedBeforeAllocating) {
  const uint32_t lengths[] = {0x80000000u, 0xFFFFFFFFu};
  const char *types[] = {"tEXt", "zTXt", "PLTE", "tRNS", "hIST", "prVt", "IDAT", "ABCD"};
  for (uint32_t length : lengths) {
    for (const char *type : types) {
      SCOPED_TRACE(std::string(type) + " " + std::to_string(length));
      Bytes stream = PngBuilder()
                         .sig()
                         .ihdr(1, 1, 8, 3)
                         .chunk("PLTE", Bytes(3))
                         .chunk_with_length(type, length, Bytes(64, 0))
                         .bytes();
      Outcome o = read_watched(stream, Steps::kWhole);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error, "Invalid chunk length");
      expect_below(o, size_t(1) << 20);
    }
  }
  // The same limit holds for the chunks after the image data and for later IDAT chunks.
  Bytes z = vt::zlib_compress(Bytes{0, 7});
  Bytes later_idat = PngBuilder()
                         .sig()
                         .ihdr(1, 1, 8, 0)
                         .chunk("IDAT", Bytes(z.begin(), z.begin() + 3))
                         .chunk_with_length("IDAT", 0x90000000u, Bytes(z.begin() + 3, z.end()))
                         .bytes();
  Bytes after = PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("IDAT", z).bytes();
  Bytes tail = PngBuilder().chunk_with_length("tEXt", 0x80000001u, Bytes(8)).bytes();
  after.insert(after.end(), tail.begin(), tail.end());
  for (const Bytes &stream : {later_idat, after}) {
    Outcome o = read_watched(stream, Steps::kWhole);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Invalid chunk length");
    expect_below(o, size_t(1) << 20);
  }
}

TEST(ResourceBounds, RowSizesBeyondThe32BitFieldsAreRefused) {
  // Rows of these images cannot be described by the 32-bit size fields, in the file's layout or
  // after expansion: each must be refused rather than decoded into buffers smaller than the rows.
  struct Case {
    uint32_t width;
    int depth, color_type;
    bool trns;
  };
  const Case cases[] = {{0x7FFFFFFF, 16, 6, false},
                        {0x7FFFFFFF, 8, 6, false},
                        {0xFFFFFFFFu, 16, 0, false},
                        {0x40000000, 16, 2, false},
                        // 3 GB rows in the file, 12 GB once tRNS has been expanded to alpha
                        {0x60000000, 16, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " pixels, type " + std::to_string(c.color_type));
    PngBuilder b;
    b.sig().ihdr(c.width, 1, c.depth, c.color_type);
    if (c.trns) b.chunk("tRNS", Bytes{0, 1});
    Bytes stream = b.chunk("IDAT", zlib_unfinished(Bytes(64, 0), 9)).iend().bytes();
    Outcome o = read_watched(stream, Steps::kRows);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.error.empty());
    expect_below(o, size_t(64) << 20);
  }
}

}  // namespace
