/* opt_filter.c: per-row filter choices for `vorlix optimize`: each row is filtered five ways
 * and the way a heuristic scores best is handed to the library (png_set_filter) for that row.
 * The library does the filtering that goes into the file; these copies only score. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "optimize.h"

static uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = a + b - c;
  int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

/* The row filtered with PNG filter type F against PRIOR (zeros for a pass's first row). */
static void filter_row(int f, const uint8_t *raw, const uint8_t *prior, size_t n, size_t bpp,
                       uint8_t *out) {
  size_t i;
  switch (f) {
    case 0:
      memcpy(out, raw, n);
      break;
    case 1:
      for (i = 0; i < bpp && i < n; i++) out[i] = raw[i];
      for (; i < n; i++) out[i] = (uint8_t)(raw[i] - raw[i - bpp]);
      break;
    case 2:
      for (i = 0; i < n; i++) out[i] = (uint8_t)(raw[i] - prior[i]);
      break;
    case 3:
      for (i = 0; i < bpp && i < n; i++) out[i] = (uint8_t)(raw[i] - prior[i] / 2);
      for (; i < n; i++) out[i] = (uint8_t)(raw[i] - (raw[i - bpp] + prior[i]) / 2);
      break;
    default:
      for (i = 0; i < bpp && i < n; i++) out[i] = (uint8_t)(raw[i] - prior[i]);
      for (; i < n; i++) out[i] = (uint8_t)(raw[i] - paeth(raw[i - bpp], prior[i], prior[i - bpp]));
      break;
  }
}

/* Scores are "lower is better". */
typedef struct scorer {
  uint32_t counts[256];
  uint16_t *pair_stamp; /* 65536 generations: distinct bigrams */
  uint16_t *pair_count; /* 65536 counters: bigram frequencies */
  uint16_t *touched;    /* the bigrams counted in this row */
  uint16_t generation;
} scorer;

/* Shannon entropy of the bytes, in bits (the row's cost under an order-0 code). */
static double score_entropy(scorer *s, const uint8_t *b, size_t n) {
  memset(s->counts, 0, sizeof s->counts);
  for (size_t i = 0; i < n; i++) s->counts[b[i]]++;
  double sum = 0;
  for (int v = 0; v < 256; v++)
    if (s->counts[v]) sum += s->counts[v] * log2((double)s->counts[v]);
  return (double)n * log2((double)n) - sum;
}

static uint16_t next_generation(scorer *s) {
  if (++s->generation == 0) {
    memset(s->pair_stamp, 0, 65536 * sizeof *s->pair_stamp);
    s->generation = 1;
  }
  return s->generation;
}

/* Distinct byte pairs: rows with few of them leave long matches to the compressor. */
static double score_bigrams(scorer *s, const uint8_t *b, size_t n) {
  uint16_t g = next_generation(s);
  double distinct = 0;
  for (size_t i = 1; i < n; i++) {
    unsigned pair = (unsigned)b[i - 1] << 8 | b[i];
    if (s->pair_stamp[pair] != g) {
      s->pair_stamp[pair] = g;
      distinct++;
    }
  }
  return distinct;
}

/* Entropy of the byte pairs. */
static double score_bigram_entropy(scorer *s, const uint8_t *b, size_t n) {
  if (n < 2) return 0;
  size_t touched = 0;
  for (size_t i = 1; i < n; i++) {
    unsigned pair = (unsigned)b[i - 1] << 8 | b[i];
    if (s->pair_count[pair]++ == 0) s->touched[touched++] = (uint16_t)pair;
  }
  double sum = 0;
  for (size_t t = 0; t < touched; t++) {
    double c = s->pair_count[s->touched[t]];
    sum += c * log2(c);
    s->pair_count[s->touched[t]] = 0;
  }
  double m = (double)(n - 1);
  return m * log2(m) - sum;
}

static double score(scorer *s, int h, const uint8_t *b, size_t n) {
  switch (h) {
    case OPT_ROWS_ENTROPY:
      return score_entropy(s, b, n);
    case OPT_ROWS_BIGRAMS:
      return score_bigrams(s, b, n);
    default:
      return score_bigram_entropy(s, b, n);
  }
}

int opt_row_filters(opt_layout *l, int h) {
  if (l->row_filters[h] != NULL) return 0;
  size_t widest = 0;
  for (int p = 0; p < l->num_planes; p++)
    if (l->plane[p].rowbytes > widest) widest = l->plane[p].rowbytes;
  uint8_t *choices = malloc(l->total_rows ? l->total_rows : 1);
  uint8_t *zeros = calloc(1, widest);
  uint8_t *work = malloc(widest);
  scorer *s = calloc(1, sizeof *s);
  int ok = choices && zeros && work && s;
  if (ok && h != OPT_ROWS_ENTROPY) {
    s->pair_stamp = calloc(65536, sizeof *s->pair_stamp);
    s->pair_count = calloc(65536, sizeof *s->pair_count);
    s->touched = malloc(widest * sizeof *s->touched);
    ok = s->pair_stamp && s->pair_count && s->touched;
  }
  int channels = l->color_type == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                 : l->color_type == PNG_COLOR_TYPE_RGB        ? 3
                 : l->color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                              : 1;
  size_t bpp = ((size_t)l->bit_depth * (size_t)channels + 7) / 8;
  size_t r = 0;
  for (int p = 0; ok && p < l->num_planes; p++) {
    const opt_plane *pl = &l->plane[p];
    for (uint32_t y = 0; y < pl->height; y++, r++) {
      const uint8_t *raw = pl->data + (size_t)y * pl->rowbytes;
      const uint8_t *prior = y > 0 ? raw - pl->rowbytes : zeros;
      double best = 0;
      for (int f = 0; f < 5; f++) {
        filter_row(f, raw, prior, pl->rowbytes, bpp, work);
        double v = score(s, h, work, pl->rowbytes);
        if (f == 0 || v < best) {
          best = v;
          choices[r] = (uint8_t)f;
        }
      }
    }
  }
  if (s) {
    free(s->pair_stamp);
    free(s->pair_count);
    free(s->touched);
  }
  free(s);
  free(zeros);
  free(work);
  if (!ok) {
    free(choices);
    return -1;
  }
  l->row_filters[h] = choices;
  return 0;
}
