// whole_inflate_test.cpp: the check that lets libdeflate's result stand for zlib's. zlib_agrees
// must accept every stream zlib's own compressor makes, refuse every crafted stream that zlib
// refuses and libdeflate takes, and never vouch for a damaged stream that libdeflate inflates
// and zlib refuses.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef VORLIX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "crafted_streams.h"
#include "internal.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// zlib's verdict on a whole stream that should inflate to `size` bytes: true with the bytes when
// it inflates to exactly that, with nothing left over.
bool zlib_inflates(const Bytes &stream, size_t size, Bytes *out) {
  z_stream z{};
  inflateInit(&z);
  out->assign(size + 1, 0);
  z.next_in = const_cast<uint8_t *>(stream.data());
  z.avail_in = uInt(stream.size());
  z.next_out = out->data();
  z.avail_out = uInt(out->size());
  const int ret = inflate(&z, Z_FINISH);
  const bool ok = ret == Z_STREAM_END && z.total_out == size && z.avail_in == 0;
  out->resize(z.total_out);
  inflateEnd(&z);
  return ok;
}

#ifdef VORLIX_HAVE_LIBDEFLATE
bool libdeflate_inflates(const Bytes &stream, size_t size, Bytes *out) {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  out->assign(size, 0);
  size_t in = 0, produced = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(),
                                                            out->data(), size, &in, &produced);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && in == stream.size() && produced == size;
}
// The deflate blocks between the zlib header and the Adler-32.
bool raw_inflates(const Bytes &stream, size_t size, Bytes *out) {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  out->assign(size, 0);
  size_t in = 0, produced = 0;
  const libdeflate_result r = libdeflate_deflate_decompress_ex(
      d, stream.data() + 2, stream.size() - 6, out->data(), size, &in, &produced);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && in == stream.size() - 6 && produced == size;
}
#endif

// Image-like data: runs, repeats from a row back, noise.
Bytes sample_data(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = x >> 16;
    if (i >= 97 && (r & 3) == 0)
      b[i] = b[i - 97];
    else if (i > 0 && (r & 3) == 1)
      b[i] = b[i - 1];
    else
      b[i] = uint8_t(r >> 4);
  }
  return b;
}

TEST(ZlibVerdict, CraftedStreamsAreJudgedAsZlibJudgesThem) {
  for (const cs::Crafted &c : cs::crafted_streams()) {
    SCOPED_TRACE(c.name);
    Bytes out;
    const bool zlib_ok = zlib_inflates(c.stream, c.data.size(), &out);
    EXPECT_EQ(vorlix::zlib_agrees(c.stream.data(), c.stream.size(), c.data.data(), c.data.size()),
              zlib_ok);
#ifdef VORLIX_HAVE_LIBDEFLATE
    // Most are ones that libdeflate takes, which is why the check exists.
    Bytes ld;
    if (c.lenient_decoder_takes) {
      EXPECT_TRUE(libdeflate_inflates(c.stream, c.data.size(), &ld));
      EXPECT_EQ(ld, c.data);
    }
#endif
  }
}

TEST(ZlibVerdict, AcceptsEveryStreamZlibMakes) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (size_t n : {size_t(1), size_t(300), size_t(70000)}) {
    const Bytes raw = sample_data(n, uint32_t(n));
    for (int level = 0; level <= 9; ++level)
      for (int strategy : strategies)
        for (int window_bits : {9, 12, 15})
          for (int mem_level : {1, 9}) {
            const Bytes z = cs::deflated(raw, level, window_bits, mem_level, strategy);
            ASSERT_TRUE(vorlix::zlib_agrees(z.data(), z.size(), raw.data(), raw.size()))
                << n << " bytes, level " << level << ", strategy " << strategy << ", window "
                << window_bits << ", memory " << mem_level;
          }
  }
}

// Damaged streams: whenever libdeflate inflates one and the check vouches for it, zlib must
// inflate it to the same bytes. The crafted streams, damaged too, reach the odd codes often.
TEST(ZlibVerdict, NeverVouchesForAStreamZlibRefuses) {
#ifndef VORLIX_HAVE_LIBDEFLATE
  GTEST_SKIP() << "built without libdeflate";
#else
  std::vector<std::pair<Bytes, size_t> > bases;
  for (const cs::Crafted &c : cs::crafted_streams()) bases.push_back({c.stream, c.data.size()});
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
    const Bytes raw = sample_data(2000, uint32_t(strategy) + 3);
    bases.push_back({cs::deflated(raw, 6, 15, 8, strategy), raw.size()});
  }
  uint32_t x = 12345;
  int libdeflate_only = 0, vouched = 0;
  for (const auto &base : bases) {
    for (int trial = 0; trial < 3000; ++trial) {
      Bytes s = base.first;
      const int flips = 1 + trial % 3;
      for (int f = 0; f < flips; ++f) {
        x = x * 1103515245u + 12345u;
        // Damage past the zlib header, which both check alike.
        const size_t at = 2 + (x >> 8) % (s.size() - 6);
        s[at] ^= uint8_t(1u << ((x >> 4) & 7));
      }
      // The Adler-32 of what libdeflate makes of the blocks, so that the damage is judged on its
      // codes alone.
      Bytes ld, z;
      if (!raw_inflates(s, base.second, &ld)) continue;
      const uint32_t a = uint32_t(adler32(1, ld.data(), uInt(ld.size())));
      for (int k = 0; k < 4; ++k) s[s.size() - 4 + size_t(k)] = uint8_t(a >> (24 - 8 * k));
      if (!libdeflate_inflates(s, base.second, &ld)) continue;
      const bool zlib_ok = zlib_inflates(s, base.second, &z);
      if (!zlib_ok) ++libdeflate_only;
      if (!vorlix::zlib_agrees(s.data(), s.size(), ld.data(), ld.size())) continue;
      ++vouched;
      ASSERT_TRUE(zlib_ok) << "trial " << trial;
      ASSERT_EQ(z, ld);
    }
  }
  // The sweep reaches streams that only libdeflate takes, and streams both take.
  EXPECT_GT(libdeflate_only, 0);
  EXPECT_GT(vouched, 0);
#endif
}

// ---- the read-ahead
// ------------------------------------------------------------------------------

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

// How png_read_image inflates: the whole image with libdeflate (where the build has it), the
// whole image in one zlib call, or zlib's rows.
enum class Engine { kLibdeflate, kZlibOneCall, kZlibRows };

Read read_failing(const Bytes &file, size_t fail_at, bool bare_jump, Engine engine) {
  Read r;
  vt::Messages msgs;
  FailingSource src{&file, 0, fail_at, bare_jump};
  const bool saved = vorlix::whole_image_inflate(engine != Engine::kZlibRows);
  const uint64_t saved_min =
      vorlix::whole_image_min_bytes(engine == Engine::kZlibOneCall ? ~uint64_t(0) : 0);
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
  vorlix::whole_image_min_bytes(saved_min);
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
  for (Engine engine : {Engine::kLibdeflate, Engine::kZlibOneCall}) {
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
