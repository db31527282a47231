// internal.h: declarations shared between the library's folders (core, read, transform, write).
//
// Everything here is internal: the shared library exports only what vorlix.h marks VORLIX_API.
// Tests link the static build and may call these directly.
//
// Names with the png_ prefix are the library's named operations and data; helpers of our own
// that several files share live in namespace vorlix.
//
// Rule for every function that can reach png_error: no automatic object with a non-trivial
// destructor, no exception, all memory through png_malloc/png_large_malloc.
#ifndef VORLIX_INTERNAL_H
#define VORLIX_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "inflate/inflate.h"
#include "vorlix.h"

// ---- constant data (core/png.cpp) ------------------------------------------------------------

extern const uint8_t png_sig[8];

extern const uint8_t png_IHDR[4];
extern const uint8_t png_IDAT[4];
extern const uint8_t png_IEND[4];
extern const uint8_t png_PLTE[4];
extern const uint8_t png_gAMA[4];
extern const uint8_t png_sBIT[4];
extern const uint8_t png_cHRM[4];
extern const uint8_t png_tRNS[4];
extern const uint8_t png_bKGD[4];
extern const uint8_t png_hIST[4];
extern const uint8_t png_tEXt[4];
extern const uint8_t png_zTXt[4];
extern const uint8_t png_pHYs[4];
extern const uint8_t png_oFFs[4];
extern const uint8_t png_tIME[4];

// Adam7 pass geometry, indexed by pass 0..6.
inline constexpr int32_t png_pass_start[7] = {0, 4, 0, 2, 0, 1, 0};
inline constexpr int32_t png_pass_inc[7] = {8, 8, 4, 4, 2, 2, 1};
inline constexpr int32_t png_pass_ystart[7] = {0, 0, 4, 0, 2, 0, 1};
inline constexpr int32_t png_pass_yinc[7] = {8, 8, 8, 4, 4, 2, 2};
inline constexpr int32_t png_pass_mask[7] = {0x80, 0x08, 0x88, 0x22, 0xaa, 0x55, 0xff};
inline constexpr int32_t png_pass_dsp_mask[7] = {0xff, 0x0f, 0xff, 0x33, 0xff, 0x55, 0xff};

// Low byte each row of a 16-bit gamma table stands for is (row * step[gamma_shift]) / 16.
extern const uint32_t png_gamma16_row_step[8];

