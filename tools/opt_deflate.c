/* opt_deflate.c: the deflaters `vorlix optimize` compresses image data with: zlib always,
 * libdeflate and zopfli when the build found them. Each makes a whole zlib stream (header,
 * deflate data, Adler-32) of the filtered rows the library wrote. */
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#ifdef VORLIX_TOOL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef VORLIX_TOOL_HAVE_ZOPFLI
#include <zopfli/deflate.h>
#include <zopfli/zopfli.h>
#endif

#include "chunks.h"
#include "optimize.h"

int opt_deflater_available(int deflater) {
  switch (deflater) {
    case OPT_ZLIB:
      return 1;
#ifdef VORLIX_TOOL_HAVE_LIBDEFLATE
    case OPT_LIBDEFLATE:
      return 1;
#endif
#ifdef VORLIX_TOOL_HAVE_ZOPFLI
    case OPT_ZOPFLI:
      return 1;
#endif
    default:
      return 0;
  }
}

/* ---- zlib ----------------------------------------------------------------------------------- */

static int zlib_compress(const opt_trial *t, const uint8_t *in, size_t n, size_t bound,
                         membuf *out) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (deflateInit2(&z, t->level, Z_DEFLATED, t->window_bits, t->mem_level, t->strategy) != Z_OK)
    return -1;
  int status = 0;
  size_t room = deflateBound(&z, (uLong)n);
  if (room > bound) room = bound; /* the stream is cut off there: the trial has lost */
  out->size = 0;
  if (membuf_reserve(out, room) != 0) status = -1;
  z.next_in = (Bytef *)in;
  z.next_out = out->data;
  int r = Z_OK;
  while (status == 0 && r == Z_OK) {
    /* zlib counts in 32 bits: the input and the output go in slices */
    size_t in_left = n - (size_t)(z.next_in - in),
           out_left = room - (size_t)(z.next_out - out->data);
    z.avail_in = in_left > (1u << 30) ? 1u << 30 : (uInt)in_left;
    z.avail_out = out_left > (1u << 30) ? 1u << 30 : (uInt)out_left;
    if (z.avail_out == 0) {
      status = 1;
      break;
    }
    r = deflate(&z, z.avail_in == in_left ? Z_FINISH : Z_NO_FLUSH);
    if (r == Z_BUF_ERROR && z.avail_out == 0) r = Z_OK;
  }
  if (status == 0 && r != Z_STREAM_END) status = -1;
  out->size = (size_t)(z.next_out - out->data);
  deflateEnd(&z);
  return status;
}

/* ---- libdeflate ----------------------------------------------------------------------------- */

#ifdef VORLIX_TOOL_HAVE_LIBDEFLATE
static int libdeflate_compress(opt_deflaters *d, const opt_trial *t, const uint8_t *in, size_t n,
                               size_t bound, membuf *out) {
  if (t->level < 1 || t->level > 12) return -1;
  struct libdeflate_compressor **c = &d->libdeflate[t->level];
  if (*c == NULL) *c = libdeflate_alloc_compressor(t->level);
  if (*c == NULL) return -1;
  size_t room = libdeflate_zlib_compress_bound(*c, n);
  if (room > bound) room = bound;
  out->size = 0;
  if (membuf_reserve(out, room) != 0) return -1;
  size_t written = libdeflate_zlib_compress(*c, in, n, out->data, room);
  if (written == 0) return 1; /* it did not fit in BOUND bytes */
  out->size = written;
  return 0;
}
#endif

/* ---- in parts ------------------------------------------------------------------------------ */

/* The slow deflaters compress their input in parts that may run on separate threads, joined
 * into one stream afterwards. Zopfli compresses in master blocks of this size anyway, each
 * with the 32 KiB before it as its window, so its parts cost it nothing. libdeflate has no
 * window from before its input: each part starts afresh, which over the benchmark images
 * cost LIBDEFLATE_LOSS. */
enum { ZOPFLI_PART = 1000000, LIBDEFLATE_PART = 1u << 20 };

size_t opt_deflate_parts(const opt_trial *t, size_t n) {
  size_t part = t->deflater == OPT_ZOPFLI                         ? ZOPFLI_PART
                : t->deflater == OPT_LIBDEFLATE && t->level >= 10 ? LIBDEFLATE_PART
                                                                  : 0;
  if (part == 0 || n <= part) return 1;
  return (n + part - 1) / part;
}

#ifdef VORLIX_TOOL_HAVE_LIBDEFLATE
/* The length in bits of the raw deflate stream in B, and (unless LAST) its final block made
 * not final, found by inflating it block by block. */
