// Tests of write contexts and settings: creation and version check, reset and release, the
// compression setters and the defaults resolved at the header, filter choices before and after
// the first row, and flushing.
#include <gtest/gtest.h>
#include <zlib.h>

#include "write_support.h"

namespace {

using vt::Bytes;
using wt::Writer;

// Writes the header of a small image and `rows` rows of a gradient.
void start_image(Writer &w, int depth, int color, uint32_t width, uint32_t height) {
  // The header call only fills in the info record. Bytes go out at png_write_info below, which
  // also resolves the compression and filter defaults, so settings under test must be made before
  // this helper runs.
  w.header(width, height, depth, color);
  // Static because the info record keeps the bare pointer after this function returns.
  static png_color palette[4] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  if (color == PNG_COLOR_TYPE_PALETTE) {
    w.info->valid |= PNG_INFO_PLTE;
    w.info->palette = palette;
    // A 1-bit index can address two colours, so a palette image of that depth gets two entries and
    // the other depths get four.
    w.info->num_palette = depth == 1 ? 2 : 4;
  }
  png_write_info(w.png, w.info);
}

// Needs the header written first, because the buffer is sized from the context's rowbytes. The
// same row is sent each time, and the eight spare bytes keep the buffer from being empty or
// exactly full.
void write_rows(Writer &w, uint32_t count) {
  std::vector<uint8_t> row(w.png->rowbytes + 8);
  // Values wrap at 256: index 36 gives 252 and index 37 gives 3.
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7);
  for (uint32_t i = 0; i < count; ++i) png_write_row(w.png, row.data());
}

// A string equal to the library's version passes silently, one that differs only after the leading
// "0." draws a warning but still yields a context, and "1.0" or null yields a null pointer and an
// error.
TEST(WriteContext, VersionCheck) {
  struct Case {
    const char *version;
    bool created;
    const char *warning;
    const char *error;
  } cases[] = {
      {"0.89", true, nullptr, nullptr},
      {"0.88", true, "Different vorlix versions", nullptr},
      {"0.89.1", true, "Different vorlix versions", nullptr},
      {"1.0", false, nullptr, "Incompatible vorlix versions"},
      {nullptr, false, nullptr, "Incompatible vorlix versions"},
  };
  for (const Case &c : cases) {
    vt::Messages msgs;
    // The refusal is reported through the error callback and a null return, so this call needs no
    // guard around it.
    png_struct *png = png_create_write_struct(c.version, &msgs, vt::record_error,
                                              vt::record_warning);
    EXPECT_EQ(png != nullptr, c.created) << (c.version ? c.version : "null");
    if (c.warning) {
      EXPECT_EQ(msgs.warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(msgs.warnings.empty());
    }
    if (c.error) {
      EXPECT_EQ(msgs.errors, std::vector<std::string>{c.error});
    } else {
      EXPECT_TRUE(msgs.errors.empty());
    }
    // A new context already has its output buffer but no deflate stream. The stream is opened when
    // the header is written, so the compression setters can still take effect until then.
    if (png != nullptr) {
      EXPECT_EQ(png->zbuf_size, 8192u);
      EXPECT_NE(png->zbuf, nullptr);
      EXPECT_EQ(png->zstream, nullptr);
      EXPECT_EQ(png->owned_buffers & PNG_STRUCT_CREATED, uint32_t(PNG_STRUCT_CREATED));
    }
    // Also runs for the refused versions, where png is null and there is nothing to release.
    png_destroy_write_struct(&png, nullptr);
  }
}

TEST(WriteContext, DestroyKeepsErrorHandlingAndInitClearsIt) {
  Writer w;
  start_image(w, 8, PNG_COLOR_TYPE_GRAY, 4, 4);
  // Two of four rows leave the image unfinished, so the deflate stream and the row buffer are
  // still live when the context is destroyed.
  write_rows(w, 2);
  // Releases what the context holds but not the structure itself, which is why its fields can be
  // read on the next lines and initialised again.
  png_write_destroy(w.png);
  EXPECT_EQ(w.png->zbuf, nullptr);
  EXPECT_EQ(w.png->zstream, nullptr);
  EXPECT_EQ(w.png->row_buf, nullptr);
  EXPECT_EQ(w.png->mode, 0u);
  EXPECT_EQ(w.png->error_fn, vt::record_error);
  EXPECT_EQ(png_get_error_ptr(w.png), &w.msgs);

  // Init also drops the error callbacks. They must be set again before any call that can fail, or
  // the guard below could not catch the error.
  png_write_init(w.png);
  EXPECT_EQ(w.png->error_fn, nullptr);
  EXPECT_EQ(w.png->warning_fn, nullptr);
  EXPECT_NE(w.png->zbuf, nullptr);
  // Usable again: a whole image goes out.
  png_set_error_fn(w.png, &w.msgs, vt::record_error, vt::record_warning);
  vt::attach_sink(w.png, &w.sink);
  // Drops the bytes of the abandoned image. Otherwise the decoder would run from the first partial
  // stream into the second signature and fail.
  w.sink.data.clear();
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    start_image(w, 8, PNG_COLOR_TYPE_GRAY, 4, 4);
    write_rows(w, 4);
    png_write_end(w.png, nullptr);
  }));
  wt::Decoded d;
  std::string error;
  EXPECT_TRUE(wt::decode(w.sink.data, d, error)) << error;
}

