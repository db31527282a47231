/* chunks.h: the chunks of a PNG stream at the byte level: walking the framing, collecting the
 * ancillary chunks with their place, choosing which of them survive a conversion, and splicing
 * the survivors into another stream.
 *
 * The library writes the chunks it interprets (gAMA, cHRM, sBIT, PLTE, tRNS, bKGD, hIST, pHYs,
 * oFFs, tIME, tEXt, zTXt) from its description record; everything else (sRGB, iCCP, iTXt,
 * eXIf, sPLT, private chunks, ...) only a byte-level copy keeps. A conversion runs:
 *
 *   chunk_set set;
 *   chunks_collect(input, input_size, CHUNKS_UNINTERPRETED, &set);
 *   chunks_select(&set, changes);                 (the PNG rules for copying chunks)
 *   chunks_splice(encoded, encoded_size, &set, &out);
 *   chunks_dropped_names(&set, text, sizeof text) (for the warning that names the losses)
 *   chunks_free(&set);
 */
#ifndef VORLIX_TOOL_CHUNKS_H
#define VORLIX_TOOL_CHUNKS_H

#include <stddef.h>
#include <stdint.h>

#include "tool.h"

/* ---- framing ------------------------------------------------------------------------------- */

/* One chunk as the stream frames it. */
typedef struct chunk_ref {
  size_t offset;       /* of the length field, from the start of the stream */
  uint32_t length;     /* as stored (0 when the header itself is cut off) */
  uint8_t type[4];     /* as stored; all zero when the header itself is cut off */
  const uint8_t *data; /* the chunk's data inside the stream (length bytes when complete) */
  int complete;        /* the stream holds the whole chunk, CRC included */
  int crc_ok;          /* complete, and the stored CRC matches (when the walk checks CRCs) */
} chunk_ref;

/* Where a chunk stands relative to the critical chunks of the stream it came from. A stream
 * without PLTE has its chunks before the image data in the first class. */
enum chunk_place {
  CHUNK_BEFORE_PLTE, /* after IHDR, before PLTE (or before IDAT when there is no PLTE) */
  CHUNK_BEFORE_IDAT, /* between PLTE and the first IDAT */
  CHUNK_AFTER_IDAT   /* the first IDAT and everything after it */
};

/* The one walk over the chunks of a PNG stream that every part of the tool uses:
 *
 *   chunk_walk w;
 *   chunk_ref c;
 *   if (chunk_walk_start(&w, data, size) != 0) ... not a PNG stream
 *   while (chunk_walk_next(&w, &c) == CHUNK_WHOLE) ... c, and w.place for it
 *
 * It never reads outside DATA[0, SIZE) and stops after IEND, where AFTER_IEND counts the
 * bytes that follow. */
typedef struct chunk_walk {
  const uint8_t *data;
  size_t size;
  size_t pos;             /* where the next chunk begins */
  enum chunk_place place; /* the class of the chunk last returned */
  int ended;              /* IEND has been returned, or the stream ended */
  size_t after_iend;      /* bytes after the IEND chunk, once it has been returned */
  int check_crc;          /* compute crc_ok (set by chunk_walk_start; may be cleared) */
} chunk_walk;

enum chunk_step {
  CHUNK_END,   /* no chunk: after IEND, or the stream ends where a chunk would begin */
  CHUNK_WHOLE, /* C is a complete chunk */
  CHUNK_CUT    /* the stream ends inside the chunk C (C says how far it got); the walk ends */
};

/* Starts a walk after the signature: 0, or -1 when DATA does not begin with it (the walk then
 * returns CHUNK_END at once). */
int chunk_walk_start(chunk_walk *w, const uint8_t *data, size_t size);
enum chunk_step chunk_walk_next(chunk_walk *w, chunk_ref *c);

/* PNG's CRC-32 of a chunk's type and data. */
uint32_t chunk_crc(const uint8_t type[4], const uint8_t *data, uint32_t length);
/* Appends a chunk (length, type, data, CRC) to OUT: 0, or -1 when memory runs out. */
int chunk_append(membuf *out, const uint8_t type[4], const uint8_t *data, uint32_t length);

