// context_state_test.cpp: the library keeps its own state of a context in one record, reached
// through one field; every other field of the incremental reader (which the library does not
// have) keeps the meaning the interface gives it and stays as the context was created, at every
// moment of reading and writing text, compressed text and rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// The incremental reader's fields, current_buffer_ptr aside: all as created.
bool incremental_fields_unused(const png_struct *p) {
  static const uint8_t kNoName[4] = {0, 0, 0, 0};
  return p->info_fn == nullptr && p->row_fn == nullptr && p->end_fn == nullptr &&
         p->save_buffer == nullptr && p->current_buffer_ptr != nullptr && p->push_length == 0 &&
         p->skip_length == 0 && p->save_buffer_size == 0 && p->save_buffer_max == 0 &&
         p->buffer_size == 0 && p->process_mode == 0 && p->cur_palette == 0 &&
         std::memcmp(p->push_chunk_name, kNoName, 4) == 0 && p->current_text == nullptr &&
         p->current_text_size == 0 && p->current_text_left == 0 && p->current_text_ptr == nullptr &&
         !(p->flags & PNG_FLAG_PUSH_HEADER);
}

// A source and a sink that look at the context at every transfer, mid-chunk included.
struct Watched {
  vt::MemSource src;
  vt::MemSink sink;
  int transfers = 0;
  int unused = 0;
};

void watched_read(png_struct *png, uint8_t *data, uint32_t length) {
  auto *w = static_cast<Watched *>(png_get_io_ptr(png));
  ++w->transfers;
  if (incremental_fields_unused(png)) ++w->unused;
  if (w->src.data.size() - w->src.pos < length) png_error(png, "Read Error");
  std::memcpy(data, w->src.data.data() + w->src.pos, length);
  w->src.pos += length;
}

void watched_write(png_struct *png, const uint8_t *data, uint32_t length) {
  auto *w = static_cast<Watched *>(png_get_io_ptr(png));
  ++w->transfers;
  if (incremental_fields_unused(png)) ++w->unused;
  w->sink.data.insert(w->sink.data.end(), data, data + length);
}

void no_flush(png_struct *) {}

// Text that deflate cannot shrink much, so that its compressed form spans several zbufs.
std::string noise(size_t n) {
  std::string s(n, ' ');
  uint32_t x = 5;
  for (char &c : s) {
    x = x * 1103515245u + 12345u;
    c = char(33 + (x >> 16) % 90);
  }
  return s;
}

TEST(ContextState, IncrementalReaderFieldsStayUnusedThroughWritingAndEveryWayOfReading) {
  const std::string long_text = noise(30000);
  char key[] = "Comment", title[] = "Title", hello[] = "hello";
  std::vector<char> text(long_text.begin(), long_text.end());
  text.push_back(0);
  png_text before[2] = {{-1, title, hello, 5}, {0, key, text.data(), uint32_t(long_text.size())}};
  png_text after[1] = {{0, key, text.data(), uint32_t(long_text.size())}};
  const uint32_t width = 33, height = 17;
  Bytes pixels(size_t(width) * 3 * height);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 31 + i / 97);
  std::vector<uint8_t *> rows;
  for (uint32_t y = 0; y < height; ++y) rows.push_back(pixels.data() + size_t(y) * width * 3);

  Watched w;
  png_struct *png = png_create_write_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  png_set_write_fn(png, &w, watched_write, no_flush);
  ASSERT_TRUE(incremental_fields_unused(png));
  ASSERT_TRUE(vt::guarded(png, [&] {
    info->width = width;
    info->height = height;
    info->bit_depth = 8;
    info->color_type = PNG_COLOR_TYPE_RGB;
    info->interlace_type = 1;
    info->text = before;
    info->num_text = 2;
    png_write_info(png, info);
    png_write_image(png, rows.data());
    info->text = after;
    info->num_text = 1;
    png_write_end(png, info);
  }));
  EXPECT_TRUE(incremental_fields_unused(png));
  info->text = nullptr;
  info->num_text = 0;
  png_destroy_write_struct(&png, &info);
  EXPECT_GT(w.transfers, 10);
  EXPECT_EQ(w.unused, w.transfers);

  // Read back row by row and whole, looked at at every transfer and after every row.
  for (bool whole : {false, true}) {
    Watched r;
    r.src.data = w.sink.data;
    png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
    info = png_create_info_struct(png);
    png_info *end = png_create_info_struct(png);
    png_set_read_fn(png, &r, watched_read);
    std::vector<Bytes> got(height, Bytes(size_t(width) * 3));
    std::vector<uint8_t *> ptrs;
    for (Bytes &row : got) ptrs.push_back(row.data());
    ASSERT_TRUE(vt::guarded(png, [&] {
      png_read_info(png, info);
      const int passes = png_set_interlace_handling(png);
      png_read_update_info(png, info);
      if (whole) {
        png_read_image(png, ptrs.data());
      } else {
        for (int pass = 0; pass < passes; ++pass)
          for (uint32_t y = 0; y < height; ++y) {
            png_read_row(png, ptrs[y], nullptr);
            ASSERT_TRUE(incremental_fields_unused(png)) << "pass " << pass << " row " << y;
          }
      }
      png_read_end(png, end);
    }));
    EXPECT_TRUE(incremental_fields_unused(png));
    ASSERT_EQ(info->num_text, 2);
    EXPECT_EQ(std::string(info->text[1].text, info->text[1].text_length), long_text);
    ASSERT_EQ(end->num_text, 1);
    EXPECT_EQ(std::string(end->text[0].text, end->text[0].text_length), long_text);
    for (uint32_t y = 0; y < height; ++y)
      EXPECT_EQ(got[y], Bytes(rows[y], rows[y] + size_t(width) * 3)) << "row " << y;
    png_destroy_read_struct(&png, &info, &end);
    EXPECT_GT(r.transfers, 10);
    EXPECT_EQ(r.unused, r.transfers) << (whole ? "png_read_image" : "png_read_row");
  }
}

}  // namespace
