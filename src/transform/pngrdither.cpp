// pngrdither.cpp: palette dithering: the request, which shrinks the caller's palette and builds
// the lookup tables at once, and the row step, which only looks values up.
#include <cstdlib>
#include <cstring>

#include "../internal.h"

namespace {

inline int colour_distance(const png_color &a, const png_color &b) {
  return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
}

constexpr int kMaxDistance = 768;  // list heads 0..768 cover every distance (at most 765)
constexpr int kLimitStep = 96;
constexpr uint32_t kNoPair = 0xffffffffu;

struct PairRecord {
  uint32_t next;
  uint32_t left;
  uint32_t right;
};

// State of the merging reduction. `index` is the working index map (image index to slot), null
// with full dithering; it is kept in 32 bits so that palettes of more than 256 colours merge
// correctly before the result is narrowed to bytes.
struct MergeState {
  png_color *palette;
  uint32_t *index;
  uint32_t num_palette;
  uint32_t *index_to_slot;
  uint32_t *slot_to_index;
  uint32_t *heads;  // kMaxDistance + 1 list heads
  PairRecord *pairs;
  uint32_t live;
};

// Removes image index `removed`, whose colour is replaced by that of `kept`: the colour in the
// last live slot moves into the freed slot and the maps follow it.
void merge_colours(MergeState &s, uint32_t removed, uint32_t kept) {
  const uint32_t slot = s.index_to_slot[removed];
  const uint32_t kept_slot = s.index_to_slot[kept];
  s.live -= 1;
  const uint32_t last = s.live;
  s.palette[slot] = s.palette[last];
  if (s.index != nullptr) {
    for (uint32_t k = 0; k < s.num_palette; ++k)
      if (s.index[k] == slot) s.index[k] = kept_slot;
    for (uint32_t k = 0; k < s.num_palette; ++k)
      if (s.index[k] == last) s.index[k] = slot;
  }
  const uint32_t moved = s.slot_to_index[last];
  s.index_to_slot[moved] = slot;
  s.slot_to_index[slot] = moved;
  s.index_to_slot[removed] = last;
  s.slot_to_index[last] = removed;
}

// Merges colours pairwise, closest first, in stages of growing distance limit, until `target`
// colours are live. Pairs are listed by image index (with the colours those indices live in at
// the stage's start), the same key they are tested and merged by. Live indices only ever die,
// so once the limit covers every distance each pair of still-live colours has an unvisited
// record, and the stage at limit 768 always reaches the target.
void merge_palette(MergeState &s, uint32_t target) {
  for (int limit = kLimitStep; s.live > target; limit += kLimitStep) {
    const int top = limit < kMaxDistance ? limit : kMaxDistance;
    for (int d = 0; d <= kMaxDistance; ++d) s.heads[d] = kNoPair;
    uint32_t used = 0;
    const uint32_t live_at_start = s.live;
    for (uint32_t i = 0; i < s.num_palette; ++i) {
      if (s.index_to_slot[i] >= live_at_start) continue;
      for (uint32_t j = i + 1; j < s.num_palette; ++j) {
        if (s.index_to_slot[j] >= live_at_start) continue;
        const int d = colour_distance(s.palette[s.index_to_slot[i]], s.palette[s.index_to_slot[j]]);
        if (d > top) continue;
        s.pairs[used] = PairRecord{s.heads[d], i, j};
        s.heads[d] = used++;
      }
    }
    for (int d = 0; d <= top && s.live > target; ++d) {
      for (uint32_t p = s.heads[d]; p != kNoPair && s.live > target; p = s.pairs[p].next) {
        const PairRecord &r = s.pairs[p];
        if (s.index_to_slot[r.left] >= s.live || s.index_to_slot[r.right] >= s.live) continue;
        if (s.live & 1)
          merge_colours(s, r.left, r.right);
        else
          merge_colours(s, r.right, r.left);
      }
    }
    if (top == kMaxDistance) break;
  }
  // Not reached, by the argument above; it only makes the end of the reduction independent of
  // that argument: whatever is left folds into the colour in slot 0.
  while (s.live > target && s.live > 1)
    merge_colours(s, s.slot_to_index[s.live - 1], s.slot_to_index[0]);
}

// Orders palette positions by falling histogram count (a bubble sort that stops early; only the
// first `target` places are final) and moves the most used colours into the first `target`
// slots: copied with full dithering, otherwise exchanged with the index map following and every
// colour left outside mapped to its nearest kept colour. `order` is scratch of num_palette
// entries; `index` the working index map or null.
void shrink_by_histogram(png_color *palette, uint32_t num_palette, uint32_t target,
                         const uint16_t *histogram, uint32_t *order, uint32_t *index) {
  for (uint32_t i = 0; i < num_palette; ++i) order[i] = i;
  for (uint32_t i = num_palette - 1; i >= target; --i) {
    bool swapped = false;
    for (uint32_t j = 0; j < i; ++j) {
      if (histogram[order[j + 1]] > histogram[order[j]]) {
        const uint32_t t = order[j];
        order[j] = order[j + 1];
        order[j + 1] = t;
        swapped = true;
      }
    }
    if (!swapped) break;
  }

  // Place i < target holds a much used colour that sits at position order[i] >= target, and
  // some place j >= target a little used one at position order[j] < target. It is the colours
  // at those positions that move, so that the kept range ends up holding the most used ones.
  uint32_t j = num_palette;
  for (uint32_t i = 0; i < target; ++i) {
    if (order[i] < target) continue;
    do --j;
    while (j > 0 && order[j] >= target);
    const uint32_t from = order[i];
    const uint32_t to = order[j];
    if (index == nullptr) {
      palette[to] = palette[from];
    } else {
      const png_color t = palette[to];
      palette[to] = palette[from];
      palette[from] = t;
      index[from] = to;
      index[to] = from;
    }
  }

  if (index == nullptr) return;
  for (uint32_t k = 0; k < num_palette; ++k) {
    if (index[k] < target) continue;
    uint32_t best = 0;
    if (target > 1) {
      int best_distance = 1 << 30;
      const png_color &want = palette[index[k]];
      for (uint32_t p = 0; p < target; ++p) {
        const int d = colour_distance(palette[p], want);
        if (d < best_distance) {
          best_distance = d;
          best = p;
        }
      }
    }
    index[k] = best;
  }
}

// The lookup block: the colour cube, then, for a palette image (flag kFlagLookupKeepsPalette),
// the palette its rows are expanded from (those of its entries that an index of 8 bits or less
// can name) and its count, in two bytes.
constexpr uint32_t kCells = 32 * 32 * 32;
constexpr uint32_t kKeptEntries = 256;
constexpr uint32_t kKeptCount = kCells + kKeptEntries * sizeof(png_color);
constexpr uint32_t kLookupBytes = kKeptCount + 2;

png_color *kept_entries(uint8_t *lookup) { return reinterpret_cast<png_color *>(lookup + kCells); }

uint32_t kept_count(const uint8_t *lookup) {
  return uint32_t(lookup[kKeptCount]) | uint32_t(lookup[kKeptCount + 1]) << 8;
}

vorlix::PaletteEntries context_palette(const png_struct *png_ptr) {
  if (png_ptr->palette == nullptr) return {nullptr, 0};
  return {png_ptr->palette, png_ptr->num_palette};
}

// The file's colours: those the lookup block kept, else the context's palette as it stands.
vorlix::PaletteEntries file_colours(const png_struct *png_ptr) {
  uint8_t *lookup = png_ptr->dither_lookup;
  if ((png_ptr->flags & vorlix::kFlagLookupKeepsPalette) && lookup != nullptr)
    return {kept_entries(lookup), kept_count(lookup)};
  return context_palette(png_ptr);
}

// A new lookup block, keeping the colours that the rows of a palette image expand from before
// the palette is shrunk: those of the lookup block being replaced, when it kept them, so that a
// second request does not take colours the first one has already moved. Says in *keeps whether
// it kept them.
uint8_t *new_lookup(png_struct *png_ptr, bool *keeps) {
  auto *lookup = static_cast<uint8_t *>(png_large_malloc(png_ptr, kLookupBytes));
  std::memset(lookup, 0, kLookupBytes);
  const vorlix::PaletteEntries from = file_colours(png_ptr);
  *keeps = png_ptr->color_type == PNG_COLOR_TYPE_PALETTE && from.entries != nullptr;
  if (*keeps) {
    const uint32_t count = from.count < kKeptEntries ? from.count : kKeptEntries;
    std::memcpy(kept_entries(lookup), from.entries, count * sizeof(png_color));
    lookup[kKeptCount] = uint8_t(count);
    lookup[kKeptCount + 1] = uint8_t(count >> 8);
  }
  return lookup;
}

void build_dither_lookup(png_struct *png_ptr, const png_color *palette, uint32_t num_palette) {
  uint8_t *lookup = png_ptr->dither_lookup;
  auto *best = static_cast<uint8_t *>(png_large_malloc(png_ptr, kCells));
  std::memset(best, 255, kCells);  // above the largest distance, 31 * 3 + 31
  for (uint32_t p = 0; p < num_palette; ++p) {
    const int r5 = palette[p].red >> 3, g5 = palette[p].green >> 3, b5 = palette[p].blue >> 3;
    for (int ir = 0; ir < 32; ++ir) {
      const int dr = std::abs(ir - r5);
      for (int ig = 0; ig < 32; ++ig) {
        const int dg = std::abs(ig - g5);
        const int drg_max = dr > dg ? dr : dg;
        uint8_t *cell_best = best + (ir << 10) + (ig << 5);
        uint8_t *cell = lookup + (ir << 10) + (ig << 5);
        for (int ib = 0; ib < 32; ++ib) {
          const int db = std::abs(ib - b5);
          const int d = dr + dg + db + (drg_max > db ? drg_max : db);
          if (d < cell_best[ib]) {
            cell_best[ib] = uint8_t(d);
            cell[ib] = uint8_t(p);
          }
        }
      }
    }
  }
  png_large_free(png_ptr, best);
}

}  // namespace