// Two kinds of null are covered: no pointer to a context at all, and a valid pointer to a null
// context or info record.
TEST(WriteContext, DestroyWithNullsDoesNothing) {
  png_destroy_write_struct(nullptr, nullptr);
  png_struct *png = nullptr;
  png_info *info = nullptr;
  png_destroy_write_struct(&png, &info);
  EXPECT_EQ(png, nullptr);
  EXPECT_EQ(info, nullptr);
}

// Palette images and grey below 8 bits resolve to filter None with strategy 0, zlib's default. The
// other layouts in the table resolve to 0xf8 with strategy 1, which is zlib's Z_FILTERED.
TEST(WriteSettings, DefaultsResolvedAtTheHeader) {
  struct Case {
    int color, depth;
    uint8_t filters;
    int strategy;
  } cases[] = {
      {PNG_COLOR_TYPE_GRAY, 8, 0xf8, 1},     {PNG_COLOR_TYPE_GRAY, 16, 0xf8, 1},
      {PNG_COLOR_TYPE_GRAY, 1, PNG_FILTER_NONE, 0}, {PNG_COLOR_TYPE_GRAY, 2, PNG_FILTER_NONE, 0},
      {PNG_COLOR_TYPE_GRAY, 4, PNG_FILTER_NONE, 0}, {PNG_COLOR_TYPE_PALETTE, 8, PNG_FILTER_NONE, 0},
      {PNG_COLOR_TYPE_PALETTE, 1, PNG_FILTER_NONE, 0}, {PNG_COLOR_TYPE_RGB, 8, 0xf8, 1},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16, 0xf8, 1},  {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 0xf8, 1},
  };
  for (const Case &c : cases) {
    Writer w;
    ASSERT_TRUE(vt::guarded(w.png, [&] { start_image(w, c.depth, c.color, 3, 3); }));
    SCOPED_TRACE(testing::Message() << "color " << c.color << " depth " << c.depth);
    EXPECT_EQ(w.png->filter_selection, c.filters);
    EXPECT_EQ(w.png->compression_strategy, c.strategy);
    // In zlib's terms, -1 asks for the default level, 15 window bits give a 32K window, and method
    // 8 is deflate. These three do not depend on the colour type or depth.
    EXPECT_EQ(w.png->compression_level, -1);
    EXPECT_EQ(w.png->compression_mem_level, 8);
    EXPECT_EQ(w.png->compression_window_bits, 15);
    EXPECT_EQ(w.png->compression_method, 8);
    // Colour type 3 is the palette type. For those images start_image also supplies a palette, so
    // the PLTE bit joins the IHDR bit.
    EXPECT_EQ(w.png->mode, uint32_t(PNG_HAVE_IHDR) | (c.color == 3 ? PNG_HAVE_PLTE : 0));
    EXPECT_TRUE(w.msgs.warnings.empty());
  }
}

