// fatal_paths_test.cpp: every fatal error the decoder and the encoder can raise, reached on
// purpose, followed by the destroy call an application makes after the long jump. The test checks
// the message (so that each case really takes its path) and, in the AddressSanitizer build, asks
// LeakSanitizer after every case whether anything the failed operation allocated was stranded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, and Clang through __has_feature. The Clang query is
// nested in its own #if because a preprocessor without __has_feature could not parse it in the
// same condition as the defined test.
#define VT_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_LSAN 1
#endif
#endif
#ifdef VT_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using vt::Bytes;
using vt::zlib_unfinished;
using vt::PngBuilder;

// True when memory allocated since the last check is unreachable now (AddressSanitizer builds
// only; elsewhere the leak check at exit of the memcheck run has to do).
bool leaked() {
#ifdef VT_LSAN
  // The recoverable check returns non-zero on a leak and lets the process go on, and it can be
  // repeated, so it can follow each case.
  return __lsan_do_recoverable_leak_check() != 0;
#else
  // In builds without the sanitizer EXPECT_FALSE(leaked()) therefore passes without checking
  // anything.
  return false;
#endif
}

// Joins the parts in order with nothing between them, so streams can be built from pieces that
// each lack a signature or an IEND.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Filtered rows of a w x h 8-bit grey image (filter None), `rows` of them.
Bytes grey_rows(uint32_t w, uint32_t rows, uint8_t filter = 0) {
  // Each row is one filter byte and w pixels, so a 4 x 4 image takes 20 bytes. Callers pass too
  // few or too many rows, or a filter type beyond the defined 0 to 4, to provoke row errors.
  Bytes out;
  for (uint32_t y = 0; y < rows; ++y) {
    out.push_back(filter);
    for (uint32_t x = 0; x < w; ++x) out.push_back(uint8_t(x * 7 + y));
  }
  return out;
}

// Signature and IHDR only; the caller adds the image data. The result is moved out of the
// temporary builder into the return value, so nothing refers to the temporary once the expression
// ends.
PngBuilder grey(uint32_t w = 4, uint32_t h = 4) { return std::move(PngBuilder().sig().ihdr(w, h, 8, 0)); }

Bytes good_grey() { return grey().idat_rows(grey_rows(4, 4)).iend().bytes(); }

// A stream whose image data is complete, then `after` in place of the final IEND.
Bytes grey_then(const Bytes &after) {
  // There is no IEND between the image data and the added bytes, so png_read_end meets those bytes
  // first.
  return cat({grey().idat_rows(grey_rows(4, 4)).bytes(), after});
}

// Uses a builder without sig(), so the result is the bare chunk and can be placed anywhere in a
// stream.
Bytes chunk_of(const char *type, const Bytes &data) { return PngBuilder().chunk(type, data).bytes(); }

