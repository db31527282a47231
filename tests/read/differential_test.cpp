// differential_test.cpp: every way of reading an image gives the same outcome: png_read_image,
// png_read_row and png_read_rows with display rows, with the one-pass chains and with the
// separate steps, deliver the same rows, the same warnings and the same message, on the
// conformance images, on the fuzz corpus and on streams damaged in every way a generator here
// knows: truncation at every byte, wrong CRCs and Adler-32s, stray data at every chunk boundary
// and at multiples of 8192 compressed bytes, huge lengths on later IDAT chunks, surplus data
// after an image of exactly 32 KiB, bad codes and matches reaching before the start of the data
// at every position; and the display rows of png_read_rows are the same with the chains and with
// the separate steps. The library's blocks are filled with a different byte for each way, so a
// byte the stream did not produce shows up as a difference, in the image rows and in the display
// rows alike.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crafted_streams.h"
#include "decode_util.h"
#include "fuzz_common.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// png_read_image with the whole-image inflate (libdeflate where the build has it), with zlib's
// one call for the whole image (small images), and with zlib's rows only.
enum class Way { kImage, kImageOneCall, kImageZlib, kRow, kRowsDisplay };

struct Outcome {
  std::string error;
  std::vector<std::string> warnings;
  std::vector<Bytes> rows;
  std::vector<Bytes> display;  // the display rows, when the way has them
  bool skipped = false;        // too large for this test
};

// Reads `file` one way; the caller's rows start as zeros.
Outcome observe(const Bytes &file, uint32_t requests, Way way, bool chains, int fill) {
  Outcome out;
  vt::Messages msgs;
  vt::MemSource src{file, 0};
  vorlix::AllocProbe probe{0, 0, 0, fill};
  vorlix::watch_allocations(&probe);
  const bool saved_chains = vorlix::fast_chains(chains);
  const bool saved_whole = vorlix::whole_image_inflate(way != Way::kImageZlib);
  const uint64_t saved_min =
      vorlix::whole_image_min_bytes(way == Way::kImageOneCall ? ~uint64_t(0) : 0);
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  vt::attach_source(png, &src);
  std::vector<uint8_t *> ptrs, dptrs;
  vt::guarded(png, [&] {
    png_read_info(png, info);
    dt::request(png, info, requests);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (uint64_t(info->rowbytes) * info->height > (uint64_t(4) << 20)) {
      out.skipped = true;
      return;
    }
    out.rows.assign(info->height, Bytes(info->rowbytes, 0));
    for (Bytes &row : out.rows) ptrs.push_back(row.data());
    switch (way) {
      case Way::kImage:
      case Way::kImageOneCall:
      case Way::kImageZlib:
        png_read_image(png, ptrs.data());
        break;
      case Way::kRow:
        for (int pass = 0; pass < passes; ++pass)
          for (uint32_t y = 0; y < info->height; ++y) png_read_row(png, ptrs[y], nullptr);
        break;
      case Way::kRowsDisplay:
        out.display.assign(info->height, Bytes(info->rowbytes, 0));
        for (Bytes &row : out.display) dptrs.push_back(row.data());
        for (int pass = 0; pass < passes; ++pass)
          png_read_rows(png, ptrs.data(), dptrs.data(), info->height);
        break;
    }
    png_read_end(png, end);
  });
  png_destroy_read_struct(&png, &info, &end);
  vorlix::fast_chains(saved_chains);
  vorlix::whole_image_inflate(saved_whole);
  vorlix::whole_image_min_bytes(saved_min);
  vorlix::watch_allocations(nullptr);
  EXPECT_EQ(probe.live, 0) << "blocks left behind";
  if (!msgs.errors.empty()) out.error = msgs.errors.front();
  out.warnings = msgs.warnings;
  return out;
}

constexpr uint32_t kRgba8 = dt::kExpand | dt::kStrip16 | dt::kGrayToRgb | dt::kFillerAfter;
const uint32_t kRequestSets[] = {0, kRgba8, dt::kExpand | dt::kGamma | dt::kBackground};

