// Tests of the write sequence: the chunks png_write_info and png_write_end emit and their order,
// the palette requirement, tIME written once, the rows of png_write_image, and the time
// conversions.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "write_support.h"

namespace {

using vt::Bytes;
using wt::Writer;

using Types = std::vector<std::string>;

// Chunk types with runs of IDAT collapsed to one entry.
Types chunk_order(const Bytes &png) {
  // On a malformed stream chunk_types returns a single entry holding the reason in angle brackets,
  // so a comparison fails and shows what was wrong.
  Types all = wt::chunk_types(png), out;
  // Only neighbouring IDAT entries merge. An IDAT that turned up after another chunk would stay in
  // the list as a second entry and fail the comparison.
  for (auto &t : all)
    if (!(t == "IDAT" && !out.empty() && out.back() == "IDAT")) out.push_back(t);
  return out;
}

// Allots one byte per pixel, so it suits 8-bit greyscale headers only. It takes the size from the
// info record, so the header fields must be set first.
void write_grey_rows(Writer &w) {
  Bytes pixels(size_t(w.info->width) * w.info->height, 0x40);
  auto rows = wt::row_pointers(pixels, w.info->width, w.info->height);
  png_write_image(w.png, rows.data());
}

TEST(WriteSequence, PlainImage) {
  Writer w;
  w.header(6, 4, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    write_grey_rows(w);
    png_write_end(w.png, w.info);
  }));
  EXPECT_EQ(chunk_order(w.sink.data), (Types{"IHDR", "IDAT", "IEND"}));
  // The mode bits accumulate over the whole sequence. Equality, not a mask test, also proves that
  // no PLTE bit was set for a grey image.
  EXPECT_EQ(w.png->mode, uint32_t(PNG_HAVE_IHDR | PNG_HAVE_IDAT | PNG_AFTER_IDAT | PNG_HAVE_IEND));
}

TEST(WriteSequence, EveryChunkInItsPlace) {
  Writer w;
  w.header(4, 4, 8, PNG_COLOR_TYPE_PALETTE);
  // The info record only points at these local arrays, so they have to stay in scope until the
  // guarded calls below are done.
  png_color palette[4] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  uint8_t trans[2] = {0, 128};
  uint16_t hist[4] = {4, 4, 4, 4};
  char k1[] = "Title", k2[] = "Comment";
  char t1[] = "plain", t2[] = "squeezed squeezed squeezed";
  // The first field selects the chunk: -1 writes plain tEXt and 0 writes compressed zTXt. The
  // length leaves out the terminating null, hence sizeof t2 minus 1.
  png_text text[2] = {{-1, k1, t1, 5}, {0, k2, t2, uint32_t(sizeof t2 - 1)}};
  png_info *i = w.info;
  // Each bit lets one optional chunk out. Text has no bit here and is governed by num_text alone.
  i->valid = PNG_INFO_gAMA | PNG_INFO_sBIT | PNG_INFO_cHRM | PNG_INFO_PLTE | PNG_INFO_tRNS |
             PNG_INFO_bKGD | PNG_INFO_hIST | PNG_INFO_pHYs | PNG_INFO_oFFs | PNG_INFO_tIME;
  i->gamma = 0.45455f;
  i->sig_bit = {8, 8, 8, 0, 0};
  i->x_white = 0.3127f, i->y_white = 0.329f, i->x_red = 0.64f, i->y_red = 0.33f;
  i->x_green = 0.3f, i->y_green = 0.6f, i->x_blue = 0.15f, i->y_blue = 0.06f;
  i->palette = palette;
  i->num_palette = 4;
  i->trans = trans;
  // Shorter than the palette, which PNG allows: entries 2 and 3 have no alpha value and count as
  // opaque. The histogram, in contrast, has one count per palette entry.
  i->num_trans = 2;
  i->background.index = 1;
  i->hist = hist;
  i->x_pixels_per_unit = i->y_pixels_per_unit = 2835;
  i->phys_unit_type = 1;
  i->x_offset = 5;
  i->offset_unit_type = 0;
  i->mod_time = {2026, 12, 22, 11, 43, 0};
  i->text = text;
  i->num_text = 2;
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    Bytes pixels(16, 1);
    auto rows = wt::row_pointers(pixels, 4, 4);
    png_write_image(w.png, rows.data());
    // With a null end record only IEND follows the image data, so everything else in the list
    // below came from png_write_info.
    png_write_end(w.png, nullptr);
  }));
  EXPECT_TRUE(w.msgs.warnings.empty());
  EXPECT_EQ(chunk_order(w.sink.data),
            (Types{"IHDR", "gAMA", "sBIT", "cHRM", "PLTE", "tRNS", "bKGD", "hIST", "pHYs",
                   "oFFs", "tIME", "tEXt", "zTXt", "IDAT", "IEND"}));
  // This flag is how a later png_write_end knows that the time has already gone out.
  EXPECT_TRUE(w.png->flags & PNG_FLAG_WROTE_tIME);
}

