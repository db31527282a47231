// whole_inflate_test.cpp: the check that lets libdeflate's result stand for zlib's. zlib_agrees
// must accept every stream zlib's own compressor makes, refuse every crafted stream that zlib
// refuses and libdeflate takes, and never vouch for a damaged stream that libdeflate inflates
// and zlib refuses.
#include <gtest/gtest.h>
#include <zlib.h>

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

Bytes deflated(const Bytes &raw, int level, int window_bits, int mem_level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy);
  Bytes out(deflateBound(&z, uLong(raw.size())) + 64);
  z.next_in = const_cast<uint8_t *>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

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
    // Each is one that libdeflate takes, which is why the check exists.
    Bytes ld;
    EXPECT_TRUE(libdeflate_inflates(c.stream, c.data.size(), &ld));
    EXPECT_EQ(ld, c.data);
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
            const Bytes z = deflated(raw, level, window_bits, mem_level, strategy);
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
    bases.push_back({deflated(raw, 6, 15, 8, strategy), raw.size()});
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

}  // namespace
