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
