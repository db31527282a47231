// Tests of the chunk writer, the critical chunks (IHDR, PLTE, IDAT, IEND) and every ancillary
// chunk writer with its checks and messages.
#include <gtest/gtest.h>

#include <string>

#include "write_support.h"

namespace {

using vt::Bytes;
using wt::Writer;

// A write context whose header has been written (the chunk writers need the stream and the
// header values); the sink is emptied afterwards so that only the chunk under test remains.
struct Ready : Writer {
  // The defaults describe a 2 by 2 RGB image. A num_palette above 0 marks the palette valid in
  // info, so png_write_info writes a PLTE and the context remembers its size, which the tRNS, bKGD
  // and hIST writers are later checked against.
  explicit Ready(int color = PNG_COLOR_TYPE_RGB, int depth = 8, int num_palette = 0) {
    header(2, 2, depth, color);
    // Static storage keeps info->palette valid after the constructor returns and fills the entries
    // with zeros. One array can serve every context because the tests that use it depend on the
    // number of entries, not on their colours.
    static png_color palette[256];
    if (num_palette > 0) {
      info->valid |= PNG_INFO_PLTE;
      info->palette = palette;
      info->num_palette = uint16_t(num_palette);
    }
    // A failure is recorded with ADD_FAILURE because gtest's fatal assertions return from the
    // function they stand in, which a constructor does not allow.
    if (!vt::guarded(png, [&] { png_write_info(png, info); })) ADD_FAILURE() << "header failed";
    // Only the bytes are dropped. The mode flags, the palette size and the recorded messages stay,
    // so a test that compares the whole list of warnings needs a header that was written without
    // one.
    sink.data.clear();
  }
};

// The single chunk in `bytes`: its type and data, checked for length and CRC.
wt::Chunk only_chunk(const Bytes &bytes) {
  // parse_chunks is given a stream that starts with the PNG signature, so it is put back in front
  // here. Callers pass bare chunk bytes: a sink that still holds its own signature must not be
  // handed in.
  Bytes stream;
  stream.reserve(8 + bytes.size());
  stream.insert(stream.end(), wt::kSignature, wt::kSignature + 8);
  stream.insert(stream.end(), bytes.begin(), bytes.end());
  std::vector<wt::Chunk> chunks;
  std::string error;
  // These are EXPECTs because a fatal assertion cannot be used in a function that returns a value.
  // When parsing yields nothing, the caller gets an empty chunk and no element of an empty vector
  // is touched.
  EXPECT_TRUE(wt::parse_chunks(stream, chunks, error)) << error;
  EXPECT_EQ(chunks.size(), 1u);
  return chunks.empty() ? wt::Chunk{} : chunks[0];
}

TEST(ChunkWriter, IendIsTwelveKnownBytes) {
  Ready r;
  png_write_IEND(r.png);
  // Four bytes of zero length, the four letters of the type, then the CRC. The CRC covers the type
  // as well as the data, so it is not zero for an empty chunk.
  EXPECT_EQ(r.sink.data, (Bytes{0, 0, 0, 0, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82}));
  EXPECT_TRUE(r.png->mode & PNG_HAVE_IEND);
}

TEST(ChunkWriter, IhdrOfOnePixelGrey) {
  // A bare Writer is used because the signature and the header are themselves under test, and
  // Ready would have cleared them from the sink.
  Writer w;
  w.header(1, 1, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
  Bytes expected(wt::kSignature, wt::kSignature + 8);
  // The length 0x0d is 13: four bytes each for width and height, then one each for depth 8, colour
  // type 0, compression, filter and interlace. The last four bytes are the CRC.
  expected.insert(expected.end(), {0, 0, 0, 0x0d, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8,
                                   0, 0, 0, 0, 0x3a, 0x7e, 0x9b, 0x55});
  EXPECT_EQ(w.sink.data, expected);
  // The whole mode word is compared, not one bit of it: with no palette in info, png_write_info
  // must leave no other flag set.
  EXPECT_EQ(w.png->mode, uint32_t(PNG_HAVE_IHDR));
}

TEST(ChunkWriter, PiecesEqualTheWholeChunk) {
  Ready a, b;
  const uint8_t data[] = "some chunk data of no particular meaning";
  png_write_chunk(a.png, png_tEXt, data, sizeof data);
  // The length goes out ahead of the data, so it has to be known at the start and the pieces must
  // add up to it. Here sizeof counts the terminating NUL: 5 + 0 + 36 = 41 bytes. The empty piece
  // must leave both the output and the running CRC unchanged.
  png_write_chunk_start(b.png, png_tEXt, sizeof data);
  png_write_chunk_data(b.png, data, 5);
  png_write_chunk_data(b.png, data + 5, 0);
  png_write_chunk_data(b.png, data + 5, sizeof data - 5);
  png_write_chunk_end(b.png);
  EXPECT_EQ(a.sink.data, b.sink.data);
  // Two equal outputs could share the same wrong CRC, so one of them is also parsed and its CRC
  // checked.
  only_chunk(a.sink.data);
}

TEST(ChunkWriter, IhdrRefusesBadColourAndDepth) {
  struct Case {
    int color, depth;
    const char *error;  // null: accepted
  } cases[] = {
      {PNG_COLOR_TYPE_RGB, 4, "Invalid bit depth for RGB image"},
      {1, 8, "Invalid image color type specified"},
      {5, 8, "Invalid image color type specified"},
      {7, 8, "Invalid image color type specified"},
      {PNG_COLOR_TYPE_GRAY, 3, "Invalid bit depth for grayscale image"},
      {PNG_COLOR_TYPE_PALETTE, 16, "Invalid bit depth for paletted image"},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 4, "Invalid bit depth for grayscale+alpha image"},
      {PNG_COLOR_TYPE_RGB_ALPHA, 2, "Invalid bit depth for RGBA image"},
      {PNG_COLOR_TYPE_GRAY, 16, nullptr},
      {PNG_COLOR_TYPE_PALETTE, 8, nullptr},
  };
  for (const Case &c : cases) {
    Writer w;
    // png_write_IHDR takes the depth before the colour type, the reverse of the order in the
    // table.
    bool ok = vt::guarded(w.png, [&] { png_write_IHDR(w.png, 4, 4, c.depth, c.color, 0, 0, 0); });
    SCOPED_TRACE(testing::Message() << c.color << "/" << c.depth);
    if (c.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(w.msgs.errors, std::vector<std::string>{c.error});
      // The arguments are checked before the first byte goes out, so a refused header leaves no
      // partial chunk behind.
      EXPECT_TRUE(w.sink.data.empty());
    } else {
      EXPECT_TRUE(ok);
      // Both accepted rows, 16-bit grey and palette, hold one sample per pixel. An accepted row of
      // another colour type would need its own expected channel count.
      EXPECT_EQ(w.png->channels, 1);
    }
  }
}

TEST(ChunkWriter, IhdrRefusesSizesTheFormatForbidsBeforeWriting) {
  // The first four rows break the format's range for a dimension, 1 to 0x7fffffff. The last two
  // have a legal width but too long a row: 16-bit RGBA takes 8 bytes per pixel, and 0x20000000 * 8
  // = 0x100000000, one more than 32 bits can hold.
  struct Case {
    uint32_t width, height;
    int color, depth;
    const char *error;
  } cases[] = {
      {0, 1, PNG_COLOR_TYPE_GRAY, 8, "Invalid image width or height"},
      {1, 0, PNG_COLOR_TYPE_GRAY, 8, "Invalid image width or height"},
      {0x80000000u, 1, PNG_COLOR_TYPE_GRAY, 1, "Invalid image width or height"},
      {1, 0x80000000u, PNG_COLOR_TYPE_GRAY, 1, "Invalid image width or height"},
      {0x7fffffffu, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, "Image row size too large"},
      {0x20000000u, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, "Image row size too large"},
  };
  for (const Case &c : cases) {
    Writer w;
    w.header(c.width, c.height, c.depth, c.color);
    EXPECT_FALSE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
    EXPECT_EQ(w.msgs.errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(w.sink.data.empty()) << "nothing, not even the signature, is written";
    // A null zstream shows that the refusal comes before any compression state is set up.
    EXPECT_EQ(w.png->zstream, nullptr);
  }
  // The largest sizes the format allows are accepted at the header.
  Writer w;
  w.header(0x7fffffffu, 0x7fffffffu, 1, PNG_COLOR_TYPE_GRAY);
  EXPECT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
  // One bit per pixel gives (0x7fffffff + 7) / 8 bytes, which rounds down to 0x10000000. The row
  // size therefore still fits 32 bits at the greatest width.
  EXPECT_EQ(w.png->rowbytes, 0x10000000u);
}

TEST(ChunkWriter, IhdrCorrectsMethodFieldsWithWarnings) {
  Writer w;
  // The last three arguments are compression 1, filter 2 and interlace 2. None of them is fatal:
  // each draws a warning, in the order of the fields, and the header is written with a corrected
  // value.
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_IHDR(w.png, 3, 3, 8, 0, 1, 2, 2); }));
  EXPECT_EQ(w.msgs.warnings, (std::vector<std::string>{"Invalid compression type specified",
                                                       "Invalid filter type specified",
                                                       "Invalid interlace type specified"}));
  wt::Chunk c = only_chunk(w.sink.data);
  EXPECT_EQ(c.type, "IHDR");
  // Offsets 10, 11 and 12 are the compression, filter and interlace bytes, which follow the two
  // four-byte dimensions, the depth and the colour type.
  EXPECT_EQ(c.data[10], 0);
  EXPECT_EQ(c.data[11], 0);
  EXPECT_EQ(c.data[12], 1);  // Adam7, not 0
  // The context must keep the corrected value, not the caller's 2, or it would disagree with the
  // header in the stream.
  EXPECT_EQ(w.png->interlace_type, 1);
}

