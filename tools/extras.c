/* extras.c: the chunks `info` shows that the library does not interpret (sRGB, iCCP, iTXt,
 * sPLT, eXIf), decoded from the stream by the tool itself. */
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "chunks.h"
#include "tool.h"

/* iTXt text is kept up to TEXT_LIMIT bytes an entry and TEXT_BUDGET bytes in all; an iCCP
 * profile is inflated only to be measured, up to COUNT_LIMIT bytes. A hostile chunk may
 * inflate a thousandfold, and a file may hold many. */
enum { TEXT_LIMIT = 1 << 20, TEXT_BUDGET = 16 << 20 };
#define COUNT_LIMIT ((uint64_t)1 << 28)

/* Inflates the zlib stream IN, keeping up to CAP bytes in OUT (may be null) and counting
 * them in *TOTAL, but stopping once more than LIMIT bytes have come out. Returns 0 for a
 * complete stream, 1 when it stopped at the limit, -1 when the stream is damaged or cut
 * short. */
static int inflate_capped(const uint8_t *in, size_t n, uint8_t *out, size_t cap, uint64_t limit,
                          uint64_t *total) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  *total = 0;
  if (inflateInit(&zs) != Z_OK) return -1;
  uint8_t scratch[16384];
  zs.next_in = (Bytef *)in;
  zs.avail_in = (uInt)n;
  int ret = Z_OK;
  while (ret == Z_OK) {
    size_t room = *total < cap ? cap - (size_t)*total : 0;
    uint8_t *dst = room > 0 && out != NULL ? out + *total : scratch;
    if (dst == scratch || room > sizeof scratch) room = sizeof scratch;
    zs.next_out = dst;
    zs.avail_out = (uInt)room;
    ret = inflate(&zs, Z_NO_FLUSH);
    *total += room - zs.avail_out;
    if (*total > limit) {
      inflateEnd(&zs);
      return 1;
    }
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) break; /* cut short */
  }
  inflateEnd(&zs);
  return ret == Z_STREAM_END ? 0 : -1;
}

/* The length of the NUL-terminated field at P, or -1 when no NUL comes before END. */
static long field_length(const uint8_t *p, const uint8_t *end) {
  const uint8_t *nul = memchr(p, 0, (size_t)(end - p));
  return nul == NULL ? -1 : (long)(nul - p);
}

static char *dup_field(const uint8_t *p, size_t n) { return xmemdup0(p, n); }

static void read_iccp(extras *x, const chunk_ref *c) {
  const uint8_t *p = c->data, *end = p + c->length;
  x->has_iccp = 1;
  long name = field_length(p, end);
  if (name < 1 || name > 79 || end - p < name + 2 || p[name + 1] != 0) {
    x->iccp_broken = 1;
    return;
  }
  memcpy(x->iccp_name, p, (size_t)name);
  x->iccp_name[name] = '\0';
  const uint8_t *z = p + name + 2;
  x->iccp_compressed = (uint32_t)(end - z);
  uint8_t head[20];
  uint64_t total;
  int status = inflate_capped(z, (size_t)(end - z), head, sizeof head, COUNT_LIMIT, &total);
  x->iccp_size = status > 0 ? COUNT_LIMIT : total;
  x->iccp_broken = status < 0;
  x->iccp_too_large = status > 0;
  if (total >= sizeof head) { /* the profile's colour space, bytes 16 to 19 of its header */
    for (int i = 0; i < 4; i++)
      x->iccp_space[i] = head[16 + i] >= 0x20 && head[16 + i] < 0x7F ? (char)head[16 + i] : '?';
    size_t k = 4;
    while (k > 0 && x->iccp_space[k - 1] == ' ') k--;
    x->iccp_space[k] = '\0';
  }
}