// n must not exceed the size of b, since the end iterator is formed without a check.
Bytes truncated(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// The image data split over two IDAT chunks, the first with a wrong CRC: found while reading rows.
Bytes split_idat_bad_first_crc() {
  Bytes z = vt::zlib_compress(grey_rows(4, 4));
  // The halves join to one valid zlib stream, so the wrong CRC is the only thing to complain
  // about. It comes to light when the reader leaves the first IDAT for the second.
  Bytes first = truncated(z, z.size() / 2), second(z.begin() + long(z.size() / 2), z.end());
  return grey().chunk_bad_crc("IDAT", first).chunk("IDAT", second).iend().bytes();
}

// ---- decoder -----------------------------------------------------------------------------

enum class Read { kInfo, kRows, kExpandedRows, kEnd, kRowFirst };

// One fatal error: the exact text expected last, the bytes that cause it, and how far the read
// must go to meet it. A case whose error came later than its step would finish without an error
// and fail the test.
struct ReadCase {
  const char *message;
  Bytes stream;
  Read steps;
};

std::vector<ReadCase> read_cases() {
  const Bytes ihdr_g8 = PngBuilder().ihdr(4, 4, 8, 0).bytes();
  const Bytes sig = PngBuilder().sig().bytes();
  const Bytes iend = PngBuilder().iend().bytes();
  // Puts the chunk between the signature and the IHDR, so the reader meets it before it knows the
  // image.
  auto before_ihdr = [&](const char *type, const Bytes &data) {
    return cat({sig, chunk_of(type, data), ihdr_g8, iend});
  };
  // Puts the chunk after complete image data, where png_read_end has to judge it.
  auto after_idat = [&](const char *type, const Bytes &data) {
    return grey_then(cat({chunk_of(type, data), iend}));
  };
  // The IHDR fields in order: four bytes of width, four of height, then depth, colour type,
  // compression, filter and interlace method at offsets 8 to 12. Offset 3 is the low byte of the
  // width, so setting it to 0 makes the width 0.
  Bytes ihdr13 = {0, 0, 0, 4, 0, 0, 0, 4, 8, 0, 0, 0, 0};
  // Changes one byte and builds the chunk anew, so the CRC fits the changed data and the field
  // itself is what gets refused.
  auto ihdr_with = [&](size_t at, uint8_t v) {
    Bytes d = ihdr13;
    d[at] = v;
    return cat({sig, chunk_of("IHDR", d), iend});
  };

  // Messages are compared verbatim, including the spelling pHYS. The same text can have two
  // causes: three rows and 3 bytes make 18 of the 20 bytes needed, and five rows make 25, yet both
  // end in "Extra compressed data". An unfinished zlib stream with two of four rows gives "Not
  // enough IDATs for image" instead. The 0x7FFFFFFF wide 16-bit RGBA header asks for 8 bytes a
  // pixel, over 17 billion a row, more than 32 bits can hold. The row-first case needs no bytes,
  // as the call fails before reading.
  std::vector<ReadCase> c = {
      // signature and the chunk loop before the image data
      {"PNG file corrupted by ASCII conversion",
       cat({Bytes{137, 80, 78, 71, 13, 13, 10, 26}, ihdr_g8}), Read::kInfo},
      {"Not a PNG file", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, Read::kInfo},
      {"No image in file", cat({sig, ihdr_g8, iend}), Read::kInfo},
      {"Invalid chunk type 0x74 0x45 0x58 0x31", cat({sig, ihdr_g8, chunk_of("tEX1", {})}),
       Read::kInfo},
      {"Unknown critical chunk ABCD", cat({sig, ihdr_g8, chunk_of("ABCD", {1, 2})}), Read::kInfo},
      {"Bad CRC value", PngBuilder().sig().chunk_bad_crc("IHDR", ihdr13).bytes(), Read::kInfo},
      {"Missing IHDR before IDAT", cat({sig, chunk_of("IDAT", {1})}), Read::kInfo},
      {"Missing PLTE before IDAT",
       PngBuilder().sig().ihdr(1, 1, 8, 3).idat_rows({0, 0}).iend().bytes(), Read::kInfo},
      {"Read Error", truncated(good_grey(), 20), Read::kInfo},
      // IHDR and PLTE
      {"Out of place IHDR", cat({sig, ihdr_g8, ihdr_g8}), Read::kInfo},
      {"Invalid IHDR chunk", cat({sig, chunk_of("IHDR", Bytes(12)), iend}), Read::kInfo},
      {"Invalid image size in IHDR", ihdr_with(3, 0), Read::kInfo},
      {"Invalid bit depth in IHDR", ihdr_with(8, 3), Read::kInfo},
      {"Invalid color type in IHDR", ihdr_with(9, 5), Read::kInfo},
      {"Invalid color type and bit depth combination in IHDR",
       cat({sig, PngBuilder().ihdr(1, 1, 16, 3).bytes(), iend}), Read::kInfo},
      {"Invalid color type and bit depth in IHDR",
       cat({sig, PngBuilder().ihdr(1, 1, 4, 2).bytes(), iend}), Read::kInfo},
      {"Invalid interlace method in IHDR", ihdr_with(12, 2), Read::kInfo},
      {"Invalid compression method in IHDR", ihdr_with(10, 1), Read::kInfo},
      {"Invalid filter method in IHDR", ihdr_with(11, 1), Read::kInfo},
      {"Image width in IHDR too large",
       cat({sig, PngBuilder().ihdr(0x7FFFFFFF, 1, 16, 6).bytes(), iend}), Read::kInfo},
      {"Invalid chunk length",
       cat({sig, ihdr_g8, PngBuilder().chunk_with_length("tEXt", 0x80000000u, {}).bytes()}),
       Read::kInfo},
      {"Missing IHDR before PLTE", before_ihdr("PLTE", Bytes(3)), Read::kInfo},
      {"Multiple PLTE",
       cat({sig, PngBuilder().ihdr(1, 1, 8, 3).bytes(), chunk_of("PLTE", Bytes(3)),
            chunk_of("PLTE", Bytes(3))}),
       Read::kInfo},
      {"Invalid palette chunk",
       cat({sig, PngBuilder().ihdr(1, 1, 8, 3).bytes(), chunk_of("PLTE", Bytes(10))}),
       Read::kInfo},
      // ancillary chunks before IHDR
      {"Missing IHDR before gAMA", before_ihdr("gAMA", vt::be32(45455)), Read::kInfo},
      {"Missing IHDR before sBIT", before_ihdr("sBIT", {8}), Read::kInfo},
      {"Missing IHDR before tRNS", before_ihdr("tRNS", {0, 0}), Read::kInfo},
      {"Missing IHDR before bKGD", before_ihdr("bKGD", {0, 0}), Read::kInfo},
      {"Missing IHDR before hIST", before_ihdr("hIST", {0, 0}), Read::kInfo},
      {"Missing IHDR before cHRM", before_ihdr("cHRM", Bytes(32)), Read::kInfo},
      {"Missing IHDR before tEXt", before_ihdr("tEXt", {'a', 0, 'b'}), Read::kInfo},
      {"Missing IHDR before zTXt", before_ihdr("zTXt", {'a', 0, 0}), Read::kInfo},
      {"Missing IHDR before tIME", before_ihdr("tIME", Bytes(7)), Read::kInfo},
      {"Missing IHDR before pHYS", before_ihdr("pHYs", Bytes(9)), Read::kInfo},
      {"Missing IHDR before oFFs", before_ihdr("oFFs", Bytes(9)), Read::kInfo},
      // row decoding
      {"Invalid attempt to read row data", Bytes{}, Read::kRowFirst},
      {"Not enough IDATs for image",
       grey().chunk("IDAT", zlib_unfinished(grey_rows(4, 2))).iend().bytes(), Read::kRows},
      {"Not enough image data",
       grey().chunk("IDAT", zlib_unfinished(grey_rows(4, 4))).iend().bytes(), Read::kRows},
      {"Bad adaptive filter type", grey().idat_rows(grey_rows(4, 4, 5)).iend().bytes(),
       Read::kRows},
      {"Extra compressed data", grey().idat_rows(cat({grey_rows(4, 3), {0, 1, 2}})).iend().bytes(),
       Read::kRows},
      {"Extra compressed data", grey().idat_rows(grey_rows(4, 5)).iend().bytes(), Read::kRows},
      {"incorrect header check", grey().chunk("IDAT", Bytes(40, 0x55)).iend().bytes(),
       Read::kRows},
      // zlib's own message while draining the stream after the last row
      {"invalid block type",
       grey().chunk("IDAT", cat({zlib_unfinished(grey_rows(4, 4)), Bytes(8, 0xFF)})).iend().bytes(),
       Read::kRows},
      {"Image too wide for the requested transformations",
       PngBuilder()
           .sig()
           .ihdr(0x7FFFFFF0, 1, 16, 0)
           .chunk("tRNS", Bytes{0, 1})
           .chunk("IDAT", zlib_unfinished(Bytes(64)))
           .iend()
           .bytes(),
       Read::kExpandedRows},
      {"Invalid chunk length",
       grey()
           .chunk("IDAT", truncated(vt::zlib_compress(grey_rows(4, 4)), 5))
           .chunk_with_length("IDAT", 0x80000000u, {})
           .bytes(),
       Read::kRows},
      {"Bad CRC value", split_idat_bad_first_crc(), Read::kRows},
      // the chunk loop after the image data
      {"Bad CRC value", grey().chunk_bad_crc("IDAT", vt::zlib_compress(grey_rows(4, 4))).iend().bytes(),
       Read::kEnd},
      {"Invalid IHDR after IDAT", after_idat("IHDR", ihdr13), Read::kEnd},
      {"Invalid PLTE after IDAT", after_idat("PLTE", Bytes(3)), Read::kEnd},
      {"Invalid gAMA after IDAT", after_idat("gAMA", vt::be32(1)), Read::kEnd},
      {"Invalid sBIT after IDAT", after_idat("sBIT", {8}), Read::kEnd},
      {"Invalid cHRM after IDAT", after_idat("cHRM", Bytes(32)), Read::kEnd},
      {"Invalid tRNS after IDAT", after_idat("tRNS", {0, 0}), Read::kEnd},
      {"Invalid bKGD after IDAT", after_idat("bKGD", {0, 0}), Read::kEnd},
      {"Invalid hIST after IDAT", after_idat("hIST", {0, 0}), Read::kEnd},
      {"Invalid pHYs after IDAT", after_idat("pHYs", Bytes(9)), Read::kEnd},
      {"Invalid oFFs after IDAT", after_idat("oFFs", Bytes(9)), Read::kEnd},
      {"Too many IDAT's found", after_idat("IDAT", {1}), Read::kEnd},
      {"Too many IDAT's found",
       grey_then(cat({chunk_of("tEXt", {'a', 0}), chunk_of("IDAT", {}), iend})), Read::kEnd},
      {"Invalid chunk type", after_idat("tEX1", {}), Read::kEnd},
      {"Unknown critical chunk", after_idat("ABCD", {}), Read::kEnd},
      {"Bad CRC value", grey_then(PngBuilder().chunk_bad_crc("tEXt", {'a', 0, 'b'}).iend().bytes()),
       Read::kEnd},
      {"Read Error", grey_then(chunk_of("tEXt", {'a', 0, 'b'})), Read::kEnd},
  };
  return c;
}

// Reads `stream` up to the given step with the caller's hooks recording the messages. Returns
// true when the read completed without a fatal error.
bool read_stream(const Bytes &stream, Read steps, vt::Messages *msgs) {
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  vt::MemSource src{stream, 0};
  vt::attach_source(png, &src);
  // A fatal error leaves this lambda by a long jump, which runs no destructors, so only plain
  // values may live in it. The three pointers are set before it and not changed inside, so they
  // are still valid for the destroy call.
  bool ok = vt::guarded(png, [&] {
    if (steps == Read::kRowFirst) {
      png_read_row(png, nullptr, nullptr);
      return;
    }
    png_read_info(png, info);
    if (steps == Read::kInfo) return;
    // Transformations must be requested after the header is known and before the first row is
    // read.
    if (steps == Read::kExpandedRows) png_set_expand(png);
    // Gives the number of times the rows have to be gone through, one for an image that is not
    // interlaced. The null row pointers make the reader decode the rows without delivering them.
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
      for (uint32_t y = 0; y < png->height; ++y) png_read_row(png, nullptr, nullptr);
    if (steps != Read::kEnd) return;
    // Chunks after the image data go into a second record, so they do not mix with those of info.
    png_read_end(png, end);
  });
  // Reached after success and after the jump alike, as in an application that cleans up in one
  // place.
  png_destroy_read_struct(&png, &info, &end);
  return ok;
}

TEST(FatalPaths, EveryDecoderErrorIsReachedAndLeavesNothingBehind) {
  leaked();  // whatever the test framework holds is not ours
  for (const ReadCase &c : read_cases()) {
    SCOPED_TRACE(c.message);
    vt::Messages msgs;
    EXPECT_FALSE(read_stream(c.stream, c.steps, &msgs));
    // Stops the test here if nothing was recorded, because back() on an empty vector is undefined.
    ASSERT_FALSE(msgs.errors.empty());
    EXPECT_EQ(msgs.errors.back(), c.message);
    EXPECT_FALSE(leaked());
  }
}

TEST(FatalPaths, ReadErrorOfTheBuiltInStdioSource) {
  // The signature takes 8 bytes and the IHDR chunk 25, so 30 bytes end one byte into the chunk's
  // CRC.
  Bytes part = truncated(good_grey(), 30);
  // The stream reads directly from part's memory, so part has to outlive fp.
  FILE *fp = fmemopen(part.data(), part.size(), "rb");
  ASSERT_NE(fp, nullptr);
  vt::Messages msgs;
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_init_io(png, fp);
  EXPECT_FALSE(vt::guarded(png, [&] { png_read_info(png, info); }));
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(fp);
  ASSERT_FALSE(msgs.errors.empty());
  EXPECT_EQ(msgs.errors.back(), "Read Error");
  EXPECT_FALSE(leaked());
}

TEST(FatalPaths, ReadContextWithoutReadFunction) {
  vt::Messages msgs;
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  // Switching the context to writing removes its read function, and png_read_info then has nothing
  // to call.
  png_set_write_fn(png, nullptr, nullptr, nullptr);
  EXPECT_FALSE(vt::guarded(png, [&] { png_read_info(png, info); }));
  png_destroy_read_struct(&png, &info, nullptr);
  ASSERT_FALSE(msgs.errors.empty());
  EXPECT_EQ(msgs.errors.back(), "Call to NULL read function");
  EXPECT_FALSE(leaked());
}

TEST(FatalPaths, RefusedVersionsReleaseTheHalfMadeContext) {
  // The cast gives both list elements the same type; a bare nullptr would keep the list's element
  // type from being deduced.
  for (const char *version : {"1.0", static_cast<const char *>(nullptr)}) {
    vt::Messages msgs;
    // The caller gets null and so has nothing to destroy: whatever was allocated before the
    // version was refused must be released inside the create call.
    EXPECT_EQ(png_create_read_struct(version, &msgs, vt::record_error, vt::record_warning),
              nullptr);
    EXPECT_EQ(png_create_write_struct(version, &msgs, vt::record_error, vt::record_warning),
              nullptr);
    ASSERT_EQ(msgs.errors.size(), 2u);
    EXPECT_EQ(msgs.errors[0], "Incompatible vorlix versions");
    EXPECT_EQ(msgs.errors[1], "Incompatible vorlix versions");
    EXPECT_FALSE(leaked());
  }
}

// A stream that makes the decoder allocate everything it can: palette, transparency, histogram,
// more than 16 text entries, a zTXt that inflates over several buffers, ancillary chunks, image
// data over several IDAT chunks, and text and time after the image data.
Bytes rich_stream(bool interlaced, int depth, int color_type) {
  PngBuilder b;
  // With 9 x 7 pixels none of the seven interlace passes is empty; the smallest, the second, still
  // has one column and one row.
  b.sig().ihdr(9, 7, depth, color_type, interlaced ? 1 : 0);
  b.chunk("gAMA", vt::be32(45455)).chunk("cHRM", Bytes(32, 1));
  if (color_type == 3) {
    // A histogram entry is two bytes, one entry for each of the 16 palette colours.
    Bytes pal(3 * 16), hist(2 * 16, 1);
    for (size_t i = 0; i < pal.size(); ++i) pal[i] = uint8_t(i * 23);
    // sBIT has to come before PLTE, and tRNS, bKGD and hIST after it. The four tRNS bytes cover
    // only the first four of the 16 colours.
    b.chunk("sBIT", Bytes{5, 6, 5}).chunk("PLTE", pal).chunk("tRNS", Bytes{0, 128, 255, 7});
    b.chunk("bKGD", Bytes{3}).chunk("hIST", hist);
  } else {
    b.chunk("sBIT", Bytes{12, 12, 12, 12}).chunk("bKGD", Bytes(6, 2));
  }
  b.chunk("pHYs", Bytes(9)).chunk("oFFs", Bytes(9)).chunk("tIME", Bytes{7, 0xDB, 1, 2, 3, 4, 5});
  // The null is added as a char because inside a string literal it would end the text. The 18
  // keywords run from "keya" to "keyr".
  for (int i = 0; i < 18; ++i) b.chunk("tEXt", std::string("key") + char('a' + i) + '\0' + "v");
  Bytes ztxt = {'z', 0, 0};
  // 20000 bytes fill the reader's 8192-byte buffer twice and part of a third time. The three bytes
  // put in front of the compressed data are the keyword, its null and compression method 0.
  Bytes text(20000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("abcdefgh"[i % 8] + (i / 997) % 3);
  Bytes packed = vt::zlib_compress(text);
  ztxt.insert(ztxt.end(), packed.begin(), packed.end());
  b.chunk("zTXt", ztxt);

  // Channels per pixel: 4 for type 6, 3 for type 2 and 1 for palette images, the types the cut
  // test uses.
  int channels = color_type == 3 ? 1 : color_type == 6 ? 4 : color_type == 2 ? 3 : 1;
  uint32_t rowbytes = (9u * uint32_t(depth * channels) + 7) / 8;
  Bytes raw;
  int passes = interlaced ? 7 : 1;
  // The Adam7 layout: first column, column step, first row and row step of each pass.
  static const int start[7] = {0, 4, 0, 2, 0, 1, 0}, inc[7] = {8, 8, 4, 4, 2, 2, 1};
  static const int ystart[7] = {0, 0, 4, 0, 2, 0, 1}, yinc[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int p = 0; p < passes; ++p) {
    // Rounds up the columns left from the pass's start. For the sixth pass, p = 5, this is (9 + 2
    // - 1 - 1) / 2 = 4, for columns 1, 3, 5 and 7.
    uint32_t cols = interlaced ? uint32_t((9 + inc[p] - 1 - start[p]) / inc[p]) : 9;
    uint32_t rows = interlaced ? uint32_t((7 + yinc[p] - 1 - ystart[p]) / yinc[p]) : 7;
    uint32_t rb = interlaced ? (cols * uint32_t(depth * channels) + 7) / 8 : rowbytes;
    // A pass without columns has no bytes in the stream, not even filter bytes, so it must be
    // skipped entirely.
    for (uint32_t y = 0; y < rows && cols; ++y) {
      // Cycles through filter types 0 to 4. The bytes after it may be arbitrary, since undoing a
      // filter works modulo 256 and accepts any value.
      raw.push_back(uint8_t((y + p) % 5));
      for (uint32_t x = 0; x < rb; ++x) raw.push_back(uint8_t(x * 37 + y * 11 + p));
    }
  }
  Bytes z = vt::zlib_compress(raw);
  // Pieces of 50 bytes, the last one possibly shorter, make the reader cross from chunk to chunk
  // in the middle of the zlib stream.
  for (size_t at = 0; at < z.size(); at += 50)
    b.chunk("IDAT", Bytes(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + 50))));
  // The explicit length of 10 keeps the null between keyword and text, where the plain literal
  // would stop at "after".
  b.chunk("tEXt", std::string("after\0data", 10)).chunk("zTXt", ztxt);
  b.chunk("tIME", Bytes{7, 0xDC, 1, 2, 3, 4, 5});
  return b.iend().bytes();
}

