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

/* Its zlib decoder alone: the stream `src` inflated into `dst`, which it must fill exactly.
 * Returns 0 on success. */
int wuffs_peer_inflate(const uint8_t *src, size_t n, uint8_t *dst, size_t m);
/* The same stream read as a row reader reads it: input handed over in pieces of `piece` bytes,
 * output asked for one row at a time into `row` (rows[i] bytes for row i of `count`). */
int wuffs_peer_inflate_rows(const uint8_t *src, size_t n, size_t piece, const uint32_t *rows,
                            size_t count, uint8_t *row);

#ifdef __cplusplus
}
#endif

#endif