TEST(WriteSettings, CallerValuesSurviveTheHeader) {
  Writer w;
  png_set_filter(w.png, 0, 2);  // Up only: still not exactly None, so the filtered strategy
  png_set_compression_level(w.png, 9);
  png_set_compression_mem_level(w.png, 9);
  png_set_compression_window_bits(w.png, 10);
  png_set_compression_method(w.png, 8);
  // Without the calls above, an 8-bit RGB header would resolve to filters 0xf8, level -1, memory
  // level 8 and 15 window bits. The header fills in only what the caller has not set.
  ASSERT_TRUE(vt::guarded(w.png, [&] { start_image(w, 8, PNG_COLOR_TYPE_RGB, 3, 3); }));
  EXPECT_EQ(w.png->filter_selection, PNG_FILTER_UP);
  // No strategy was set here, so the header derives it from the filter selection. Up is not None,
  // hence 1.
  EXPECT_EQ(w.png->compression_strategy, 1);
  EXPECT_EQ(w.png->compression_level, 9);
  EXPECT_EQ(w.png->compression_mem_level, 9);
  EXPECT_EQ(w.png->compression_window_bits, 10);

  Writer s;
  png_set_compression_strategy(s.png, 2);  // Huffman only, chosen by the caller
  // With nothing set, 8-bit grey would resolve to strategy 1, so finding 2 afterwards shows that
  // the caller's choice was kept.
  ASSERT_TRUE(vt::guarded(s.png, [&] { start_image(s, 8, PNG_COLOR_TYPE_GRAY, 3, 3); }));
  EXPECT_EQ(s.png->compression_strategy, 2);
  EXPECT_TRUE(w.msgs.warnings.empty());
}