static int unfinish_stream(membuf *b, int last, uint64_t *bits) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return -1;
  uint8_t sink[16384];
  uint64_t block = 0, end = 0; /* where the last block starts, where it ends */
  z.next_in = b->data;
  z.avail_in = (uInt)b->size;
  int r;
  do {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    r = inflate(&z, Z_BLOCK);
    /* at a block's end inflate stops, with the bits it holds of the next byte */
    uint64_t at = (uint64_t)z.total_in * 8 - (uint64_t)(z.data_type & 7);
    if (r == Z_OK && (z.data_type & 128)) {
      if (z.data_type & 64)
        end = at; /* the final block's end, before its last byte is padded */
      else
        block = at;
    }
  } while (r == Z_OK);
  *bits = end;
  inflateEnd(&z);
  if (r != Z_STREAM_END) return -1;
  if (!last) b->data[block / 8] &= (uint8_t) ~(1u << (block % 8));
  return 0;
}
#endif

int opt_deflate_part(opt_deflaters *d, const opt_trial *t, const uint8_t *in, size_t n, size_t part,
                     opt_bits *out) {
  out->bits = 0;
  out->data.size = 0;
  size_t parts = opt_deflate_parts(t, n), each = (n + parts - 1) / parts;
  size_t start = part * each, end = start + each < n ? start + each : n;
  if (part >= parts || start > n) return -1;
  (void)d, (void)end;
#ifdef VORLIX_TOOL_HAVE_LIBDEFLATE
  if (t->deflater == OPT_LIBDEFLATE) {
    if (t->level < 1 || t->level > 12) return -1;
    struct libdeflate_compressor **c = &d->libdeflate[t->level];
    if (*c == NULL) *c = libdeflate_alloc_compressor(t->level);
    if (*c == NULL) return -1;
    size_t room = libdeflate_deflate_compress_bound(*c, end - start);
    if (membuf_reserve(&out->data, room) != 0) return -1;
    out->data.size = libdeflate_deflate_compress(*c, in + start, end - start, out->data.data, room);
    if (out->data.size == 0) return -1;
    return unfinish_stream(&out->data, end == n, &out->bits);
  }
#endif
#ifdef VORLIX_TOOL_HAVE_ZOPFLI
  if (t->deflater == OPT_ZOPFLI) {
    ZopfliOptions o;
    ZopfliInitOptions(&o);
    o.numiterations = t->level;
    unsigned char *bytes = NULL, bp = 0;
    size_t size = 0;
    ZopfliDeflatePart(&o, 2, end == n, in, start, end, &bp, &bytes, &size);
    int status = bytes == NULL && size > 0 ? -1 : 0;
    if (status == 0 && membuf_append(&out->data, bytes, size) != 0) status = -1;
    free(bytes);
    /* BP counts the bits used of the last byte, 0 meaning all eight */
    out->bits = (uint64_t)size * 8 - (bp ? 8u - bp : 0u);
    return status;
  }
#endif
  (void)t, (void)in;
  return -1;
}

/* Appends the first BITS bits of SRC (deflate's order: from the low bit of each byte) to the
 * stream of *AT bits in OUT. */
static int append_bits(membuf *out, uint64_t *at, const uint8_t *src, uint64_t bits) {
  unsigned shift = (unsigned)(*at % 8);
  size_t bytes = (size_t)((bits + 7) / 8);
  if (membuf_reserve(out, out->size + bytes + 1) != 0) return -1;
  if (shift == 0) {
    memcpy(out->data + out->size, src, bytes);
  } else {
    /* the last byte of OUT is partly filled: every source byte straddles two */
    uint8_t *last = out->data + out->size - 1;
    for (size_t i = 0; i < bytes; i++, last++) {
      last[0] = (uint8_t)(last[0] | src[i] << shift);
      last[1] = (uint8_t)(src[i] >> (8 - shift));
    }
  }
  *at += bits;
  out->size = (size_t)((*at + 7) / 8);
  if (*at % 8) out->data[out->size - 1] &= (uint8_t)((1u << (*at % 8)) - 1);
  return 0;
}