TEST(ChunkWriter, IhdrResetsTheCallersRowLayout) {
  Writer w;
  // The context starts with a layout of four 8-bit channels, which the 2-bit grey header must
  // replace. Three pixels of 2 bits are 6 bits, rounded up to a row of 1 byte.
  w.png->user_bit_depth = 8;
  w.png->user_channels = 4;
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_IHDR(w.png, 3, 3, 2, 0, 0, 0, 0); }));
  EXPECT_EQ(w.png->user_bit_depth, 2);
  EXPECT_EQ(w.png->user_channels, 1);
  EXPECT_EQ(w.png->pixel_depth, 2);
  EXPECT_EQ(w.png->rowbytes, 1u);
}

TEST(ChunkWriter, Plte) {
  png_color palette[257];
  // The array has 257 entries so that a count one above the limit still describes real memory. The
  // green of entry i is i + 1, which is why byte 3 * 200 + 1 of the chunk is expected to be 201.
  for (int i = 0; i < 257; ++i) palette[i] = {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)};
  {
    Ready r(PNG_COLOR_TYPE_RGB);
    // An RGB image does not need its palette, so a bad count only warns and the PLTE is left out.
    // The palette image in the next block cannot do without one, and there the same count is an
    // error.
    png_write_PLTE(r.png, palette, 257);
    EXPECT_EQ(r.msgs.warnings, std::vector<std::string>{"Invalid number of colors in palette"});
    EXPECT_TRUE(r.sink.data.empty());
    EXPECT_FALSE(r.png->mode & PNG_HAVE_PLTE);
    EXPECT_EQ(r.png->num_palette, 0);
    png_write_PLTE(r.png, palette, 0);
    EXPECT_TRUE(r.sink.data.empty());
  }
  {
    Writer w;
    ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_IHDR(w.png, 2, 2, 8, 3, 0, 0, 0); }));
    EXPECT_FALSE(vt::guarded(w.png, [&] { png_write_PLTE(w.png, palette, 257); }));
    EXPECT_EQ(w.msgs.errors, std::vector<std::string>{"Invalid number of colors in palette"});
    // The sink still holds the IHDR, which only_chunk would count as a second chunk. The context
    // is used again after the error to show that a refused palette does not stop a good one from
    // being written.
    w.sink.data.clear();
    ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_PLTE(w.png, palette, 256); }));
    wt::Chunk c = only_chunk(w.sink.data);
    EXPECT_EQ(c.type, "PLTE");
    ASSERT_EQ(c.data.size(), 768u);
    EXPECT_EQ(c.data[3 * 200 + 1], 201);
    EXPECT_EQ(w.png->num_palette, 256);
    EXPECT_TRUE(w.png->mode & PNG_HAVE_PLTE);
  }
}