// The two kinds of window error come from different places. zlib refuses 16 itself, but it takes
// 31 as a request for a gzip wrapper and -15 as raw deflate, and accepts both. Neither gives the
// zlib stream that IDAT needs, so the library has to refuse them with its own message. Level 12,
// memory level 0 and strategy 99 lie outside zlib's ranges of -1 to 9, 1 to 9 and 0 to 4.
TEST(WriteSettings, SetterWarningsAndRefusedStreams) {
  struct Case {
    void (*set)(png_struct *, int);
    int value;
    const char *warning;  // from the setter, which stores the value all the same
    const char *error;    // from the header, where the stream is opened (zlib's text)
  } cases[] = {
      {png_set_compression_window_bits, 16, "Only compression windows <= 32k supported by PNG",
       "stream error"},
      {png_set_compression_window_bits, 31, "Only compression windows <= 32k supported by PNG",
       "Invalid compression window bits for PNG"},
      {png_set_compression_window_bits, -15, nullptr, "Invalid compression window bits for PNG"},
      {png_set_compression_method, 7, "Only compression method 8 is supported by PNG",
       "stream error"},
      {png_set_compression_level, 12, nullptr, "stream error"},
      {png_set_compression_mem_level, 0, nullptr, "stream error"},
      {png_set_compression_strategy, 99, nullptr, "stream error"},
  };
  for (const Case &c : cases) {
    Writer w;
    // Called without a guard, since a setter at most warns. The fatal error comes later, from the
    // header.
    c.set(w.png, c.value);
    SCOPED_TRACE(c.error);
    if (c.warning) {
      EXPECT_EQ(w.msgs.warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(w.msgs.warnings.empty());
    }
    EXPECT_FALSE(vt::guarded(w.png, [&] { start_image(w, 8, PNG_COLOR_TYPE_GRAY, 3, 3); }));
    EXPECT_EQ(w.msgs.errors, std::vector<std::string>{c.error});
  }
  Writer w;
  png_set_compression_window_bits(w.png, 16);
  EXPECT_EQ(w.png->compression_window_bits, 16);
  // The flag records that the caller chose the window size. It is set even though the value drew a
  // warning.
  EXPECT_TRUE(w.png->flags & PNG_FLAG_CUSTOM_WINDOW_BITS);
}

// Choices 0 to 4 name a single filter type and are turned into the matching flag. Values 5 to 7
// name no filter, so they warn and fall back to None. Larger values such as 0x30 are taken as a
// set of flags and stored unchanged.
TEST(WriteSettings, FilterChoicesBeforeTheFirstRow) {
  struct Case {
    int choice;
    uint8_t selection;
    bool warns;
  } cases[] = {{0, PNG_FILTER_NONE, false},  {1, PNG_FILTER_SUB, false},
               {2, PNG_FILTER_UP, false},    {3, PNG_FILTER_AVERAGE, false},
               {4, PNG_FILTER_PAETH, false}, {5, PNG_FILTER_NONE, true},
               {6, PNG_FILTER_NONE, true},   {7, PNG_FILTER_NONE, true},
               {0xf8, 0xf8, false},          {0x30, 0x30, false}};
  for (const Case &c : cases) {
    Writer w;
    png_set_filter(w.png, 0, uint8_t(c.choice));
    EXPECT_EQ(w.png->filter_selection, c.selection) << c.choice;
    EXPECT_EQ(w.msgs.has_warning("Unknown custom row filter for method 0"), c.warns);
  }
  Writer w;
  // Up is selected first so that the refused call below has something to disturb. The error must
  // be raised before the selection changes.
  png_set_filter(w.png, 0, 2);
  EXPECT_FALSE(vt::guarded(w.png, [&] { png_set_filter(w.png, 1, 0); }));
  EXPECT_EQ(w.msgs.errors, std::vector<std::string>{"Unknown custom filter method"});
  EXPECT_EQ(w.png->filter_selection, PNG_FILTER_UP);
}

TEST(WriteSettings, FiltersAddedAfterTheFirstRow) {
  {  // Started with None only: no previous row is kept, so Paeth cannot join; Sub can.
    Writer w;
    png_set_filter(w.png, 0, 0);
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      start_image(w, 8, PNG_COLOR_TYPE_GRAY, 8, 4);
      write_rows(w, 1);
      png_set_filter(w.png, 0, 4);
    }));
    // Paeth was the only filter asked for, so dropping it leaves an empty selection, which becomes
    // None.
    EXPECT_EQ(w.msgs.warnings, std::vector<std::string>{"Can't add Paeth filter after starting"});
    EXPECT_EQ(w.png->filter_selection, PNG_FILTER_NONE);
    // Up and Average both predict from the previous row and are refused for the same reason as
    // Paeth. Sub looks only at bytes to the left in the same row, so it alone remains of the
    // three.
    png_set_filter(w.png, 0, PNG_FILTER_UP | PNG_FILTER_AVERAGE | PNG_FILTER_SUB);
    EXPECT_TRUE(w.msgs.has_warning("Can't to add up filter after starting"));
    EXPECT_TRUE(w.msgs.has_warning("Can't add average filter after starting"));
    EXPECT_EQ(w.png->filter_selection, PNG_FILTER_SUB);
    ASSERT_NE(w.png->sub_row, nullptr);
    // The first byte of a candidate buffer is the filter type that precedes the row in the stream,
    // and 1 stands for Sub.
    EXPECT_EQ(w.png->sub_row[0], 1);
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      write_rows(w, 3);
      png_write_end(w.png, nullptr);
    }));
    wt::Decoded d;
    std::string error;
    ASSERT_TRUE(wt::decode(w.sink.data, d, error)) << error;
    // The row written before the change keeps type 0, and the three after it use Sub.
    EXPECT_EQ(d.filter_types, (std::vector<int>{0, 1, 1, 1}));
  }
  {  // Started with Paeth: Average may replace it, with a candidate buffer of its own.
    Writer w;
    png_set_filter(w.png, 0, 4);
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      start_image(w, 8, PNG_COLOR_TYPE_GRAY, 8, 4);
      write_rows(w, 1);
      png_set_filter(w.png, 0, 3);
    }));
    EXPECT_TRUE(w.msgs.warnings.empty());
    // A later choice replaces the earlier one and is not added to it, so Paeth is no longer in the
    // selection.
    EXPECT_EQ(w.png->filter_selection, PNG_FILTER_AVERAGE);
    ASSERT_NE(w.png->average_row, nullptr);
    EXPECT_EQ(w.png->average_row[0], 3);
    // Candidate buffers are made for chosen filters only, and Up was never chosen here.
    EXPECT_EQ(w.png->up_row, nullptr);
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      write_rows(w, 3);
      png_write_end(w.png, nullptr);
    }));
    wt::Decoded d;
    std::string error;
    ASSERT_TRUE(wt::decode(w.sink.data, d, error)) << error;
    EXPECT_EQ(d.filter_types, (std::vector<int>{4, 3, 3, 3}));
  }
}

// A negative distance is clamped to 0. Stored as it stands in the unsigned field, -5 would become
// a huge row count.
TEST(WriteFlush, Distance) {
  Writer w;
  png_set_flush(w.png, -5);
  EXPECT_EQ(w.png->flush_distance, 0u);
  png_set_flush(w.png, 7);
  EXPECT_EQ(w.png->flush_distance, 7u);
}