// Full read with the transformations that build tables: gamma, background, dither, expansion.
bool read_with_tables(const Bytes &stream, vt::Messages *msgs) {
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  vt::MemSource src{stream, 0};
  vt::attach_source(png, &src);
  // A row of 72 bytes holds the widest output, nine pixels of four 16-bit channels.
  static uint8_t rows[7][9 * 8];
  static uint8_t *row_ptrs[7] = {rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], rows[6]};
  bool ok = vt::guarded(png, [&] {
    png_read_info(png, info);
    // The colour type, palette and histogram are known only after png_read_info, so the choice of
    // transformations has to wait for it. Palette images are dithered to 8 colours, and the others
    // are put on a background.
    if (info->color_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_dither(png, info->palette, info->num_palette, 8, info->hist, 0);
    } else {
      png_color_16 bg{0, 100, 200, 300, 400};
      png_set_background(png, &bg, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    }
    png_set_gamma(png, 2.2, 0.45455);
    // Must follow the requests above and precede the rows, because it puts the chosen
    // transformations into effect.
    png_read_update_info(png, info);
    png_read_image(png, row_ptrs);
    png_read_end(png, end);
  });
  png_destroy_read_struct(&png, &info, &end);
  return ok;
}

TEST(FatalPaths, StreamCutAnywhereLeavesNothingBehind) {
  leaked();
  struct Kind {
    bool interlaced;
    int depth, color_type;
  };
  // Between them the three kinds cover palette, RGBA and RGB, 8 and 16 bits, and interlaced and
  // plain layouts.
  for (Kind k : {Kind{true, 8, 3}, Kind{false, 16, 6}, Kind{true, 16, 2}}) {
    Bytes full = rich_stream(k.interlaced, k.depth, k.color_type);
    vt::Messages whole;
    // The uncut stream has to read without error first; otherwise the cuts would fail for a reason
    // unrelated to the cutting.
    ASSERT_TRUE(read_with_tables(full, &whole)) << (whole.errors.empty() ? "" : whole.errors[0]);
    // Every byte in the chunks before the image data, then a cut every few bytes after.
    for (size_t n = 0; n < full.size(); n += (n < 400 ? 1 : 7)) {
      SCOPED_TRACE("cut at " + std::to_string(n) + " of " + std::to_string(full.size()));
      vt::Messages msgs;
      EXPECT_FALSE(read_with_tables(truncated(full, n), &msgs));
      // The text is not compared, because it depends on where the cut falls.
      ASSERT_FALSE(msgs.errors.empty());
      EXPECT_FALSE(leaked());
    }
  }
}

