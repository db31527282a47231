/* decode.h: what the parts of the tool's PNG reader share: the requests asked of the library
 * (requests.c), the reading (decode.c) and the ancillary values carried through the requests
 * (carry.c). */
#ifndef VORLIX_TOOL_DECODE_H
#define VORLIX_TOOL_DECODE_H

#include "quantize.h"
#include "tool.h"

/* What is asked of the library for one image: the user's requests, widened by the tool where
 * the rows need it (a palette expanded for PNM, 16-bit samples stripped for dithering, ...). */
typedef struct read_plan {
  const read_request *req;
  int expand, strip_16, packing, dither, full_dither;
  int filler_after; /* where a filler byte goes, as the request says */
  int shifted;      /* png_set_shift was called */
  /* dithering: the palette chosen from the image beforehand (or null, with the reason), and
   * the palette handed to png_set_dither, which shrinks it in place to DITHER_ENTRIES */
  const dither_plan *chosen;
  const char *chosen_error;
  png_color dither_palette[256];
  int dither_entries;
} read_plan;

/* Fills P for the image FILE (as png_read_info left it) from REQ; warns through PNG about a
 * request the image makes pointless in a way the user should know (dithering grey). */
void plan_requests(png_struct *png, const png_info *file, const read_request *req, read_plan *p);
/* Warns about requests that change nothing in this image (when the request asks for such
 * warnings) and refuses those that would make an invalid file. 0, or -1 with D filled in. */
int check_requests(png_struct *png, const png_info *file, const read_plan *p, diag *d);
/* Makes the requests of P on PNG, in the library's order, naming each in APPLIED; with
 * SURVEY only those that come before dithering. FILE supplies the file's values the requests
 * use (gAMA, sBIT, bKGD, the palette). 0, or -1 with D filled in. */
int make_requests(png_struct *png, const png_info *file, read_plan *p, int survey, char *applied,
                  size_t asize, diag *d);
/* The bits every sample keeps after the shift step on rows of DEPTH bits, or 0 when the
 * channels keep different numbers. */
int shifted_bits(const png_info *file, const read_plan *p, int depth);

/* The ancillary values that are samples -- a tRNS grey level or colour and bKGD -- as the rows
 * hold them after the requests of P: the values are written into a small image of the file's
 * own format, which is read with the same requests. DATA is the file (its PLTE, gAMA and sBIT
 * are copied into the small image). On success IMG->background and IMG->trans_values hold
 * the values for the output's layout and 0 is returned; -1 when they cannot be carried. */
int carry_values(const uint8_t *data, size_t size, const png_info *file, const read_plan *p,
                 tool_image *img, int want_trans, int want_background);

/* Whether the tRNS colour still picks out exactly the pixels it did: the file is read again
 * with its samples as stored and every pixel compared with IMG's rows. */
int trans_still_exact(const char *name, const uint8_t *data, size_t size, const png_info *file,
                      const tool_image *img);

#endif /* VORLIX_TOOL_DECODE_H */