// Under valgrind (VORLIX_NO_FILL=1 in the environment) the blocks are left as the heap gives
// them, so that memcheck sees any byte that was never written being used.
int fill_byte(int pattern) {
  const char *no_fill = std::getenv("VORLIX_NO_FILL");
  return no_fill != nullptr && no_fill[0] == '1' ? -1 : pattern;
}

// Reads `file` every way and expects the outcome of png_read_row with the separate steps; the
// display rows, those of png_read_rows with the separate steps.
// Returns the number of outcomes compared.
int expect_same_every_way(const Bytes &file, const std::string &what) {
  int compared = 0;
  for (uint32_t requests : kRequestSets) {
    const Outcome ref = observe(file, requests, Way::kRow, false, fill_byte(0x5a));
    const Outcome ref_display = observe(file, requests, Way::kRowsDisplay, false, fill_byte(0x5a));
    for (Way way :
         {Way::kImage, Way::kImageOneCall, Way::kImageZlib, Way::kRow, Way::kRowsDisplay}) {
      for (bool chains : {true, false}) {
        if (way == Way::kRow && !chains) continue;
        const Outcome got = observe(file, requests, way, chains, fill_byte(0xa5));
        ++compared;
        if (got.error == ref.error && got.warnings == ref.warnings && got.rows == ref.rows &&
            got.skipped == ref.skipped &&
            got.display == (way == Way::kRowsDisplay ? ref_display.display : ref.display))
          continue;
        ADD_FAILURE() << what << ", requests " << requests << ", way " << int(way) << ", chains "
                      << chains << ": \"" << got.error << "\" vs \"" << ref.error << "\", "
                      << got.warnings.size() << " vs " << ref.warnings.size() << " warnings, rows "
                      << (got.rows == ref.rows ? "equal" : "differ") << ", display rows "
                      << (got.display == ref_display.display ? "equal" : "differ");
        return compared;
      }
    }
  }
  return compared;
}

// ---- generated streams --------------------------------------------------------------------------

// A PNG stream in parts, so that each damage is a change of one part.
struct Parts {
  uint32_t width, height;
  int bit_depth, color_type, interlace;
  std::vector<std::pair<const char *, Bytes>> before;  // chunks between IHDR and the data
  Bytes stream;                                        // the zlib stream of the image data
  std::vector<size_t> cuts;  // offsets in the stream at which a new IDAT chunk starts
};

struct Damage {
  int bad_crc = -1;    // IDAT chunk with a wrong CRC
  int long_idat = -1;  // IDAT chunk whose stored length is `length`
  uint32_t length = 0;
  size_t keep = ~size_t(0);  // bytes of the file kept
};

Bytes build(const Parts &p, const Damage &d = {}) {
  vt::PngBuilder b;
  b.sig().ihdr(p.width, p.height, p.bit_depth, p.color_type, p.interlace);
  for (const auto &c : p.before) b.chunk(c.first, c.second);
  std::vector<size_t> bounds = {0};
  for (size_t c : p.cuts)
    if (c > bounds.back() && c < p.stream.size()) bounds.push_back(c);
  bounds.push_back(p.stream.size());
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    Bytes part(p.stream.begin() + long(bounds[i]), p.stream.begin() + long(bounds[i + 1]));
    if (int(i) == d.long_idat)
      b.chunk_with_length("IDAT", d.length, part);
    else if (int(i) == d.bad_crc)
      b.chunk_bad_crc("IDAT", part);
    else
      b.chunk("IDAT", part);
  }
  Bytes file = b.iend().bytes();
  if (d.keep < file.size()) file.resize(d.keep);
  return file;
}

size_t idat_count(const Parts &p) {
  size_t n = 1;
  for (size_t c : p.cuts)
    if (c > 0 && c < p.stream.size()) ++n;
  return n;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &v : b) {
    x = x * 1103515245u + 12345u;
    v = uint8_t(x >> 23);
  }
  return b;
}

// Filtered rows of `rows` rows of `bytes` bytes, the filter types cycling through 0..4.
Bytes filtered(uint32_t rows, uint32_t bytes, uint32_t seed) {
  Bytes out;
  Bytes data = pattern(size_t(rows) * bytes, seed);
  for (uint32_t y = 0; y < rows; ++y) {
    out.push_back(uint8_t(y % 5));
    // Runs make the data compress, so that matches cross the row ends.
    for (uint32_t i = 0; i < bytes; ++i) out.push_back(data[y * bytes + (i / 3) * 3 % bytes]);
  }
  return out;
}

