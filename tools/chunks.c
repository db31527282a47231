/* chunks.c: PNG chunks at the byte level: framing, collection, the copy rules and splicing. */
#include "chunks.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

/* The casts come before the shifts because a uint8_t promotes to signed int, where a first byte of
   0x80 or more shifted by 24 would overflow. Bytes 00 00 01 02 give 258. */
static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

/* ---- framing ------------------------------------------------------------------------------- */

uint32_t chunk_crc(const uint8_t type[4], const uint8_t *data, uint32_t length) {
  uLong crc = crc32(0, type, 4);
  /* An empty chunk may come with null data, for which zlib's crc32 returns its initial value and
     so would discard the CRC of the type. */
  if (length > 0) crc = crc32(crc, data, (uInt)length);
  return (uint32_t)crc;
}

/* A failure can leave part of the chunk in OUT, so a caller that needs all or nothing must restore
   the size itself, as chunks_splice does. */
int chunk_append(membuf *out, const uint8_t type[4], const uint8_t *data, uint32_t length) {
  uint8_t head[8], tail[4];
  put_be32(head, length);
  memcpy(head + 4, type, 4);
  put_be32(tail, chunk_crc(type, data, length));
  if (membuf_append(out, head, 8) != 0) return -1;
  if (length > 0 && membuf_append(out, data, length) != 0) return -1;
  return membuf_append(out, tail, 4);
}

int chunk_walk_start(chunk_walk *w, const uint8_t *data, size_t size) {
  memset(w, 0, sizeof *w);
  w->data = data;
  w->size = size;
  w->pos = 8;
  w->place = CHUNK_BEFORE_PLTE;
  w->check_crc = 1;
  if (size < 8 || !png_check_sig(data, 8)) {
    w->ended = 1;
    return -1;
  }
  return 0;
}

enum chunk_step chunk_walk_next(chunk_walk *w, chunk_ref *c) {
  memset(c, 0, sizeof *c);
  /* A walk that failed to start has ended set, so callers may ignore the result of
     chunk_walk_start and simply get no chunks. */
  if (w->ended || w->pos >= w->size) {
    w->ended = 1;
    return CHUNK_END;
  }
  size_t at = w->pos, left = w->size - at;
  c->offset = at;
  if (left < 8) { /* not even a whole header */
    w->ended = 1;
    return CHUNK_CUT;
  }
  c->length = be32(w->data + at);
  memcpy(c->type, w->data + at + 4, 4);
  c->data = w->data + at + 8;
  /* The place moves before the chunk is returned, so PLTE itself counts as CHUNK_BEFORE_IDAT and
     the first IDAT as CHUNK_AFTER_IDAT. The test on the current place keeps a PLTE found after the
     image data from moving the walk back. */
  if (chunk_is(c->type, "PLTE") && w->place == CHUNK_BEFORE_PLTE) w->place = CHUNK_BEFORE_IDAT;
  if (chunk_is(c->type, "IDAT")) w->place = CHUNK_AFTER_IDAT;
  /* The 12 bytes are length, type and CRC, so 13 bytes of data need 25. The sum is taken in 64
     bits because a stored length of 0xFFFFFFFF would wrap to 11 in 32 bits and pass. */
  if ((uint64_t)c->length + 12 > left) {
    w->ended = 1;
    return CHUNK_CUT;
  }
  c->complete = 1;
  /* A mismatch does not stop the walk: the chunk still comes back as CHUNK_WHOLE, and the caller
     decides what crc_ok means to it. */
  if (w->check_crc) c->crc_ok = chunk_crc(c->type, c->data, c->length) == be32(c->data + c->length);
  w->pos = at + (size_t)c->length + 12;
  if (chunk_is(c->type, "IEND")) {
    w->ended = 1;
    w->after_iend = w->size - w->pos;
  }
  return CHUNK_WHOLE;
}

int chunk_is(const uint8_t type[4], const char *name) { return memcmp(type, name, 4) == 0; }

/* Bit 0x20 is what separates lower from upper case in ASCII, so the case of the first letter
   decides: 'I' (0x49) is critical, 't' (0x74) is ancillary. */
int chunk_is_critical(const uint8_t type[4]) { return (type[0] & 0x20) == 0; }

