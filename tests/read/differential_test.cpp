// differential_test.cpp: every way of reading an image gives the outcome of reading its image
// data the plain way on zlib's inflate (reference_reader.h): png_read_image, png_read_row and
// png_read_rows with display rows, passes read without interlace handling, with the one-pass
// chains and with the separate steps, deliver the rows the reference delivers, the same
// warnings and the same message, leave the source where the reference leaves it after the rows
// and after png_read_end, and give png_read_end's record the same text. The inputs are the
// conformance images, the fuzz corpus and streams damaged in every way a generator here knows:
// truncation at every byte, wrong CRCs and Adler-32s, stray data at every chunk boundary and at
// multiples of 8192 compressed bytes, huge lengths on later IDAT chunks, surplus data after an
// image of exactly 32 KiB, bad codes and matches reaching before the start of the data at every
// position, defects at the row ends and chunk boundaries of every layout. The library's blocks
// are filled with a different byte for each way, so a byte the stream did not produce shows up
// as a difference, in the image rows and in the display rows alike.
//
// The reference knows the image data only; the rows a caller receives from the rows it
// delivered (transformed, widened and merged) are those of the same rows read from a plain
// stream of their own (filter None, stored blocks) that ends where the reference stopped.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crafted_streams.h"
#include "decode_util.h"
#include "fuzz_common.h"
#include "reference_reader.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// png_read_image, also with the library's inflater on its careful loop alone; png_read_row;
// png_read_rows with display rows; the passes' own rows, without interlace handling.
enum class Way { kImage, kImageCareful, kRow, kRowsDisplay, kRowPasses };
constexpr Way kWays[] = {Way::kImage, Way::kImageCareful, Way::kRow, Way::kRowsDisplay,
                         Way::kRowPasses};

struct Outcome {
  std::string error;
  std::vector<std::string> warnings;
  std::vector<Bytes> rows;            // image rows; without interlace handling, one per row read
  std::vector<Bytes> display;         // the display rows, when the way has them
  std::vector<std::string> end_text;  // png_read_end's record: compression, key and text
  size_t rows_pos = 0;   // the source's position after the rows, or at a failure before their end
  size_t end_pos = 0;    // after png_read_end, or at the failure
  bool skipped = false;  // too large for this test
};

// Under valgrind (VORLIX_NO_FILL=1 in the environment) the blocks are left as the heap gives
// them, so that memcheck sees any byte that was never written being used.
int fill_byte(int pattern) {
  const char *no_fill = std::getenv("VORLIX_NO_FILL");
  return no_fill != nullptr && no_fill[0] == '1' ? -1 : pattern;
}

// Rows a caller reads without interlace handling: every row of every pass that has any.
uint64_t pass_row_count(const png_info *info) {
  uint64_t n = 0;
  for (const ref::PassShape &s : ref::pass_shapes(info->width, info->height, info->interlace_type))
    n += s.rows;
  return n;
}

std::vector<std::string> text_of(const png_info *info) {
  std::vector<std::string> out;
  for (int32_t i = 0; info->text != nullptr && i < info->num_text; ++i) {
    const png_text &t = info->text[i];
    out.push_back(std::to_string(t.compression) + ":" + t.key + "=" +
                  std::string(t.text, t.text_length));
  }
  return out;
}

// One decode as a caller makes it: png_read_info, the requests, interlace handling unless the
// way reads the passes' own rows, png_read_update_info, the rows, png_read_end. `prepared` runs
// after the set-up and may stop the read there (returning false); `rows_read` reads the rows.
// The caller's rows start as zeros.
struct Decode {
  Outcome out;
  vt::Messages msgs;
  vt::MemSource src;
  png_struct *png = nullptr;
  png_info *info = nullptr;
  png_info *end = nullptr;
  std::vector<uint8_t *> ptrs, dptrs;
  vorlix::AllocProbe probe;

