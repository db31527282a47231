// whole_inflate_test.cpp: png_read_image's whole-image inflate reads the image data ahead of
// its rows; wherever the source fails, the outcome must be the one of zlib's row path.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// A source that fails at byte `fail_at`: through png_error with a message of its own, or by
// jumping to the context's jump buffer without one, as some applications' sources do.
struct FailingSource {
  const Bytes *data;
  size_t pos;
  size_t fail_at;
  bool bare_jump;
};

void failing_read(png_struct *png, uint8_t *out, uint32_t length) {
  auto *src = static_cast<FailingSource *>(png_get_io_ptr(png));
  if (src->pos + length > src->fail_at) {
    if (src->bare_jump) std::longjmp(png->jmpbuf, 7);
    // No object with a destructor may be left behind by the jump.
    static char message[64];
    std::snprintf(message, sizeof message, "source gave out at %zu", src->fail_at);
    png_error(png, message);
  }
  std::memcpy(out, src->data->data() + src->pos, length);
  src->pos += length;
}

struct Read {
  int jumped = 0;
  std::vector<std::string> errors;
  std::vector<Bytes> rows;
  size_t consumed = 0;  // bytes the source gave
};

// How png_read_image inflates: the whole image in one call of the library's inflater (with its
// fast loop, or its careful loop alone), or zlib's rows.
enum class Engine { kInflater, kInflaterCareful, kZlibRows };

Read read_failing(const Bytes &file, size_t fail_at, bool bare_jump, Engine engine) {
  Read r;
  vt::Messages msgs;
  FailingSource src{&file, 0, fail_at, bare_jump};
  const bool saved = vorlix::whole_image_inflate(engine != Engine::kZlibRows);
  const bool saved_fast = vorlix::inflater_fast_loop(engine != Engine::kInflaterCareful);
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_set_read_fn(png, &src, failing_read);
  std::vector<uint8_t *> ptrs;
  r.jumped = setjmp(png->jmpbuf);
  if (r.jumped == 0) {
    png_read_info(png, info);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    r.rows.assign(info->height, Bytes(info->rowbytes, 0));
    for (Bytes &row : r.rows) ptrs.push_back(row.data());
    png_read_image(png, ptrs.data());
    png_read_end(png, info);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  vorlix::whole_image_inflate(saved);
  vorlix::inflater_fast_loop(saved_fast);
  r.errors = msgs.errors;
  r.consumed = src.pos;
  return r;
}

// Wherever the source fails, png_read_image delivers the rows zlib's row path delivers and the
// source's own failure reaches the caller as the source reported it, once; and a source that
// does not fail is read to the same byte.
TEST(ReadAhead, AFailingSourceIsReportedWhereReadingRowByRowMeetsIt) {
  vt::PngBuilder b;
  b.sig().ihdr(40, 30, 8, PNG_COLOR_TYPE_RGB, 1);
  Bytes raw;
  for (int pass = 0; pass < 7; ++pass) {
    const uint32_t cols = vorlix::pass_columns(40, pass), rows = vorlix::pass_rows(30, pass);
    for (uint32_t y = 0; cols != 0 && y < rows; ++y) {
      raw.push_back(uint8_t((y + uint32_t(pass)) % 5));
      for (uint32_t i = 0; i < cols * 3; ++i)
        raw.push_back(uint8_t(i * 7 + y * 3 + uint32_t(pass)));
    }
  }
  const Bytes z = vt::zlib_compress(raw, 1);
  for (size_t at = 0; at < z.size(); at += 300)
    b.chunk("IDAT", Bytes(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + 300))));
  const Bytes file = b.chunk("tEXt", std::string("after\0the data", 15)).iend().bytes();

  int failures = 0;
  for (Engine engine : {Engine::kInflater, Engine::kInflaterCareful}) {
    for (bool bare_jump : {false, true}) {
      for (size_t fail_at = 33; fail_at <= file.size(); fail_at += 7) {
        SCOPED_TRACE(std::string(bare_jump ? "bare jump" : "message") + " at " +
                     std::to_string(fail_at) + ", engine " + std::to_string(int(engine)));
        const Read whole = read_failing(file, fail_at, bare_jump, engine);
        const Read zlib = read_failing(file, fail_at, bare_jump, Engine::kZlibRows);
        EXPECT_EQ(whole.jumped, zlib.jumped);
        EXPECT_EQ(whole.errors, zlib.errors);
        EXPECT_EQ(whole.rows, zlib.rows);
        if (whole.jumped != 0) ++failures;
        if (bare_jump) {
          EXPECT_TRUE(whole.errors.empty());
        } else if (whole.jumped != 0) {
          EXPECT_EQ(whole.errors.size(), 1u);
        }
      }
    }
    // Read whole, and to the same byte as row by row.
    const uint64_t inflated = vorlix::whole_images_inflated();
    const Read whole = read_failing(file, file.size(), false, engine);
    EXPECT_EQ(vorlix::whole_images_inflated(), inflated + 1);
    const Read zlib = read_failing(file, file.size(), false, Engine::kZlibRows);
    EXPECT_EQ(whole.jumped, 0);
    EXPECT_EQ(whole.consumed, zlib.consumed);
    EXPECT_EQ(whole.rows, zlib.rows);
  }
  EXPECT_GT(failures, 200);
}

}  // namespace