// ---- encoder -----------------------------------------------------------------------------

struct WriteJob {
  // Everything one encoder case may touch. It lives in write_job's frame, outside the guarded
  // call, so the records and buffers are still there when an error jumps out.
  png_struct *png;
  png_info *info;
  vt::MemSink sink;
  png_color palette[4];
  uint8_t row[64];
  uint8_t *rows[4];
};

// A 4 x 4 8-bit grey image, ready for png_write_info.
void plain_grey(WriteJob *j) {
  // Sets the four header fields only; the rest of the record stays as it was created, and cases
  // change single fields afterwards.
  j->info->width = 4;
  j->info->height = 4;
  j->info->bit_depth = 8;
  j->info->color_type = PNG_COLOR_TYPE_GRAY;
}

struct WriteCase {
  const char *message;
  // A plain function pointer, so the lambdas in the table must not capture anything; what they
  // need comes through the job.
  void (*run)(WriteJob *);
};

// For cases in which depth and colour type do not go together. The error is raised by
// png_write_info, before any row is written.
void header(WriteJob *j, int depth, int color_type) {
  plain_grey(j);
  j->info->bit_depth = uint8_t(depth);
  j->info->color_type = uint8_t(color_type);
  png_write_info(j->png, j->info);
}

const WriteCase kWriteCases[] = {
    {"Unknown custom filter method", [](WriteJob *j) { png_set_filter(j->png, 1, 0); }},
    {"Invalid bit depth for grayscale image", [](WriteJob *j) { header(j, 3, 0); }},
    {"Invalid bit depth for RGB image", [](WriteJob *j) { header(j, 4, 2); }},
    {"Invalid bit depth for paletted image", [](WriteJob *j) { header(j, 16, 3); }},
    {"Invalid bit depth for grayscale+alpha image", [](WriteJob *j) { header(j, 2, 4); }},
    {"Invalid bit depth for RGBA image", [](WriteJob *j) { header(j, 1, 6); }},
    {"Invalid image color type specified", [](WriteJob *j) { header(j, 8, 5); }},
    {"Invalid number of colors in palette",
     [](WriteJob *j) {
       plain_grey(j);
       j->info->color_type = PNG_COLOR_TYPE_PALETTE;
       // The valid bit claims a palette and the pointer is set, so the count of 0 is what gets
       // refused. The next case leaves the bit clear and is refused for having no palette at all.
       j->info->valid = PNG_INFO_PLTE;
       j->info->palette = j->palette;
       j->info->num_palette = 0;
       png_write_info(j->png, j->info);
     }},
    {"Valid palette required for paletted images\n",
     [](WriteJob *j) {
       plain_grey(j);
       j->info->color_type = PNG_COLOR_TYPE_PALETTE;
       png_write_info(j->png, j->info);
     }},
    {"No IDATs written into file",
     [](WriteJob *j) {
       plain_grey(j);
       png_write_info(j->png, j->info);
       // Ends the file straight after the header, without a single row.
       png_write_end(j->png, j->info);
     }},
    {"Call to NULL write function",
     [](WriteJob *j) {
       // The counterpart of the read test: installing a reader removes the write function.
       png_set_read_fn(j->png, nullptr, nullptr);
       plain_grey(j);
       png_write_info(j->png, j->info);
     }},
    {"Invalid image width or height", [](WriteJob *j) {
       plain_grey(j);
       j->info->width = 0;
       png_write_info(j->png, j->info);
     }},
    {"Image row size too large", [](WriteJob *j) {
       plain_grey(j);
       // 0x7FFFFFFF pixels of 8 bytes are over 17 billion bytes a row. The error comes with the
       // header, so no buffer of that size is ever needed.
       j->info->width = 0x7FFFFFFF;
       j->info->bit_depth = 16;
       j->info->color_type = PNG_COLOR_TYPE_RGB_ALPHA;
       png_write_info(j->png, j->info);
     }},
    {"Invalid compression window bits for PNG", [](WriteJob *j) {
       // To zlib, 25 means a 9-bit window with a gzip wrapper, which it would accept, so the
       // library has to refuse the value itself.
       png_set_compression_window_bits(j->png, 25);
       plain_grey(j);
       png_write_info(j->png, j->info);
     }},
    {"Image header not written before rows", [](WriteJob *j) { png_write_row(j->png, j->row); }},
    {"Too many rows written for the image", [](WriteJob *j) {
       plain_grey(j);
       png_write_info(j->png, j->info);
       png_write_image(j->png, j->rows);
       // The image has four rows and png_write_image has written them all, making this the fifth.
       png_write_row(j->png, j->row);
     }},
    {"Row layout changed after the first row", [](WriteJob *j) {
       plain_grey(j);
       j->info->color_type = PNG_COLOR_TYPE_RGB;
       png_write_info(j->png, j->info);
       png_write_row(j->png, j->row);
       // The first row fixed the layout at three bytes a pixel. Asking for a filler now would
       // change how input rows are laid out, and the next row is refused.
       png_set_filler(j->png, 0, PNG_FILLER_AFTER);
       png_write_row(j->png, j->row);
     }},
    // zlib refuses a memory level of 10 when the header opens the stream, with its own text.
    {"stream error", [](WriteJob *j) {
       png_set_compression_mem_level(j->png, 10);
       plain_grey(j);
       png_write_info(j->png, j->info);
     }},
};