TEST(WriteSequence, PaletteImageNeedsItsPalette) {
  Writer w;
  w.header(4, 4, 8, PNG_COLOR_TYPE_PALETTE);
  // The PLTE bit is left out on purpose, while gAMA gives the writer something to emit before it
  // reaches the missing palette.
  w.info->valid = PNG_INFO_gAMA;
  w.info->gamma = 1.0f;
  EXPECT_FALSE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
  // The comparison is exact, so the newline at the end of the message is part of what is checked.
  EXPECT_EQ(w.msgs.errors, std::vector<std::string>{"Valid palette required for paletted images\n"});
  // The chunks before PLTE went out first; the stream is cut short at that point.
  Bytes with_end = w.sink.data;
  with_end.insert(with_end.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82});
  EXPECT_EQ(wt::chunk_types(with_end), (Types{"IHDR", "gAMA", "IEND"}));
}

TEST(WriteSequence, SuggestedPaletteForAnRgbImage) {
  Writer w;
  w.header(2, 2, 8, PNG_COLOR_TYPE_RGB);
  png_color palette[1] = {{9, 9, 9}};
  w.info->valid = PNG_INFO_PLTE;
  w.info->palette = palette;
  w.info->num_palette = 1;
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
  // For RGB the palette is optional, and one entry is enough. The list stops at PLTE because no
  // row and no end were written.
  EXPECT_EQ(chunk_order(w.sink.data), (Types{"IHDR", "PLTE"}));
}

TEST(WriteSequence, TimeWrittenOnceAndTextAfterTheImage) {
  char key[] = "Author";
  char body[] = "someone";
  png_text text[1] = {{-1, key, body, 7}};
  {  // the same record to both calls: one tIME, before the image data; text twice
    Writer w;
    // Text, unlike the time, carries no "already written" mark, so passing the same record to both
    // calls repeats it.
    w.header(3, 3, 8, PNG_COLOR_TYPE_GRAY);
    w.info->valid = PNG_INFO_tIME;
    w.info->mod_time = {1999, 12, 31, 23, 59, 59};
    w.info->text = text;
    w.info->num_text = 1;
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      write_grey_rows(w);
      png_write_end(w.png, w.info);
    }));
    EXPECT_EQ(chunk_order(w.sink.data), (Types{"IHDR", "tIME", "tEXt", "IDAT", "tEXt", "IEND"}));
  }
  {  // tIME only in the end record: after the image data, just before IEND
    Writer w;
    w.header(3, 3, 8, PNG_COLOR_TYPE_GRAY);
    // A record of its own for the end, so that the time and text are unknown to png_write_info and
    // can appear only after the image data.
    png_info *end = png_create_info_struct(w.png);
    end->valid = PNG_INFO_tIME;
    end->mod_time = {1999, 12, 31, 23, 59, 59};
    end->text = text;
    end->num_text = 1;
    end->gamma = 2.0f;  // ignored after the image data
    end->valid |= PNG_INFO_gAMA;
    ASSERT_TRUE(vt::guarded(w.png, [&] {
      png_write_info(w.png, w.info);
      write_grey_rows(w);
      png_write_end(w.png, end);
    }));
    // A null first argument releases the info record alone. The context still belongs to the
    // Writer.
    png_destroy_write_struct(nullptr, &end);
    EXPECT_EQ(chunk_order(w.sink.data), (Types{"IHDR", "IDAT", "tIME", "tEXt", "IEND"}));
  }
}

TEST(WriteSequence, RefusedTimeBeforeTheImageLeavesTheEndRecordsTime) {
  Writer w;
  w.header(3, 3, 8, PNG_COLOR_TYPE_GRAY);
  w.info->valid = PNG_INFO_tIME;
  w.info->mod_time = {2020, 13, 1, 0, 0, 0};  // month 13: refused
  png_info *end = png_create_info_struct(w.png);
  end->valid = PNG_INFO_tIME;
  end->mod_time = {2020, 12, 1, 0, 0, 0};
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    write_grey_rows(w);
    png_write_end(w.png, end);
  }));
  png_destroy_write_struct(nullptr, &end);
  // The refusal is a warning, so the image continues. It must not mark tIME as written, or the
  // valid time in the end record would be suppressed.
  EXPECT_EQ(w.msgs.warnings, Types{"Invalid time specified for tIME chunk"});
  EXPECT_EQ(chunk_order(w.sink.data), (Types{"IHDR", "IDAT", "tIME", "IEND"}));
}