  Decode(const Bytes &file, int fill) : src{file, 0}, probe{0, 0, 0, fill} {
    vorlix::watch_allocations(&probe);
    png =
        png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
    info = png_create_info_struct(png);
    end = png_create_info_struct(png);
    vt::attach_source(png, &src);
  }
  ~Decode() {
    png_destroy_read_struct(&png, &info, &end);
    vorlix::watch_allocations(nullptr);
    EXPECT_EQ(probe.live, 0) << "blocks left behind";
  }
  Decode(const Decode &) = delete;
  Decode &operator=(const Decode &) = delete;

  // The set-up; false when it failed or the image is too large for this test.
  bool set_up(uint32_t requests, Way way) {
    bool ok = vt::guarded(png, [&] {
      png_read_info(png, info);
      dt::request(png, info, requests);
      if (way != Way::kRowPasses) png_set_interlace_handling(png);
      png_read_update_info(png, info);
    });
    if (ok && uint64_t(info->rowbytes) * info->height > (uint64_t(4) << 20)) {
      out.skipped = true;
      ok = false;
    }
    if (!ok) out.rows_pos = out.end_pos = src.pos;
    return ok;
  }

  // The caller's rows for `way`, zero-filled.
  void make_rows(Way way) {
    const uint64_t n = way == Way::kRowPasses ? pass_row_count(info) : info->height;
    out.rows.assign(size_t(n), Bytes(info->rowbytes, 0));
    for (Bytes &row : out.rows) ptrs.push_back(row.data());
    if (way == Way::kRowsDisplay) {
      out.display.assign(info->height, Bytes(info->rowbytes, 0));
      for (Bytes &row : out.display) dptrs.push_back(row.data());
    }
  }

  // Reads the rows `way`; false when the library stopped the read.
  bool read_rows(Way way) {
    const int passes = info->interlace_type != 0 ? 7 : 1;
    const bool ok = vt::guarded(png, [&] {
      switch (way) {
        case Way::kImage:
        case Way::kImageCareful:
          png_read_image(png, ptrs.data());
          break;
        case Way::kRow:
          for (int pass = 0; pass < passes; ++pass)
            for (uint32_t y = 0; y < info->height; ++y) png_read_row(png, ptrs[y], nullptr);
          break;
        case Way::kRowsDisplay:
          for (int pass = 0; pass < passes; ++pass)
            png_read_rows(png, ptrs.data(), dptrs.data(), info->height);
          break;
        case Way::kRowPasses:
          for (uint8_t *row : ptrs) png_read_row(png, row, nullptr);
          break;
      }
    });
    out.rows_pos = out.end_pos = src.pos;
    return ok;
  }

  void read_end() {
    vt::guarded(png, [&] { png_read_end(png, end); });
    out.end_pos = src.pos;
    out.end_text = text_of(end);
  }

  Outcome finish() {
    if (!msgs.errors.empty()) out.error = msgs.errors.front();
    out.warnings = msgs.warnings;
    return std::move(out);
  }
};

// Reads `file` `way`, with the one-pass chains or the separate steps.
Outcome observe(const Bytes &file, uint32_t requests, Way way, bool chains, int fill) {
  const bool saved_chains = vorlix::fast_chains(chains);
  const bool saved_fast = vorlix::inflater_fast_loop(way != Way::kImageCareful);
  Outcome out;
  {
    Decode d(file, fill);
    if (d.set_up(requests, way)) {
      d.make_rows(way);
      if (d.read_rows(way)) d.read_end();
    }
    out = d.finish();
  }
  vorlix::fast_chains(saved_chains);
  vorlix::inflater_fast_loop(saved_fast);
  return out;
}