bool write_job(void (*run)(WriteJob *), vt::Messages *msgs) {
  // The empty braces zero the palette, the row buffer and the pointers, so the cases start from
  // the same state.
  WriteJob j{};
  j.png = png_create_write_struct(PNG_VORLIX_VER_STRING, msgs, vt::record_error,
                                  vt::record_warning);
  j.info = png_create_info_struct(j.png);
  // All four row pointers name the same buffer, as the pixel values do not matter here.
  for (int y = 0; y < 4; ++y) j.rows[y] = j.row;
  vt::attach_sink(j.png, &j.sink);
  bool ok = vt::guarded(j.png, [&] { run(&j); });
  // Also runs after the error's long jump, which ends in vt::guarded and not in this function's
  // caller.
  png_destroy_write_struct(&j.png, &j.info);
  return ok;
}

TEST(FatalPaths, EveryEncoderErrorIsReachedAndLeavesNothingBehind) {
  leaked();
  for (const WriteCase &c : kWriteCases) {
    SCOPED_TRACE(c.message);
    vt::Messages msgs;
    EXPECT_FALSE(write_job(c.run, &msgs));
    ASSERT_FALSE(msgs.errors.empty());
    EXPECT_EQ(msgs.errors.back(), c.message);
    EXPECT_FALSE(leaked());
  }
}