// A header written again on a context whose image was abandoned after one row starts a clean
// row state: buffers sized for the new image, counters from zero, every row of it taken.
TEST(WriteSequence, SecondHeaderAfterAnAbandonedImage) {
  Writer w;
  // One row of four pixels at four bytes each: with the filler set below, the caller's RGB rows
  // carry an extra byte per pixel.
  Bytes first(4 * 4, 7);
  w.header(4, 3, 8, PNG_COLOR_TYPE_RGB);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_set_filler(w.png, 0, PNG_FILLER_AFTER);
    png_write_row(w.png, first.data());
  }));
  // Removes the abandoned image's bytes so that the decoder sees one stream, beginning with the
  // second signature.
  w.sink.data.clear();

  // Rows of 15 bytes, with no filler byte. If the filler setting survived the second header, the
  // writer would take 20 bytes per row and the pixel comparison at the end would fail.
  Bytes pixels(5 * 3 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 11 + 3);
  auto rows = wt::row_pointers(pixels, 5 * 3, 4);
  w.header(5, 4, 8, PNG_COLOR_TYPE_RGB);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_write_rows(w.png, rows.data(), 3);
  }));
  // Three of four rows are in. A row counter left over from the first image would already be one
  // ahead here and report the image as complete.
  EXPECT_FALSE(vorlix::write_rows_done(w.png));
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_row(w.png, rows[3]);
    png_write_end(w.png, nullptr);
  })) << w.msgs.errors.front();
  wt::Decoded d;
  std::string error;
  ASSERT_TRUE(wt::decode(w.sink.data, d, error)) << error;
  EXPECT_EQ(d.image.width, 5u);
  EXPECT_EQ(d.image.pixels, pixels);
}

TEST(WriteSequence, EndNeedsImageData) {
  Writer w;
  w.header(3, 3, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(vt::guarded(w.png, [&] { png_write_info(w.png, w.info); }));
  EXPECT_FALSE(vt::guarded(w.png, [&] { png_write_end(w.png, nullptr); }));
  EXPECT_EQ(w.msgs.errors, std::vector<std::string>{"No IDATs written into file"});

  Writer v;
  v.header(3, 3, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(vt::guarded(v.png, [&] {
    png_write_info(v.png, v.info);
    write_grey_rows(v);
  }));
  size_t before = v.sink.data.size();
  ASSERT_TRUE(vt::guarded(v.png, [&] { png_write_end(v.png, nullptr); }));
  // An IEND has no data, so it takes 4 bytes of length, 4 of type and 4 of CRC.
  EXPECT_EQ(v.sink.data.size(), before + 12);  // IEND only
}

// A second end is refused before it writes anything: the file keeps its one IEND, last.
TEST(WriteSequence, SecondEndRefused) {
  Writer w;
  w.header(3, 3, 8, PNG_COLOR_TYPE_GRAY);
  char key[] = "Comment", text[] = "after";
  png_text entry = {-1, key, text, 5};
  png_info *end = png_create_info_struct(w.png);
  // The second call gets text to write. If it were refused too late, a tEXt chunk would appear
  // after IEND and the byte comparison would catch it.
  end->text = &entry;
  end->num_text = 1;
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    write_grey_rows(w);
    png_write_end(w.png, nullptr);
  }));
  const Bytes file = w.sink.data;
  EXPECT_FALSE(vt::guarded(w.png, [&] { png_write_end(w.png, end); }));
  EXPECT_EQ(w.msgs.errors, std::vector<std::string>{"Image end already written"});
  EXPECT_EQ(w.sink.data, file);
  EXPECT_EQ(chunk_order(file), (Types{"IHDR", "IDAT", "IEND"}));
  png_destroy_struct(end);
}