TEST(ChunkWriter, PaletteCutToWhatTheBitDepthCanIndex) {
  static png_color palette[256];
  for (int i = 0; i < 256; ++i) palette[i] = {uint8_t(i), uint8_t(255 - i), 7};
  for (int depth : {1, 2, 4, 8}) {
    SCOPED_TRACE(depth);
    Writer w;
    w.header(3, 1, depth, PNG_COLOR_TYPE_PALETTE);
    w.info->valid = PNG_INFO_PLTE;
    w.info->palette = palette;
    w.info->num_palette = 256;
    ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
    // The depths 1, 2, 4 and 8 can index 2, 4, 16 and 256 entries, giving PLTE chunks of 6, 12, 48
    // and 768 bytes. At depth 8 all 256 entries fit, so nothing is cut and no warning is due.
    const int entries = 1 << depth;
    EXPECT_EQ(w.png->num_palette, entries);
    EXPECT_EQ(w.msgs.warnings, depth == 8 ? std::vector<std::string>{}
                                          : std::vector<std::string>{
                                                "Palette has more entries than the bit depth "
                                                "can index"});
    std::vector<wt::Chunk> chunks;
    std::string error;
    ASSERT_TRUE(wt::parse_chunks(w.sink.data, chunks, error)) << error;
    // png_write_info writes the chunks that come before the image data, so IHDR and PLTE are all
    // there is here.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].type, "PLTE");
    EXPECT_EQ(chunks[1].data.size(), size_t(3 * entries));
  }
}

// The transparency and histogram of a palette cut to what the bit depth can index keep the
// values of the entries that are written; refusing them whole would lose the transparency of
// the image's own colours.
TEST(ChunkWriter, PaletteCutTakesItsTransparencyAndHistogramAlong) {
  static png_color palette[256];
  static uint8_t trans[256];
  static uint16_t hist[256];
  for (int i = 0; i < 256; ++i) {
    palette[i] = {uint8_t(i), 0, 0};
    trans[i] = uint8_t(255 - i);
    hist[i] = uint16_t(1000 + i);
  }
  Writer w;
  w.header(3, 1, 1, PNG_COLOR_TYPE_PALETTE);
  w.info->valid = PNG_INFO_PLTE | PNG_INFO_tRNS | PNG_INFO_hIST;
  w.info->palette = palette;
  w.info->num_palette = 256;
  w.info->trans = trans;
  w.info->num_trans = 256;
  w.info->hist = hist;
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
  // The full list is compared: the cut is reported once for the palette, while tRNS and hIST are
  // shortened without warnings of their own.
  EXPECT_EQ(w.msgs.warnings,
            std::vector<std::string>{"Palette has more entries than the bit depth can index"});
  std::vector<wt::Chunk> chunks;
  std::string error;
  ASSERT_TRUE(wt::parse_chunks(w.sink.data, chunks, error)) << error;
  ASSERT_EQ(wt::chunk_types(w.sink.data),
            (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "hIST"}));
  // One bit indexes two entries. trans[0] and trans[1] are 255 and 254; hist[0] and hist[1] are
  // 1000 and 1001, stored high byte first as 03 e8 and 03 e9.
  EXPECT_EQ(chunks[2].data, (Bytes{255, 254}));
  EXPECT_EQ(chunks[3].data, (Bytes{0x03, 0xe8, 0x03, 0xe9}));
}