int chunk_is(const uint8_t type[4], const char *name);
int chunk_is_critical(const uint8_t type[4]);
int chunk_is_safe_to_copy(const uint8_t type[4]);
/* Whether the library interprets the type itself (reads it into and writes it from png_info). */
int chunk_is_interpreted(const uint8_t type[4]);

/* ---- collecting, choosing and splicing ------------------------------------------------------ */

typedef struct chunk_item {
  uint8_t type[4];
  enum chunk_place place;
  uint8_t *data; /* a copy of the chunk's data, owned by the set (null when length is 0) */
  uint32_t length;
  int keep;    /* 1 when collected; chunks_select clears it, the caller may set or clear it */
  int dropped; /* chunks_select removed it (keep was 1 before) */
} chunk_item;

typedef struct chunk_set {
  chunk_item *items; /* in stream order */
  size_t count;
} chunk_set;

enum chunk_filter {
  CHUNKS_UNINTERPRETED, /* the ancillary chunks the library does not write itself */
  CHUNKS_ANCILLARY      /* every ancillary chunk */
};

/* Collects the ancillary chunks of the PNG stream DATA in stream order, copying their data.
 * The walk stops at IEND or where the framing breaks off. Returns 0, or -1 when memory runs
 * out (SET is then empty). */
int chunks_collect(const uint8_t *data, size_t size, enum chunk_filter filter, chunk_set *set);

/* What a conversion did to the image, for chunks_select. */
enum {
  CARRY_PIXELS_CHANGED = 1, /* the samples or their layout changed */
  CARRY_GAMMA_CHANGED = 2,  /* the samples were gamma-corrected */
  CARRY_GREY_TO_COLOUR = 4  /* a grey image became a colour image */
};

/* Chooses the survivors by the PNG rules for copying chunks:
 * - nothing changed: every chunk is kept;
 * - CARRY_PIXELS_CHANGED: a chunk is kept when its safe-to-copy bit is set, or when it is one
 *   of the colour-space chunks (sRGB, iCCP, gAMA, cHRM), whose meaning survives a change of
 *   layout;
 * - CARRY_GAMMA_CHANGED: sRGB, iCCP, gAMA and cHRM are dropped whatever the other rules say;
 * - CARRY_GREY_TO_COLOUR: iCCP is dropped (a grey profile does not describe colour samples).
 * Chunks that must come before the image data but stood after it are dropped as misplaced.
 * Chunks whose contents depend on the colour type or depth (tRNS, bKGD, hIST, sBIT) are the
 * caller's to rewrite when those change: with CHUNKS_ANCILLARY and nothing changed they are
 * kept as they are. Items the rules drop get keep = 0 and dropped = 1. */
void chunks_select(chunk_set *set, unsigned changes);

/* Writes into OUT the PNG stream PNG (as the library writes it: IHDR first, IEND last) with
 * the kept items of SET spliced in: CHUNK_BEFORE_PLTE items right after IHDR, CHUNK_BEFORE_IDAT
 * items right before the first IDAT, CHUNK_AFTER_IDAT items right before IEND, each in the
 * set's order. Types with a fixed place go there whatever their class: cHRM, gAMA, iCCP, sBIT
 * and sRGB after IHDR (before PLTE), tRNS, bKGD and hIST before IDAT (after PLTE). CRCs are
 * computed afresh. Returns 0, or -1 when PNG is not a complete stream or memory runs out. */
int chunks_splice(const uint8_t *png, size_t size, const chunk_set *set, membuf *out);

/* The types of the dropped items, each once, as "iCCP, sPLT" into BUF (always terminated).
 * Returns the number of distinct types. */
size_t chunks_dropped_names(const chunk_set *set, char *buf, size_t size);

void chunks_free(chunk_set *set);

#endif /* VORLIX_TOOL_CHUNKS_H */