TEST(WriteFlush, DoesNothingOutsideTheRows) {
  for (int interlace : {0, 1}) {
    Writer w;
    // No guard here: a flush at the wrong moment must return quietly and not raise an error.
    png_write_flush(w.png);  // before the header
    w.header(5, 5, 8, PNG_COLOR_TYPE_GRAY, interlace);
    ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
    size_t header_bytes = w.sink.data.size();
    png_write_flush(w.png);  // before the first row
    EXPECT_EQ(w.sink.data.size(), header_bytes);
    std::vector<uint8_t> image(25, 9);
    auto rows = wt::row_pointers(image, 5, 5);
    ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_image(w.png, rows.data()); }));
    size_t image_bytes = w.sink.data.size();
    png_write_flush(w.png);  // after the last row
    EXPECT_EQ(w.sink.data.size(), image_bytes);
    // Neither the explicit calls nor the image itself reached the sink's flush function. No
    // automatic distance is set, so writing the rows does not flush either.
    EXPECT_EQ(w.sink.flushes, 0);
  }
}

TEST(WriteFlush, MidImageEmitsEverythingOnAByteBoundary) {
  Writer w;
  w.header(64, 64, 8, PNG_COLOR_TYPE_RGB);
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
  size_t header_bytes = w.sink.data.size();
  std::vector<uint8_t> row(64 * 3);
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 31 + (i >> 4));
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    for (int y = 0; y < 10; ++y) png_write_row(w.png, row.data());
  }));
  // Rows are counted even though no automatic distance was set. The explicit flush below sets the
  // count back to zero.
  EXPECT_EQ(w.png->rows_since_flush, 10u);
  EXPECT_EQ(w.sink.data.size(), header_bytes);  // all still inside deflate
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_flush(w.png); }));
  EXPECT_EQ(w.png->rows_since_flush, 0u);
  EXPECT_EQ(w.sink.flushes, 1);

  vt::Bytes so_far(w.sink.data.begin(), w.sink.data.end());
  // An empty IEND closes the copy: zero length, the type, and the fixed CRC of an IEND without
  // data, which parse_chunks verifies. The sink itself is left as it was.
  so_far.insert(so_far.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82});
  std::vector<wt::Chunk> chunks;
  std::string error;
  ASSERT_TRUE(wt::parse_chunks(so_far, chunks, error)) << error;
  vt::Bytes z;
  for (auto &c : chunks)
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  // A sync flush ends with an empty stored block: the stream is byte-aligned here and every
  // row so far can be inflated from it.
  ASSERT_GE(z.size(), 4u);
  // These four bytes are the stored block's length of 0 followed by its complement, 0xffff.
  EXPECT_EQ(vt::Bytes(z.end() - 4, z.end()), (vt::Bytes{0, 0, 0xff, 0xff}));
  z_stream zs{};
  ASSERT_EQ(inflateInit(&zs), Z_OK);
  // Ten rows of 192 bytes plus a filter byte each make 1930 bytes. The 16 spare bytes leave room
  // for surplus output, so total_out would reveal it instead of being capped at the expected size.
  std::vector<uint8_t> raw(10 * (row.size() + 1) + 16);
  zs.next_in = z.data();
  zs.avail_in = uInt(z.size());
  zs.next_out = raw.data();
  zs.avail_out = uInt(raw.size());
  // Z_OK and not Z_STREAM_END, because the image is unfinished and deflate has not written its
  // final block.
  EXPECT_EQ(inflate(&zs, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(zs.total_out, 10 * (row.size() + 1));
  inflateEnd(&zs);
}

TEST(WriteFlush, AutomaticFlushCountsCompressedRowsOnly) {
  {  // Non-interlaced, every row: the last row completes the stream, so no flush after it.
    Writer w;
    png_set_flush(w.png, 1);
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      start_image(w, 8, PNG_COLOR_TYPE_GRAY, 6, 5);
      write_rows(w, 5);
    }));
    // Five rows are flushed after rows 1 to 4. The fifth ends the stream.
    EXPECT_EQ(w.sink.flushes, 4);
  }
  {  // Interlaced with handling: 35 calls, but the skipped ones are not counted. The last call
     // (row 4, not in pass 6) is skipped, so every compressed row is followed by a flush.
    Writer w;
    png_set_flush(w.png, 1);
    w.header(6, 5, 8, PNG_COLOR_TYPE_GRAY, 1);
    std::vector<uint8_t> image(30, 5);
    auto rows = wt::row_pointers(image, 6, 5);
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      png_write_image(w.png, rows.data());
    }));
    wt::Decoded d;
    std::string error;
    png_write_end(w.png, nullptr);
    ASSERT_TRUE(wt::decode(w.sink.data, d, error)) << error;
    // The decoder records one filter type per row found in the stream, which makes it a count of
    // compressed rows. For 6 by 5 pixels the seven passes hold 1, 1, 1, 2, 1, 3 and 2 rows, so 11
    // of the 35 calls compress something.
    EXPECT_EQ(w.sink.flushes, int(d.filter_types.size()));
    EXPECT_LT(d.filter_types.size(), 35u);
  }
}