// Bytes of the filtered data of an image (every pass, filter bytes included).
uint64_t filtered_size(uint32_t width, uint32_t height, int pixel_bits, bool interlaced) {
  if (!interlaced) return uint64_t(height) * ((uint64_t(width) * pixel_bits + 7) / 8 + 1);
  uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) {
    const uint32_t cols = vorlix::pass_columns(width, pass), rows = vorlix::pass_rows(height, pass);
    if (cols != 0) total += uint64_t(rows) * ((uint64_t(cols) * pixel_bits + 7) / 8 + 1);
  }
  return total;
}

Parts base_image(uint32_t width, uint32_t height, int depth, int color_type, int interlace,
                 uint32_t seed, int level = 6) {
  Parts p{width, height, depth, color_type, interlace, {}, {}, {}};
  const int bits = depth * vorlix::channels_of(color_type);
  const uint64_t size = filtered_size(width, height, bits, interlace != 0);
  // Rows of the one pass (or the whole interlaced data taken as rows of one byte plus filter);
  // any filter byte above 4 would make every image fail, so whole filtered rows are generated.
  Bytes raw;
  if (interlace == 0) {
    raw = filtered(height, uint32_t((uint64_t(width) * bits + 7) / 8), seed);
  } else {
    for (int pass = 0; pass < 7; ++pass) {
      const uint32_t cols = vorlix::pass_columns(width, pass);
      if (cols == 0) continue;
      Bytes part = filtered(vorlix::pass_rows(height, pass),
                            uint32_t((uint64_t(cols) * bits + 7) / 8), seed + uint32_t(pass));
      raw.insert(raw.end(), part.begin(), part.end());
    }
  }
  EXPECT_EQ(raw.size(), size);
  p.stream = cs::deflated(raw, level);
  return p;
}

// Every damage of the generator applied to `base`; `step` thins out the truncation points.
std::vector<std::pair<std::string, Bytes>> damaged(const Parts &base, size_t step) {
  std::vector<std::pair<std::string, Bytes>> out;
  const Bytes whole = build(base);
  out.push_back({"intact", whole});
  for (size_t keep = 0; keep < whole.size(); keep += step)
    out.push_back({"cut at " + std::to_string(keep), build(base, Damage{-1, -1, 0, keep})});
  const int n = int(idat_count(base));
  for (int i = 0; i < n; ++i) {
    out.push_back({"bad CRC on IDAT " + std::to_string(i), build(base, Damage{i, -1, 0})});
    for (uint32_t length : {0x80000000u, 0x80000001u, 0xffffffffu})
      out.push_back({"IDAT " + std::to_string(i) + " length " + std::to_string(length),
                     build(base, Damage{-1, i, length})});
  }
  for (size_t k = 1; k <= 4; ++k) {
    Parts p = base;
    p.stream[p.stream.size() - k] ^= 0x10;
    out.push_back({"Adler-32 byte " + std::to_string(k), build(p)});
  }
  // Stray bytes: after the stream in its last chunk, and in a chunk of their own after every
  // chunk boundary of the stream.
  for (size_t extra : {size_t(1), size_t(5)}) {
    Parts p = base;
    p.stream.insert(p.stream.end(), extra, uint8_t(0x42));
    out.push_back({"stray bytes " + std::to_string(extra), build(p)});
    p.cuts.push_back(base.stream.size());
    out.push_back({"stray chunk " + std::to_string(extra), build(p)});
  }
  std::vector<size_t> bounds = base.cuts;
  bounds.push_back(base.stream.size());
  for (size_t at : bounds) {
    Parts p = base;
    p.stream.insert(p.stream.begin() + long(at), uint8_t(0x42));
    p.cuts.clear();
    for (size_t c : base.cuts) p.cuts.push_back(c <= at ? c : c + 1);
    p.cuts.push_back(at);
    p.cuts.push_back(at + 1);
    std::sort(p.cuts.begin(), p.cuts.end());
    out.push_back({"stray byte chunk at " + std::to_string(at), build(p)});
  }
  return out;
}

