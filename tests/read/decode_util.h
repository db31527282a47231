// decode_util.h: one configurable decode of a PNG stream held in memory, shared by the read
// tests: requests to make, how to pull the rows, and everything observed on the way.
#ifndef VORLIX_DECODE_UTIL_H
#define VORLIX_DECODE_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "test_support.h"

namespace dt {

enum Request : uint32_t {
  kExpand = 1u << 0,
  kGrayToRgb = 1u << 1,
  kStrip16 = 1u << 2,
  kPacking = 1u << 3,
  kShiftSbit = 1u << 4,  // png_set_shift with the file's sBIT (when it has one)
  kSwap = 1u << 5,
  kBgr = 1u << 6,
  kInvert = 1u << 7,
  kFillerBefore = 1u << 8,
  kFillerAfter = 1u << 9,
  kGamma = 1u << 10,       // png_set_gamma(2.2, 0.45)
  kBackground = 1u << 11,  // png_set_background with a mid grey in screen space
};

enum class Pull { kImage, kRowByRow, kRowByRowDisplay, kRows };

struct Result {
  bool ok = false;
  std::string error;  // first fatal message
  std::vector<std::string> warnings;
  png_info info{};                 // after png_read_update_info
  png_info end_info{};             // after png_read_end
  std::vector<vt::Bytes> rows;     // image rows, each exactly info.rowbytes long
  std::vector<vt::Bytes> display;  // display rows, when pulled
  // The file's own header values, palette and transparency, copied before the context goes.
  uint8_t file_color_type = 0, file_bit_depth = 0;
  uint16_t num_trans = 0;
  png_color_8 sig_bit{};
  bool has_sbit = false;
  std::vector<png_color> palette;
  std::vector<uint8_t> trans;
  bool row_info_matched = true;  // every decoded row's description agreed with the info
  std::string mismatch;
};

// Makes the requests of the set `requests`, after png_read_info.
inline void request(png_struct *png, const png_info *info, uint32_t requests) {
  if (requests & kExpand) png_set_expand(png);
  if (requests & kGrayToRgb) png_set_gray_to_rgb(png);
  if (requests & kStrip16) png_set_strip_16(png);
  if (requests & kPacking) png_set_packing(png);
  if ((requests & kShiftSbit) && (info->valid & PNG_INFO_sBIT)) png_set_shift(png, &info->sig_bit);
  if (requests & kSwap) png_set_swap(png);
  if (requests & kBgr) png_set_bgr(png);
  if (requests & kInvert) png_set_invert_mono(png);
  if (requests & kFillerBefore) png_set_filler(png, 0xff, PNG_FILLER_BEFORE);
  if (requests & kFillerAfter) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  if (requests & kGamma) png_set_gamma(png, 2.2, 0.45);
  if (requests & kBackground) {
    png_color_16 bg{};
    bg.red = bg.green = bg.blue = bg.gray = 0x80;
    png_set_background(png, &bg, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
  }
}

// Reader over a byte vector that also records whether the row data ever disagreed with the
// description update. Rows are separate heap blocks of exactly rowbytes, so the sanitizer sees
// any overrun.
inline Result decode(const vt::Bytes &file, uint32_t requests, Pull pull = Pull::kImage,
                     bool call_end = true) {
  Result r;
  vt::Messages msgs;
  vt::MemSource src{file, 0};
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  vt::attach_source(png, &src);
  std::vector<uint8_t *> ptrs, dptrs;

  auto check_row = [&](png_struct *p) {
    const png_row_info &ri = p->row_info;
    uint64_t bytes = (uint64_t(ri.pixel_depth) * p->width + 7) / 8;
    if (ri.color_type != info->color_type || ri.bit_depth != info->bit_depth ||
        ri.channels != info->channels || ri.pixel_depth != info->pixel_depth ||
        bytes != info->rowbytes) {
      if (r.row_info_matched)
        r.mismatch = "row ct " + std::to_string(ri.color_type) + " depth " +
                     std::to_string(ri.bit_depth) + " ch " + std::to_string(ri.channels) +
                     " vs info ct " + std::to_string(info->color_type) + " depth " +
                     std::to_string(info->bit_depth) + " ch " + std::to_string(info->channels);
      r.row_info_matched = false;
    }
  };

  r.ok = vt::guarded(png, [&] {
    png_read_info(png, info);
    request(png, info, requests);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    r.rows.assign(info->height, vt::Bytes(info->rowbytes, 0));
    for (auto &row : r.rows) ptrs.push_back(row.data());
    if (pull == Pull::kRowByRowDisplay) {
      r.display.assign(info->height, vt::Bytes(info->rowbytes, 0));
      for (auto &row : r.display) dptrs.push_back(row.data());
    }
    switch (pull) {
      case Pull::kImage:
        png_read_image(png, ptrs.data());
        check_row(png);
        break;
      case Pull::kRowByRow:
      case Pull::kRowByRowDisplay:
        for (int pass = 0; pass < passes; ++pass)
          for (uint32_t y = 0; y < info->height; ++y) {
            png_read_row(png, ptrs[y], dptrs.empty() ? nullptr : dptrs[y]);
            check_row(png);
          }
        break;
      case Pull::kRows:
        for (int pass = 0; pass < passes; ++pass)
          png_read_rows(png, ptrs.data(), nullptr, info->height);
        check_row(png);
        break;
    }
    if (call_end) png_read_end(png, end);
  });
  r.file_color_type = png->color_type;
  r.file_bit_depth = png->bit_depth;
  r.num_trans = png->num_trans;
  r.sig_bit = png->sig_bit;
  r.has_sbit = (info->valid & PNG_INFO_sBIT) != 0;
  if (png->palette != nullptr) r.palette.assign(png->palette, png->palette + png->num_palette);
  if (png->trans != nullptr) r.trans.assign(png->trans, png->trans + png->num_trans);
  r.warnings = msgs.warnings;
  if (!msgs.errors.empty()) r.error = msgs.errors.front();
  r.info = *info;
  r.end_info = *end;
  // The records' pointers die with the context; keep only the scalar fields.
  r.info.text = nullptr;
  r.info.palette = nullptr;
  r.info.trans = nullptr;
  r.info.hist = nullptr;
  r.end_info.text = nullptr;
  png_destroy_read_struct(&png, &info, &end);
  return r;
}

}  // namespace dt

#endif
