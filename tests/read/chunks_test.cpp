// chunks_test.cpp: the chunk loops and handlers: order and position rules, CRC checks, IDAT
// sequencing, the stores, text entries (tEXt, zTXt growth, the open zTXt cases), and the
// refusals of damaged ancillary chunks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "decode_util.h"

namespace {

using vt::Bytes;

// Runs `body` on a fresh context reading `file`; returns whether it finished without a fatal
// error. Messages land in `msgs`; `inspect` sees the records before they are released.
struct Outcome {
  // Its address is given to the context as the error pointer, so both recorders write here for as
  // long as the context lives; run destroys the context before it returns the Outcome.
  vt::Messages msgs;
  bool ok = false;
  // Gives the first fatal message, or an empty string if there was none, so comparing it with ""
  // also serves as a check for success.
  std::string error() const { return msgs.errors.empty() ? "" : msgs.errors.front(); }
};

// The inspect callback is called after a failed body too, so its checks must allow for records
// that are only partly filled.
Outcome run(const Bytes &file,
            const std::function<void(png_struct *, png_info *, png_info *)> &body,
            const std::function<void(png_struct *, png_info *, png_info *)> &inspect = nullptr) {
  Outcome r;
  // The context keeps a pointer to this local through attach_source, so it has to stay in scope
  // until the context is destroyed.
  vt::MemSource src{file, 0};
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &r.msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  vt::attach_source(png, &src);
  // A fatal error inside the body comes back as false instead of ending the test, and the message
  // is then already in r.msgs.
  r.ok = vt::guarded(png, [&] { body(png, info, end); });
  // This happens outside vt::guarded, so a callback should only look at fields and not call
  // library functions that can raise a fatal error. An omitted callback is an empty std::function
  // and tests false.
  if (inspect) inspect(png, info, end);
  // From here on the records and the buffers they point to are gone. A test that needs values
  // after run must copy them out in inspect, as texts_of does.
  png_destroy_read_struct(&png, &info, &end);
  return r;
}

// Body for tests that need only the chunks before the image. png_read_info stops at the first
// IDAT, which is why many files here end with an empty IDAT in place of real image data and IEND.
void read_info(png_struct *png, png_info *info, png_info *) { png_read_info(png, info); }

// A whole 8-bit grey image of `w` x `h` pixels, rows filtered with None.
Bytes grey_rows(uint32_t w, uint32_t h, uint8_t base = 0) {
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    // Samples count upwards from base and wrap at 256, so a swapped row or column shows up. With w
    // = 5 and base = 9 the first row holds 9 to 13 and the second 14 to 18.
    for (uint32_t x = 0; x < w; ++x) raw.push_back(uint8_t(base + y * w + x));
  }
  return raw;
}

// Row storage outlives the body: a long jump skips the body's destructors.
std::vector<Bytes> g_rows;
// Points into the buffers of g_rows, so it is only valid until g_rows is next reassigned; read_all
// refills both together.
std::vector<uint8_t *> g_ptrs;

// Reads a whole file in the order the library needs: header chunks, row layout, pixels, then
// whatever follows the image. Chunks found after the image go to the end record, not to info.
void read_all(png_struct *png, png_info *info, png_info *end) {
  png_read_info(png, info);
  // Must come before the buffers are sized, because it brings info->rowbytes in line with the rows
  // that will really be delivered.
  png_read_update_info(png, info);
  g_rows.assign(info->height, Bytes(info->rowbytes));
  // The vector is global and still holds the pointers of the previous run, whose buffers the
  // assign above may have released.
  g_ptrs.clear();
  for (auto &row : g_rows) g_ptrs.push_back(row.data());
  png_read_image(png, g_ptrs.data());
  png_read_end(png, end);
}

TEST(ChunkLoop, SignatureAndOrderErrors) {
  struct Case {
    const char *what;
    Bytes file;
    const char *message;
  };
  // The first four bytes still match the PNG signature, but a line feed further on has become
  // carriage return plus line feed. That partial match is what selects the conversion message over
  // the general one used for the gif case.
  Bytes ascii = {137, 80, 78, 71, 13, 13, 10, 26};
  Bytes gif = {71, 73, 70, 56, 57, 97, 0, 0};
  const Case cases[] = {
      {"ascii", ascii, "PNG file corrupted by ASCII conversion"},
      {"gif", gif, "Not a PNG file"},
      {"iend first", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).iend().bytes(), "No image in file"},
      {"idat first", vt::PngBuilder().sig().chunk("IDAT", Bytes{1}).bytes(),
       "Missing IHDR before IDAT"},
      {"no plte", vt::PngBuilder().sig().ihdr(1, 1, 8, 3).chunk("IDAT", Bytes{1}).bytes(),
       "Missing PLTE before IDAT"},
      {"two ihdr", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).ihdr(1, 1, 8, 0).bytes(),
       "Out of place IHDR"},
      {"plte first", vt::PngBuilder().sig().chunk("PLTE", Bytes(3)).bytes(),
       "Missing IHDR before PLTE"},
      {"two plte",
       vt::PngBuilder()
           .sig()
           .ihdr(1, 1, 8, 3)
           .chunk("PLTE", Bytes(3))
           .chunk("PLTE", Bytes(3))
           .bytes(),
       "Multiple PLTE"},
      {"critical ABCD", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("ABCD", Bytes(3)).bytes(),
       "Unknown critical chunk ABCD"},
      {"bad type", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("tEX1", Bytes(3)).bytes(),
       "Invalid chunk type 0x74 0x45 0x58 0x31"},
      {"bad crc",
       vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk_bad_crc("gAMA", vt::be32(45000)).bytes(),
       "Bad CRC value"},
  };
  // Each file breaks one rule and ends soon after it, so the first recorded message must be the
  // one for that rule.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run(c.file, read_info);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.message);
  }
  // Chunks before IHDR name themselves.
  for (const char *type :
       {"gAMA", "sBIT", "cHRM", "tRNS", "bKGD", "hIST", "tEXt", "zTXt", "tIME", "oFFs"}) {
    // Four bytes is the wrong length for several of these types, such as tIME and cHRM. The
    // expected message shows that position is checked before length.
    Outcome r = run(vt::PngBuilder().sig().chunk(type, Bytes(4)).bytes(), read_info);
    EXPECT_EQ(r.error(), std::string("Missing IHDR before ") + type);
  }
  // Kept out of the loop because the message spells the type pHYS, unlike the chunk name, so it
  // cannot be built from the type string.
  EXPECT_EQ(run(vt::PngBuilder().sig().chunk("pHYs", Bytes(9)).bytes(), read_info).error(),
            "Missing IHDR before pHYS");
}