VORLIX_API void png_set_dither(png_struct *png_ptr, png_color *palette, int num_palette,
                               int maximum_colors, const uint16_t *histogram, int full_dither) {
  // Like every other request, refused once the rows have been set up for the earlier ones.
  if (png_ptr->flags & PNG_FLAG_ROWS_STARTED) {
    png_warning(png_ptr, "Transformation requested after the row set-up ignored");
    return;
  }
  png_ptr->transformations |= PNG_DITHER;
  const uint32_t n = num_palette > 0 && palette != nullptr ? uint32_t(num_palette) : 0;
  // The tables hold byte indices, so at most 256 colours can be kept; and at least one, or the
  // stored palette size would wrap.
  const uint32_t target = maximum_colors < 1     ? 1u
                          : maximum_colors > 256 ? 256u
                                                 : uint32_t(maximum_colors);
  const bool shrink = n > target;
  const uint32_t kept = shrink ? target : n;

  // Made before the palette changes, and before the tables of an earlier call are replaced (not
  // leaked): it may take its colours from them.
  bool keeps = false;
  uint8_t *lookup = full_dither ? new_lookup(png_ptr, &keeps) : nullptr;
  png_large_free(png_ptr, png_ptr->dither_index);
  png_large_free(png_ptr, png_ptr->dither_lookup);
  png_ptr->dither_index = nullptr;
  png_ptr->dither_lookup = lookup;
  if (keeps)
    png_ptr->flags |= vorlix::kFlagLookupKeepsPalette;
  else
    png_ptr->flags &= ~vorlix::kFlagLookupKeepsPalette;

  uint8_t *dither_index = nullptr;
  if (!full_dither) {
    // Palette rows index this with any byte, and a damaged file may hold bytes past its
    // palette: 256 entries at least, those past the palette naming colour 0, which every
    // shrunk palette keeps.
    const uint32_t size = n > 256 ? n : 256;
    dither_index = static_cast<uint8_t *>(png_large_malloc(png_ptr, size));
    std::memset(dither_index, 0, size);
    for (uint32_t i = 0; i < n && i < 256; ++i) dither_index[i] = uint8_t(i);
    png_ptr->dither_index = dither_index;
  }

  if (shrink) {
    // All working storage in one block, allocated after everything the context keeps, so that
    // a failed allocation leaks nothing. Sizes are counted in 64 bits: n is the caller's.
    const bool merge = histogram == nullptr;
    const uint64_t words =
        uint64_t(n) * (dither_index != nullptr ? 3 : 2) + (merge ? kMaxDistance + 1 : 0);
    const uint64_t pair_bytes = merge ? uint64_t(n) * (n - 1) / 2 * sizeof(PairRecord) : 0;
    const uint64_t bytes = words * sizeof(uint32_t) + pair_bytes;
    if (bytes > 0xffffffffu) png_error(png_ptr, "Out of Memory");
    auto *block = static_cast<uint32_t *>(png_large_malloc(png_ptr, uint32_t(bytes)));
    uint32_t *index = nullptr;
    if (dither_index != nullptr) {
      index = block + 2 * uint64_t(n);
      for (uint32_t i = 0; i < n; ++i) index[i] = i;
    }
    if (merge) {
      MergeState s{palette, index,     n,
                   block,   block + n, block + uint64_t(n) * (index != nullptr ? 3 : 2),
                   nullptr, n};
      s.pairs = reinterpret_cast<PairRecord *>(s.heads + kMaxDistance + 1);
      for (uint32_t i = 0; i < n; ++i) s.index_to_slot[i] = s.slot_to_index[i] = i;
      merge_palette(s, target);
    } else {
      shrink_by_histogram(palette, n, target, histogram, block, index);
    }
    // Every entry now names one of the kept slots, below 256.
    for (uint32_t i = 0; index != nullptr && i < n; ++i) dither_index[i] = uint8_t(index[i]);
    png_large_free(png_ptr, block);
  }

  // The count describes the context's palette. When that is a palette read from PLTE and not
  // the one given here, a count larger than that array would let later steps index past it.
  if (png_ptr->palette == nullptr) {
    // The caller's array: never the context's to free.
    png_ptr->palette = palette;
    png_ptr->owned_buffers &= ~uint32_t(PNG_OWNS_PALETTE);
  }
  if (png_ptr->palette == palette || kept < png_ptr->num_palette)
    png_ptr->num_palette = uint16_t(kept);

  if (full_dither) build_dither_lookup(png_ptr, palette, kept);
}