// With a write function of the caller's and no flush function, io_ptr is the caller's state and
// not a stream: flushing, automatic or explicit, does nothing, and the image goes out whole. A
// null write function keeps the built-in stream writer and flusher.
TEST(WriteFlush, CallerWriterWithoutAFlushFunction) {
  struct Collected {
    uint64_t guard[8];  // not a FILE: flushing it as one would crash
    vt::Bytes data;
  };
  // The lambda captures nothing, so it converts to the plain function pointer the library takes.
  // Its state has to come back through io_ptr.
  auto collect = [](png_struct *png, const uint8_t *data, uint32_t length) {
    auto *c = static_cast<Collected *>(png_get_io_ptr(png));
    c->data.insert(c->data.end(), data, data + length);
  };
  Collected out{};
  std::memset(out.guard, 0xa5, sizeof out.guard);
  Writer w;
  // Replaces the memory sink that the Writer constructor attached, which is why that sink must
  // stay empty below.
  png_set_write_fn(w.png, &out, collect, nullptr);
  EXPECT_EQ(w.png->flush_fn, nullptr);
  png_set_flush(w.png, 1);
  Bytes pixels(6 * 5);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37);
  auto rows = wt::row_pointers(pixels, 6, 5);
  w.header(6, 5, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    // The explicit flush falls between two batches of rows, in mid-stream, where it would really
    // have something to push out.
    png_write_rows(w.png, rows.data(), 2);
    png_write_flush(w.png);
    png_write_rows(w.png, rows.data() + 2, 3);
    png_write_end(w.png, nullptr);
  }));
  EXPECT_TRUE(w.sink.data.empty());
  wt::Decoded d;
  std::string error;
  ASSERT_TRUE(wt::decode(out.data, d, error)) << error;
  EXPECT_EQ(d.image.pixels, pixels);

  png_set_write_fn(w.png, nullptr, nullptr, nullptr);
  EXPECT_NE(w.png->write_data_fn, nullptr);
  EXPECT_NE(w.png->flush_fn, nullptr);
}

// A flush with nothing compressed since the last one has nothing to push out: zlib answers such
// a sync flush with Z_BUF_ERROR, which must not become a fatal error.
TEST(WriteFlush, NothingPendingIsNotAnError) {
  Bytes pixels(9 * 9);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 13);
  auto rows = wt::row_pointers(pixels, 9, 9);
  const struct {
    const char *name;
    int interlace, distance;
  } cases[] = {
      {"interlaced, a flush after every row (skipped rows compress nothing)", 1, 0},
      {"automatic flush every row plus an explicit one", 0, 1},
      {"both", 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    png_set_flush(w.png, c.distance);
    w.header(9, 9, 8, PNG_COLOR_TYPE_GRAY, c.interlace);
    // The error text streamed after this assertion is evaluated only on failure, so the empty
    // error list of a good run is not read.
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      // Seven passes for the interlaced cases and one otherwise. At 9 by 9, interlacing takes 63
      // row calls, of which 2, 2, 1, 3, 2, 5 and 4 rows, 19 in all, are compressed. The other 44
      // are followed by a flush with nothing new to push out.
      int passes = png_set_interlace_handling(w.png);
      for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < 9; ++y) {
          png_write_row(w.png, rows[y]);
          png_write_flush(w.png);
        }
      png_write_end(w.png, nullptr);
    })) << w.msgs.errors.front();
    wt::Decoded d;
    std::string error;
    ASSERT_TRUE(wt::decode(w.sink.data, d, error)) << error;
    EXPECT_EQ(d.image.pixels, pixels);
  }

  // Back to back in mid-image: the second flush writes nothing and leaves the sink alone.
  Writer w;
  w.header(9, 9, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_write_row(w.png, rows[0]);
    png_write_flush(w.png);
  }));
  const size_t flushed = w.sink.data.size();
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_flush(w.png); }));
  EXPECT_EQ(w.sink.data.size(), flushed);
  // Still 1: the repeated flush did not even reach the sink's flush function.
  EXPECT_EQ(w.sink.flushes, 1);
}

}  // namespace