// Sink that accepts `budget` bytes and then fails the way a full disk does.
struct BudgetSink {
  // The bytes the sink will take in total; SIZE_MAX makes it unlimited in practice.
  size_t budget;
  // The bytes accepted so far. It never exceeds budget, which keeps the subtraction in
  // budget_write from wrapping.
  size_t written;
};

void budget_write(png_struct *png_ptr, const uint8_t *, uint32_t length) {
  auto *sink = static_cast<BudgetSink *>(png_get_io_ptr(png_ptr));
  // A transfer that does not fit is refused whole. With a budget of 100 and 96 bytes written, a
  // transfer of 8 fails and written stays at 96.
  if (sink->budget - sink->written < length) png_error(png_ptr, "Write Error");
  sink->written += length;
}

void budget_flush(png_struct *) {}

// An image whose writing allocates everything the encoder can: all filters, a zTXt that
// compresses to several output buffers, interlacing, every ancillary chunk. Returns true when
// the whole file was written; *size receives the bytes accepted. The library's allocations,
// from the context's creation to its release, are watched by `probe` (which may refuse one).
bool write_rich(size_t budget, size_t *size, vt::Messages *msgs,
                vorlix::AllocProbe *probe = nullptr) {
  // Installs the probe before the context exists, so the context's own allocation is counted, and
  // keeps the previous one to put back on both ways out.
  vorlix::AllocProbe *outer = vorlix::watch_allocations(probe);
  png_struct *png =
      png_create_write_struct(PNG_VORLIX_VER_STRING, msgs, vt::record_error, vt::record_warning);
  // The version is valid, so null means that the context could not be allocated. *size is left
  // untouched on this path.
  if (png == nullptr) {
    vorlix::watch_allocations(outer);
    return false;
  }
  png_info *info = png_create_info_struct(png);
  BudgetSink sink{budget, 0};
  png_set_write_fn(png, &sink, budget_write, budget_flush);
  // The arrays below have static storage and are lent to the info record by pointer; none of them
  // is heap memory that the library could free.
  static png_color palette[16];
  static uint8_t trans[4] = {0, 64, 128, 255};
  static uint16_t hist[16];
  static char key1[] = "Title", key2[] = "Comment";
  static char text1[] = "short text";
  static char text2[30000];
  // Letters of a pseudo-random sequence: deflate cannot shrink them below two output buffers.
  uint32_t seed = 1;
  // Stops one short of the end, leaving the last byte at its static zero as the terminator. Random
  // choices among 26 letters carry about 4.7 bits each, so 29999 of them need some 17600 bytes,
  // more than two buffers of 8192.
  for (size_t i = 0; i + 1 < sizeof text2; ++i) {
    seed = seed * 1103515245u + 12345u;
    text2[i] = char('a' + (seed >> 16) % 26);
  }
  // The leading -1 marks text to be stored uncompressed and 0 text to be deflated. The lengths
  // leave out the terminating null.
  static png_text texts[2] = {{-1, key1, text1, sizeof text1 - 1},
                              {0, key2, text2, sizeof text2 - 1}};
  static uint8_t pixels[33][33];
  static uint8_t *rows[33];
  for (int y = 0; y < 33; ++y) {
    rows[y] = pixels[y];
    // Modulo 16 keeps each pixel a valid index into the 16-colour palette.
    for (int x = 0; x < 33; ++x) pixels[y][x] = uint8_t((x * y + x) % 16);
  }
  info->width = 33;
  info->height = 33;
  info->bit_depth = 8;
  info->color_type = PNG_COLOR_TYPE_PALETTE;
  info->interlace_type = 1;
  // The encoder goes by these bits, so a field filled in below without its bit would not lead to a
  // chunk.
  info->valid = PNG_INFO_gAMA | PNG_INFO_sBIT | PNG_INFO_cHRM | PNG_INFO_PLTE | PNG_INFO_tRNS |
                PNG_INFO_bKGD | PNG_INFO_hIST | PNG_INFO_pHYs | PNG_INFO_oFFs | PNG_INFO_tIME;
  info->gamma = 0.45455f;
  info->sig_bit = png_color_8{5, 6, 5, 0, 0};
  info->x_white = 0.3127f;
  info->y_white = 0.329f;
  info->x_red = 0.64f;
  info->y_red = 0.33f;
  info->x_green = 0.3f;
  info->y_green = 0.6f;
  info->x_blue = 0.15f;
  info->y_blue = 0.06f;
  info->palette = palette;
  info->num_palette = 16;
  info->trans = trans;
  info->num_trans = 4;
  info->hist = hist;
  info->mod_time = png_time{2026, 12, 22, 12, 0, 0};
  info->text = texts;
  info->num_text = 2;
  info->max_text = 2;
  bool ok = vt::guarded(png, [&] {
    png_set_filter(png, 0, 0xF8);
    // Asks for a flush every 5 rows, so the sink can also fail on output that a flush pushes out
    // in the middle of the image.
    png_set_flush(png, 5);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
  });
  // The release has to come before the old probe is put back, or the frees would be missing from
  // the probe's count of live blocks.
  png_destroy_write_struct(&png, &info);
  vorlix::watch_allocations(outer);
  *size = sink.written;
  return ok;
}