/* SCRATCH holds TEXT_LIMIT + 1 bytes for inflating; *BUDGET is what may still be kept. */
static int read_itxt(extras *x, const chunk_ref *c, int after_idat, uint8_t *scratch,
                     size_t *budget) {
  itxt_entry *grown = realloc(x->itxt, (x->num_itxt + 1) * sizeof *grown);
  if (grown == NULL) return -1;
  x->itxt = grown;
  itxt_entry *e = &x->itxt[x->num_itxt++];
  memset(e, 0, sizeof *e);
  e->after_idat = after_idat;
  const uint8_t *p = c->data, *end = p + c->length;
  long key = field_length(p, end);
  if (key < 1 || end - p < key + 3) return e->broken = 1, 0;
  e->compressed = p[key + 1];
  const uint8_t *lang = p + key + 3;
  long lang_len = field_length(lang, end);
  const uint8_t *trans = lang_len < 0 ? NULL : lang + lang_len + 1;
  long trans_len = trans == NULL ? -1 : field_length(trans, end);
  if (trans_len < 0 || e->compressed > 1 || (e->compressed && p[key + 2] != 0))
    return e->broken = 1, 0;
  const uint8_t *text = trans + trans_len + 1;
  size_t text_len = (size_t)(end - text);
  size_t room = *budget < TEXT_LIMIT ? *budget : TEXT_LIMIT;
  if (e->compressed) {
    uint64_t total = 0;
    int status = inflate_capped(text, text_len, scratch, room, room, &total);
    e->broken = status < 0;
    e->truncated = status > 0;
    e->length = total > room ? room : (size_t)total;
    text = scratch;
  } else {
    e->truncated = text_len > room;
    e->length = e->truncated ? room : text_len;
  }
  *budget -= e->length;
  e->key = dup_field(p, (size_t)key);
  e->language = dup_field(lang, (size_t)lang_len);
  e->translated = dup_field(trans, (size_t)trans_len);
  e->text = dup_field(text, e->length);
  if (e->key == NULL || e->language == NULL || e->translated == NULL || e->text == NULL) return -1;
  return 0;
}

static int read_splt(extras *x, const chunk_ref *c) {
  splt_entry *grown = realloc(x->splt, (x->num_splt + 1) * sizeof *grown);
  if (grown == NULL) return -1;
  x->splt = grown;
  splt_entry *e = &x->splt[x->num_splt++];
  memset(e, 0, sizeof *e);
  const uint8_t *p = c->data, *end = p + c->length;
  long name = field_length(p, end);
  if (name < 1 || name > 79 || end - p < name + 2) return e->broken = 1, 0;
  memcpy(e->name, p, (size_t)name);
  e->depth = p[name + 1];
  size_t bytes = (size_t)(end - p) - (size_t)name - 2;
  size_t entry = e->depth == 16 ? 10 : 6;
  e->broken = (e->depth != 8 && e->depth != 16) || bytes % entry != 0;
  e->entries = (uint32_t)(bytes / entry);
  return 0;
}

int extras_read(const uint8_t *data, size_t size, extras *x) {
  memset(x, 0, sizeof *x);
  chunk_walk w;
  if (chunk_walk_start(&w, data, size) != 0) return 0;
  uint8_t *scratch = malloc(TEXT_LIMIT + 1);
  if (scratch == NULL) return -1;
  size_t budget = TEXT_BUDGET;
  int status = 0;
  chunk_ref c;
  while (status == 0 && chunk_walk_next(&w, &c) == CHUNK_WHOLE) {
    int after_idat = w.place == CHUNK_AFTER_IDAT;
    if (!c.crc_ok) continue; /* listed as damaged; its contents mean nothing */
    /* sRGB, iCCP and eXIf come once: a repeat is not decoded again */
    if (chunk_is(c.type, "sRGB") && !x->has_srgb) {
      x->has_srgb = 1;
      x->srgb_intent = c.length == 1 ? c.data[0] : -1;
    } else if (chunk_is(c.type, "iCCP") && !x->has_iccp) {
      read_iccp(x, &c);
    } else if (chunk_is(c.type, "eXIf") && !x->has_exif) {
      x->has_exif = 1;
      x->exif_size = c.length;
      if (c.length >= 2 && (memcmp(c.data, "MM", 2) == 0 || memcmp(c.data, "II", 2) == 0))
        memcpy(x->exif_order, c.data, 2);
    } else if (chunk_is(c.type, "iTXt")) {
      status = read_itxt(x, &c, after_idat, scratch, &budget);
    } else if (chunk_is(c.type, "sPLT")) {
      status = read_splt(x, &c);
    }
  }
  free(scratch);
  if (status != 0) extras_free(x);
  return status;
}

void extras_free(extras *x) {
  for (size_t i = 0; i < x->num_itxt; i++) {
    free(x->itxt[i].key);
    free(x->itxt[i].language);
    free(x->itxt[i].translated);
    free(x->itxt[i].text);
  }
  free(x->itxt);
  free(x->splt);
  memset(x, 0, sizeof *x);
}

const char *srgb_intent_name(int intent) {
  static const char *const names[] = {"perceptual", "relative colorimetric", "saturation",
                                      "absolute colorimetric"};
  return intent >= 0 && intent < 4 ? names[intent] : "invalid";
}
