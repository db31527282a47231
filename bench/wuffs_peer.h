/* wuffs_peer.h: the Wuffs PNG decoder as a benchmark peer (bench/wuffs_peer.c), built only when
 * the peer's single-file release is present beside the checkout. */
#ifndef VORLIX_BENCH_WUFFS_PEER_H
#define VORLIX_BENCH_WUFFS_PEER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives `n` bytes for the decoded pixels (a palette image also gets its 1024-byte palette in
 * front of them), or null. */
typedef uint8_t *(*wuffs_peer_grow)(void *ctx, size_t n);

/* Decodes the PNG stream into the pixel format the decoder proposes for it (its native layout),
 * or into 8-bit RGBA (non-premultiplied) when `rgba8` is set. Returns 0 on success. */
int wuffs_peer_decode(const uint8_t *data, size_t size, int rgba8, wuffs_peer_grow grow, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