// A transparency count is checked against the caller's palette before that palette is cut to
// what the bit depth can index: one the palette cannot hold is refused with or without the cut.
TEST(ChunkWriter, TransparencyLongerThanTheCallersPaletteIsRefused) {
  static png_color palette[5];
  static uint8_t trans[6] = {10, 20, 30, 40, 50, 60};
  // The caller's palette has 5 entries. At depth 2 it is cut to 4, so 4 or 5 transparency values
  // are both written as 4. At depth 4 all 5 entries stay, and so do 5 values. Six exceed the
  // palette at either depth and are refused.
  struct Case {
    int depth, num_trans;
    size_t written;  // 0: refused
  } cases[] = {{2, 4, 4}, {2, 5, 4}, {2, 6, 0}, {4, 4, 4}, {4, 5, 5}, {4, 6, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", " << c.num_trans << " tRNS");
    Writer w;
    w.header(3, 1, c.depth, PNG_COLOR_TYPE_PALETTE);
    w.info->valid = PNG_INFO_PLTE | PNG_INFO_tRNS;
    w.info->palette = palette;
    w.info->num_palette = 5;
    w.info->trans = trans;
    w.info->num_trans = uint16_t(c.num_trans);
    ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
    std::vector<wt::Chunk> chunks;
    std::string error;
    ASSERT_TRUE(wt::parse_chunks(w.sink.data, chunks, error)) << error;
    if (c.written == 0) {
      EXPECT_EQ(wt::chunk_types(w.sink.data), (std::vector<std::string>{"IHDR", "PLTE"}));
      // Only the presence of this warning is tested, because at depth 2 the cut of the palette
      // adds a warning of its own.
      EXPECT_TRUE(w.msgs.has_warning("Invalid number of transparent colors specified"));
    } else {
      ASSERT_EQ(chunks.size(), 3u);
      EXPECT_EQ(chunks[2].data, Bytes(trans, trans + c.written));
    }
  }
}

// A palette is allowed in colour images only: a grey image's would make the file invalid.
TEST(ChunkWriter, PaletteOnlyInColourImages) {
  static png_color palette[4] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  static uint16_t hist[4] = {1, 2, 3, 4};
  using Strings = std::vector<std::string>;
  for (int color : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                    PNG_COLOR_TYPE_RGB_ALPHA}) {
    SCOPED_TRACE(color);
    Writer w;
    w.header(2, 1, 8, color);
    w.info->valid = PNG_INFO_PLTE | PNG_INFO_hIST;
    w.info->palette = palette;
    w.info->num_palette = 4;
    w.info->hist = hist;
    ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
    const bool colour = color & PNG_COLOR_MASK_COLOR;
    EXPECT_EQ(wt::chunk_types(w.sink.data),
              colour ? (Strings{"IHDR", "PLTE", "hIST"}) : (Strings{"IHDR"}));
    // A grey image gives two warnings from one cause: the refused PLTE leaves num_palette at 0,
    // and then the four histogram entries are more than the palette has.
    EXPECT_EQ(w.msgs.warnings, colour ? Strings{}
                                      : (Strings{"Can't write PLTE in a grayscale image",
                                                 "Invalid number of histogram entries specified"}));
    EXPECT_EQ(w.png->num_palette, colour ? 4 : 0);
  }
}

// ---- ancillary chunks ---------------------------------------------------------------------

uint32_t be32_at(const Bytes &b, size_t at) { return png_get_uint_32(&b[at]); }

TEST(AncillaryWriters, GammaFixedPoint) {
  // The stored integer is the gamma times 100000, so 0.45455 becomes 45455. A gamma of 0 is not
  // refused but stored as 0.
  struct Case {
    double gamma;
    uint32_t stored;
  } cases[] = {{0.45455, 45455}, {1.0, 100000}, {2.2, 220000}, {0.0, 0}};
  for (const Case &c : cases) {
    Ready r;
    png_write_gAMA(r.png, c.gamma);
    wt::Chunk ch = only_chunk(r.sink.data);
    EXPECT_EQ(ch.type, "gAMA");
    EXPECT_EQ(be32_at(ch.data, 0), c.stored) << c.gamma;
  }
}

TEST(AncillaryWriters, Chromaticities) {
  {
    Ready r;
    // The pairs are white, red, green and blue, each x before y, and the chunk keeps that order.
    // Eight values of four bytes make 32; offset 0 is white x, 4 is white y and 28 is blue y, 0.06
    // stored as 6000.
    png_write_cHRM(r.png, 0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06);
    wt::Chunk ch = only_chunk(r.sink.data);
    ASSERT_EQ(ch.data.size(), 32u);
    EXPECT_EQ(be32_at(ch.data, 0), 31270u);
    EXPECT_EQ(be32_at(ch.data, 4), 32900u);
    EXPECT_EQ(be32_at(ch.data, 28), 6000u);
  }
  // As a double, 0.8f lies slightly above 0.8. With y at 0.1 the sum stays under 1.0, so it is the
  // white x alone that is refused. For blue, a negative x is refused, and so is 0.5 + 0.51, which
  // passes 1.0.
  struct Case {
    double wx, wy, bx, by;
    const char *warning;
  } cases[] = {
      {double(0.8f), 0.1, 0.15, 0.06, "Invalid cHRM white point specified"},
      {0.5, 0.5, 0.15, 0.06, nullptr},  // x + y exactly 1.0
      {0.3, 0.3, -0.01, 0.06, "Invalid cHRM blue point specified"},
      {0.3, 0.3, 0.5, 0.51, "Invalid cHRM blue point specified"},
  };
  for (const Case &c : cases) {
    Ready r;
    png_write_cHRM(r.png, c.wx, c.wy, 0.64, 0.33, 0.3, 0.6, c.bx, c.by);
    if (c.warning) {
      EXPECT_EQ(r.msgs.warnings, std::vector<std::string>{c.warning});
      EXPECT_TRUE(r.sink.data.empty()) << "nothing written although earlier points were good";
    } else {
      EXPECT_TRUE(r.msgs.warnings.empty());
      EXPECT_EQ(only_chunk(r.sink.data).type, "cHRM");
    }
  }
}