int opt_deflate_join(const opt_bits *parts, size_t count, const uint8_t *in, size_t n,
                     membuf *out) {
  /* a 32 KiB window, the best compression */
  static const uint8_t header[2] = {0x78, 0xda};
  /* An empty stored block, not final: it ends on a byte boundary. Each part was compressed
   * from a byte boundary, and a stored block in it is padded to a byte boundary counted from
   * there, so a part that would start inside a byte starts after this. */
  static const uint8_t align[5] = {0, 0, 0, 0xff, 0xff};
  out->size = 0;
  if (membuf_append(out, header, 2) != 0) return -1;
  uint64_t at = 16;
  for (size_t i = 0; i < count; i++) {
    if (at % 8 != 0) {
      if (append_bits(out, &at, align, 3) != 0) return -1;
      at = (at + 7) / 8 * 8;
      if (membuf_append(out, align + 1, 4) != 0) return -1;
      at += 32;
    }
    if (append_bits(out, &at, parts[i].data.data, parts[i].bits) != 0) return -1;
  }
#ifdef VORLIX_TOOL_HAVE_LIBDEFLATE
  uint32_t adler = libdeflate_adler32(1, in, n); /* several times zlib's speed */
#else
  uLong adler = adler32(0L, Z_NULL, 0);
  for (size_t done = 0; done < n;) { /* 32-bit lengths */
    size_t k = n - done > (1u << 30) ? 1u << 30 : n - done;
    adler = adler32(adler, in + done, (uInt)k);
    done += k;
  }
#endif
  uint8_t tail[4] = {(uint8_t)(adler >> 24), (uint8_t)(adler >> 16), (uint8_t)(adler >> 8),
                     (uint8_t)adler};
  return membuf_append(out, tail, 4);
}

/* ---- all of them ---------------------------------------------------------------------------- */

int opt_deflate(opt_deflaters *d, const opt_trial *t, const uint8_t *in, size_t n, size_t bound,
                membuf *out) {
  if (t->deflater == OPT_ZLIB) return zlib_compress(t, in, n, bound, out);
#ifdef VORLIX_TOOL_HAVE_LIBDEFLATE
  if (t->deflater == OPT_LIBDEFLATE && opt_deflate_parts(t, n) == 1 && t->level < 10)
    return libdeflate_compress(d, t, in, n, bound, out);
#endif
  /* the parts one after the other */
  size_t parts = opt_deflate_parts(t, n);
  opt_bits *all = calloc(parts, sizeof *all);
  int status = all != NULL ? 0 : -1;
  for (size_t i = 0; status == 0 && i < parts; i++)
    status = opt_deflate_part(d, t, in, n, i, &all[i]);
  if (status == 0) status = opt_deflate_join(all, parts, in, n, out);
  for (size_t i = 0; all != NULL && i < parts; i++) membuf_free(&all[i].data);
  free(all);
  if (status == 0 && out->size > bound) status = 1;
  return status;
}

void opt_deflaters_free(opt_deflaters *d) {
#ifdef VORLIX_TOOL_HAVE_LIBDEFLATE
  for (int i = 0; i < 13; i++)
    if (d->libdeflate[i] != NULL) libdeflate_free_compressor(d->libdeflate[i]);
#endif
  memset(d, 0, sizeof *d);
}

/* ---- the image data in and out of a PNG stream ---------------------------------------------- */

int opt_image_data(const uint8_t *png, size_t size, size_t expected, size_t *head, size_t *tail,
                   membuf *rows) {
  /* The deflate data alone: the library's stream needs no Adler-32 check here (the result is
   * decoded again in full), and computing it is a good part of a fast trial's time. */
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return -1;
  rows->size = 0;
  int status = membuf_reserve(rows, expected ? expected : 1);
  size_t header = 2;
  int r = Z_OK;
  chunk_walk w;
  chunk_ref c;
  *head = *tail = 0;
  z.next_out = rows->data;
  if (chunk_walk_start(&w, png, size) != 0) status = -1;
  w.check_crc = 0; /* the library's own stream */
  while (status == 0 && chunk_walk_next(&w, &c) == CHUNK_WHOLE) {
    if (!chunk_is(c.type, "IDAT")) {
      if (*head == 0) continue;
      break; /* the first chunk after the image data */
    }
    if (*head == 0) *head = c.offset;
    *tail = w.pos;
    size_t skip = header < c.length ? header : c.length;
    header -= skip;
    z.next_in = (Bytef *)c.data + skip;
    z.avail_in = (uInt)(c.length - skip);
    while (r == Z_OK && z.avail_in > 0) {
      size_t room = expected - (size_t)(z.next_out - rows->data);
      z.avail_out = room > (1u << 30) ? 1u << 30 : (uInt)room;
      r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_BUF_ERROR && z.avail_out > 0) r = Z_OK; /* wants the next chunk */
    }
  }
  rows->size = (size_t)(z.next_out - rows->data);
  if (r != Z_STREAM_END || rows->size != expected || *head == 0) status = -1;
  inflateEnd(&z);
  return status;
}

int opt_with_image_data(const uint8_t *png, size_t head, size_t tail, size_t size, const membuf *z,
                        membuf *out) {
  static const uint8_t idat[4] = {'I', 'D', 'A', 'T'};
  out->size = 0;
  if (z->size > 0x7fffffffu) return -1;
  if (membuf_append(out, png, head) != 0 ||
      chunk_append(out, idat, z->data, (uint32_t)z->size) != 0 ||
      membuf_append(out, png + tail, size - tail) != 0)
    return -1;
  return 0;
}