// The rows of a stream that holds exactly the rows the reference delivered, unfiltered, in stored
// blocks, after the same chunks as `file` up to its image data: read `way` with the separate
// steps, the caller's rows receive what they receive from `file` when its rows are those.
Outcome carried(const Bytes &file, const ref::Start &start, const ref::Rows &rows,
                uint32_t requests, Way way) {
  Bytes raw;
  for (const Bytes &row : rows.rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  vt::PngBuilder b;
  b.raw(Bytes(file.begin(), file.begin() + long(start.data_pos - 8)));
  const Bytes plain = b.chunk("IDAT", cs::deflated(raw, 0)).iend().bytes();
  const bool saved_chains = vorlix::fast_chains(false);
  Outcome out;
  {
    Decode d(plain, fill_byte(0x5a));
    if (d.set_up(requests, way)) {
      d.make_rows(way);
      // A plain stream read row by row, with or without display rows.
      d.read_rows(way == Way::kRowsDisplay || way == Way::kRowPasses ? way : Way::kRow);
    }
    out = d.finish();
  }
  vorlix::fast_chains(saved_chains);
  return out;
}

// The reference's outcome of reading `file` with `requests` `way`. Everything before the image
// data (png_read_info, the requests, the set-up) and png_read_end's chunk loop are the library's,
// run around the reference: png_read_end starts where the reference left the source, with its
// CRC. The reference's rows are computed once per file, in `rows`.
Outcome expected(const Bytes &file, uint32_t requests, Way way, std::unique_ptr<ref::Rows> &rows,
                 ref::Start &start) {
  Outcome out;
  {
    Decode d(file, fill_byte(0x5a));
    if (!d.set_up(requests, way)) return d.finish();
    start = ref::Start{d.png->width,       d.png->height,
                       d.png->pixel_depth, d.png->interlace_type != 0,
                       d.src.pos,          d.png->idat_remaining};
    if (!rows) rows = std::make_unique<ref::Rows>(ref::read_rows(file, start));
    d.msgs.warnings.insert(d.msgs.warnings.end(), rows->warnings.begin(), rows->warnings.end());
    d.out.rows_pos = d.out.end_pos = rows->pos;
    if (!rows->error.empty()) {
      d.msgs.errors.push_back(rows->error);
    } else {
      d.src.pos = rows->pos;
      d.png->crc = ~rows->crc;
      d.read_end();
    }
    out = d.finish();
  }
  const Outcome delivered = carried(file, start, *rows, requests, way);
  out.rows = delivered.rows;
  out.display = delivered.display;
  return out;
}

// The reference's rows as a caller reading the passes' own rows without requests receives
// them: each in a row of its own, the bytes past it untouched.
void expect_rows_as_delivered(const Outcome &carried_rows, const ref::Rows &rows,
                              const std::string &what) {
  for (size_t k = 0; k < carried_rows.rows.size(); ++k) {
    Bytes want(carried_rows.rows[k].size(), 0);
    if (k < rows.rows.size()) std::copy(rows.rows[k].begin(), rows.rows[k].end(), want.begin());
    if (carried_rows.rows[k] != want) {
      ADD_FAILURE() << what << ": the plain stream's row " << k << " is not the reference's";
      return;
    }
  }
}

std::string differences(const Outcome &got, const Outcome &want) {
  std::string d;
  if (got.error != want.error) d += " message \"" + got.error + "\" vs \"" + want.error + "\";";
  if (got.warnings != want.warnings)
    d += " " + std::to_string(got.warnings.size()) + " vs " + std::to_string(want.warnings.size()) +
         " warnings;";
  if (got.skipped != want.skipped) d += " skipped " + std::to_string(got.skipped) + ";";
  if (got.rows != want.rows) d += " rows differ;";
  if (got.display != want.display) d += " display rows differ;";
  if (got.end_text != want.end_text) d += " end text differs;";
  if (got.rows_pos != want.rows_pos)
    d += " after the rows at " + std::to_string(got.rows_pos) + " vs " +
         std::to_string(want.rows_pos) + ";";
  if (got.end_pos != want.end_pos)
    d += " after the end at " + std::to_string(got.end_pos) + " vs " +
         std::to_string(want.end_pos) + ";";
  return d;
}

constexpr uint32_t kRgba8 = dt::kExpand | dt::kStrip16 | dt::kGrayToRgb | dt::kFillerAfter;
const uint32_t kRequestSets[] = {0, kRgba8, dt::kExpand | dt::kGamma | dt::kBackground};

// Reads `file` every way, with each of `request_sets`, and expects the reference's outcome.
void expect_same_every_way(const Bytes &file, const std::string &what,
                           const std::vector<uint32_t> &request_sets = {std::begin(kRequestSets),
                                                                        std::end(kRequestSets)}) {
  std::unique_ptr<ref::Rows> rows;
  ref::Start start{};
  bool anchored = false;
  for (uint32_t requests : request_sets) {
    // What a caller receives depends on whether it has display rows and interlace handling.
    Outcome want_image, want_display, want_passes;
    for (Way way : kWays) {
      Outcome &want = way == Way::kRowsDisplay ? want_display
                      : way == Way::kRowPasses ? want_passes
                                               : want_image;
      if (way == Way::kImage || way == Way::kRowsDisplay || way == Way::kRowPasses)
        want = expected(file, requests, way, rows, start);
      // Without passes, reading the passes' own rows is reading row by row.
      if (way == Way::kRowPasses && !(rows && start.interlaced)) continue;
      if (rows && !anchored) {
        expect_rows_as_delivered(carried(file, start, *rows, 0, Way::kRowPasses), *rows, what);
        anchored = true;
      }
      for (bool chains : {true, false}) {
        const Outcome got = observe(file, requests, way, chains, fill_byte(0xa5));
        const std::string d = differences(got, want);
        if (d.empty()) continue;
        ADD_FAILURE() << what << ", requests " << requests << ", way " << int(way) << ", chains "
                      << chains << ":" << d;
        return;
      }
    }
  }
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

// Image data in one stored block per filtered row, so that every row end has its own place in
// the stream, with a defect where row `at` would begin. Returns the stream and that place.
enum class RowDefect { kNone, kEndsEarly, kBadBlockType, kBadStoredLengths, kBadFilter, kSurplus };

std::pair<Bytes, size_t> row_blocks(const std::vector<Bytes> &rows, size_t at, RowDefect defect) {
  Bytes z = {0x78, 0x01}, data;
  auto stored = [&](const Bytes &b, bool final) {
    z.push_back(final ? 1 : 0);
    const uint32_t n = uint32_t(b.size());
    for (uint32_t v : {n & 0xff, n >> 8, ~n & 0xff, (~n >> 8) & 0xff}) z.push_back(uint8_t(v));
    z.insert(z.end(), b.begin(), b.end());
    data.insert(data.end(), b.begin(), b.end());
  };
  size_t place = 0;
  for (size_t y = 0; y <= rows.size(); ++y) {
    if (y == at) {
      place = z.size();
      if (defect == RowDefect::kEndsEarly) break;
      if (defect == RowDefect::kBadBlockType) {
        z.push_back(0x07);  // final, type 3
        break;
      }
      if (defect == RowDefect::kBadStoredLengths) {
        for (uint8_t v : {0, 1, 0, 0x12, 0x34}) z.push_back(v);
        break;
      }
      if (defect == RowDefect::kSurplus) stored(Bytes{0}, false);
    }
    if (y == rows.size()) break;
    Bytes row = rows[y];
    if (y == at && defect == RowDefect::kBadFilter) row[0] = 5;
    stored(row, false);
  }
  stored(Bytes{}, true);
  const uint32_t a = uint32_t(adler32(1, data.data(), uInt(data.size())));
  for (int s = 24; s >= 0; s -= 8) z.push_back(uint8_t(a >> s));
  return {z, place};
}

// For every colour type, bit depth and interlacing: at every row end (and pass end), the stream
// ending there, a block that zlib refuses, a row with a filter type that does not exist, surplus
// data after the last row; each with an IDAT chunk boundary at the row end or one byte after it,
// and with a bad CRC on the chunk that ends there.
TEST(Differential, DefectsAtRowEndsAndChunkBoundariesOfEveryLayout) {
  struct Layout {
    int color_type, depth;
  };
  const Layout layouts[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                            {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  const uint32_t width = 9, height = 6;  // every pass has pixels
  for (const Layout &l : layouts) {
    for (int interlace : {0, 1}) {
      const unsigned bits = unsigned(l.depth) * vorlix::channels_of(l.color_type);
      std::vector<Bytes> rows;
      for (const ref::PassShape &s : ref::pass_shapes(width, height, interlace != 0)) {
        const Bytes f = filtered(s.rows, uint32_t((uint64_t(s.columns) * bits + 7) / 8),
                                 uint32_t(s.pass + 10 * l.color_type + l.depth));
        const size_t n = f.size() / s.rows;
        for (uint32_t y = 0; y < s.rows; ++y)
          rows.emplace_back(f.begin() + long(y * n), f.begin() + long((y + 1) * n));
      }
      Parts p{width, height, l.depth, l.color_type, interlace, {}, {}, {}};
      if (l.color_type == PNG_COLOR_TYPE_PALETTE) p.before.push_back({"PLTE", pattern(48, 7)});
      const std::string name = "type " + std::to_string(l.color_type) + " depth " +
                               std::to_string(l.depth) + " interlace " + std::to_string(interlace);
      for (size_t at = 0; at <= rows.size(); ++at) {
        for (RowDefect defect :
             {RowDefect::kNone, RowDefect::kEndsEarly, RowDefect::kBadBlockType,
              RowDefect::kBadStoredLengths, RowDefect::kBadFilter, RowDefect::kSurplus}) {
          // Surplus data comes after the last row; ending early and a bad filter, before it.
          const bool last = at == rows.size();
          if (defect == RowDefect::kSurplus
                  ? !last
                  : last && (defect == RowDefect::kEndsEarly || defect == RowDefect::kBadFilter))
            continue;
          const auto [stream, place] = row_blocks(rows, at, defect);
          p.stream = stream;
          for (size_t cut : {place, place + 1}) {
            p.cuts = {cut};
            const std::string what = name + ", defect " + std::to_string(int(defect)) + " at row " +
                                     std::to_string(at) + ", cut at " + std::to_string(cut);
            expect_same_every_way(build(p), what, {0, kRgba8});
            if (cut == place)
              expect_same_every_way(build(p, Damage{0, -1, 0}), what + ", bad CRC", {0});
          }
        }
      }
    }
  }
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

// ---- files ----------------------------------------------------------------------------------

TEST(Differential, ConformanceImages) {
  for (const std::string &name : vt::suite_names())
    expect_same_every_way(vt::read_file(vt::suite_png(name)), name);
}

// The committed inputs in a few shards, so that the test runner spreads them over its jobs.
class DifferentialFuzzCorpus : public ::testing::TestWithParam<int> {};
constexpr int kCorpusShards = 8;

TEST_P(DifferentialFuzzCorpus, Shard) {
  int files = 0, index = 0;
  for (const char *dir : {"corpus/read", "regressions/read"}) {
    const std::filesystem::path path = std::filesystem::path(VORLIX_FUZZ_DIR) / dir;
    if (!std::filesystem::is_directory(path)) continue;
    std::vector<std::filesystem::path> inputs;
    for (const auto &entry : std::filesystem::directory_iterator(path))
      inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    for (const std::filesystem::path &input_path : inputs) {
      if (index++ % kCorpusShards != GetParam()) continue;
      Bytes input = vt::read_file(input_path.string());
      // The read target's inputs: seven option bytes, then the stream, whose CRCs it rewrites
      // unless an option says not to.
      if (input.size() < 7) continue;
      const bool repair = !(input[5] & 0x80);
      Bytes file(input.begin() + 7, input.end());
      if (repair) vfuzz::repair_crcs(file.data(), file.size());
      expect_same_every_way(file, input_path.filename().string());
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}
INSTANTIATE_TEST_SUITE_P(Differential, DifferentialFuzzCorpus, ::testing::Range(0, kCorpusShards));

}  // namespace
