/* quantize.h: the palette that --dither hands to png_set_dither, chosen from the image. */
#ifndef VORLIX_QUANTIZE_H
#define VORLIX_QUANTIZE_H

#include <stddef.h>
#include <stdint.h>

#include "tool.h"

/* What png_set_dither receives for one image: a palette with its histogram. */
typedef struct dither_plan {
  png_color palette[256];
  uint16_t hist[256];
  int entries; /* 0: nothing planned */
  int indexed; /* the palette is the image's own; hist ranks the entries to keep */
} dither_plan;

/* Chooses at most MAX_COLORS colours (1 to 256) for COUNT 8-bit pixels of CHANNELS samples
 * (3, or 4 with an alpha sample that is ignored), for the library's full dithering, which
 * maps each pixel through a 32 x 32 x 32 lookup to the nearest palette colour. The
 * palette and its pixel counts land in PLAN. 0 on success, -1 when out of memory. */
int quantize_rgb(const uint8_t *pixels, size_t count, int channels, int max_colors,
                 dither_plan *plan);

/* For a palette image of ENTRIES colours whose index k covers COUNTS[k] pixels: ranks the
 * entries in PLAN->hist so that the MAX_COLORS entries png_set_dither keeps (those with the
 * largest counts) are the ones that serve the image best, each removed index going to the
 * nearest kept colour. 0 on success, -1 when out of memory. */
int quantize_indices(const png_color *palette, int entries, const uint64_t *counts, int max_colors,
                     dither_plan *plan);

/* Decodes the PNG in DATA with the requests of REQ that come before dithering, exactly as
 * the dithering step will see the rows, and plans the palette for REQ->dither colours.
 * PLAN->entries stays 0 when dithering does not apply (grey rows). 0 on success; -1 with
 * the message in D otherwise. */
int plan_dither(const char *name, const uint8_t *data, size_t size, const read_request *req,
                dither_plan *plan, diag *d);

#endif /* VORLIX_QUANTIZE_H */