TEST(WriteSequence, WriteImageOfAnInterlacedImageHandsOverEveryRowSevenTimes) {
  // Height 3: 21 row calls. Twenty leave the image unfinished; the 21st completes it, and
  // png_write_image makes exactly that many.
  Bytes pixels(5 * 3, 2);
  auto rows = wt::row_pointers(pixels, 5, 3);
  Writer manual;
  manual.header(5, 3, 8, PNG_COLOR_TYPE_GRAY, 1);
  ASSERT_TRUE(vt::guarded(manual.png, [&] {
    png_write_info(manual.png, manual.info);
    png_set_interlace_handling(manual.png);
    // The 20 calls are six full passes of three rows plus the first two rows of the seventh. At
    // height 3 the third pass has no rows, since it starts at row 4, but its three calls must
    // still be made.
    for (int i = 0; i < 20; ++i) png_write_row(manual.png, rows[size_t(i % 3)]);
  }));
  EXPECT_FALSE(vorlix::write_rows_done(manual.png));
  ASSERT_TRUE(vt::guarded(manual.png, [&] { png_write_row(manual.png, rows[2]); }));
  EXPECT_TRUE(vorlix::write_rows_done(manual.png));

  Writer whole;
  whole.header(5, 3, 8, PNG_COLOR_TYPE_GRAY, 1);
  ASSERT_TRUE(vt::guarded(whole.png, [&] {
    png_write_info(whole.png, whole.info);
    png_write_image(whole.png, rows.data());
    png_write_end(whole.png, nullptr);
  }));
  // Passes count from 0 to 6, so 7 means that the last one is complete.
  EXPECT_EQ(whole.png->pass, 7);
  EXPECT_TRUE(whole.msgs.errors.empty());
  png_write_end(manual.png, nullptr);
  // Row-by-row calls with interlace handling and a single png_write_image must give identical
  // bytes, not just equal pixels.
  EXPECT_EQ(manual.sink.data, whole.sink.data);
}

TEST(WriteSequence, WriteRowsInPieces) {
  Bytes pixels(4 * 5);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 9);
  auto rows = wt::row_pointers(pixels, 4, 5);
  Writer w;
  w.header(4, 5, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    // A count of 0 writes nothing and must not advance the row position. The two calls after it
    // supply all five rows between them.
    png_write_rows(w.png, rows.data(), 0);
    png_write_rows(w.png, rows.data(), 2);
    png_write_rows(w.png, rows.data() + 2, 3);
    png_write_end(w.png, nullptr);
  }));
  wt::Decoded d;
  std::string error;
  ASSERT_TRUE(wt::decode(w.sink.data, d, error)) << error;
  EXPECT_EQ(d.image.pixels, pixels);
}

TEST(TimeConversion, FromBrokenDownAndCalendarTime) {
  png_time t{};
  png_convert_from_time_t(&t, 0);
  EXPECT_EQ(t.year, 1970);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.minute, 0);
  EXPECT_EQ(t.second, 0);

  png_convert_from_time_t(&t, 1798544580);  // 2026-12-29 11:43:00 UTC
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(t.hour, 11);
  EXPECT_EQ(t.minute, 43);

  // A struct tm counts years from 1900 and months from 0, so 95 and 11 must come out as 1995 and
  // 12.
  struct tm tm {};
  tm.tm_year = 95;
  tm.tm_mon = 11;
  tm.tm_mday = 24;
  tm.tm_hour = 13;
  tm.tm_min = 5;
  // 60 is a leap second, which a broken-down time may hold. It must pass through without being cut
  // to 59 or carried into the next minute.
  tm.tm_sec = 60;
  png_convert_from_struct_tm(&t, &tm);
  EXPECT_EQ(t.year, 1995);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 24);
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 5);
  EXPECT_EQ(t.second, 60);
}

TEST(TimeConversion, UnconvertibleTimeLeavesTheRecord) {
  // Distinct starting values make even a partial overwrite visible.
  png_time t = {1234, 5, 6, 7, 8, 9};
  // Far beyond the years a broken-down time can hold.
  png_convert_from_time_t(&t, time_t(LLONG_MAX));
  EXPECT_EQ(t.year, 1234);
  EXPECT_EQ(t.month, 5);
  EXPECT_EQ(t.second, 9);
}

TEST(TimeConversion, ThreadsConvertIndependently) {
  // Sized before the threads start, so the elements never move, and each thread writes only its
  // own.
  std::vector<png_time> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] {
      for (int k = 0; k < 2000; ++k)
        png_convert_from_time_t(&results[i], time_t(i) * 86400 * 31 + k % 60);
    });
  // The results may be read only after every thread has finished.
  for (auto &th : threads) th.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].year, 1970);
    // The last iteration has k = 1999, which leaves 19 seconds. A broken-down time shared between
    // threads could mix in another thread's values.
    EXPECT_EQ(results[i].second, (2000 - 1) % 60);
  }
  // Thread 1 converts 31 days after the epoch, which is 1 February. Even thread 7, at 217 days,
  // stays within 1970.
  EXPECT_EQ(results[1].month, 2);
  EXPECT_EQ(results[1].day, 1);
}

}  // namespace
