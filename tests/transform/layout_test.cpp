// layout_test.cpp: for every conformance image and a table of format-request combinations, the
// layout that png_read_update_info reports is what every row holds, rows of exactly that size
// are never overrun, and the samples equal those of an independent model built from the
// expected RGBA arrays.
#include <gtest/gtest.h>

#include "../read/decode_util.h"

namespace {

// One pixel in the model: its samples and the layout they are in.
struct Layout {
  int color_type;
  int depth;
};

struct Model {
  Layout layout;
  int channels;
  std::vector<std::vector<uint32_t>> pixels;  // row-major, samples per pixel
};

bool has_colour(int ct) { return ct & 2; }

// The file's samples, recovered from the expected RGBA array (palette pixels keep their RGBA,
// they are compared by colour).
Model file_model(const dt::Result &r, const std::vector<uint32_t> &rgba) {
  Model m{{r.file_color_type, r.file_bit_depth}, 0, {}};
  const int d = r.file_bit_depth;
  const uint32_t n = r.info.width * r.info.height;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t *p = &rgba[4 * size_t(i)];
    std::vector<uint32_t> s;
    switch (r.file_color_type) {
      case 0:
        s = {d < 8 ? p[0] / (255 / ((1u << d) - 1)) : p[0]};
        break;
      case 2:
        s = {p[0], p[1], p[2]};
        break;
      case 3:
        s = {p[0], p[1], p[2], p[3]};
        break;
      case 4:
        s = {p[0], p[3]};
        break;
      case 6:
        s = {p[0], p[1], p[2], p[3]};
        break;
    }
    m.pixels.push_back(s);
  }
  m.channels = int(m.pixels[0].size());
  return m;
}

// The requested steps in the pipeline's order, each under its own condition.
void apply(Model &m, const dt::Result &r, uint32_t req, const std::vector<uint32_t> &rgba) {
  auto &L = m.layout;
  const bool trns = r.num_trans != 0;
  if (req & dt::kExpand) {
    if (L.color_type == 3) {
      for (size_t i = 0; i < m.pixels.size(); ++i) {
        const uint32_t *p = &rgba[4 * i];
        m.pixels[i] = trns ? std::vector<uint32_t>{p[0], p[1], p[2], p[3]}
                           : std::vector<uint32_t>{p[0], p[1], p[2]};
      }
      L = {trns ? 6 : 2, 8};
    } else if (L.color_type == 0 || (L.color_type == 2 && trns)) {
      for (size_t i = 0; i < m.pixels.size(); ++i) {
        const uint32_t *p = &rgba[4 * i];
        if (L.color_type == 0) m.pixels[i][0] = p[0];  // scaled to 8 bits when narrower
        if (trns) m.pixels[i].push_back(p[3]);
      }
      if (L.depth < 8) L.depth = 8;
      if (trns) L.color_type |= 4;
    }
  }
  if ((req & dt::kStrip16) && L.depth == 16) {
    for (auto &px : m.pixels)
      for (auto &v : px) v >>= 8;
    L.depth = 8;
  }
  if ((req & dt::kInvert) && L.color_type == 0 && L.depth == 1)
    for (auto &px : m.pixels) px[0] ^= 1;
  if ((req & dt::kShiftSbit) && r.has_sbit && L.color_type != 3 &&
      (L.depth == 2 || L.depth == 4 || L.depth == 8 || L.depth == 16)) {
    std::vector<int> counts;
    if (has_colour(L.color_type))
      counts = {r.sig_bit.red, r.sig_bit.green, r.sig_bit.blue};
    else
      counts = {r.sig_bit.gray};
    if (L.color_type & 4) counts.push_back(r.sig_bit.alpha);
    std::vector<int> shifts;
    bool any = false;
    for (int c : counts) {
      shifts.push_back(std::max(0, L.depth - c));
      any |= shifts.back() > 0;
    }
    if (any)
      for (auto &px : m.pixels)
        for (size_t c = 0; c < px.size(); ++c) {
          int s = L.depth == 2 ? 1 : L.depth == 4 ? shifts[0] : shifts[c];
          px[c] >>= s;
        }
  }
  if ((req & dt::kPacking) && L.depth < 8) L.depth = 8;
  if ((req & dt::kBgr) && has_colour(L.color_type) && L.color_type != 3 && L.depth >= 8)
    for (auto &px : m.pixels) std::swap(px[0], px[2]);
  if ((req & dt::kGrayToRgb) && !has_colour(L.color_type) && L.depth >= 8) {
    for (auto &px : m.pixels) px.insert(px.begin(), 2, px[0]);
    L.color_type |= 2;
  }
  if ((req & (dt::kFillerBefore | dt::kFillerAfter)) && L.color_type == 2 && L.depth == 8)
    for (auto &px : m.pixels) {
      if (req & dt::kFillerAfter)
        px.push_back(255);
      else
        px.insert(px.begin(), 255);
    }
  m.channels = int(m.pixels[0].size());
}