int chunk_is_safe_to_copy(const uint8_t type[4]) { return (type[3] & 0x20) != 0; }

/* LIST is type names run together without separators. Its length must be a multiple of four, or
   the steps would jump over the terminator. */
static int type_in(const uint8_t type[4], const char *list) {
  for (const char *p = list; *p; p += 4)
    if (memcmp(type, p, 4) == 0) return 1;
  return 0;
}

int chunk_is_interpreted(const uint8_t type[4]) {
  return type_in(type, "IHDRPLTEIDATIENDgAMAsBITcHRMtRNSbKGDhISTpHYsoFFstIMEtEXtzTXt");
}

/* Types whose place the format fixes, whatever class they were found in. */
static const char before_plte_types[] = "cHRMgAMAiCCPsBITsRGBcICPmDCVcLLI";
static const char after_plte_types[] = "tRNSbKGDhIST";
static const char before_idat_types[] = "pHYsoFFssPLTpCALsCALsTER";
static const char colour_space_types[] = "sRGBiCCPgAMAcHRM";

/* ---- collecting ---------------------------------------------------------------------------- */

static int add_item(chunk_set *set, size_t *cap, const chunk_ref *c, enum chunk_place place) {
  /* The capacity lives with the caller and goes 16, 32, 64 and so on; the set itself records only
     the count. */
  if (set->count == *cap) {
    size_t n = *cap ? *cap * 2 : 16;
    chunk_item *p = realloc(set->items, n * sizeof *p);
    if (p == NULL) return -1;
    set->items = p;
    *cap = n;
  }
  chunk_item *it = &set->items[set->count];
  memset(it, 0, sizeof *it);
  memcpy(it->type, c->type, 4);
  it->place = place;
  it->length = c->length;
  it->keep = 1;
  if (c->length > 0) {
    it->data = malloc(c->length);
    if (it->data == NULL) return -1;
    memcpy(it->data, c->data, c->length);
  }
  /* The item counts only once its data is copied, so after a failed malloc chunks_free sees just
     the finished items. */
  set->count++;
  return 0;
}

int chunks_collect(const uint8_t *data, size_t size, enum chunk_filter filter, chunk_set *set) {
  memset(set, 0, sizeof *set);
  chunk_walk w;
  chunk_ref c;
  size_t cap = 0;
  chunk_walk_start(&w, data, size);
  while (chunk_walk_next(&w, &c) == CHUNK_WHOLE) {
    if (chunk_is_critical(c.type)) continue;
    if (filter == CHUNKS_UNINTERPRETED && chunk_is_interpreted(c.type)) continue;
    if (add_item(set, &cap, &c, w.place) != 0) {
      chunks_free(set);
      return -1;
    }
  }
  return 0;
}

/* ---- choosing ------------------------------------------------------------------------------ */

static int survives(const chunk_item *it, unsigned changes) {
  const uint8_t *t = it->type;
  if (it->place == CHUNK_AFTER_IDAT &&
      (type_in(t, before_plte_types) || type_in(t, after_plte_types) ||
       type_in(t, before_idat_types)))
    return 0; /* misplaced in the input: no reader would take it from there */
  int colour_space = type_in(t, colour_space_types);
  /* This must precede the test for changed pixels, which would keep colour-space chunks. With both
     flags set gAMA is dropped here; with CARRY_PIXELS_CHANGED alone it stays, although its last
     letter marks it unsafe to copy. */
  if ((changes & CARRY_GAMMA_CHANGED) && colour_space) return 0;
  if ((changes & CARRY_GREY_TO_COLOUR) && chunk_is(t, "iCCP")) return 0;
  if (changes & CARRY_PIXELS_CHANGED) return chunk_is_safe_to_copy(t) || colour_space;
  return 1;
}

void chunks_select(chunk_set *set, unsigned changes) {
  for (size_t i = 0; i < set->count; i++) {
    chunk_item *it = &set->items[i];
    /* An item whose keep the caller had already cleared is not marked dropped, so it does not
       appear among the names of the losses. */
    if (it->keep && !survives(it, changes)) {
      it->keep = 0;
      it->dropped = 1;
    }
  }
}