void run_generated(const Parts &base, size_t step, const std::string &name) {
  for (const auto &c : damaged(base, step)) expect_same_every_way(c.second, name + ", " + c.first);
}

TEST(Differential, GeneratedRgbInSeveralChunks) {
  Parts p = base_image(13, 9, 8, PNG_COLOR_TYPE_RGB, 0, 1);
  p.cuts = {p.stream.size() / 3, 2 * p.stream.size() / 3};
  run_generated(p, 1, "rgb");
}

TEST(Differential, GeneratedInterlacedLowDepth) {
  Parts grey = base_image(13, 9, 2, PNG_COLOR_TYPE_GRAY, 1, 2);
  grey.before.push_back({"tRNS", Bytes{0, 1}});
  for (size_t c = 17; c < grey.stream.size(); c += 17) grey.cuts.push_back(c);
  run_generated(grey, 1, "grey 2 interlaced");

  Parts pal = base_image(17, 11, 4, PNG_COLOR_TYPE_PALETTE, 1, 3);
  pal.before.push_back({"PLTE", pattern(16 * 3, 4)});
  pal.before.push_back({"tRNS", Bytes{0, 60, 120, 180, 240}});
  run_generated(pal, 1, "palette 4 interlaced");
}

TEST(Differential, GeneratedImageOfExactly32KiBWithSurplus) {
  // 85 RGB pixels make rows of 256 bytes with the filter byte: 128 of them are 32 KiB.
  Parts p = base_image(85, 128, 8, PNG_COLOR_TYPE_RGB, 0, 5);
  Bytes raw = filtered(128, 255, 5);
  ASSERT_EQ(raw.size(), 32768u);
  for (size_t surplus : {size_t(1), size_t(300), size_t(40000)}) {
    Bytes more = raw;
    Bytes extra = pattern(surplus, 6);
    more.insert(more.end(), extra.begin(), extra.end());
    p.stream = cs::deflated(more, 6);
    p.cuts = {p.stream.size() / 2};
    for (const auto &c : damaged(p, 97))
      expect_same_every_way(c.second, "32 KiB + " + std::to_string(surplus) + ", " + c.first);
  }
}

TEST(Differential, GeneratedStreamsEndingAtMultiplesOf8192) {
  // Stored blocks make a stream of a chosen length: 8 x 909 grey rows are 8181 filtered bytes,
  // one stored block, 8192 bytes of stream; 64 x 381 rows span three pieces of zbuf.
  Parts one = base_image(8, 909, 8, PNG_COLOR_TYPE_GRAY, 0, 7, 0);
  ASSERT_EQ(one.stream.size(), 8192u);
  run_generated(one, 601, "8192 stored");
  Parts three = base_image(64, 381, 8, PNG_COLOR_TYPE_GRAY, 0, 8, 0);
  three.cuts = {8192, 16384, 16385};
  run_generated(three, 1499, "three pieces stored");
}

// Streams written code by code: literals for the first `at` bytes of the filtered image, then
// a bad code or a match reaching before the start, in every position, so that each row end
// meets each kind of failure.
TEST(Differential, BadCodesAndMatchesBeforeTheStartEverywhere) {
  const uint32_t width = 20, height = 6, row = width + 1;
  const Bytes raw = filtered(height, width, 9);
  int cases = 0;
  for (uint32_t at = 0; at <= raw.size(); ++at) {
    for (int kind = 0; kind < 3; ++kind) {
      // A distance reaching back too far (kind 0) is found when there is room to copy; an
      // unused distance code (1) or literal/length code (2) when the code is read.
      vt::FixedDeflate d;
      d.literals(Bytes(raw.begin(), raw.begin() + at));
      if (kind == 0)
        d.match(10, at + 7);
      else if (kind == 1)
        d.unused_distance_code();
      else
        d.unused_length_code();
      const Bytes stream = d.zlib(raw);
      Parts p{width, height, 8, PNG_COLOR_TYPE_GRAY, 0, {}, stream, {}};
      p.cuts = {stream.size() / 2};
      expect_same_every_way(build(p), "at " + std::to_string(at) + " kind " + std::to_string(kind) +
                                          " row end " + std::to_string(at % row == 0));
      ++cases;
    }
  }
  EXPECT_GT(cases, 0);
}