TEST(ChunkLoop, IhdrChecksInOrder) {
  struct Case {
    uint32_t w, h;
    int depth, color, interlace, compression, filter;
    const char *message;
  };
  // The order shows in cases with several faults. With interlace 2, compression 1 and filter 1 the
  // interlace message comes first; with interlace 0 it is compression, and filter is reported only
  // when the other two are valid. Depth 16 and colour type 3 are each legal alone, so that case
  // reaches the check of the pair.
  const Case cases[] = {
      {0, 1, 8, 0, 0, 0, 0, "Invalid image size in IHDR"},
      {1, 0, 8, 0, 0, 0, 0, "Invalid image size in IHDR"},
      {1, 1, 3, 5, 0, 0, 0, "Invalid bit depth in IHDR"},
      {1, 1, 8, 1, 0, 0, 0, "Invalid color type in IHDR"},
      {1, 1, 8, 5, 0, 0, 0, "Invalid color type in IHDR"},
      {1, 1, 8, 7, 0, 0, 0, "Invalid color type in IHDR"},
      {1, 1, 16, 3, 0, 0, 0, "Invalid color type and bit depth combination in IHDR"},
      {1, 1, 4, 2, 0, 0, 0, "Invalid color type and bit depth in IHDR"},
      {1, 1, 8, 0, 2, 1, 1, "Invalid interlace method in IHDR"},
      {1, 1, 8, 0, 0, 1, 1, "Invalid compression method in IHDR"},
      {1, 1, 8, 0, 0, 0, 1, "Invalid filter method in IHDR"},
      // Rows of 2^31 RGBA 16-bit pixels cannot be sized in 32 bits.
      {0x80000000u, 1, 16, 6, 0, 0, 0, "Image width in IHDR too large"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Nothing follows IHDR, so a case that slipped past its check would run into the end of the
    // file and give a different message.
    Bytes f = vt::PngBuilder()
                  .sig()
                  .ihdr(c.w, c.h, c.depth, c.color, c.interlace, c.compression, c.filter)
                  .bytes();
    EXPECT_EQ(run(f, read_info).error(), c.message);
  }
  // IHDR has a fixed length of 13 bytes; one byte less is refused before any field is judged.
  EXPECT_EQ(run(vt::PngBuilder().sig().chunk("IHDR", Bytes(12)).bytes(), read_info).error(),
            "Invalid IHDR chunk");

  // Gray 16 and palette 1 pass; a null info record still fills the context.
  Bytes ok = vt::PngBuilder().sig().ihdr(9, 2, 1, 0).chunk("IDAT", Bytes{}).bytes();
  // The info pointer is null here, so the results can only be checked in the context itself.
  run(
      ok, [](png_struct *png, png_info *, png_info *) { png_read_info(png, nullptr); },
      [](png_struct *png, png_info *, png_info *) {
        // Nine pixels of 1 bit make 9 bits, which round up to 2 bytes.
        EXPECT_EQ(png->rowbytes, 2u);
        // Compares the whole mode word, so a stray flag such as PNG_HAVE_PLTE would fail too.
        EXPECT_EQ(png->mode, uint32_t(PNG_HAVE_IHDR | PNG_HAVE_IDAT));
      });
}

TEST(ChunkLoop, WidestTransformedRowMustFitIn32Bits) {
  // 8-bit grey of 2^29 pixels is fine as a file row but not once widened to RGBA at 16 bits.
  Bytes f = vt::PngBuilder().sig().ihdr(0x30000000u, 1, 16, 0).chunk("IDAT", Bytes{}).bytes();
  // As a file row, 0x30000000 pixels of 2 bytes take 1610612736 bytes and pass the IHDR check.
  // Three 16-bit channels already need 6 bytes a pixel, 4831838208 in all, which is past the
  // 32-bit limit of 4294967295. The size must therefore be checked again once the transformations
  // are known.
  Outcome r = run(f, [](png_struct *png, png_info *info, png_info *) {
    png_read_info(png, info);
    png_set_gray_to_rgb(png);
    png_set_expand(png);
    png_start_read_image(png);
  });
  EXPECT_EQ(r.error(), "Image too wide for the requested transformations");
}

TEST(ChunkLoop, AfterImageData) {
  const Bytes rows = grey_rows(2, 2);
  // Builds a complete 2 x 2 image and lets the case append its own chunks, so any error comes from
  // what follows the pixels. The case must add IEND itself.
  auto image = [&](const std::function<void(vt::PngBuilder &)> &after) {
    vt::PngBuilder b;
    b.sig().ihdr(2, 2, 8, 0).idat_rows(rows);
    after(b);
    return b.bytes();
  };
  struct Case {
    const char *what;
    std::function<void(vt::PngBuilder &)> after;
    const char *message;  // "" for success
  };
  // An empty IDAT is accepted directly after the image data, but one with a byte in it is not, and
  // after another chunk even an empty one is refused. The messages for critical and badly named
  // chunks are shorter than those before the image, as they do not include the type.
  const Case cases[] = {
      {"plain", [](vt::PngBuilder &b) { b.iend(); }, ""},
      {"empty idat", [](vt::PngBuilder &b) { b.chunk("IDAT", Bytes{}).iend(); }, ""},
      {"idat with data", [](vt::PngBuilder &b) { b.chunk("IDAT", Bytes{1}).iend(); },
       "Too many IDAT's found"},
      {"idat after text",
       [](vt::PngBuilder &b) {
         // The explicit length 3 keeps the embedded NUL; a plain literal would stop at "a".
         b.chunk("tEXt", std::string("a\0b", 3)).chunk("IDAT", Bytes{}).iend();
       },
       "Too many IDAT's found"},
      {"plte", [](vt::PngBuilder &b) { b.chunk("PLTE", Bytes(3)).iend(); },
       "Invalid PLTE after IDAT"},
      {"phys", [](vt::PngBuilder &b) { b.chunk("pHYs", Bytes(9)).iend(); },
       "Invalid pHYs after IDAT"},
      {"gama", [](vt::PngBuilder &b) { b.chunk("gAMA", Bytes(4)).iend(); },
       "Invalid gAMA after IDAT"},
      {"critical", [](vt::PngBuilder &b) { b.chunk("ABCD", Bytes{}).iend(); },
       "Unknown critical chunk"},
      {"bad type", [](vt::PngBuilder &b) { b.chunk("tEX1", Bytes{}).iend(); },
       "Invalid chunk type"},
      {"unknown ancillary", [](vt::PngBuilder &b) { b.chunk("abCD", Bytes(20000, 1)).iend(); }, ""},
      {"bad crc", [](vt::PngBuilder &b) { b.chunk_bad_crc("tIME", Bytes(7)).iend(); },
       "Bad CRC value"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run(image(c.after), read_all);
    EXPECT_EQ(r.ok, std::string(c.message).empty());
    EXPECT_EQ(r.error(), c.message);
  }

  // Text and time after the image go to the end record; with none they are skipped unread.
  Bytes f = image([](vt::PngBuilder &b) {
    // The text is 5 + 1 + 5 = 11 bytes with its NUL. The year is big-endian: 7 * 256 + 0xcf =
    // 1999.
    b.chunk("tEXt", std::string("Title\0Hello", 11))
        .chunk("tIME", Bytes{7, 0xcf, 13, 2, 3, 4, 5})
        .iend();
  });
  run(f, read_all, [](png_struct *, png_info *info, png_info *end) {
    // The info record was filled before the image, so later text must not show up in it.
    EXPECT_EQ(info->num_text, 0);
    ASSERT_EQ(end->num_text, 1);
    EXPECT_STREQ(end->text[0].key, "Title");
    EXPECT_TRUE(end->valid & PNG_INFO_tIME);
    EXPECT_EQ(end->mod_time.year, 1999);
    EXPECT_EQ(end->mod_time.month, 13);  // stored as read
  });
  Outcome r = run(f, [](png_struct *png, png_info *info, png_info *) {
    png_read_info(png, info);
    Bytes row(2);
    // Both rows are read first, so that png_read_end begins where the pixels end.
    for (int i = 0; i < 2; ++i) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
  });
  EXPECT_TRUE(r.ok) << r.error();
}

// Three 4-pixel rows, each with a filter byte, make 15 bytes before compression. The cases differ
// in whether the fault is met while rows are decoded or afterwards, when the rest of the stream is
// drained.
TEST(IdatSequence, ErrorsAndDrainMessages) {
  const Bytes rows = grey_rows(4, 3);
  const Bytes z = vt::zlib_compress(rows);
  struct Case {
    const char *what;
    Bytes file;
    // An empty message means the read must succeed. A null warning means that warnings are not
    // checked for that case.
    const char *message;
    const char *warning;
  };
  Bytes short_rows(rows.begin(), rows.end() - 2);
  Bytes long_rows = rows;
  // One whole extra row: a filter byte and four pixels. The rows asked for all decode, and the
  // surplus is noticed only in the drain.
  long_rows.insert(long_rows.end(), {0, 1, 2, 3, 4});
  Bytes z_trailing = z;
  z_trailing.push_back(0);
  // The stream split so that its last bytes sit in a second IDAT after a corrupted CRC.
  Bytes head(z.begin(), z.end() - 4), tail(z.end() - 4, z.end());
  // The last 4 bytes of a zlib stream are its checksum, so head holds all pixel data and tail is
  // needed only by the drain. A bad CRC on head is therefore met after the last row and gives just
  // a warning. When the first IDAT has only 4 bytes of the stream, the next one is needed while
  // rows are still being decoded, and the same bad CRC is fatal.
  const Case cases[] = {
      {"short stream", vt::PngBuilder().sig().ihdr(4, 3, 8, 0).idat_rows(short_rows).iend().bytes(),
       "Extra compressed data", nullptr},
      {"long stream", vt::PngBuilder().sig().ihdr(4, 3, 8, 0).idat_rows(long_rows).iend().bytes(),
       "Extra compressed data", nullptr},
      {"bytes after the stream",
       vt::PngBuilder().sig().ihdr(4, 3, 8, 0).chunk("IDAT", z_trailing).iend().bytes(),
       "Extra compressed data", nullptr},
      {"missing idat for rows",
       vt::PngBuilder()
           .sig()
           .ihdr(4, 3, 8, 0)
           .chunk("IDAT", Bytes(z.begin(), z.begin() + 6))
           .iend()
           .bytes(),
       "Not enough IDATs for image", nullptr},
      {"missing idat for the drain",
       vt::PngBuilder().sig().ihdr(4, 3, 8, 0).chunk("IDAT", head).iend().bytes(),
       "Not enough image data", nullptr},
      {"drain crc is a warning",
       vt::PngBuilder()
           .sig()
           .ihdr(4, 3, 8, 0)
           .chunk_bad_crc("IDAT", head)
           .chunk("IDAT", tail)
           .iend()
           .bytes(),
       "", "Bad CRC value"},
      {"row crc is an error",
       vt::PngBuilder()
           .sig()
           .ihdr(4, 3, 8, 0)
           .chunk_bad_crc("IDAT", Bytes(z.begin(), z.begin() + 4))
           .chunk("IDAT", Bytes(z.begin() + 4, z.end()))
           .iend()
           .bytes(),
       "Bad CRC value", nullptr},
      {"filter 5", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).idat_rows(Bytes{5, 1}).iend().bytes(),
       "Bad adaptive filter type", nullptr},
      {"corrupt zlib",
       vt::PngBuilder()
           .sig()
           .ihdr(1, 1, 8, 0)
           .chunk("IDAT", Bytes{0x78, 0x9c, 0xff, 0xff})
           .iend()
           .bytes(),
       "invalid block type", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // read_all is needed here, since read_info would stop before any compressed data is used.
    Outcome r = run(c.file, read_all);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(r.ok, std::string(c.message).empty());
    if (c.warning) {
      EXPECT_TRUE(r.msgs.has_warning(c.warning));
    }
  }
  EXPECT_EQ(run(vt::PngBuilder().sig().ihdr(1, 1, 8, 0).idat_rows(Bytes{0, 1}).iend().bytes(),
                [](png_struct *png, png_info *, png_info *) {
                  // The call must fail before it writes a pixel, because png_read_info was never
                  // called and the context has no image size yet.
                  uint8_t row[1];
                  png_read_row(png, row, nullptr);
                })
                .error(),
            "Invalid attempt to read row data");
}

TEST(IdatSequence, OneByteChunksDecodeLikeOne) {
  const Bytes rows = grey_rows(5, 4, 9);
  const Bytes z = vt::zlib_compress(rows);
  vt::PngBuilder b;
  b.sig().ihdr(5, 4, 8, 0);
  // The decoder has to fetch a new chunk after each byte of input, so every boundary falls inside
  // the zlib stream, its header and its checksum included.
  for (uint8_t byte : z) b.chunk("IDAT", Bytes{byte});
  // The empty chunk after the end of the stream must not count as surplus image data.
  b.chunk("IDAT", Bytes{}).iend();
  dt::Result r = dt::decode(b.bytes(), 0);
  ASSERT_TRUE(r.ok) << r.error;
  // Decoded rows have no filter byte, so x indexes pixels directly. The last pixel is 9 + 3 * 5 +
  // 4 = 28.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(r.rows[y][x], uint8_t(9 + y * 5 + x));
}

TEST(ColourChunks, StoresWarningsAndRefusals) {
  // Starts a palette image with n entries, each component 40, and returns the builder so that a
  // case can go on adding chunks after PLTE.
  auto pal = [](int n) {
    return vt::PngBuilder().sig().ihdr(2, 2, 8, 3).chunk("PLTE", Bytes(size_t(3 * n), 40));
  };
  struct Case {
    const char *what;
    Bytes file;
    const char *warning;  // nullptr: none expected
    // May be null when only the warning matters; the std::function is then empty and gets skipped
    // below.
    std::function<void(png_struct *, png_info *)> check;
  };
  const Case cases[] = {
      {"gamma", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("gAMA", vt::be32(100000)).chunk("IDAT", Bytes{}).bytes(),
       nullptr,
       [](png_struct *png, png_info *info) {
         // The chunk stores gamma times 100000, so 100000 becomes exactly 1.0 and can be compared
         // without a tolerance. Context and info record both receive it.
         EXPECT_EQ(info->gamma, 1.0f);
         EXPECT_EQ(png->gamma, 1.0f);
         EXPECT_TRUE(info->valid & PNG_INFO_gAMA);
       }},
      {"gamma 0", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("gAMA", vt::be32(0)).chunk("IDAT", Bytes{}).bytes(),
       nullptr, [](png_struct *, png_info *info) { EXPECT_FALSE(info->valid & PNG_INFO_gAMA); }},
      {"gamma after plte", pal(2).chunk("gAMA", vt::be32(45455)).chunk("IDAT", Bytes{}).bytes(),
       "Out of place gAMA chunk", [](png_struct *, png_info *info) { EXPECT_TRUE(info->valid & PNG_INFO_gAMA); }},
      {"gamma length", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("gAMA", Bytes(5)).chunk("IDAT", Bytes{}).bytes(),
       "Incorrect gAMA chunk length", [](png_struct *, png_info *info) { EXPECT_EQ(info->valid, 0u); }},
      {"sbit palette", pal(2).chunk("sBIT", Bytes{5, 6, 7}).chunk("IDAT", Bytes{}).bytes(), "Out of place sBIT chunk",
       [](png_struct *png, png_info *info) {
         // The chunk is out of place but still stored, with a warning. A palette sBIT has three
         // bytes, so alpha stays 0.
         EXPECT_EQ(png->sig_bit.blue, 7);
         EXPECT_EQ(info->sig_bit.alpha, 0);
       }},
      {"sbit grey alpha", vt::PngBuilder().sig().ihdr(1, 1, 8, 4).chunk("sBIT", Bytes{3, 5}).chunk("IDAT", Bytes{}).bytes(),
       nullptr,
       [](png_struct *png, png_info *info) {
         EXPECT_EQ(png->sig_bit.gray, 3);
         EXPECT_EQ(png->sig_bit.alpha, 5);  // from its own byte
         EXPECT_EQ(info->sig_bit.gray, 3);
         EXPECT_EQ(info->sig_bit.alpha, 5);
       }},
      {"sbit length", vt::PngBuilder().sig().ihdr(1, 1, 8, 3).chunk("sBIT", Bytes{5}).chunk("PLTE", Bytes(3)).chunk("IDAT", Bytes{}).bytes(),
       "Incorrect sBIT chunk length", [](png_struct *, png_info *info) { EXPECT_FALSE(info->valid & PNG_INFO_sBIT); }},
      {"chrm length", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("cHRM", Bytes(31)).chunk("IDAT", Bytes{}).bytes(),
       "Incorrect cHRM chunk length", nullptr},
      {"trns 4 of 4", pal(4).chunk("tRNS", Bytes{1, 2, 3, 4}).chunk("IDAT", Bytes{}).bytes(), nullptr,
       [](png_struct *png, png_info *info) {
         // Each byte is the alpha of one palette entry, so the count may reach the palette size of
         // 4 but not pass it. The next case sends 5 and leaves num_trans at 0.
         EXPECT_EQ(png->num_trans, 4);
         EXPECT_EQ(info->trans[3], 4);
       }},
      {"trns 5 of 4", pal(4).chunk("tRNS", Bytes(5)).chunk("IDAT", Bytes{}).bytes(), "Incorrect tRNS chunk length",
       [](png_struct *png, png_info *) { EXPECT_EQ(png->num_trans, 0); }},
      {"trns twice", pal(4).chunk("tRNS", Bytes{1, 2}).chunk("tRNS", Bytes{9}).chunk("IDAT", Bytes{}).bytes(), nullptr,
       [](png_struct *png, png_info *info) {
         // The second chunk replaces the first instead of adding to it.
         EXPECT_EQ(png->num_trans, 1);
         // The info record shares the context's table instead of holding a copy, so a change to
         // the one is seen in the other.
         EXPECT_EQ(info->trans, png->trans);
         EXPECT_EQ(info->trans[0], 9);
       }},
      {"trns before plte", vt::PngBuilder().sig().ihdr(1, 1, 8, 3).chunk("tRNS", Bytes(7, 1)).chunk("PLTE", Bytes(3)).chunk("IDAT", Bytes{}).bytes(),
       "Missing PLTE before tRNS", [](png_struct *png, png_info *) { EXPECT_EQ(png->num_trans, 7); }},
      {"trns rgb", vt::PngBuilder().sig().ihdr(1, 1, 8, 2).chunk("tRNS", Bytes{0, 1, 0, 2, 0, 3}).chunk("IDAT", Bytes{}).bytes(), nullptr,
       [](png_struct *png, png_info *info) {
         // For RGB this counts the three 16-bit samples of the one transparent colour, not palette
         // entries.
         EXPECT_EQ(png->num_trans, 3);
         EXPECT_EQ(info->trans_values.blue, 3);
       }},
      {"trns alpha", vt::PngBuilder().sig().ihdr(1, 1, 8, 6).chunk("tRNS", Bytes(6)).chunk("IDAT", Bytes{}).bytes(),
       "tRNS chunk not allowed with alpha channel", nullptr},
      {"bkgd grey", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("bKGD", Bytes{1, 2}).chunk("IDAT", Bytes{}).bytes(), nullptr,
       [](png_struct *png, png_info *info) {
         // The sample is big-endian, 1 * 256 + 2 = 258. For grey images the context holds it in
         // red as well as in gray.
         EXPECT_EQ(png->background.red, 258);
         EXPECT_EQ(info->background.gray, 258);
       }},
      {"bkgd palette", pal(3).chunk("bKGD", Bytes{2}).chunk("IDAT", Bytes{}).bytes(), nullptr,
       [](png_struct *png, png_info *) { EXPECT_EQ(png->background.green, 40); }},
      {"bkgd index past palette", pal(3).chunk("bKGD", Bytes{3}).chunk("IDAT", Bytes{}).bytes(),
       "Incorrect bKGD chunk index",
       [](png_struct *png, png_info *info) {
         // Three entries allow indices 0 to 2, so index 3 is refused and nothing is stored,
         // neither the flag nor the index.
         EXPECT_FALSE(info->valid & PNG_INFO_bKGD);
         EXPECT_EQ(png->background.index, 0);
       }},
      {"bkgd no plte", vt::PngBuilder().sig().ihdr(1, 1, 8, 3).chunk("bKGD", Bytes{0}).chunk("PLTE", Bytes(3)).chunk("IDAT", Bytes{}).bytes(),
       "Missing PLTE before bKGD", nullptr},
      {"bkgd length", vt::PngBuilder().sig().ihdr(1, 1, 8, 6).chunk("bKGD", Bytes(2)).chunk("IDAT", Bytes{}).bytes(),
       "Incorrect bKGD chunk length", nullptr},
      {"hist rgb", vt::PngBuilder().sig().ihdr(1, 1, 8, 2).chunk("PLTE", Bytes(48)).chunk("hIST", Bytes(32, 1)).chunk("IDAT", Bytes{}).bytes(),
       nullptr, [](png_struct *png, png_info *info) {
         // The 48 bytes of PLTE give 16 entries, and hIST must have one 16-bit count for each, 32
         // bytes. Index 15 is the last, and two bytes of 1 read as 0x101.
         EXPECT_EQ(info->hist[15], 0x101);
         // The flag marks the histogram buffer as owned by the context, although the info record
         // points to it too.
         EXPECT_TRUE(png->owned_buffers & PNG_OWNS_HIST);
       }},
      {"hist twice", pal(2).chunk("hIST", Bytes(4, 1)).chunk("hIST", Bytes(4, 2)).chunk("IDAT", Bytes{}).bytes(),
       nullptr, [](png_struct *, png_info *info) { EXPECT_EQ(info->hist[1], 0x202); }},
      {"hist length", pal(2).chunk("hIST", Bytes(6)).chunk("IDAT", Bytes{}).bytes(), "Incorrect hIST chunk length", nullptr},
      {"hist no plte", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("hIST", Bytes(2)).chunk("IDAT", Bytes{}).bytes(),
       "Missing PLTE before hIST", nullptr},
      {"plte rgb broken", vt::PngBuilder().sig().ihdr(1, 1, 8, 2).chunk("PLTE", Bytes(10)).chunk("PLTE", Bytes(3)).chunk("IDAT", Bytes{}).bytes(),
       "Invalid palette chunk", [](png_struct *png, png_info *) { EXPECT_EQ(png->num_palette, 1); }},
      {"plte empty", vt::PngBuilder().sig().ihdr(1, 1, 8, 3).chunk("PLTE", Bytes{}).chunk("IDAT", Bytes{}).bytes(), nullptr,
       [](png_struct *png, png_info *info) {
         // A PLTE of length zero sets both flags but leaves the pointer null, so the PLTE flag
         // alone does not prove that there is a palette to read.
         EXPECT_EQ(info->palette, nullptr);
         EXPECT_TRUE(png->mode & PNG_HAVE_PLTE);
         EXPECT_TRUE(info->valid & PNG_INFO_PLTE);
       }},
      {"phys and offs", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("pHYs", Bytes{0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 7})
           .chunk("oFFs", Bytes{0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 3, 1}).chunk("IDAT", Bytes{}).bytes(), nullptr,
       [](png_struct *, png_info *info) {
         // Resolution and unit are stored without a range check, so unit 7 is kept. Offsets are
         // signed: 0xfffffffe becomes -2.
         EXPECT_EQ(info->y_pixels_per_unit, 0xffffffffu);
         EXPECT_EQ(info->phys_unit_type, 7);
         EXPECT_EQ(info->x_offset, -2);
       }},
      {"time length", vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk("tIME", Bytes(8)).chunk("IDAT", Bytes{}).bytes(),
       "Incorrect tIME chunk length", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run(c.file, read_info, [&](png_struct *png, png_info *info, png_info *) {
      if (c.check) c.check(png, info);
    });
    // Every case must finish, since a damaged ancillary chunk, or a broken PLTE in an RGB image,
    // costs a warning and not the file.
    EXPECT_TRUE(r.ok) << r.error();
    if (c.warning) {
      EXPECT_TRUE(r.msgs.has_warning(c.warning))
          << (r.msgs.warnings.empty() ? "" : r.msgs.warnings[0]);
    } else {
      // The streamed text is evaluated only when the check fails, and then the list has at least
      // one element, so index 0 exists.
      EXPECT_TRUE(r.msgs.warnings.empty()) << r.msgs.warnings[0];
    }
  }
  // num_palette is 16 bits: a palette of 65536 entries is refused like a broken one.
  Bytes huge(3 * 65536, 1);
  // The length is a multiple of 3, so only the entry count can refuse it; 65536 would wrap to 0 in
  // 16 bits. Colour type 2 can do without a palette, hence a warning here and a fatal error for
  // type 3 below.
  Outcome big = run(
      vt::PngBuilder().sig().ihdr(1, 1, 8, 2).chunk("PLTE", huge).chunk("IDAT", Bytes{}).bytes(),
      read_info, [](png_struct *png, png_info *, png_info *) {
        EXPECT_EQ(png->num_palette, 0);
        // The refused chunk leaves the flag unset, so a later valid PLTE is still accepted, as the
        // "plte rgb broken" case shows.
        EXPECT_FALSE(png->mode & PNG_HAVE_PLTE);
      });
  EXPECT_TRUE(big.ok);
  EXPECT_TRUE(big.msgs.has_warning("Invalid palette chunk"));
  EXPECT_EQ(
      run(vt::PngBuilder().sig().ihdr(1, 1, 8, 3).chunk("PLTE", huge).bytes(), read_info).error(),
      "Invalid palette chunk");
  EXPECT_EQ(run(pal(2).chunk("PLTE", Bytes(3)).bytes(), read_info).error(), "Multiple PLTE");
  EXPECT_EQ(run(vt::PngBuilder().sig().ihdr(1, 1, 8, 3).chunk("PLTE", Bytes(10)).bytes(), read_info)
                .error(),
            "Invalid palette chunk");
}

// Joins key, NUL and the rest. For zTXt the rest must begin with the compression method byte, then
// the compressed data; for tEXt it is the text itself.
Bytes ztxt(const std::string &key, const Bytes &after_nul) {
  Bytes d(key.begin(), key.end());
  d.push_back(0);
  d.insert(d.end(), after_nul.begin(), after_nul.end());
  return d;
}

// Holds copies, since the text array is released before run returns.
struct TextSeen {
  std::string key, text;
  uint32_t length;
  int compression;
  bool terminated;
};

std::vector<TextSeen> texts_of(const Bytes &file, vt::Messages *msgs = nullptr) {
  std::vector<TextSeen> seen;
  Outcome r = run(file, read_info, [&](png_struct *, png_info *info, png_info *) {
    for (int i = 0; i < info->num_text; ++i) {
      const png_text &t = info->text[i];
      // The string is built from the stored length, so an embedded NUL would not cut it short. The
      // last field reads the byte just past the text, which must be a terminator not counted in
      // text_length.
      seen.push_back({t.key, std::string(t.text, t.text_length), t.text_length, t.compression,
                      t.text[t.text_length] == '\0'});
    }
  });
  EXPECT_TRUE(r.ok) << r.error();
  if (msgs) *msgs = r.msgs;
  return seen;
}

Bytes with_text(const char *type, const Bytes &data) {
  return vt::PngBuilder().sig().ihdr(1, 1, 8, 0).chunk(type, data).chunk("IDAT", Bytes{}).bytes();
}

TEST(TextChunks, TextEntries) {
  struct Case {
    const char *what;
    const char *type;
    Bytes data;
    std::string key, text;
    int compression;
    const char *warning;
  };
  // Stored as the text of an entry that could not be decoded; it is 25 characters long.
  std::string message = "Error decoding zTXt chunk";
  // With an unknown method the message replaces the data and is cut to its size: 4 bytes after the
  // key leave "Erro", while 31 have room for all 25 characters. A stream that fails in inflate
  // gets the full message although only 6 bytes follow the key. Failed entries keep their key and
  // still count as one text. Compression is -1 for tEXt and 0 for zTXt, even for method 1.
  const Case cases[] = {
      {"title", "tEXt", ztxt("Title", Bytes{'H', 'e', 'l', 'l', 'o'}), "Title", "Hello", -1,
       nullptr},
      {"no nul", "tEXt", Bytes{'a', 'b', 'c'}, "abc", "", -1, nullptr},
      {"nul last", "tEXt", Bytes{'a', 'b', 'c', 0}, "abc", "", -1, nullptr},
      {"empty key", "tEXt", Bytes{0, 'x', 'y'}, "", "xy", -1, nullptr},
      {"ztxt no nul", "zTXt", Bytes{'a', 'b'}, "ab", "", 0, "Zero length zTXt chunk"},
      {"ztxt nul last", "zTXt", Bytes{'a', 'b', 0}, "ab", "", 0, "Zero length zTXt chunk"},
      {"ztxt method 1 short", "zTXt", ztxt("k", Bytes{1, 9, 9, 9}), "k", message.substr(0, 4), 0,
       "Unknown zTXt compression type"},
      {"ztxt method 1 long", "zTXt", ztxt("k", Bytes(31, 1)), "k", message, 0,
       "Unknown zTXt compression type"},
      {"ztxt no compressed bytes", "zTXt", ztxt("k", Bytes{0}), "k", "", 0, nullptr},
      {"ztxt corrupt", "zTXt", ztxt("k", Bytes{0, 0x78, 0x9c, 0xff, 0xff, 0xff}), "k", message, 0,
       "invalid block type"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vt::Messages msgs;
    std::vector<TextSeen> seen = texts_of(with_text(c.type, c.data), &msgs);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, c.key);
    EXPECT_EQ(seen[0].text, c.text);
    EXPECT_EQ(seen[0].length, c.text.size());
    EXPECT_EQ(seen[0].compression, c.compression);
    EXPECT_TRUE(seen[0].terminated);
    if (c.warning) {
      EXPECT_TRUE(msgs.has_warning(c.warning));
    }
  }
}

TEST(TextChunks, ZtxtInflatesLongAndTruncatedStreams) {
  std::string text;
  // 7 and 26 share no factor, so the text runs through all 26 letters before it repeats. It packs
  // very small, which makes the output far larger than the chunk and forces the output buffer to
  // grow.
  for (int i = 0; i < 20000; ++i) text.push_back(char('a' + (i * 7) % 26));
  Bytes z = vt::zlib_compress(Bytes(text.begin(), text.end()));
  Bytes data = ztxt("Comment", Bytes{0});
  data.insert(data.end(), z.begin(), z.end());
  std::vector<TextSeen> seen = texts_of(with_text("zTXt", data));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key, "Comment");
  EXPECT_EQ(seen[0].length, 20000u);
  // Compared inside EXPECT_TRUE so that a failure does not print 20000 characters twice.
  EXPECT_TRUE(seen[0].text == text);

  // Input used up before the end of the stream: what inflate produced is kept.
  Bytes cut(data.begin(), data.begin() + long(data.size() / 2));
  seen = texts_of(with_text("zTXt", cut));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key, "Comment");
  EXPECT_TRUE(seen[0].terminated);
  EXPECT_GT(seen[0].length, 0u);
  // How much comes out of half a stream depends on zlib, so the test asks only for a non-empty,
  // correct beginning of the text.
  EXPECT_TRUE(seen[0].text == text.substr(0, seen[0].length));

  // The shared stream is left clean: image data after a zTXt still decodes.
  Bytes f = vt::PngBuilder()
                .sig()
                .ihdr(3, 2, 8, 0)
                .chunk("zTXt", cut)
                .idat_rows(grey_rows(3, 2))
                .iend()
                .bytes();
  // The cut stream is used on purpose: inflate stopped midway, and the IDAT data that follows
  // needs the same stream reset.
  EXPECT_TRUE(dt::decode(f, 0).ok);
}

std::string numbered_key(int i) { return std::string("k").append(std::to_string(i)); }

TEST(TextChunks, ArrayGrowsPastSixteenEntriesInOrder) {
  // 16 entries at first, then the capacity doubles: 32 at the 17th entry, 64 at the 33rd.
  vt::PngBuilder b;
  b.sig().ihdr(1, 1, 8, 0);
  for (int i = 0; i < 40; ++i)
    b.chunk(i % 2 ? "tEXt" : "zTXt",
            i % 2 ? ztxt(numbered_key(i), Bytes{'v'}) : ztxt(numbered_key(i), [] {
              Bytes d{0};
              Bytes z = vt::zlib_compress(Bytes{'z'});
              d.insert(d.end(), z.begin(), z.end());
              return d;
            }()));
  b.chunk("IDAT", Bytes{});
  run(b.bytes(), read_info, [](png_struct *, png_info *info, png_info *) {
    ASSERT_EQ(info->num_text, 40);
    // Forty entries fit only after both doublings, 16 to 32 to 64.
    EXPECT_EQ(info->max_text, 64);
    for (int i = 0; i < 40; ++i) {
      // Entries must keep file order and content while the array is moved to larger storage;
      // alternating the two types runs both handlers through the growth.
      EXPECT_EQ(std::string(info->text[i].key), numbered_key(i));
      EXPECT_STREQ(info->text[i].text, i % 2 ? "v" : "z");
    }
  });
  // With no description record the handlers still read (and free) everything.
  Outcome r =
      run(b.bytes(), [](png_struct *png, png_info *, png_info *) { png_read_info(png, nullptr); });
  EXPECT_TRUE(r.ok) << r.error();
}

// Fatal errors in the middle of a chunk leave nothing stranded: the leak checker of the
// sanitizer build watches every truncation point of these chunks.
TEST(TextChunks, TruncatedChunksDoNotLeak) {
  Bytes z = vt::zlib_compress(Bytes(30000, 'q'));
  Bytes zdata = ztxt("key", Bytes{0});
  zdata.insert(zdata.end(), z.begin(), z.end());
  // The sizes agree with each other so that each chunk is accepted and its buffer kept: 300 bytes
  // of PLTE are 100 entries, 50 transparency values fit in them, and hIST has 100 counts of 2
  // bytes.
  const Bytes files[] = {
      vt::PngBuilder()
          .sig()
          .ihdr(1, 1, 8, 3)
          .chunk("PLTE", Bytes(300, 1))
          .chunk("tRNS", Bytes(50, 1))
          .chunk("hIST", Bytes(200, 1))
          .chunk("tEXt", ztxt("key", Bytes(70000, 'x')))
          .chunk("zTXt", zdata)
          .bytes(),
  };
  // The first cut keeps just the signature. Steps of 97 bytes then put the end of input at varying
  // places within chunk headers, data and CRCs, in over 700 runs.
  for (const Bytes &f : files)
    for (size_t cut = 8; cut < f.size(); cut += 97) {
      Outcome r = run(Bytes(f.begin(), f.begin() + long(cut)), read_info);
      // There is no IDAT in the file, so png_read_info can never finish and every cut must end in
      // the same read error.
      EXPECT_EQ(r.error(), "Read Error");
    }
}

}  // namespace
