// conformance_test.cpp: every image of the conformance set decodes to its expected RGBA samples
// (expanded, grey widened to RGB, a filler after 8-bit RGB), through every way of pulling rows;
// every corrupt image fails with the message that names its fault.
#include <gtest/gtest.h>

#include <map>

#include "decode_util.h"

namespace {

// The decoded rows as flat RGBA samples; rows without alpha get full alpha.
std::vector<uint32_t> to_rgba(const dt::Result &r) {
  std::vector<uint32_t> out;
  const png_info &info = r.info;
  // Depths below 8 need no case here, because the caller asks for kExpand; 8-bit samples take one
  // byte and 16-bit ones two.
  unsigned bytes = info.bit_depth == 16 ? 2 : 1;
  uint32_t full = info.bit_depth == 16 ? 65535 : 255;
  for (const auto &row : r.rows) {
    for (uint32_t x = 0; x < info.width; ++x) {
      const uint8_t *p = row.data() + size_t(x) * info.channels * bytes;
      auto sample = [&](unsigned c) -> uint32_t {
        // PNG stores 16-bit samples high byte first and no kSwap is requested, so bytes 0x12 0x34
        // give 0x1234.
        return bytes == 2 ? uint32_t(p[2 * c] << 8 | p[2 * c + 1]) : p[c];
      };
      // Three samples are read without a check, so rows must have at least three channels;
      // kGrayToRgb in the caller's requests provides that for grey images.
      out.push_back(sample(0));
      out.push_back(sample(1));
      out.push_back(sample(2));
      // A fourth channel is taken as it comes, whether real alpha or the 0xff filler;
      // three-channel rows get the full value for their depth.
      out.push_back(info.channels == 4 ? sample(3) : full);
    }
  }
  return out;
}

// A leading x marks the corrupt images, which CorruptFilesFailWithTheirFault covers instead.
std::vector<std::string> valid_names() {
  std::vector<std::string> names;
  for (const auto &n : vt::suite_names())
    if (n[0] != 'x') names.push_back(n);
  return names;
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, MatchesExpectedSamplesEveryWayOfReading) {
  const std::string name = GetParam();
  vt::Bytes file = vt::read_file(vt::suite_png(name));
  std::vector<uint32_t> expected = vt::read_json_samples(vt::suite_json(name));
  const uint32_t requests = dt::kExpand | dt::kGrayToRgb | dt::kFillerAfter;

  for (dt::Pull pull :
       {dt::Pull::kImage, dt::Pull::kRowByRow, dt::Pull::kRowByRowDisplay, dt::Pull::kRows}) {
    SCOPED_TRACE(int(pull));
    dt::Result r = dt::decode(file, requests, pull);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.row_info_matched) << r.mismatch;
    EXPECT_TRUE(r.info.color_type & PNG_COLOR_MASK_COLOR);
    std::vector<uint32_t> got = to_rgba(r);
    // Sizes must agree before the loop below, which indexes both vectors by the same i.
    ASSERT_EQ(got.size(), expected.size());
    // The size itself stands for "no difference", so a bad image reports one index instead of a
    // failure per sample.
    size_t first_bad = got.size();
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != expected[i]) {
        first_bad = i;
        break;
      }
    EXPECT_EQ(first_bad, got.size()) << "first differing sample " << first_bad;
    // The display rows of a progressive read end as the full image too.
    if (pull == dt::Pull::kRowByRowDisplay) {
      EXPECT_EQ(r.display, r.rows);
    }
  }
}

// The image name becomes the test name, so it must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Suite, Conformance, ::testing::ValuesIn(valid_names()),
                         [](const auto &info) { return info.param; });

TEST(Conformance, CorruptFilesFailWithTheirFault) {
  const std::map<std::string, std::string> expected = {
      {"xc1n0g08", "Invalid color type in IHDR"},
      {"xc9n2c08", "Invalid color type in IHDR"},
      {"xcrn0g04", "PNG file corrupted by ASCII conversion"},
      {"xcsn0g01", "Bad CRC value"},
      {"xd0n2c08", "Invalid bit depth in IHDR"},
      {"xd3n2c08", "Invalid bit depth in IHDR"},
      {"xd9n2c08", "Invalid bit depth in IHDR"},
      {"xdtn0g01", "No image in file"},
      {"xhdn0g08", "Bad CRC value"},
      {"xlfn0g04", "PNG file corrupted by ASCII conversion"},
      {"xs1n0g01", "Not a PNG file"},
      {"xs2n0g01", "Not a PNG file"},
      {"xs4n0g01", "Not a PNG file"},
      {"xs7n0g01", "PNG file corrupted by ASCII conversion"},
  };
  size_t seen = 0;
  for (const auto &name : vt::suite_names()) {
    if (name[0] != 'x') continue;
    ++seen;
    SCOPED_TRACE(name);
    // The default arguments read the whole image and then call png_read_end, so a fault found
    // after the last row counts too.
    dt::Result r = dt::decode(vt::read_file(vt::suite_png(name)), dt::kExpand | dt::kGrayToRgb);
    EXPECT_FALSE(r.ok);
    auto it = expected.find(name);
    // This catches a corrupt image missing from the table; the count at the end catches a table
    // entry with no image.
    ASSERT_NE(it, expected.end()) << "no expectation for " << name << ": " << r.error;
    EXPECT_EQ(r.error, it->second);
  }
  EXPECT_EQ(seen, expected.size());
}

// Without any request the rows come in the file's own layout.
TEST(Conformance, FileLayoutWithoutRequests) {
  for (const auto &name : valid_names()) {
    SCOPED_TRACE(name);
    dt::Result r = dt::decode(vt::read_file(vt::suite_png(name)), 0, dt::Pull::kImage);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.row_info_matched) << r.mismatch;
    // Palette rows hold one index per pixel; otherwise bit 2 means three colour samples and bit 4
    // adds alpha, so type 4 gives 2 and type 6 gives 4.
    uint8_t ch = r.info.color_type == 3
                     ? 1
                     : ((r.info.color_type & 2) ? 3 : 1) + ((r.info.color_type & 4) ? 1 : 0);
    EXPECT_EQ(r.info.channels, ch);
    // Rows are packed and rounded up to whole bytes: 10 one-bit grey pixels need (10 + 7) / 8 = 2.
    // The 64-bit width keeps the product from wrapping.
    EXPECT_EQ(r.info.rowbytes, (uint64_t(r.info.width) * r.info.bit_depth * ch + 7) / 8);
  }
}

}  // namespace