namespace vorlix {

// ---- limits and geometry shared by reading and writing ----------------------------------------

// Size of zbuf, the buffer compressed data passes through in both directions.
inline constexpr uint32_t kZbufSize = 8192;

// The format forbids chunk lengths above 2^31 - 1; the readers refuse them ("Invalid chunk
// length") before anything is allocated or read for the chunk.
inline constexpr uint32_t kMaxChunkLength = 0x7fffffffu;

// The largest value of the 32-bit size fields, for checks done in 64 bits.
inline constexpr uint64_t kMaxU32 = 0xffffffffu;

// Bytes of a row of `pixels` pixels of `depth` bits, in 64 bits so that callers can test the
// result against the 32-bit fields before storing it.
constexpr uint64_t row_bytes(uint64_t pixels, unsigned depth) { return (pixels * depth + 7) >> 3; }

// Samples per pixel of a colour type (palette indices count as one).
constexpr uint8_t channels_of(int color_type) {
  if (color_type == PNG_COLOR_TYPE_PALETTE) return 1;
  return uint8_t(((color_type & PNG_COLOR_MASK_COLOR) ? 3 : 1) +
                 ((color_type & PNG_COLOR_MASK_ALPHA) ? 1 : 0));
}

// Columns of a row of pass 0..6 of an image `width` pixels wide (0 when the image is narrower
// than the pass's first column), and rows of the pass for an image `height` rows high.
constexpr uint32_t pass_columns(uint32_t width, int pass) {
  const uint64_t inc = uint64_t(png_pass_inc[pass]);
  return uint32_t((uint64_t(width) + inc - 1 - uint64_t(png_pass_start[pass])) / inc);
}
constexpr uint32_t pass_rows(uint32_t height, int pass) {
  const uint64_t inc = uint64_t(png_pass_yinc[pass]);
  return uint32_t((uint64_t(height) + inc - 1 - uint64_t(png_pass_ystart[pass])) / inc);
}

// Whether image row `row` carries a row of pass 0..6 of an image `width` pixels wide, when the
// passes are read over the full height (interlace handling). When it does not, `merge_display`
// says whether a display row is still filled from the pass's last row.
constexpr bool pass_has_row(int pass, uint32_t row, uint32_t width, bool *merge_display) {
  *merge_display = true;
  switch (pass) {
    case 0:
      return (row & 7) == 0;
    case 1:
      return (row & 7) == 0 && width >= 5;
    case 2:
      *merge_display = (row & 4) != 0;
      return (row & 7) == 4;
    case 3:
      return (row & 3) == 0 && width >= 3;
    case 4:
      *merge_display = (row & 2) != 0;
      return (row & 3) == 2;
    case 5:
      return (row & 1) == 0 && width >= 2;
    default:
      *merge_display = false;
      return (row & 1) == 1;
  }
}

// Packed samples of 1, 2 or 4 bits lie leftmost first, from the high bits of each byte down.
// Position of the lowest bit of sample i within its byte:
constexpr unsigned packed_shift(uint64_t i, unsigned depth) {
  return unsigned(8 - depth - ((i * depth) & 7));
}

// Sample i of a row of packed `depth`-bit samples (1, 2, 4 or 8).
inline unsigned packed_sample(const uint8_t *row, uint64_t i, unsigned depth) {
  if (depth == 8) return row[i];
  return (row[(i * depth) >> 3] >> packed_shift(i, depth)) & ((1u << depth) - 1);
}
template <unsigned Depth>
inline unsigned packed_sample(const uint8_t *row, uint64_t i) {
  return packed_sample(row, i, Depth);
}

// Replaces sample i of a row of packed `depth`-bit samples (1, 2 or 4) by v, leaving the other
// samples of its byte as they are.
inline void put_packed_sample(uint8_t *row, uint64_t i, unsigned depth, unsigned v) {
  const unsigned shift = packed_shift(i, depth);
  const unsigned field = ((1u << depth) - 1) << shift;
  uint8_t &byte = row[(i * depth) >> 3];
  byte = uint8_t((byte & ~field) | ((v << shift) & field));
}

// The Paeth predictor of the byte to the left (a), above (b) and above-left (c): the one of the
// three closest to a + b - c, ties going to a, then to b. Only pb and pc depend on a, which on
// decoding was computed just before; choosing "b or c" first and "a or that" second keeps that
// chain short. Plain conditional expressions let the compiler use conditional moves: on
// photographs the winner changes from byte to byte, and mispredicted branches would cost more
// than the whole computation.
constexpr uint8_t paeth_predictor(int a, int b, int c) {
  const int p_minus_a = b - c;
  const int p_minus_b = a - c;
  const int pa = p_minus_a < 0 ? -p_minus_a : p_minus_a;
  const int pb = p_minus_b < 0 ? -p_minus_b : p_minus_b;
  const int pc_signed = p_minus_a + p_minus_b;
  const int pc = pc_signed < 0 ? -pc_signed : pc_signed;
  const int b_or_c = pb <= pc ? b : c;
  const int nearest = pb <= pc ? pb : pc;
  return uint8_t(pa <= nearest ? a : b_or_c);
}

// True when the 4 bytes at `a` equal the chunk name `b`.
inline bool chunk_is(const uint8_t *a, const uint8_t *b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// ---- watching the allocator (core/pngmem.cpp) -------------------------------------------------

// The tests and fuzz targets, which link the static build, watch the library's allocations on
// their own thread through this: count them, refuse the n-th (1-based; 0 refuses none) with the
// usual "Out of Memory", count the blocks not yet freed, and fill new blocks with a byte
// (-1: leave them as the heap gives them), so that bytes never written show up in the output.
struct AllocProbe {
  uint64_t count;
  uint64_t refuse_at;
  int64_t live;
  int fill;
};
// Watches this thread's allocations with `probe` (null: stops); returns the probe it replaces.
AllocProbe *watch_allocations(AllocProbe *probe);
// Grows a block from png_malloc or png_large_malloc (or null) from `old_size` to `size` bytes,
// keeping its contents; where the heap can, in place, so that the old and the new block are
// never both held. A refusal is the usual fatal "Out of Memory", the block being kept.
void *grow_block(png_struct *png_ptr, void *ptr, uint32_t old_size, uint32_t size);

// A block that grows with the data put into it: the one way the library's buffers grow (text
// chunks, zTXt text on both sides, the text entries, the IDAT reader's strip). Zero-initialised
// it is empty; the block comes from the library's allocators.
struct GrowBuffer {
  uint8_t *data;
  uint64_t size;      // bytes in use
  uint64_t capacity;  // bytes allocated
};
// Room for `more` bytes after those in use: the block grows, keeping its contents, to twice its
// capacity or to `first` bytes, whichever is more, but never past `limit` (at most 2^32 - 1).
// Returns where the bytes go (`size` is left to the caller), or null, with nothing changed, when
// they would pass `limit`. A refused allocation is the usual fatal "Out of Memory".
uint8_t *reserve(png_struct *png_ptr, GrowBuffer *b, uint64_t more, uint64_t first, uint64_t limit);
// Appends `n` bytes (reserve's growth from 64 bytes on); false when they would pass `limit`.
bool append(png_struct *png_ptr, GrowBuffer *b, const uint8_t *bytes, uint64_t n, uint64_t limit);
// Frees the block and empties the buffer.
void release_buffer(png_struct *png_ptr, GrowBuffer *b);
// Takes the block out of the buffer for its new owner and empties the buffer.
uint8_t *take_buffer(GrowBuffer *b);

// ---- contexts (core/pngctx.cpp) ---------------------------------------------------------------

// Creates a context for png_create_read_struct / png_create_write_struct: zero-filled, the
// caller's handlers installed, the version checked, then `setup` (zbuf, zlib, byte functions).
// Returns null, having released zbuf and zstream, when any step fails.
png_struct *create_context(const char *user_png_ver, void *error_ptr, png_error_ptr error_fn,
                           png_error_ptr warn_fn, void (*setup)(png_struct *));
// Zero-fills the whole record except jmpbuf (the reset of png_read_init / png_write_init).
void zero_context(png_struct *png_ptr);
// Zero-fills the record except jmpbuf and the error hooks (the end of the destroy functions).
void zero_context_keep_handlers(png_struct *png_ptr);

// ---- CRC (core/pngcrc.cpp) --------------------------------------------------------------------

// CRC-32 of a whole buffer, continuing `crc` (pre-inversion running value); carry-less
// multiplication where the processor has it and the kernels are not capped at scalar.
uint32_t crc_update(uint32_t crc, const uint8_t *ptr, size_t length);

// ---- vector instruction sets for the row kernels (core/pngsimd.cpp) ---------------------------

enum : int { kSimdScalar = 0, kSimdSse2 = 1, kSimdSsse3 = 2, kSimdAvx2 = 3 };
// The best kSimd* level this processor supports.
int simd_supported();
// The level the kernels use: the supported one, capped by simd_limit.
int simd_level();
// Caps the level for the whole process (tests use it to run every path, the scalar one
// included); returns the previous cap. The cap starts at kSimdAvx2.
int simd_limit(int level);
// Extensions outside the ladder of levels, which a kernel uses on top of a level (the CRC's
// carry-less multiplication: PCLMUL with SSE2, VPCLMUL with AVX2): whether the processor has
// `feature`, whatever the cap.
enum : unsigned { kSimdPclmul = 1u, kSimdVpclmul = 2u };
bool simd_has(unsigned feature);

// ---- chunk framing and handlers (read/pngrutil.cpp) --------------------------------------------

// A chunk's length and type. read_chunk_header reads both in one read, starts the chunk's CRC
// over the type and leaves the length unchecked (the readers differ in which refusal comes
// first); chunk_crc_matches reads the 4 CRC bytes after a chunk's data and compares them with the
// running CRC. The chunk loops and the IDAT reader frame every chunk through these two.
struct ChunkHeader {
  uint32_t length;
  uint8_t type[4];
};
ChunkHeader read_chunk_header(png_struct *png_ptr);
bool chunk_crc_matches(png_struct *png_ptr);

// Fatal `message` unless IHDR has been read.
void require_ihdr(png_struct *png_ptr, const char *message);
// How a handler drops a bad ancillary chunk: the warning, then the data skipped (its CRC is
// still checked by the chunk loop).
void skip_chunk(png_struct *png_ptr, uint32_t length, const char *warning);

// ---- the IDAT reader (read/pngridat.cpp) -------------------------------------------------------

// Where the reader of the image data is; kept in the context's own state (ContextState), with the
// mode and flags bits that the stages set kept in step by set_idat_mode.
enum IdatMode : uint8_t {
  kIdatNone = 0,  // png_read_info has not reached the image data
  kIdatData,      // inside the image data: rows are still to come
  kIdatEnded,     // the compressed stream has ended (PNG_FLAG_ZSTREAM_ENDED)
  kIdatDone,      // every row has been read and the stream drained; the last IDAT's CRC is next
};
void set_idat_mode(png_struct *png_ptr, IdatMode mode);

// The chunk advance: moves past used-up IDAT chunks, reading each one's CRC and the next chunk's
// header. A bad CRC is fatal, or a warning once the rows are complete; a chunk that cannot follow
// is "Not enough IDATs for image" ("Not enough image data" once the rows are complete), or
// "Invalid chunk length".
void advance_idat(png_struct *png_ptr, bool draining);

// The IDAT reader's strip (read/pngridat.cpp): the inflater writes the filtered data into `out`
// behind the last 32 KiB of what it wrote before (its history, kept there so that nothing is
// copied for it), rows of the current pass ahead as far as the data read so far allows. Complete
// rows are unfiltered where they lie once no later match can reach them; the others are copied
// into `rows` and unfiltered there. Rows [next, unfiltered) from `base` are ready to be handed
// on; a row at `unfiltered` below `complete` has a filter type that does not exist; the row at
// `fail_row` fails with `failure` once the rows before it have been handed on.
struct RowStrip {
  GrowBuffer out;     // the inflated stream's latest bytes, filtered
  uint64_t pending;   // where in `out` the first row not yet complete begins
  uint64_t first;     // where in `out` the complete rows begin
  uint32_t in_place;  // complete rows unfiltered in `out`; the rest are in `rows`
  GrowBuffer rows;    // complete rows copied out of the history, unfiltered
  int pass;           // the pass the rows belong to (-1: none yet)
  uint32_t length;    // one filtered row of the pass, the filter byte included
  uint32_t base;      // the pass's row at the start of `rows`
  uint32_t next;      // rows of `rows` handed on
  uint32_t complete;  // rows of the pass from `base` on wholly inflated
  uint32_t unfiltered;
  uint32_t end_row;  // the row from `base` in whose inflating the stream ended, +1 (0: none)
  uint32_t fail_row;
  const char *failure;
  bool resume;  // the last call's room ended inside a row: the next call goes on without input
};

// The next row of the current pass, unfiltered, from the strip (its filter byte first), inflated
// from the IDAT data first when it is not there yet, with every outcome (rows handed on, where
// the source is left, messages, warnings) that of inflating the rows one at a time. On the first
// row of an image the full row buffers are made, the data having backed them.
uint8_t *next_strip_row(png_struct *png_ptr);
// After the last row: the rest of the stream must be its end ("Extra compressed data" otherwise,
// and "Extra compression data" for data left in the chunk); then the inflater is reset.
void drain_idat(png_struct *png_ptr);

// ---- rows (read/pngrrow.cpp, read/pngrfilter.cpp) ---------------------------------------------

// Undoes one filter in place on the n bytes of `row` against the unfiltered previous row `prev`
// (n bytes; all zeros for the first row of a pass).
using RowKernel = void (*)(uint8_t *row, const uint8_t *prev, size_t n);
// The kernel of filter 1 (Sub) to 4 (Paeth) for pixels of `bpp` (1..8) bytes at the processor
// level the kernels use now; null for any other filter (read/pngrfilter.cpp).
RowKernel unfilter_kernel(int filter, uint32_t bpp);
// unfilter_kernel's kernel run on one row; any other filter value leaves the row alone.
void unfilter_row(int filter, uint8_t *row, const uint8_t *prev, size_t n, uint32_t bpp);
// Two consecutive Paeth rows at once, row and next, of `pixels` whole pixels below `above`; and
// four consecutive ones, rows[0] to rows[3].
using PaethPairKernel = void (*)(uint8_t *row, uint8_t *next, const uint8_t *above, size_t pixels);
using PaethQuadKernel = void (*)(uint8_t *const *rows, const uint8_t *above, size_t pixels);
// The kernels for pixels of `bpp` bytes, chosen once for the rows of an image at the processor
// level the kernels use now.
struct UnfilterKernels {
  uint32_t bpp;
  RowKernel row[5];      // by filter type; [0], None, is null: nothing to undo
  PaethPairKernel pair;  // null where there is none
  PaethQuadKernel quad;
};
void choose_unfilter_kernels(uint32_t bpp, UnfilterKernels *k);
// Unfilters `count` consecutive rows in place: row y is its filter byte followed by `rowbytes`
// bytes of pixels, at rows + y * (rowbytes + 1); row 0 lies below `above` (the unfiltered row
// before it, its filter byte first; null: zeros, the first row of a pass). Rows come out exactly
// as unfilter_row would make them one by one, several at a time where that is faster. Stops at
// the first row whose filter byte is not 0..4 and returns its index, with the rows before it
// done and it and the rest untouched; returns `count` when every row was done. Filter bytes are
// left as they are. With `rest`, rows from `split` on lie there instead, rest + (y - split) *
// (rowbytes + 1), continuing the run as if they followed row split - 1 (the several-row kernels
// go across); the memory after row split - 1 must then be readable for a few bytes (the wide
// loads of a row's last pixel, whose extra lanes are never used).
size_t unfilter_rows(const UnfilterKernels &k, uint8_t *rows, size_t rowbytes, const uint8_t *above,
                     size_t count, uint8_t *rest = nullptr, size_t split = 0);
// The same on rows [first, last) of a filtered image held whole in memory (row first - 1
// unfiltered already), with the kernels for pixels of `bpp` bytes; returns the index of the row
// it stopped at, or `last`.
size_t unfilter_rows(uint8_t *image, size_t rowbytes, uint32_t bpp, size_t first, size_t last);
// The read context's inflater, made on first use and kept in its state until the context is
// destroyed (read/pngread.cpp).
Inflater *context_inflater(png_struct *png_ptr);
void release_context_inflater(png_struct *png_ptr);

// png_combine_row with the pixels taken from `src` instead of row_buf (read/pngrinterlace.cpp).
void combine_row(const png_struct *png_ptr, const uint8_t *src, uint8_t *row, int mask);
// Merges a row of pass `pass` described by `ri` (pass width, after the transformations) into
// the image row `row` as widening it and combining it with the pass's mask would.
void scatter_pass_row(const png_row_info *ri, const uint8_t *src, uint8_t *row, int pass);
// scatter_pass_row at the processor level the kernels use now, chosen once for the rows of an
// image.
using ScatterKernel = void (*)(const png_row_info *ri, const uint8_t *src, uint8_t *row, int pass);
ScatterKernel scatter_kernel();
// png_read_row: png_read_rows and png_read_image call it for every row.
void read_row(png_struct *png_ptr, uint8_t *row, uint8_t *display_row);
// The row buffers of an image whose first row has arrived: row_buf for the widest transformed
// row, prev_row, the strip at its full size.
void full_row_buffers(png_struct *png_ptr);

// ---- read transformations (transform/) -----------------------------------------------------

// The steps of the read pipeline, in the order they run (transform/pngrtran.cpp); a plan's bits
// of steps run from the lowest up.
enum ReadStep : uint8_t {
  kStepExpand,
  kStepBackground,
  kStepGamma,
  kStepStrip16,
  kStepDither,
  kStepInvert,
  kStepShift,
  kStepUnpack,
  kStepBgr,
  kStepGrayToRgb,
  kStepSwap,
  kStepFiller,
  kStepCount
};

// A row's layout through the requested steps, worked out from its description alone: the one
// model of what the steps do to a row, which the row set-up sizes the buffers by (its widest
// point), png_read_transform_info describes the rows by (its end), and the one-pass chains are
// chosen by (the steps that change the row).
struct LayoutWalk {
  png_row_info end;
  uint32_t acting;       // bit 1 << step for each step that changes the row
  uint8_t widest_depth;  // the largest pixel depth on the way, the starting one included
};
LayoutWalk walk_layout(const png_struct *png_ptr, const png_row_info &start);
// The description of a file row of `width` pixels.
png_row_info file_row(const png_struct *png_ptr, uint32_t width);

// The layout rules of the steps that change a row's layout, shared by each step and the walk:
// each rewrites the description as the step does and says whether the step changes the row.
bool layout_expand_palette(png_row_info *ri, int num_trans);
bool layout_expand(png_row_info *ri, bool keyed);
bool layout_background(png_row_info *ri);  // transform/pngrcolor.cpp
bool layout_chop(png_row_info *ri);
bool layout_dither(png_row_info *ri, const uint8_t *dither_lookup, const uint8_t *dither_index);
bool layout_unpack(png_row_info *ri);
bool layout_gray_to_rgb(png_row_info *ri);
bool layout_filler(png_row_info *ri);

// The palette that the rows of a palette image are expanded from, and that the set-up corrects:
// the context's, except under full dithering of expanded rows (transform/pngrdither.cpp).
// png_set_dither shrinks the palette it is given, which may be the context's own, while the rows
// it looks up are expanded first and must still take the file's colours; it keeps those, with
// their count, behind the lookup table.
struct PaletteEntries {
  png_color *entries;  // null when there is no palette
  uint32_t count;
};
PaletteEntries expansion_palette(const png_struct *png_ptr);
// A bit of png_struct.flags that no public flag uses: the lookup table holds that palette.
inline constexpr uint32_t kFlagLookupKeepsPalette = 0x80000000u;

// A one-pass chain for the rows of one layout, chosen once (transform/pngrfast.cpp): its kernel,
// the layout it leaves the rows in (width and rowbytes aside) and, for palette rows, the
// finished pixel of every index.
struct FastChain;
// A kernel reads the row at `src` and writes the finished row at `dst`, which may be `src` itself
// or a buffer that does not overlap it; it touches only the bytes of the two rows.
using ChainKernel = void (*)(const png_struct *png_ptr, const FastChain *chain, const uint8_t *src,
                             uint8_t *dst, uint32_t width);
struct FastChain {
  ChainKernel kernel;  // null: no chain takes these rows
  png_row_info end;
  uint32_t pixel[256];
};
// Chooses the chain that runs the requested steps in one pass on rows laid out as `start`, when
// the steps that change them (by walk_layout) are those of one of the common chains to 8-bit
// RGB(A), with the kernel for the processor level the kernels use now; false when there is none.
bool choose_fast_chain(const png_struct *png_ptr, const png_row_info &start, FastChain *chain);
// Runs a chosen chain on the row at `src` (laid out as row_info says) into `dst`, and updates
// row_info.
void run_fast_chain(png_struct *png_ptr, const FastChain *chain, const uint8_t *src, uint8_t *dst);
// Both at once on the row in row_buf; false, with the row untouched, when no chain takes it.
bool do_fast_chain(png_struct *png_ptr);
// Turns the one-pass chains on or off for the whole process, so that tests can compare them with
// the separate steps on whole images; returns the previous setting. They start on. The setting
// counts when the row set-up chooses the chain.
bool fast_chains(bool on);

// The transformations of the rows of one image, chosen once (transform/pngrtran.cpp): a chain, or
// else the steps of the pipeline that the requests and the file call for, bit 1 << step each.
struct TransformPlan {
  bool made;
  uint32_t steps;
  FastChain chain;
};
void plan_read_transformations(const png_struct *png_ptr, const png_row_info &start,
                               TransformPlan *plan);

// Everything the rows of an image run that can be chosen before the first one (the row set-up,
// read/pngrrow.cpp): the unfilter kernels for the image's pixel size at the processor level, the
// transformations, and how pass rows go into the caller's rows.
struct ReadPlan {
  UnfilterKernels unfilter;
  TransformPlan transform;
  ScatterKernel scatter;  // pass rows into their columns of the caller's rows
};

// ---- the library's own state of a context (core/pngctx.cpp) -----------------------------------

// Where a read context is with the row buffers.
enum class RowStage : uint8_t {
  kNotSetUp,        // the row set-up has not run
  kBeforeFirstRow,  // set up, no row has arrived: the strip grows with the data inflated so far,
                    // and row_buf and prev_row do not exist yet
  kRows,            // the first row has arrived: the row buffers and the strip have their size
};

// Everything the library keeps for itself about a context, beside the public fields (which keep
// the meaning the interface gives them). Allocated, zero-filled, with the context, and reached
// through png_struct.current_buffer_ptr, one of the fields of the incremental reader, which this
// library does not have; released with the context.
struct ContextState {
  // Reading.
  IdatMode idat;
  RowStage rows;
  ReadPlan plan;
  Inflater *inflater;      // made on first use, for the image data and zTXt alike
                           // (read/pngread.cpp)
  const uint8_t *next_in;  // the IDAT data in zbuf not inflated yet
  uint32_t avail_in;
  RowStrip strip;
  const uint8_t *kept_row;  // the pass's last row, when row_buf does not hold it (display rows)
  GrowBuffer chunk_text;    // a tEXt or zTXt chunk's data being read
  GrowBuffer ztxt_text;     // a zTXt chunk's text being inflated
  // Writing.
  uint32_t row_capacity;     // bytes of row_buf and prev_row, the filter byte included (0: none)
  GrowBuffer ztxt_deflated;  // a zTXt chunk's text being compressed
};
inline ContextState *state(const png_struct *png_ptr) {
  return reinterpret_cast<ContextState *>(png_ptr->current_buffer_ptr);
}
// Allocates the state of a context being created or initialised, with `zbuf` in the same block
// (a refusal is fatal), and releases it with everything it holds, `zbuf` among them.
void create_state(png_struct *png_ptr);
void release_state(png_struct *png_ptr);

}  // namespace vorlix

// ---- memory and zlib hooks (core/pngmem.cpp, core/png.cpp) ------------------------------------

void *png_zalloc(void *png_ptr, unsigned int items, unsigned int size);
void png_zfree(void *png_ptr, void *ptr);

// ---- byte transfer, CRC, integers (core/pngrio.cpp, core/pngwio.cpp, core/png.cpp) ------------

void png_flush(png_struct *png_ptr);
void png_reset_crc(png_struct *png_ptr);
void png_calculate_crc(png_struct *png_ptr, const uint8_t *ptr, uint32_t length);

uint32_t png_get_uint_32(const uint8_t *buf);
uint16_t png_get_uint_16(const uint8_t *buf);
void png_save_uint_32(uint8_t *buf, uint32_t value);
void png_save_uint_16(uint8_t *buf, unsigned int value);

// ---- chunk reading and handlers (read/) ----------------------------------------------------

void png_crc_read(png_struct *png_ptr, uint8_t *buf, uint32_t length);
void png_crc_skip(png_struct *png_ptr, uint32_t length);

void png_handle_IHDR(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_PLTE(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_gAMA(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_sBIT(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_cHRM(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_tRNS(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_bKGD(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_hIST(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_tEXt(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_zTXt(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_tIME(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_pHYs(png_struct *png_ptr, png_info *info_ptr, uint32_t length);
void png_handle_oFFs(png_struct *png_ptr, png_info *info_ptr, uint32_t length);

// Stores into the description record (read/pngrcb.cpp); each does nothing for a null record.
void png_read_IHDR(png_struct *png_ptr, png_info *info_ptr, uint32_t width, uint32_t height,
                   int bit_depth, int color_type, int compression_type, int filter_type,
                   int interlace_type);
void png_read_PLTE(png_struct *png_ptr, png_info *info_ptr, png_color *palette, int num);
void png_read_gAMA(png_struct *png_ptr, png_info *info_ptr, double gamma);
void png_read_sBIT(png_struct *png_ptr, png_info *info_ptr, const png_color_8 *sig_bit);
void png_read_cHRM(png_struct *png_ptr, png_info *info_ptr, double white_x, double white_y,
                   double red_x, double red_y, double green_x, double green_y, double blue_x,
                   double blue_y);
void png_read_tRNS(png_struct *png_ptr, png_info *info_ptr, uint8_t *trans, int num_trans,
                   const png_color_16 *trans_values);
void png_read_bKGD(png_struct *png_ptr, png_info *info_ptr, const png_color_16 *background);
void png_read_hIST(png_struct *png_ptr, png_info *info_ptr, uint16_t *hist);
void png_read_pHYs(png_struct *png_ptr, png_info *info_ptr, uint32_t res_x, uint32_t res_y,
                   int unit_type);
void png_read_oFFs(png_struct *png_ptr, png_info *info_ptr, int32_t offset_x, int32_t offset_y,
                   int unit_type);
void png_read_tIME(png_struct *png_ptr, png_info *info_ptr, const png_time *mod_time);
void png_read_tEXt(png_struct *png_ptr, png_info *info_ptr, char *key, char *text,
                   uint32_t text_len);
void png_read_zTXt(png_struct *png_ptr, png_info *info_ptr, char *key, char *text,
                   uint32_t text_len, int compression);

// Row decoding (read/pngrrow.cpp, read/pngrfilter.cpp) and interlace (read/pngrinterlace.cpp).
void png_read_start_row(png_struct *png_ptr);
void png_read_finish_row(png_struct *png_ptr);
void png_read_filter_row(png_struct *png_ptr, png_row_info *row_info, uint8_t *row,
                         const uint8_t *prev_row, int filter);
void png_do_read_interlace(png_row_info *row_info, uint8_t *row, int pass);
void png_combine_row(png_struct *png_ptr, uint8_t *row, int mask);

// ---- read transformations (transform/) -----------------------------------------------------

void png_init_read_transformations(png_struct *png_ptr);
void png_read_transform_info(png_struct *png_ptr, png_info *info_ptr);
void png_do_read_transformations(png_struct *png_ptr);

void png_build_gamma_table(png_struct *png_ptr);
void png_do_gamma(png_row_info *row_info, uint8_t *row, const uint8_t *gamma_table,
                  uint16_t *const *gamma16_table, int gamma_shift);
void png_do_background(png_row_info *row_info, uint8_t *row, const png_color_16 *trans_values,
                       const png_color_16 *background, const png_color_16 *background_linear,
                       const uint8_t *gamma_table, const uint8_t *gamma_from_linear,
                       const uint8_t *gamma_to_linear, uint16_t *const *gamma16_table,
                       uint16_t *const *gamma16_from_linear, uint16_t *const *gamma16_to_linear,
                       int gamma_shift);
void png_do_dither(png_row_info *row_info, uint8_t *row, const uint8_t *dither_lookup,
                   const uint8_t *dither_index);

// Format steps. png_do_expand_palette also takes the palette's entry count so that an index
// past the palette (a damaged file) is never looked up outside it.
void png_do_expand_palette(png_row_info *row_info, uint8_t *row, const png_color *palette,
                           int num_palette, const uint8_t *trans, int num_trans);
void png_do_expand(png_row_info *row_info, uint8_t *row, const png_color_16 *trans_value);
void png_do_unpack(png_row_info *row_info, uint8_t *row);
void png_do_unshift(png_row_info *row_info, uint8_t *row, const png_color_8 *sig_bits);
void png_do_chop(png_row_info *row_info, uint8_t *row);
void png_do_gray_to_rgb(png_row_info *row_info, uint8_t *row);
void png_do_read_filler(png_row_info *row_info, uint8_t *row, uint8_t filler, uint32_t flags);

// Shared by reading and writing (transform/pngtrans.cpp).
void png_do_bgr(png_row_info *row_info, uint8_t *row);
void png_do_swap(png_row_info *row_info, uint8_t *row);
void png_do_invert(png_row_info *row_info, uint8_t *row);

// ---- writing (write/) ----------------------------------------------------------------------

void png_write_sig(png_struct *png_ptr);
void png_write_chunk(png_struct *png_ptr, const uint8_t *chunk_name, const uint8_t *data,
                     uint32_t length);
void png_write_chunk_start(png_struct *png_ptr, const uint8_t *chunk_name, uint32_t length);
void png_write_chunk_data(png_struct *png_ptr, const uint8_t *data, uint32_t length);
void png_write_chunk_end(png_struct *png_ptr);
void png_write_uint_32(png_struct *png_ptr, uint32_t value);

void png_write_IHDR(png_struct *png_ptr, uint32_t width, uint32_t height, int bit_depth,
                    int color_type, int compression_type, int filter_type, int interlace_type);
void png_write_PLTE(png_struct *png_ptr, const png_color *palette, int number);
void png_write_IDAT(png_struct *png_ptr, const uint8_t *data, uint32_t length);
void png_write_IEND(png_struct *png_ptr);

void png_write_gAMA(png_struct *png_ptr, double gamma);
void png_write_sBIT(png_struct *png_ptr, const png_color_8 *sig_bit, int color_type);
void png_write_cHRM(png_struct *png_ptr, double white_x, double white_y, double red_x, double red_y,
                    double green_x, double green_y, double blue_x, double blue_y);
void png_write_tRNS(png_struct *png_ptr, const uint8_t *trans, const png_color_16 *tran,
                    int num_trans, int color_type);
void png_write_bKGD(png_struct *png_ptr, const png_color_16 *background, int color_type);
void png_write_hIST(png_struct *png_ptr, const uint16_t *hist, int num_hist);
void png_write_tEXt(png_struct *png_ptr, const char *key, const char *text, uint32_t text_len);
void png_write_zTXt(png_struct *png_ptr, const char *key, const char *text, uint32_t text_len,
                    int compression);
void png_write_pHYs(png_struct *png_ptr, uint32_t x_pixels_per_unit, uint32_t y_pixels_per_unit,
                    int unit_type);
void png_write_oFFs(png_struct *png_ptr, int32_t x_offset, int32_t y_offset, int unit_type);
// True when the chunk was written (a time out of range is refused with a warning).
bool png_write_tIME(png_struct *png_ptr, const png_time *mod_time);

void png_write_start_row(png_struct *png_ptr);
void png_do_write_interlace(png_row_info *row_info, uint8_t *row, int pass);
void png_write_find_filter(png_struct *png_ptr, png_row_info *row_info);
void png_write_filtered_row(png_struct *png_ptr, uint8_t *filtered_row);
void png_write_finish_row(png_struct *png_ptr);

namespace vorlix {

// Refuses (fatally) a header the format forbids: a width or height of 0 or above 2^31 - 1, or
// rows whose byte count does not fit in 32 bits. Unknown colour types are left to the IHDR
// writer's own checks (write/pngwutil.cpp).
void check_header_size(png_struct *png_ptr, uint32_t width, uint32_t height, int bit_depth,
                       int color_type);

// The five row filters as the encoder selects, allocates and tries them, in the order they are
// tried: the selection bit, the PNG filter type (also the first byte of its candidate buffer),
// the context's candidate buffer (None's is row_buf itself), and, for the filters that predict
// from the previous row, the warning given when one is added after the first row of an image
// that keeps no previous row.
struct WriteFilter {
  uint8_t bit;
  uint8_t type;
  uint8_t *png_struct::*candidate;
  const char *needs_prior_row;
};
inline constexpr WriteFilter kWriteFilters[5] = {
    {PNG_FILTER_NONE, 0, &png_struct::row_buf, nullptr},
    {PNG_FILTER_SUB, 1, &png_struct::sub_row, nullptr},
    {PNG_FILTER_UP, 2, &png_struct::up_row, "Can't to add up filter after starting"},
    {PNG_FILTER_AVERAGE, 3, &png_struct::average_row, "Can't add average filter after starting"},
    {PNG_FILTER_PAETH, 4, &png_struct::paeth_row, "Can't add Paeth filter after starting"},
};

// Row encoding (write/pngwrow.cpp). A candidate buffer of `rowbytes` + 1 bytes whose first byte
// is the filter type.
uint8_t *alloc_candidate(png_struct *png_ptr, uint8_t filter_type);
// Releases the row and candidate buffers of the image under way and forgets their size.
void release_write_rows(png_struct *png_ptr);
// Writes the first `length` bytes of zbuf as one IDAT chunk and hands deflate the whole buffer
// again. Every IDAT chunk of an image is made here.
void drain_zbuf(png_struct *png_ptr, uint32_t length);
// Fatal error for a failed deflate call: zlib's own message when it gave one, else "zlib error".
[[noreturn]] void deflate_error(png_struct *png_ptr);
// True once the last row of the image has been handed over and the stream finished.
bool write_rows_done(const png_struct *png_ptr);

// Filter candidates (write/pngwfilter.cpp). The cost of a row is the sum of its bytes read as
// signed 8-bit magnitudes (v below 128 counts v, otherwise 256 - v), modulo 2^32.
uint32_t filter_cost(const uint8_t *row, size_t n);
// Writes the candidate of filter 1 (Sub) to 4 (Paeth) for the n bytes of `raw` into `out`
// against the previous unfiltered row `prior` (unused by Sub; may then be null), with pixels of
// `bpp` (1..8) bytes, and returns the candidate's cost. `out` must not overlap the inputs.
uint32_t filter_candidate(int filter, uint8_t *out, const uint8_t *raw, const uint8_t *prior,
                          size_t n, uint32_t bpp);

}  // namespace vorlix

void png_do_write_transformations(png_struct *png_ptr);
void png_do_write_filler(png_row_info *row_info, uint8_t *row, uint32_t flags);
void png_do_pack(png_row_info *row_info, uint8_t *row, uint32_t bit_depth);
void png_do_shift(png_row_info *row_info, uint8_t *row, const png_color_8 *bit_depth);

#endif  // VORLIX_INTERNAL_H