size_t chunks_dropped_names(const chunk_set *set, char *buf, size_t size) {
  size_t types = 0, used = 0;
  if (size > 0) buf[0] = '\0';
  for (size_t i = 0; i < set->count; i++) {
    const chunk_item *it = &set->items[i];
    if (!it->dropped) continue;
    /* A type is listed at its first dropped item; later ones find that earlier item and are
       skipped. */
    size_t j;
    for (j = 0; j < i; j++)
      if (set->items[j].dropped && memcmp(set->items[j].type, it->type, 4) == 0) break;
    if (j < i) continue;
    types++;
    /* "TYPE" or ", TYPE", with bytes outside printable ASCII shown as '?' */
    char name[7];
    size_t n = 0;
    if (types > 1) name[n++] = ',', name[n++] = ' ';
    for (int k = 0; k < 4; k++)
      name[n++] = it->type[k] >= 0x20 && it->type[k] < 0x7F ? (char)it->type[k] : '?';
    /* One byte stays reserved for the terminator. With a size of 8, iCCP and sPLT give "iCCP, s",
       while the returned count is still 2. */
    for (size_t k = 0; k < n && used + 1 < size; k++) buf[used++] = name[k];
    if (size > 0) buf[used] = '\0';
  }
  return types;
}

void chunks_free(chunk_set *set) {
  for (size_t i = 0; i < set->count; i++) free(set->items[i].data);
  free(set->items);
  set->items = NULL;
  set->count = 0;
}

/* ---- splicing ------------------------------------------------------------------------------ */

/* Where a kept item goes in the output: its class, unless the format fixes its place. */
static enum chunk_place target_place(const chunk_item *it) {
  /* The class from the input can be wrong for the output: a tRNS from a stream without PLTE was
     collected as CHUNK_BEFORE_PLTE, yet must follow a PLTE that the output may have. */
  if (type_in(it->type, before_plte_types)) return CHUNK_BEFORE_PLTE;
  if (type_in(it->type, after_plte_types)) return CHUNK_BEFORE_IDAT;
  return it->place;
}

static int append_class(membuf *out, const chunk_set *set, enum chunk_place place) {
  for (size_t i = 0; i < set->count; i++) {
    const chunk_item *it = &set->items[i];
    if (it->keep && target_place(it) == place &&
        chunk_append(out, it->type, it->data, it->length) != 0)
      return -1;
  }
  return 0;
}

int chunks_splice(const uint8_t *png, size_t size, const chunk_set *set, membuf *out) {
  /* OUT may already hold data; on failure after the signature its size goes back to this point. */
  size_t start = out->size;
  chunk_walk w;
  chunk_ref c;
  if (chunk_walk_start(&w, png, size) != 0 || membuf_append(out, png, 8) != 0) return -1;
  int seen_ihdr = 0, seen_idat = 0, seen_iend = 0, failed = 0;
  w.check_crc = 0; /* the library's own stream */
  while (!failed && chunk_walk_next(&w, &c) == CHUNK_WHOLE) {
    int status = 0;
    /* Only the first IDAT triggers the insertion, since image data may span several IDAT chunks
       that must stay consecutive. */
    if (chunk_is(c.type, "IDAT") && !seen_idat) {
      status = append_class(out, set, CHUNK_BEFORE_IDAT);
      seen_idat = 1;
    } else if (chunk_is(c.type, "IEND")) {
      status = seen_idat ? append_class(out, set, CHUNK_AFTER_IDAT) : -1;
      seen_iend = 1;
    }
    /* The chunk is copied whole with its stored CRC. Items for IDAT and IEND were appended before
       this copy, whereas those for IHDR follow it, because IHDR must come first. */
    if (status == 0) status = membuf_append(out, png + c.offset, (size_t)c.length + 12);
    if (status == 0 && chunk_is(c.type, "IHDR") && !seen_ihdr) {
      status = append_class(out, set, CHUNK_BEFORE_PLTE);
      seen_ihdr = 1;
    }
    failed = status != 0;
  }
  /* A stream that is cut short ends the loop without an error status, so the missing IEND is what
     reveals it. */
  if (failed || !seen_ihdr || !seen_iend) {
    out->size = start;
    return -1;
  }
  return 0;
}