// Packs one model row into the bytes the caller should receive.
vt::Bytes pack(const Model &m, uint32_t y, uint32_t width, bool swap) {
  vt::Bytes out;
  const int d = m.layout.depth;
  uint32_t acc = 0;
  int bits = 0;
  for (uint32_t x = 0; x < width; ++x)
    for (uint32_t v : m.pixels[size_t(y) * width + x]) {
      if (d == 16) {
        out.push_back(uint8_t(swap ? v : v >> 8));
        out.push_back(uint8_t(swap ? v >> 8 : v));
      } else if (d == 8) {
        out.push_back(uint8_t(v));
      } else {
        acc = acc << d | v;
        bits += d;
        if (bits == 8) {
          out.push_back(uint8_t(acc));
          acc = 0;
          bits = 0;
        }
      }
    }
  if (bits) out.push_back(uint8_t(acc << (8 - bits)));
  return out;
}

const uint32_t kCombos[] = {
    0,
    dt::kExpand,
    dt::kExpand | dt::kStrip16,
    dt::kPacking,
    dt::kPacking | dt::kInvert,
    dt::kShiftSbit,
    dt::kSwap,
    dt::kBgr,
    dt::kGrayToRgb,
    dt::kExpand | dt::kGrayToRgb,
    dt::kExpand | dt::kGrayToRgb | dt::kFillerAfter,
    dt::kFillerBefore,
    dt::kExpand | dt::kFillerBefore | dt::kBgr,
    dt::kExpand | dt::kShiftSbit | dt::kSwap,
    dt::kStrip16 | dt::kGrayToRgb | dt::kFillerAfter,
    dt::kPacking | dt::kGrayToRgb | dt::kFillerBefore,
    dt::kExpand | dt::kGrayToRgb | dt::kStrip16 | dt::kBgr | dt::kSwap | dt::kFillerAfter,
    dt::kInvert | dt::kShiftSbit | dt::kPacking | dt::kBgr | dt::kSwap | dt::kGrayToRgb |
        dt::kFillerAfter,
};

std::vector<std::string> valid_names() {
  std::vector<std::string> names;
  for (const auto &n : vt::suite_names())
    if (n[0] != 'x') names.push_back(n);
  return names;
}

class Layouts : public ::testing::TestWithParam<std::string> {};

TEST_P(Layouts, ReportedLayoutIsDeliveredAndSamplesMatchTheModel) {
  const vt::Bytes file = vt::read_file(vt::suite_png(GetParam()));
  const std::vector<uint32_t> rgba = vt::read_json_samples(vt::suite_json(GetParam()));
  for (uint32_t req : kCombos) {
    for (dt::Pull pull : {dt::Pull::kImage, dt::Pull::kRowByRowDisplay}) {
      SCOPED_TRACE("requests " + std::to_string(req) + " pull " + std::to_string(int(pull)));
      dt::Result r = dt::decode(file, req, pull);
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_TRUE(r.row_info_matched) << r.mismatch;
      // The shift of a palette image is applied to the palette at the colour set-up, and again
      // to expanded rows; that interplay belongs to the colour work and is not modelled here.
      if ((req & dt::kShiftSbit) && r.file_color_type == 3 && r.has_sbit) continue;

      Model m = file_model(r, rgba);
      apply(m, r, req, rgba);
      const png_info &info = r.info;
      ASSERT_EQ(info.color_type, m.layout.color_type);
      ASSERT_EQ(info.bit_depth, m.layout.depth);
      ASSERT_EQ(info.channels, m.layout.color_type == 3 ? 1 : m.channels);
      ASSERT_EQ(info.rowbytes, (uint64_t(info.width) * info.pixel_depth + 7) / 8);

      const bool swap = (req & dt::kSwap) && r.file_bit_depth == 16;
      const unsigned used_bits = unsigned((uint64_t(info.width) * info.pixel_depth) % 8);
      for (uint32_t y = 0; y < info.height; ++y) {
        vt::Bytes got = r.rows[y];
        if (m.layout.color_type == 3) {
          // Palette rows are compared by the colour each index names.
          const int d = info.bit_depth;
          for (uint32_t x = 0; x < info.width; ++x) {
            unsigned k =
                d == 8 ? got[x] : (got[x * d / 8] >> (8 - d - (x * d) % 8)) & ((1u << d) - 1);
            ASSERT_LT(k, r.palette.size());
            const std::vector<uint32_t> &want = m.pixels[size_t(y) * info.width + x];
            const png_color &c = r.palette[k];
            uint32_t alpha = k < r.trans.size() ? r.trans[k] : 255;
            ASSERT_EQ((std::vector<uint32_t>{c.red, c.green, c.blue, alpha}), want)
                << "pixel " << x << "," << y;
          }
          continue;
        }
        vt::Bytes want = pack(m, y, info.width, swap);
        ASSERT_EQ(got.size(), want.size());
        if (used_bits != 0) {  // bits past the last pixel are not part of the image
          uint8_t mask = uint8_t(0xff << (8 - used_bits));
          got.back() &= mask;
          want.back() &= mask;
        }
        ASSERT_EQ(got, want) << "row " << y;
      }
      if (pull == dt::Pull::kRowByRowDisplay) {
        // The display rows end as the image; only the bits past the last pixel may differ.
        for (uint32_t y = 0; y < info.height; ++y) {
          vt::Bytes a = r.display[y], b = r.rows[y];
          if (used_bits != 0) {
            a.back() &= uint8_t(0xff << (8 - used_bits));
            b.back() &= uint8_t(0xff << (8 - used_bits));
          }
          ASSERT_EQ(a, b) << "display row " << y;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Suite, Layouts, ::testing::ValuesIn(valid_names()),
                         [](const auto &info) { return info.param; });

}  // namespace
