// roundtrip_fuzzer.cpp: decodes a hostile PNG stream in its own layout, encodes the decoded rows
// again with encoder settings chosen by the input, decodes the result and compares.
//
// Input layout: kOptionBytes option bytes, then the PNG stream.
//   option 0: filter choice for png_set_filter (0: leave the default)
//   option 1: bits 0-3 compression level (10 and above: default), bits 4-5 strategy, bit 6 write
//             interlaced, bit 7 write row by row instead of png_write_image
//   option 2: bits 0-6 flush distance in rows (0: none); bit 7 clear: the chunk CRCs are
//             rewritten first, so that mutated chunk data gets past them
//   option 3: bits 0-2 memory level - 1, bits 3-5 window bits - 8, bit 6 png_write_flush after
//             the first row, bit 7 change the filter choice after the first row
//
// Once the encoder has accepted the decoded image, its output must decode without error and give
// the same header and the same samples; anything else is a finding.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"

namespace vfuzz {

namespace {

constexpr size_t kOptionBytes = 4;

struct Image {
  png_struct *png;
  png_info *info;
  Source src;
  uint8_t **rows;
  uint64_t rowbytes;
};

struct State {
  Image first;   // the hostile input
  Image second;  // what the encoder made of it
  png_struct *wpng;
  png_info *winfo;
  Sink sink;
  Scratch scratch;
  uint8_t opt[kOptionBytes];
  bool encoded;
};

// Whole image in the file's own layout (interlace handling on); false when the harness limits
// refuse to hold it.
bool decode(Image *im, Scratch *scratch) {
  attach_source(im->png, &im->src);
  png_read_info(im->png, im->info);
  im->rowbytes = im->info->rowbytes;
  im->rows = alloc_rows(scratch, im->info->height, im->rowbytes);
  if (!im->rows) return false;
  png_read_image(im->png, im->rows);
  png_read_end(im->png, im->info);
  return true;
}

void encode(State *st) {
  const png_info *in = st->first.info;
  png_struct *w = st->wpng;
  png_info *out = st->winfo;
  const uint8_t o0 = st->opt[0], o1 = st->opt[1], o2 = st->opt[2], o3 = st->opt[3];

  attach_sink(w, &st->sink);
  if (o0) png_set_filter(w, 0, o0);
  if ((o1 & 0x0F) < 10) png_set_compression_level(w, o1 & 0x0F);
  png_set_compression_strategy(w, (o1 >> 4) & 3);
  png_set_compression_mem_level(w, 1 + (o3 & 7));
  png_set_compression_window_bits(w, 8 + ((o3 >> 3) & 7));
  if (o2 & 0x7F) png_set_flush(w, o2 & 0x7F);

  // Everything the first decode learnt, as a writing caller would pass it on.
  out->width = in->width;
  out->height = in->height;
  out->bit_depth = in->bit_depth;
  out->color_type = in->color_type;
  out->interlace_type = (o1 & 0x40) ? 1 : 0;
  out->valid = in->valid;
  out->palette = in->palette;
  out->num_palette = in->num_palette;
  out->trans = in->trans;
  out->num_trans = in->num_trans;
  out->trans_values = in->trans_values;
  out->background = in->background;
  out->hist = in->hist;
  out->gamma = in->gamma;
  out->sig_bit = in->sig_bit;
  out->mod_time = in->mod_time;
  out->x_offset = in->x_offset;
  out->y_offset = in->y_offset;
  out->offset_unit_type = in->offset_unit_type;
  out->x_pixels_per_unit = in->x_pixels_per_unit;
  out->y_pixels_per_unit = in->y_pixels_per_unit;
  out->phys_unit_type = in->phys_unit_type;
  out->x_white = in->x_white;
  out->y_white = in->y_white;
  out->x_red = in->x_red;
  out->y_red = in->y_red;
  out->x_green = in->x_green;
  out->y_green = in->y_green;
  out->x_blue = in->x_blue;
  out->y_blue = in->y_blue;
  out->num_text = in->num_text;
  out->max_text = in->max_text;
  out->text = in->text;

  png_write_info(w, out);
  uint8_t **rows = st->first.rows;
  const uint32_t height = in->height;
  if (o1 & 0x80) {
    int passes = png_set_interlace_handling(w);
    for (int pass = 0; pass < passes; ++pass) {
      for (uint32_t y = 0; y < height; ++y) {
        png_write_row(w, rows[y]);
        if (pass == 0 && y == 0) {
          if (o3 & 0x40) png_write_flush(w);
          if (o3 & 0x80) png_set_filter(w, 0, uint8_t(o0 * 7 + 1));
        }
      }
    }
  } else {
    png_write_image(w, rows);
  }
  // Text was written before the image data; keep it out of the end so it is not doubled.
  out->num_text = 0;
  out->valid &= ~uint32_t(PNG_INFO_tIME);
  png_write_end(w, out);
  st->encoded = true;
}

void guarded_first(State *st, bool *ok) {
  if (setjmp(st->first.png->jmpbuf) == 0) *ok = decode(&st->first, &st->scratch);
}

void guarded_encode(State *st) {
  if (setjmp(st->wpng->jmpbuf) == 0) encode(st);
}

void guarded_second(State *st, bool *ok) {
  if (setjmp(st->second.png->jmpbuf) == 0) *ok = decode(&st->second, &st->scratch);
}

void compare(const State *st) {
  const png_info *a = st->first.info, *b = st->second.info;
  if (a->width != b->width || a->height != b->height || a->bit_depth != b->bit_depth ||
      a->color_type != b->color_type)
    fail("round trip changed the image header");
  if (b->interlace_type != ((st->opt[1] & 0x40) ? 1 : 0)) fail("round trip lost the interlace");
  if (b->valid & PNG_INFO_PLTE) {
    // A palette image keeps no more entries than its bit depth can index: the writer cuts the
    // rest (with a warning), since decoders refuse a longer PLTE.
    uint32_t kept = a->num_palette;
    if (a->color_type == PNG_COLOR_TYPE_PALETTE && kept > (1u << a->bit_depth))
      kept = 1u << a->bit_depth;
    if (b->num_palette != kept) fail("round trip changed the palette size");
    if (kept && std::memcmp(a->palette, b->palette, sizeof(png_color) * kept) != 0)
      fail("round trip changed the palette");
  }
  for (uint32_t y = 0; y < a->height; ++y)
    if (!rows_equal(st->first.rows[y], st->second.rows[y], a->width, a->pixel_depth))
      fail("round trip changed the samples");
}

bool open_reader(Image *im, const uint8_t *data, size_t size) {
  im->src = Source{data, size, 0};
  im->png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!im->png) return false;
  im->info = png_create_info_struct(im->png);
  return im->info != nullptr;
}

}  // namespace