TEST(FatalPaths, SinkFailingAnywhereLeavesNothingBehind) {
  leaked();
  size_t full = 0;
  vt::Messages whole;
  // The unlimited run proves that the image can be written and measures the file, which bounds the
  // budgets below.
  ASSERT_TRUE(write_rich(SIZE_MAX, &full, &whole))
      << (whole.errors.empty() ? "" : whole.errors[0]);
  // Tries each budget up to 200, through the signature and the first chunks, and then steps by 97.
  // The budget stays below the full size, so the write must fail each time.
  for (size_t budget = 0; budget < full; budget += (budget < 200 ? 1 : 97)) {
    SCOPED_TRACE("sink full after " + std::to_string(budget) + " of " + std::to_string(full));
    vt::Messages msgs;
    size_t written = 0;
    EXPECT_FALSE(write_rich(budget, &written, &msgs));
    ASSERT_FALSE(msgs.errors.empty());
    EXPECT_EQ(msgs.errors.back(), "Write Error");
    EXPECT_FALSE(leaked());
  }
}

// Every allocation of the rich write refused in turn, the context's own included: each refusal
// ends in "Out of Memory", and every block the library allocated has been freed again.
TEST(FatalPaths, AllocationFailingAnywhereLeavesNothingBehind) {
  leaked();
  size_t size = 0;
  vt::Messages whole;
  // The first run refuses nothing, since its second value is 0; it only counts the allocations.
  vorlix::AllocProbe counted{0, 0, 0, -1};
  ASSERT_TRUE(write_rich(SIZE_MAX, &size, &whole, &counted));
  EXPECT_EQ(counted.live, 0);
  // zbuf, the stream and deflate's state, zTXt's saved blocks and their list, the row and
  // candidate buffers.
  ASSERT_GE(counted.count, 16u);
  // Allocations are numbered from 1, and n is the one the probe refuses. With n = 1 that is the
  // context itself, which takes write_rich's early return.
  for (uint64_t n = 1; n <= counted.count; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(counted.count));
    vt::Messages msgs;
    vorlix::AllocProbe probe{0, n, 0, -1};
    EXPECT_FALSE(write_rich(SIZE_MAX, &size, &msgs, &probe));
    ASSERT_FALSE(msgs.errors.empty());
    EXPECT_EQ(msgs.errors.back(), "Out of Memory");
    // Unlike leaked(), this count also works in builds without the sanitizer.
    EXPECT_EQ(probe.live, 0);
    EXPECT_FALSE(leaked());
  }
}

TEST(FatalPaths, WriteErrorOfTheBuiltInStdioSink) {
  // On Linux, writes to this device fail as if the disk were full, which brings the error out of
  // the built-in stdio writer.
  FILE *fp = std::fopen("/dev/full", "wb");
  if (!fp) GTEST_SKIP() << "no /dev/full";
  // Without buffering, fwrite reports the failure at once. With a buffer the few header bytes
  // would be accepted, and the error would show only at a flush or at fclose. setvbuf has to be
  // called before any other operation on the stream.
  std::setvbuf(fp, nullptr, _IONBF, 0);
  vt::Messages msgs;
  png_struct *png =
      png_create_write_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_init_io(png, fp);
  // The colour type is left at 0, which is greyscale, so size and depth are enough for a valid
  // header.
  info->width = info->height = 1;
  info->bit_depth = 8;
  EXPECT_FALSE(vt::guarded(png, [&] { png_write_info(png, info); }));
  png_destroy_write_struct(&png, &info);
  std::fclose(fp);
  ASSERT_FALSE(msgs.errors.empty());
  EXPECT_EQ(msgs.errors.back(), "Write Error");
  EXPECT_FALSE(leaked());
}

}  // namespace