// Streams that a decoder may take and zlib refuses (and one that both take), as images of one
// row, in one IDAT chunk and split in three.
TEST(Differential, StreamsThatOnlyZlibRefuses) {
  for (const cs::Crafted &c : cs::crafted_streams()) {
    Parts p{uint32_t(c.data.size() - 1), 1, 8, PNG_COLOR_TYPE_GRAY, 0, {}, c.stream, {}};
    expect_same_every_way(build(p), c.name);
    p.cuts = {c.stream.size() / 3, 2 * c.stream.size() / 3};
    expect_same_every_way(build(p), c.name + ", three chunks");
  }
}

// A zlib header may declare a window smaller than the matches that follow reach back; zlib takes
// the stream (its window is 32 KiB whatever the header says), and so must every way of reading.
TEST(Differential, HeadersDeclaringSmallerWindows) {
  // Rows repeating every fourth row: matches reach 1024 bytes back.
  Bytes raw;
  const Bytes rows = filtered(4, 255, 11);
  for (int k = 0; k < 32; ++k) raw.insert(raw.end(), rows.begin(), rows.end());
  Parts p{85, 128, 8, PNG_COLOR_TYPE_RGB, 0, {}, cs::deflated(raw, 9), {}};
  p.cuts = {p.stream.size() / 2};
  ASSERT_EQ(observe(build(p), 0, Way::kRow, false, 0x5a).error, "");
  for (int cinfo = 0; cinfo <= 7; ++cinfo) {
    Parts q = p;
    q.stream[0] = uint8_t(cinfo << 4 | 8);
    q.stream[1] = uint8_t((q.stream[1] & 0xe0) | 0);
    q.stream[1] = uint8_t(q.stream[1] + (31 - (q.stream[0] * 256 + q.stream[1]) % 31) % 31);
    expect_same_every_way(build(q), "window 2^" + std::to_string(cinfo + 8));
  }
}

// The comparisons above mean something only if png_read_image does take the whole-image inflate:
// zlib's one call (the conformance images are all small), and libdeflate where the build has it.
TEST(Differential, WholeImageInflateTakesIntactImages) {
  std::vector<Way> ways = {Way::kImageOneCall};
#ifdef VORLIX_HAVE_LIBDEFLATE
  ways.push_back(Way::kImage);
#endif
  int intact = 0;
  for (Way way : ways) {
    for (const std::string &name : vt::suite_names()) {
      if (name[0] == 'x') continue;  // the damaged ones
      const uint64_t before = vorlix::whole_images_inflated();
      const Outcome o = observe(vt::read_file(vt::suite_png(name)), 0, way, true, 0x5a);
      ASSERT_EQ(o.error, "") << name;
      EXPECT_EQ(vorlix::whole_images_inflated(), before + 1) << name << ", way " << int(way);
      ++intact;
    }
  }
  EXPECT_GT(intact, 100);
}

// ---- files ----------------------------------------------------------------------------------

TEST(Differential, ConformanceImages) {
  for (const std::string &name : vt::suite_names())
    expect_same_every_way(vt::read_file(vt::suite_png(name)), name);
}

TEST(Differential, FuzzCorpus) {
  int files = 0;
  for (const char *dir : {"corpus/read", "regressions/read"}) {
    const std::filesystem::path path = std::filesystem::path(VORLIX_FUZZ_DIR) / dir;
    if (!std::filesystem::is_directory(path)) continue;
    for (const auto &entry : std::filesystem::directory_iterator(path)) {
      Bytes input = vt::read_file(entry.path().string());
      // The read target's inputs: seven option bytes, then the stream, whose CRCs it rewrites
      // unless an option says not to.
      if (input.size() < 7) continue;
      const bool repair = !(input[5] & 0x80);
      Bytes file(input.begin() + 7, input.end());
      if (repair) vfuzz::repair_crcs(file.data(), file.size());
      expect_same_every_way(file, entry.path().filename().string());
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