int fuzz_roundtrip(const uint8_t *data, size_t size) {
  if (size < kOptionBytes) return 0;
  State st{};
  std::memcpy(st.opt, data, kOptionBytes);
  bool first_ok = false;
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(size - kOptionBytes + 1));
  if (!copy) return 0;
  std::memcpy(copy, data + kOptionBytes, size - kOptionBytes);
  if (!(st.opt[2] & 0x80)) repair_crcs(copy, size - kOptionBytes);
  if (open_reader(&st.first, copy, size - kOptionBytes)) guarded_first(&st, &first_ok);

  if (first_ok) {
    st.wpng = png_create_write_struct(PNG_VORLIX_VER_STRING, nullptr, quiet_error, quiet_warning);
    if (st.wpng) st.winfo = png_create_info_struct(st.wpng);
    if (st.winfo) guarded_encode(&st);
    png_destroy_write_struct(&st.wpng, &st.winfo);
  }

  if (st.encoded) {
    bool second_ok = false;
    if (!open_reader(&st.second, st.sink.data, st.sink.size)) fail("no reader for the output");
    guarded_second(&st, &second_ok);
    if (!second_ok) fail("the encoder's output does not decode");
    compare(&st);
    png_destroy_read_struct(&st.second.png, &st.second.info, nullptr);
  }

  png_destroy_read_struct(&st.first.png, &st.first.info, nullptr);
  std::free(copy);
  sink_free(&st.sink);
  scratch_free(&st.scratch);
  return 0;
}

}  // namespace vfuzz

#ifdef VORLIX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return vfuzz::fuzz_roundtrip(data, size);
}
#endif
