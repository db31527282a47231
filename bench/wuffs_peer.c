/* wuffs_peer.c: compiles the Wuffs release (only its PNG decoder and what that needs) into the
 * benchmark and wraps it in one call. Everything it allocates goes through malloc, so the
 * benchmark's heap accounting sees it. */
#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__STATIC_FUNCTIONS
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__ADLER32
#define WUFFS_CONFIG__MODULE__CRC32
#define WUFFS_CONFIG__MODULE__DEFLATE
#define WUFFS_CONFIG__MODULE__ZLIB
#define WUFFS_CONFIG__MODULE__PNG
#include "wuffs_peer.h"

#include "wuffs-v0.4.c"

int wuffs_peer_decode(const uint8_t *data, size_t size, int rgba8, wuffs_peer_grow grow,
                      void *ctx) {
  wuffs_png__decoder *dec = wuffs_png__decoder__alloc();
  if (dec == NULL) return -1;
  int ok = 0;
  uint8_t *work = NULL;
  wuffs_base__io_buffer src = wuffs_base__ptr_u8__reader((uint8_t *)data, size, true);
  wuffs_base__image_config ic;
  wuffs_base__status st = wuffs_png__decoder__decode_image_config(dec, &ic, &src);
  if (st.repr == NULL) {
    uint32_t w = wuffs_base__pixel_config__width(&ic.pixcfg);
    uint32_t h = wuffs_base__pixel_config__height(&ic.pixcfg);
    if (rgba8)
      wuffs_base__pixel_config__set(&ic.pixcfg, WUFFS_BASE__PIXEL_FORMAT__RGBA_NONPREMUL,
                                    WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, w, h);
    /* A palette image's length includes its palette. */
    uint64_t bytes = wuffs_base__pixel_config__pixbuf_len(&ic.pixcfg);
    uint64_t work_len = wuffs_png__decoder__workbuf_len(dec).max_incl;
    uint8_t *pixels = grow(ctx, (size_t)bytes);
    work = (uint8_t *)malloc(work_len ? (size_t)work_len : 1);
    wuffs_base__pixel_buffer pb;
    if (bytes != 0 && pixels != NULL && work != NULL &&
        wuffs_base__pixel_buffer__set_from_slice(&pb, &ic.pixcfg,
                                                 wuffs_base__make_slice_u8(pixels, bytes))
                .repr == NULL) {
      st = wuffs_png__decoder__decode_frame(dec, &pb, &src, WUFFS_BASE__PIXEL_BLEND__SRC,
                                            wuffs_base__make_slice_u8(work, work_len), NULL);
      ok = st.repr == NULL;
    }
  }
  free(work);
  free(dec);
  return ok ? 0 : -1;
}

int wuffs_peer_inflate(const uint8_t *src, size_t n, uint8_t *dst, size_t m) {
  wuffs_zlib__decoder *dec = wuffs_zlib__decoder__alloc();
  if (dec == NULL) return -1;
  uint64_t work_len = wuffs_zlib__decoder__workbuf_len(dec).max_incl;
  uint8_t *work = (uint8_t *)malloc(work_len ? (size_t)work_len : 1);
  wuffs_base__io_buffer in = wuffs_base__ptr_u8__reader((uint8_t *)src, n, true);
  wuffs_base__io_buffer out = wuffs_base__ptr_u8__writer(dst, m);
  wuffs_base__status st = wuffs_zlib__decoder__transform_io(
      dec, &out, &in, wuffs_base__make_slice_u8(work, (size_t)work_len));
  int ok = st.repr == NULL && out.meta.wi == m;
  free(work);
  free(dec);
  return ok ? 0 : -1;
}

int wuffs_peer_inflate_rows(const uint8_t *src, size_t n, size_t piece, const uint32_t *rows,
                            size_t count, uint8_t *row) {
  wuffs_zlib__decoder *dec = wuffs_zlib__decoder__alloc();
  if (dec == NULL) return -1;
  uint64_t work_len = wuffs_zlib__decoder__workbuf_len(dec).max_incl;
  uint8_t *work = (uint8_t *)malloc(work_len ? (size_t)work_len : 1);
  /* The input buffer is a view of the stream that grows by a piece whenever the decoder asks
   * for more, which is what appending the next piece to what it left unread amounts to. */
  size_t avail = n < piece ? n : piece;
  wuffs_base__io_buffer in = wuffs_base__ptr_u8__reader((uint8_t *)src, avail, avail == n);
  int ok = 1;
  uint64_t written = 0;
  for (size_t r = 0; r < count && ok; ++r) {
    /* Each row's buffer continues the output: its position in the stream says how much history
     * there is. */
    wuffs_base__io_buffer out = wuffs_base__ptr_u8__writer(row, rows[r]);
    out.meta.pos = written;
    written += rows[r];
    for (;;) {
      wuffs_base__status st = wuffs_zlib__decoder__transform_io(
          dec, &out, &in, wuffs_base__make_slice_u8(work, (size_t)work_len));
      if (out.meta.wi == rows[r]) break;
      if (st.repr == wuffs_base__suspension__short_read && avail < n) {
        avail = n - avail < piece ? n : avail + piece;
        in.data.len = avail;
        in.meta.wi = avail;
        in.meta.closed = avail == n;
        continue;
      }
      if (st.repr != wuffs_base__suspension__short_write) ok = 0;
      if (!ok || st.repr == NULL) break;
    }
  }
  free(work);
  free(dec);
  return ok ? 0 : -1;
}