// Only expanded rows reach the lookup; rows left as indices go with the context's palette.
vorlix::PaletteEntries vorlix::expansion_palette(const png_struct *png_ptr) {
  return (png_ptr->transformations & PNG_EXPAND) ? file_colours(png_ptr) : context_palette(png_ptr);
}

// 8-bit RGB (with or without alpha) becomes palette indices through the lookup table; palette
// rows keep their layout and are remapped through the index table.
bool vorlix::layout_dither(png_row_info *ri, const uint8_t *dither_lookup,
                           const uint8_t *dither_index) {
  if (ri->color_type == PNG_COLOR_TYPE_PALETTE)
    return dither_index != nullptr && ri->bit_depth <= 8;
  if (ri->bit_depth != 8 || dither_lookup == nullptr) return false;
  if (ri->color_type != PNG_COLOR_TYPE_RGB && ri->color_type != PNG_COLOR_TYPE_RGB_ALPHA)
    return false;
  ri->color_type = PNG_COLOR_TYPE_PALETTE;
  ri->channels = 1;
  ri->pixel_depth = 8;
  ri->rowbytes = ri->width;
  return true;
}

void png_do_dither(png_row_info *row_info, uint8_t *row, const uint8_t *dither_lookup,
                   const uint8_t *dither_index) {
  if (row_info == nullptr || row == nullptr) return;
  const uint32_t width = row_info->width;
  if (row_info->color_type == PNG_COLOR_TYPE_PALETTE && dither_index != nullptr &&
      (row_info->bit_depth == 1 || row_info->bit_depth == 2 || row_info->bit_depth == 4)) {
    // Packed palette rows are remapped too: the palette has been shrunk, and an index left
    // as it was could name a colour past the new palette size.
    const uint32_t depth = row_info->bit_depth;
    for (uint32_t x = 0; x < width; ++x)
      vorlix::put_packed_sample(row, x, depth, dither_index[vorlix::packed_sample(row, x, depth)]);
    return;
  }
  if (row_info->bit_depth != 8) return;
  if ((row_info->color_type == PNG_COLOR_TYPE_RGB ||
       row_info->color_type == PNG_COLOR_TYPE_RGB_ALPHA) &&
      dither_lookup != nullptr) {
    const uint32_t stride = row_info->color_type == PNG_COLOR_TYPE_RGB ? 3 : 4;
    const uint8_t *in = row;
    for (uint32_t x = 0; x < width; ++x, in += stride)
      row[x] = dither_lookup[((in[0] >> 3) << 10) | ((in[1] >> 3) << 5) | (in[2] >> 3)];
    vorlix::layout_dither(row_info, dither_lookup, nullptr);
  } else if (row_info->color_type == PNG_COLOR_TYPE_PALETTE && dither_index != nullptr) {
    // dither_index always has 256 entries or more (png_set_dither), so any byte is in bounds.
    for (uint32_t x = 0; x < width; ++x) row[x] = dither_index[row[x]];
  }
}