TEST(AncillaryWriters, SignificantBits) {
  // Each count the colour type uses must be from 1 to the sample depth; unused fields may be 0.
  // Palette colours are 8-bit samples whatever the index depth, so 8, 8, 8 is accepted at depth 1.
  // Grey at depth 4 takes 3 but not 5, and a zero alpha is refused only where the image has alpha.
  struct Case {
    int color, depth;
    png_color_8 bits;  // red, green, blue, gray, alpha
    Bytes written;     // empty: refused
  } cases[] = {
      {PNG_COLOR_TYPE_RGB, 8, {5, 6, 5, 0, 0}, {5, 6, 5}},
      {PNG_COLOR_TYPE_RGB, 8, {5, 0, 5, 0, 0}, {}},
      {PNG_COLOR_TYPE_RGB, 8, {9, 8, 8, 0, 0}, {}},
      {PNG_COLOR_TYPE_PALETTE, 1, {8, 8, 8, 0, 0}, {8, 8, 8}},
      {PNG_COLOR_TYPE_GRAY, 4, {0, 0, 0, 3, 0}, {3}},
      {PNG_COLOR_TYPE_GRAY, 4, {0, 0, 0, 5, 0}, {}},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0, 0, 0, 12, 16}, {12, 16}},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0, 0, 0, 12, 0}, {}},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 0, 4}, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    Ready r(c.color, c.depth, c.color == PNG_COLOR_TYPE_PALETTE ? 2 : 0);
    png_write_sBIT(r.png, &c.bits, c.color);
    SCOPED_TRACE(testing::Message() << c.color << "/" << c.depth);
    if (c.written.empty()) {
      EXPECT_EQ(r.msgs.warnings, std::vector<std::string>{"Invalid sBIT depth specified"});
      EXPECT_TRUE(r.sink.data.empty());
    } else {
      wt::Chunk ch = only_chunk(r.sink.data);
      EXPECT_EQ(ch.type, "sBIT");
      EXPECT_EQ(ch.data, c.written);
    }
  }
}

TEST(AncillaryWriters, TransparencyBackgroundAndHistogram) {
  const uint8_t trans[4] = {0, 128, 255, 7};
  // The fields are index, red, green, blue and grey. One value serves every colour type because
  // the writer picks the fields it needs: index 3 for a palette, the three colours for RGB, 0x0102
  // for grey. index4 is one past the end of a four-entry palette.
  const png_color_16 colour = {3, 0x1234, 0x5678, 0x9abc, 0x0102};
  const png_color_16 index4 = {4, 0, 0, 0, 0};
  const uint16_t hist[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x1011};
  struct Case {
    const char *name;
    int color;
    int num_palette;
    // This is a plain function pointer, so the lambdas in the table cannot capture anything. They
    // reach their inputs through static variables instead.
    void (*write)(png_struct *, int color);
    const char *type;
    Bytes data;         // what is written, or
    const char *warning;  // the warning when nothing is
  };
  static const uint8_t *t = trans;
  static const png_color_16 *col = &colour;
  static const png_color_16 *idx4 = &index4;
  static const uint16_t *h = hist;
  const Case cases[] = {
      {"tRNS palette 3", 3, 4, [](png_struct *p, int ct) { png_write_tRNS(p, t, col, 3, ct); },
       "tRNS", {0, 128, 255}, nullptr},
      {"tRNS palette 5 of 4", 3, 4,
       [](png_struct *p, int ct) { png_write_tRNS(p, t, col, 5, ct); }, nullptr, {},
       "Invalid number of transparent colors specified"},
      {"tRNS palette 0", 3, 4, [](png_struct *p, int ct) { png_write_tRNS(p, t, col, 0, ct); },
       nullptr, {}, "Invalid number of transparent colors specified"},
      {"tRNS grey", 0, 0, [](png_struct *p, int ct) { png_write_tRNS(p, t, col, 1, ct); }, "tRNS",
       {0x01, 0x02}, nullptr},
      {"tRNS rgb", 2, 0, [](png_struct *p, int ct) { png_write_tRNS(p, t, col, 1, ct); }, "tRNS",
       {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, nullptr},
      {"tRNS rgba", 6, 0, [](png_struct *p, int ct) { png_write_tRNS(p, t, col, 1, ct); },
       nullptr, {}, "Can't write tRNS with and alpha channel"},
      {"tRNS grey alpha", 4, 0, [](png_struct *p, int ct) { png_write_tRNS(p, t, col, 1, ct); },
       nullptr, {}, "Can't write tRNS with and alpha channel"},
      {"bKGD palette 3 of 4", 3, 4, [](png_struct *p, int ct) { png_write_bKGD(p, col, ct); },
       "bKGD", {3}, nullptr},
      {"bKGD palette 4 of 4", 3, 4, [](png_struct *p, int ct) { png_write_bKGD(p, idx4, ct); },
       nullptr, {}, "Invalid background palette index"},
      {"bKGD rgba", 6, 0, [](png_struct *p, int ct) { png_write_bKGD(p, col, ct); }, "bKGD",
       {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, nullptr},
      {"bKGD grey alpha", 4, 0, [](png_struct *p, int ct) { png_write_bKGD(p, col, ct); },
       "bKGD", {0x01, 0x02}, nullptr},
      {"hIST 2 of 16", 3, 16, [](png_struct *p, int) { png_write_hIST(p, h, 2); }, "hIST",
       {0, 1, 0, 2}, nullptr},
      {"hIST 17 of 16", 3, 16, [](png_struct *p, int) { png_write_hIST(p, h, 17); }, nullptr,
       {}, "Invalid number of histogram entries specified"},
      {"hIST without PLTE", 2, 0, [](png_struct *p, int) { png_write_hIST(p, h, 1); }, nullptr,
       {}, "Invalid number of histogram entries specified"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 16 bits, so that the colour's samples fit the depth; palettes at 8.
    Ready r(c.color, c.color == PNG_COLOR_TYPE_PALETTE ? 8 : 16, c.num_palette);
    c.write(r.png, c.color);
    // A null type marks a row that must be refused: exactly one warning and no bytes at all.
    if (c.type) {
      wt::Chunk ch = only_chunk(r.sink.data);
      EXPECT_EQ(ch.type, c.type);
      EXPECT_EQ(ch.data, c.data);
      EXPECT_TRUE(r.msgs.warnings.empty());
    } else {
      EXPECT_EQ(r.msgs.warnings, std::vector<std::string>{c.warning});
      EXPECT_TRUE(r.sink.data.empty());
    }
  }
  Ready r(3, 8, 16);
  png_write_hIST(r.png, hist, 10);
  // A histogram shorter than the palette is written at its own length: 10 entries of two bytes,
  // not 16.
  EXPECT_EQ(only_chunk(r.sink.data).data.size(), 20u);
}

// tRNS and bKGD grey levels and colours are samples at the image's bit depth; a value the depth
// cannot hold is refused like the writers' other bad values.
TEST(AncillaryWriters, TransparencyAndBackgroundWithinTheBitDepth) {
  // The greatest value is 2^depth - 1: 1 at depth 1, 15 at depth 4, 255 at depth 8, 65535 at depth
  // 16. Samples take two bytes at every depth, so a 1-bit grey of 1 is stored as 0, 1. A red of
  // 256 is refused at depth 8 but written as 1, 0 at depth 16.
  struct Case {
    int color, depth;
    bool trns;           // png_write_tRNS, else png_write_bKGD
    png_color_16 value;  // index, red, green, blue, gray
    Bytes written;       // empty: refused
  };
  const Case cases[] = {
      {PNG_COLOR_TYPE_GRAY, 1, true, {0, 0, 0, 0, 1}, {0, 1}},
      {PNG_COLOR_TYPE_GRAY, 1, true, {0, 0, 0, 0, 3}, {}},
      {PNG_COLOR_TYPE_GRAY, 1, false, {0, 0, 0, 0, 255}, {}},
      {PNG_COLOR_TYPE_GRAY, 4, true, {0, 0, 0, 0, 15}, {0, 15}},
      {PNG_COLOR_TYPE_GRAY, 4, false, {0, 0, 0, 0, 16}, {}},
      {PNG_COLOR_TYPE_GRAY, 16, false, {0, 0, 0, 0, 65535}, {0xff, 0xff}},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {0, 0, 0, 0, 256}, {}},
      {PNG_COLOR_TYPE_RGB, 8, true, {0, 255, 255, 255, 0}, {0, 255, 0, 255, 0, 255}},
      {PNG_COLOR_TYPE_RGB, 8, true, {0, 255, 256, 0, 0}, {}},
      {PNG_COLOR_TYPE_RGB, 8, false, {0, 1, 2, 300, 0}, {}},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {0, 256, 0, 0, 0}, {}},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16, false, {0, 256, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.color << "/" << c.depth << (c.trns ? " tRNS" : " bKGD"));
    Ready r(c.color, c.depth);
    // No row has a palette image, so tRNS takes its value from the colour and the alpha array can
    // be null.
    if (c.trns)
      png_write_tRNS(r.png, nullptr, &c.value, 1, c.color);
    else
      png_write_bKGD(r.png, &c.value, c.color);
    if (c.written.empty()) {
      EXPECT_EQ(r.msgs.warnings,
                std::vector<std::string>{c.trns ? "Invalid transparent color for the bit depth"
                                                : "Invalid background color for the bit depth"});
      EXPECT_TRUE(r.sink.data.empty());
    } else {
      EXPECT_TRUE(r.msgs.warnings.empty());
      EXPECT_EQ(only_chunk(r.sink.data).data, c.written);
    }
  }
}

TEST(AncillaryWriters, PlainText) {
  {  // keywords of 1 to 79 bytes are written whole; a longer one as its first 79, with the
     // warning, and the caller's keyword (here in a string literal) is only read
    static const char *const ks =
        "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk";
    const size_t all = std::strlen(ks);
    for (size_t length : {79u, 80u, 81u, 90u}) {
      SCOPED_TRACE(length);
      // The tail of the literal is used, so each keyword has exactly the wanted length and ends at
      // the literal's own NUL without a copy. The literal must be at least as long as the longest
      // length tried.
      const char *caller_key = ks + (all - length);
      for (bool compressed : {false, true}) {
        Ready r;
        if (compressed)
          png_write_zTXt(r.png, caller_key, "abc", 3, 0);
        else
          png_write_tEXt(r.png, caller_key, "abc", 3);
        EXPECT_EQ(r.msgs.warnings,
                  length > 79 ? std::vector<std::string>{"Text keyword length restricted to 80 "
                                                         "characters\n"}
                              : std::vector<std::string>{});
        EXPECT_EQ(std::strlen(caller_key), length);
        wt::Chunk ch = only_chunk(r.sink.data);
        EXPECT_EQ(ch.type, compressed ? "zTXt" : "tEXt");
        // This one is fatal because the next two checks read the first 80 bytes of the data.
        ASSERT_GT(ch.data.size(), 79u);
        EXPECT_EQ(std::string(ch.data.begin(), ch.data.begin() + 79), std::string(79, 'k'));
        EXPECT_EQ(ch.data[79], 0);
        // The plain chunk is 79 keyword bytes, the NUL and 3 bytes of text, 83 in all. The size of
        // the compressed one depends on deflate and is not fixed here.
        if (!compressed) {
          EXPECT_EQ(ch.data.size(), 83u);
        }
      }
    }
  }
  {  // empty text: keyword and its NUL only; a null text counts as empty
    Ready r;
    char key[] = "Title";
    png_write_tEXt(r.png, key, "", 0);
    png_write_tEXt(r.png, key, nullptr, 12);
    Bytes one = {0, 0, 0, 6, 't', 'E', 'X', 't', 'T', 'i', 't', 'l', 'e', 0};
    // Each chunk is the 14 bytes of length, type and data in `one` plus 4 bytes of CRC. The second
    // call passes a length of 12 with a null text, and that length must be ignored.
    ASSERT_EQ(r.sink.data.size(), 2 * (one.size() + 4));
    EXPECT_EQ(Bytes(r.sink.data.begin(), r.sink.data.begin() + 14), one);
  }
  {  // an empty keyword writes nothing; text bytes are written as given, without a terminator
    Ready r;
    char empty[] = "";
    png_write_tEXt(r.png, empty, "x", 1);
    png_write_zTXt(r.png, empty, "x", 1, 0);
    EXPECT_EQ(r.msgs.warnings, (std::vector<std::string>{"Invalid text keyword length",
                                                         "Invalid text keyword length"}));
    EXPECT_TRUE(r.sink.data.empty());
    char key[] = "K";
    // The text holds a NUL in the middle, so its end must come from the length argument and not
    // from a search for a terminator.
    png_write_tEXt(r.png, key, "a\0b", 3);
    EXPECT_EQ(only_chunk(r.sink.data).data, (Bytes{'K', 0, 'a', 0, 'b'}));
  }
}

// A keyword, the method byte and an inflated text.
struct ZtxtContent {
  std::string key;
  // -1 means that no method byte was found, which keeps it apart from the valid method 0.
  int method = -1;
  std::string text;
};

// The first NUL ends the keyword, the byte after it is the method, and the rest is a zlib stream.
// A chunk that stops at the NUL leaves the method at -1 and the text empty.
ZtxtContent parse_ztxt(const Bytes &data) {
  ZtxtContent z;
  auto nul = std::find(data.begin(), data.end(), 0);
  z.key.assign(data.begin(), nul);
  if (nul + 1 >= data.end()) return z;
  z.method = nul[1];
  Bytes out;
  EXPECT_TRUE(wt::inflate_all(Bytes(nul + 2, data.end()), out));
  z.text.assign(out.begin(), out.end());
  return z;
}

TEST(AncillaryWriters, CompressedTextAcrossSeveralOutputBlocks) {
  // Text that deflate cannot shrink, so that its stream spans more than two 8192-byte blocks.
  std::string text(20000, ' ');
  // A fixed seed gives the same text on every run, and unsigned arithmetic makes the
  // multiplication wrap in a defined way.
  uint32_t x = 12345;
  for (char &ch : text) {
    x = x * 1103515245u + 12345u;
    // The high half of x is used because the low bits of such a generator repeat after short
    // periods. The result lies between 33 and 122. Ninety characters hold about 6.5 bits each, so
    // 20000 of them deflate to only a little over the 16384 bytes expected below, and a much
    // shorter text would fail that check.
    ch = char(33 + (x >> 16) % 90);
  }
  Ready r;
  char key[] = "Comment";
  // The last argument is the compression type. The unknown type 1 is reported, but the chunk is
  // still written, with method 0.
  png_write_zTXt(r.png, key, text.data(), uint32_t(text.size()), 1);
  EXPECT_EQ(r.msgs.warnings, std::vector<std::string>{"Only type 0 compression allowed for text\n"});
  wt::Chunk ch = only_chunk(r.sink.data);
  EXPECT_EQ(ch.type, "zTXt");
  EXPECT_GT(ch.data.size(), 2u * 8192u);
  ZtxtContent z = parse_ztxt(ch.data);
  EXPECT_EQ(z.key, "Comment");
  EXPECT_EQ(z.method, 0);
  EXPECT_EQ(z.text, text);
  // Once the chunk is written, the buffer that collected its compressed data has been given up.
  EXPECT_EQ(vorlix::state(r.png)->ztxt_deflated.data, nullptr);

  // The stream was reset: a second zTXt is a complete stream of its own.
  r.sink.data.clear();
  png_write_zTXt(r.png, key, "short", 5, 0);
  EXPECT_EQ(parse_ztxt(only_chunk(r.sink.data).data).text, "short");
  r.sink.data.clear();
  // Even a null text gives a complete zlib stream, one that inflates to nothing.
  png_write_zTXt(r.png, key, nullptr, 0, 0);
  EXPECT_EQ(parse_ztxt(only_chunk(r.sink.data).data).text, "");
}

// A sink that fails (fatally) once armed, as a full disk would.
void failing_write(png_struct *png_ptr, const uint8_t *, uint32_t) {
  // png_error does not return, so control leaves the zTXt writer in the middle and comes back at
  // vt::guarded.
  png_error(png_ptr, "Write Error");
}

TEST(AncillaryWriters, CompressedTextInterruptedByAnErrorLeaksNothing) {
  std::string text(50000, ' ');
  uint32_t x = 99;
  for (char &ch : text) {
    x = x * 1103515245u + 12345u;
    ch = char(33 + (x >> 16) % 90);
  }
  Ready r;
  // The failing sink goes in only after Ready has written its header, which would otherwise fail
  // in the constructor.
  png_set_write_fn(r.png, nullptr, failing_write, nullptr);
  char key[] = "Comment";
  EXPECT_FALSE(
      vt::guarded(r.png, [&] { png_write_zTXt(r.png, key, text.data(), uint32_t(text.size()), 0); }));
  // The compressed text is still held by the context; destroying it releases it (the leak
  // checker of the sanitizer build would report it otherwise).
  EXPECT_GT(vorlix::state(r.png)->ztxt_deflated.size, 4u * 8192u);
}

TEST(AncillaryWriters, PhysicalSizeOffsetsAndTime) {
  {
    Ready r;
    // The unknown unit 3 draws a warning but is written unchanged as the last byte. 2835 and 2836
    // are 0x0b13 and 0x0b14.
    png_write_pHYs(r.png, 2835, 2836, 3);
    EXPECT_EQ(r.msgs.warnings, std::vector<std::string>{"Unrecognized unit type for pHYs chunk"});
    wt::Chunk ch = only_chunk(r.sink.data);
    EXPECT_EQ(ch.type, "pHYs");
    EXPECT_EQ(ch.data, (Bytes{0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x14, 3}));
  }
  {
    Ready r;
    png_write_oFFs(r.png, -2, 70000, 1);
    png_write_oFFs(r.png, 0, 0, 2);
    EXPECT_EQ(r.msgs.warnings, std::vector<std::string>{"Unrecognized unit type for oFFs chunk"});
    // An oFFs chunk takes 4 + 4 + 9 + 4 = 21 bytes for length, type, data and CRC. The first is
    // cut out so that anything from the second call, which is there for its warning, stays out of
    // the parse.
    Bytes first(r.sink.data.begin(), r.sink.data.begin() + 21);
    wt::Chunk ch = only_chunk(first);
    // Offsets are signed: -2 is stored in two's complement as ff ff ff fe, and 70000 is
    // 0x00011170.
    EXPECT_EQ(ch.data, (Bytes{0xff, 0xff, 0xff, 0xfe, 0, 1, 0x11, 0x70, 1}));
  }
  // The fields are year, month, day, hour, minute and second. A second of 60 is accepted, as a
  // leap second needs, and 61 is not. The other refused rows step just outside the month, day and
  // hour ranges.
  struct Case {
    png_time t;
    bool written;
  } cases[] = {
      {{1995, 12, 31, 23, 75, 60}, true},  // the minute is not checked
      {{1995, 12, 31, 23, 59, 61}, false}, {{1995, 0, 1, 0, 0, 0}, false},
      {{1995, 13, 1, 0, 0, 0}, false},     {{1995, 1, 0, 0, 0, 0}, false},
      {{1995, 1, 32, 0, 0, 0}, false},     {{1995, 1, 1, 24, 0, 0}, false},
  };
  for (const Case &c : cases) {
    Ready r;
    png_write_tIME(r.png, &c.t);
    if (c.written) {
      wt::Chunk ch = only_chunk(r.sink.data);
      EXPECT_EQ(ch.type, "tIME");
      // The year takes two bytes, high one first: 1995 is 0x07cb. These bytes are fixed because
      // the table has a single accepted row; another would need its own expected data.
      EXPECT_EQ(ch.data, (Bytes{0x07, 0xcb, 12, 31, 23, 75, 60}));
    } else {
      EXPECT_TRUE(r.sink.data.empty());
      EXPECT_EQ(r.msgs.warnings, std::vector<std::string>{"Invalid time specified for tIME chunk"});
    }
  }
}

}  // namespace
