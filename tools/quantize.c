/* quantize.c: the palette --dither maps an image onto, chosen from the image's own colours:
 * variance splitting of its colour histogram, refined against the library's own mapping. */
#include "quantize.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The library's full dithering maps a pixel through the cell of its top five bits per
 * channel (32 x 32 x 32 cells) to the palette colour nearest that cell, by the distance
 * dr + dg + db + max(dr, dg, db) between the cell and the colour's own top five bits, the
 * lowest index winning ties. Every pixel of a cell therefore gets the same colour, so the
 * histogram is kept per cell, and the error minimised is the error of the written image. */
enum { CELLS = 32 * 32 * 32, REFINE_PASSES = 16 };

typedef struct cell {
  uint64_t low[3][8]; /* per channel: the cell's pixels by the value of the low three bits */
  uint64_t n;
} cell;

typedef struct moments {
  double n, sum[3], sq[3];
} moments;

typedef struct box {
  int lo, hi; /* its cells: order[lo] to order[hi - 1] */
  int axis;   /* best split: cells whose coordinate on axis is below cut go left */
  int cut;
  double gain; /* squared error that split removes; negative when the box is one cell */
  moments m;
} box;

typedef struct quantizer {
  cell *cells;   /* CELLS entries */
  int *occupied; /* the cells with pixels, k of them */
  int k;
  moments *mom;             /* per occupied cell */
  int *order;               /* occupied cells (positions in occupied), grouped by box */
  int *owner;               /* per occupied cell: the palette entry the library maps it to */
  uint64_t (*hist)[3][256]; /* per entry and channel: pixels by value */
  box boxes[256];
  int n; /* palette entries */
  uint8_t pal[256][3];
} quantizer;

static int coord(int c, int axis) { return (c >> (10 - 5 * axis)) & 31; }

static void add_moments(moments *to, const moments *m) {
  to->n += m->n;
  for (int ch = 0; ch < 3; ch++) {
    to->sum[ch] += m->sum[ch];
    to->sq[ch] += m->sq[ch];
  }
}

static double squared_error(const moments *m) {
  if (m->n <= 0) return 0;
  double e = 0;
  for (int ch = 0; ch < 3; ch++) e += m->sq[ch] - m->sum[ch] * m->sum[ch] / m->n;
  return e;
}

/* ---- the histogram ---------------------------------------------------------------------- */

static int build_cells(quantizer *q, const uint8_t *px, size_t count, int channels) {
  q->cells = calloc(CELLS, sizeof *q->cells);
  if (q->cells == NULL) return -1;
  for (size_t i = 0; i < count; i++, px += channels) {
    cell *c = &q->cells[((px[0] >> 3) << 10) | ((px[1] >> 3) << 5) | (px[2] >> 3)];
    c->n++;
    for (int ch = 0; ch < 3; ch++) c->low[ch][px[ch] & 7]++;
  }
  for (int c = 0; c < CELLS; c++) q->k += q->cells[c].n != 0;
  q->occupied = malloc((size_t)q->k * sizeof *q->occupied);
  q->mom = calloc((size_t)q->k, sizeof *q->mom);
  q->order = malloc((size_t)q->k * sizeof *q->order);
  q->owner = malloc((size_t)q->k * sizeof *q->owner);
  q->hist = malloc(256 * sizeof *q->hist);
  if (!q->occupied || !q->mom || !q->order || !q->owner || !q->hist) return -1;
  int j = 0;
  for (int c = 0; c < CELLS; c++) {
    if (q->cells[c].n == 0) continue;
    moments *m = &q->mom[j];
    m->n = (double)q->cells[c].n;
    for (int ch = 0; ch < 3; ch++)
      for (int v = 0; v < 8; v++) {
        double value = (double)((coord(c, ch) << 3) | v), n = (double)q->cells[c].low[ch][v];
        m->sum[ch] += n * value;
        m->sq[ch] += n * value * value;
      }
    q->order[j] = j;
    q->occupied[j++] = c;
  }
  return 0;
}

/* ---- variance splitting ----------------------------------------------------------------- */

/* Finds the axis-aligned cut of B that removes the most squared error. */
static void find_split(const quantizer *q, box *b) {
  b->gain = -1;
  double whole = squared_error(&b->m);
  for (int axis = 0; axis < 3; axis++) {
    moments slab[32];
    memset(slab, 0, sizeof slab);
    for (int i = b->lo; i < b->hi; i++)
      add_moments(&slab[coord(q->occupied[q->order[i]], axis)], &q->mom[q->order[i]]);
    moments left;
    memset(&left, 0, sizeof left);
    for (int cut = 1; cut < 32; cut++) {
      add_moments(&left, &slab[cut - 1]);
      if (left.n <= 0 || left.n >= b->m.n) continue;
      moments right = b->m;
      right.n -= left.n;
      for (int ch = 0; ch < 3; ch++) {
        right.sum[ch] -= left.sum[ch];
        right.sq[ch] -= left.sq[ch];
      }
      double gain = whole - squared_error(&left) - squared_error(&right);
      if (gain > b->gain) {
        b->gain = gain;
        b->axis = axis;
        b->cut = cut;
      }
    }
  }
}

static void sum_box(const quantizer *q, box *b) {
  memset(&b->m, 0, sizeof b->m);
  for (int i = b->lo; i < b->hi; i++) add_moments(&b->m, &q->mom[q->order[i]]);
  find_split(q, b);
}

static void split_box(quantizer *q, box *b, box *right) {
  int i = b->lo, j = b->hi;
  while (i < j) {
    if (coord(q->occupied[q->order[i]], b->axis) < b->cut) {
      i++;
    } else {
      int t = q->order[i];
      q->order[i] = q->order[--j];
      q->order[j] = t;
    }
  }
  right->lo = i;
  right->hi = b->hi;
  b->hi = i;
  sum_box(q, b);
  sum_box(q, right);
}

/* Splits the histogram into at most MAX boxes, always the split that removes the most
 * squared error next; each box's mean colour starts as a palette entry. */
static void split_histogram(quantizer *q, int max) {
  q->boxes[0].lo = 0;
  q->boxes[0].hi = q->k;
  sum_box(q, &q->boxes[0]);
  q->n = 1;
  while (q->n < max) {
    int best = -1;
    for (int i = 0; i < q->n; i++)
      if (q->boxes[i].gain >= 0 && (best < 0 || q->boxes[i].gain > q->boxes[best].gain)) best = i;
    if (best < 0) break;
    split_box(q, &q->boxes[best], &q->boxes[q->n++]);
  }
  for (int e = 0; e < q->n; e++)
    for (int ch = 0; ch < 3; ch++)
      q->pal[e][ch] = (uint8_t)floor(q->boxes[e].m.sum[ch] / q->boxes[e].m.n + 0.5);
}

/* ---- refinement against the lookup ------------------------------------------------------ */

/* Which entry the library's lookup gives every occupied cell. */
static void assign_cells(quantizer *q) {
  int p5[256][3];
  for (int e = 0; e < q->n; e++)
    for (int ch = 0; ch < 3; ch++) p5[e][ch] = q->pal[e][ch] >> 3;
  for (int i = 0; i < q->k; i++) {
    int c = q->occupied[i], r = coord(c, 0), g = coord(c, 1), b = coord(c, 2);
    int best = INT_MAX, who = 0;
    for (int e = 0; e < q->n; e++) {
      /* the distance is at least twice any one channel's difference */
      int dr = abs(r - p5[e][0]);
      if (2 * dr >= best) continue;
      int dg = abs(g - p5[e][1]);
      if (2 * dg >= best) continue;
      int db = abs(b - p5[e][2]);
      int most = dr > dg ? dr : dg;
      if (db > most) most = db;
      int d = dr + dg + db + most;
      if (d < best) {
        best = d;
        who = e;
      }
    }
    q->owner[i] = who;
  }
}

/* Fills the per-entry histograms from the assignment; returns the total absolute error. */
static uint64_t gather(quantizer *q) {
  memset(q->hist, 0, (size_t)q->n * sizeof *q->hist);
  for (int i = 0; i < q->k; i++) {
    const cell *c = &q->cells[q->occupied[i]];
    for (int ch = 0; ch < 3; ch++) {
      int base = coord(q->occupied[i], ch) << 3;
      for (int v = 0; v < 8; v++) q->hist[q->owner[i]][ch][base + v] += c->low[ch][v];
    }
  }
  uint64_t error = 0;
  for (int e = 0; e < q->n; e++)
    for (int ch = 0; ch < 3; ch++)
      for (int v = 0; v < 256; v++) error += q->hist[e][ch][v] * (uint64_t)abs(v - q->pal[e][ch]);
  return error;
}

static uint64_t entry_pixels(const quantizer *q, int e) {
  uint64_t n = 0;
  for (int v = 0; v < 256; v++) n += q->hist[e][0][v];
  return n;
}

/* The value below which lies no more than half of the pixels and above which no more than
 * half: it minimises the absolute error of the entry's pixels in that channel. */
static uint8_t median(const uint64_t *h, uint64_t n) {
  uint64_t seen = 0;
  for (int v = 0; v < 256; v++) {
    seen += h[v];
    if (2 * seen >= n) return (uint8_t)v;
  }
  return 255;
}

/* An entry no cell maps to moves to the mean of the occupied cell that loses the most to
 * its mapping, when that cell is not where an entry already is. */
static void reseed(quantizer *q, int e, uint8_t *taken) {
  double worst = 0;
  int pick = -1;
  for (int i = 0; i < q->k; i++) {
    int c = q->occupied[i];
    const uint8_t *p = q->pal[q->owner[i]];
    if (taken[i] || ((p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3)) == c) continue;
    double loss = 0;
    for (int ch = 0; ch < 3; ch++) loss += fabs(q->mom[i].sum[ch] / q->mom[i].n - p[ch]);
    loss *= q->mom[i].n;
    if (loss > worst) worst = loss, pick = i;
  }
  if (pick < 0) return;
  taken[pick] = 1;
  for (int ch = 0; ch < 3; ch++)
    q->pal[e][ch] = (uint8_t)floor(q->mom[pick].sum[ch] / q->mom[pick].n + 0.5);
}

/* Alternates the lookup's assignment with moving every entry to the per-channel median of
 * its pixels; keeps the best palette seen, whose pixel counts are left in COUNTS. */
static int refine(quantizer *q, uint64_t *counts) {
  uint8_t best[256][3];
  uint64_t best_error = UINT64_MAX;
  uint8_t *taken = calloc((size_t)q->k, 1);
  if (taken == NULL) return -1;
  for (int pass = 0; pass < REFINE_PASSES; pass++) {
    assign_cells(q);
    uint64_t error = gather(q);
    if (error < best_error) {
      best_error = error;
      memcpy(best, q->pal, sizeof best);
      for (int e = 0; e < q->n; e++) counts[e] = entry_pixels(q, e);
    }
    if (error == 0) break;
    uint8_t before[256][3];
    memcpy(before, q->pal, sizeof before);
    memset(taken, 0, (size_t)q->k);
    for (int e = 0; e < q->n; e++) {
      uint64_t n = entry_pixels(q, e);
      if (n == 0) {
        reseed(q, e, taken);
        continue;
      }
      for (int ch = 0; ch < 3; ch++) q->pal[e][ch] = median(q->hist[e][ch], n);
    }
    if (memcmp(before, q->pal, (size_t)q->n * 3) == 0) break;
  }
  memcpy(q->pal, best, sizeof best);
  free(taken);
  return 0;
}

static void fill_plan(const uint8_t (*pal)[3], const uint64_t *counts, int n, dither_plan *plan) {
  uint64_t most = 1;
  for (int e = 0; e < n; e++)
    if (counts[e] > most) most = counts[e];
  plan->entries = 0;
  for (int e = 0; e < n; e++) {
    if (counts[e] == 0) continue; /* never chosen by the lookup: dropping it changes nothing */
    png_color *p = &plan->palette[plan->entries];
    p->red = pal[e][0];
    p->green = pal[e][1];
    p->blue = pal[e][2];
    /* the histogram's 16 bits hold the counts in proportion, none of them 0 */
    uint64_t h = (uint64_t)((double)counts[e] / (double)most * 65535.0 + 0.5);
    plan->hist[plan->entries++] = (uint16_t)(h < 1 ? 1 : h);
  }
}

int quantize_rgb(const uint8_t *pixels, size_t count, int channels, int max_colors,
                 dither_plan *plan) {
  quantizer *q = calloc(1, sizeof *q);
  int status = -1;
  memset(plan, 0, sizeof *plan);
  if (max_colors < 1) max_colors = 1;
  if (max_colors > 256) max_colors = 256;
  if (q == NULL || build_cells(q, pixels, count, channels) != 0) goto done;
  if (q->k == 0) { /* an empty image: any one colour */
    plan->entries = 1;
    plan->hist[0] = 1;
    status = 0;
    goto done;
  }
  split_histogram(q, max_colors);
  uint64_t counts[256] = {0};
  if (refine(q, counts) != 0) goto done;
  fill_plan((const uint8_t(*)[3])q->pal, counts, q->n, plan);
  status = 0;
done:
  if (q != NULL) {
    free(q->cells);
    free(q->occupied);
    free(q->mom);
    free(q->order);
    free(q->owner);
    free(q->hist);
    free(q);
  }
  return status;
}

/* ---- palette images ---------------------------------------------------------------------- */

/* The distance png_set_dither maps a removed palette index by. */
static int colour_distance(const png_color *a, const png_color *b) {
  return abs(a->red - b->red) + abs(a->green - b->green) + abs(a->blue - b->blue);
}

typedef struct medoids {
  int u;                     /* palette entries the image uses */
  int *dist;                 /* u x u distances */
  uint64_t *w;               /* pixels per used entry */
  uint8_t *kept;             /* per used entry */
  int *near1, *near2, *who1; /* per used entry: nearest and second-nearest kept distance */
} medoids;

static void nearest_kept(medoids *m) {
  for (int i = 0; i < m->u; i++) {
    m->near1[i] = m->near2[i] = INT_MAX;
    m->who1[i] = -1;
    for (int c = 0; c < m->u; c++) {
      if (!m->kept[c]) continue;
      int d = m->dist[i * m->u + c];
      if (d < m->near1[i]) {
        m->near2[i] = m->near1[i];
        m->near1[i] = d;
        m->who1[i] = c;
      } else if (d < m->near2[i]) {
        m->near2[i] = d;
      }
    }
  }
}

/* Greedy start: each next kept entry is the one that lowers the total error most. */
static void build_medoids(medoids *m, int max) {
  for (int i = 0; i < m->u; i++) m->near1[i] = 3 * 255 + 1;
  for (int step = 0; step < max; step++) {
    uint64_t best_gain = 0;
    int pick = -1;
    for (int c = 0; c < m->u; c++) {
      if (m->kept[c]) continue;
      uint64_t gain = 0;
      for (int i = 0; i < m->u; i++) {
        int d = m->dist[i * m->u + c];
        if (d < m->near1[i]) gain += m->w[i] * (uint64_t)(m->near1[i] - d);
      }
      if (pick < 0 || gain > best_gain) best_gain = gain, pick = c;
    }
    if (pick < 0) return; /* every used entry is kept */
    m->kept[pick] = 1;
    for (int i = 0; i < m->u; i++)
      if (m->dist[i * m->u + pick] < m->near1[i]) m->near1[i] = m->dist[i * m->u + pick];
  }
}

/* Exchanges a kept entry for a removed one while that lowers the total error, the best
 * exchange first. */
static void swap_medoids(medoids *m) {
  for (int round = 0; round < 64; round++) {
    nearest_kept(m);
    int64_t best = 0;
    int out = -1, in = -1;
    for (int o = 0; o < m->u; o++) {
      if (m->kept[o]) continue;
      for (int k = 0; k < m->u; k++) {
        if (!m->kept[k]) continue;
        int64_t change = 0;
        for (int i = 0; i < m->u; i++) {
          int d = m->dist[i * m->u + o];
          int now = m->near1[i];
          int then = m->who1[i] == k ? (d < m->near2[i] ? d : m->near2[i]) : (d < now ? d : now);
          change += (int64_t)m->w[i] * (then - now);
        }
        if (change < best) best = change, out = k, in = o;
      }
    }
    if (out < 0) return;
    m->kept[out] = 0;
    m->kept[in] = 1;
  }
}

int quantize_indices(const png_color *palette, int entries, const uint64_t *counts, int max_colors,
                     dither_plan *plan) {
  memset(plan, 0, sizeof *plan);
  if (entries > 256) entries = 256;
  plan->indexed = 1;
  plan->entries = entries;
  memcpy(plan->palette, palette, (size_t)entries * sizeof *palette);
  int used[256], u = 0;
  for (int k = 0; k < entries; k++)
    if (counts[k] != 0) used[u++] = k;
  if (u <= max_colors) {
    for (int i = 0; i < u; i++) plan->hist[used[i]] = 1;
    return 0;
  }
  medoids m = {u,
               malloc((size_t)u * u * sizeof(int)),
               malloc((size_t)u * sizeof(uint64_t)),
               calloc((size_t)u, 1),
               malloc((size_t)u * sizeof(int)),
               malloc((size_t)u * sizeof(int)),
               malloc((size_t)u * sizeof(int))};
  int status = -1;
  if (m.dist && m.w && m.kept && m.near1 && m.near2 && m.who1) {
    for (int i = 0; i < u; i++) {
      m.w[i] = counts[used[i]];
      for (int j = 0; j < u; j++)
        m.dist[i * u + j] = colour_distance(&palette[used[i]], &palette[used[j]]);
    }
    build_medoids(&m, max_colors);
    swap_medoids(&m);
    for (int i = 0; i < u; i++) plan->hist[used[i]] = m.kept[i];
    status = 0;
  }
  free(m.dist);
  free(m.w);
  free(m.kept);
  free(m.near1);
  free(m.near2);
  free(m.who1);
  return status;
}

/* ---- the survey -------------------------------------------------------------------------- */

static void count_indices(const tool_image *img, uint64_t *counts) {
  unsigned depth = img->bit_depth, mask = (1u << depth) - 1;
  for (uint32_t y = 0; y < img->height; y++) {
    const uint8_t *row = img->pixels + (size_t)y * img->rowbytes;
    for (uint32_t x = 0; x < img->width; x++) {
      uint64_t bit = (uint64_t)x * depth;
      counts[(row[bit >> 3] >> (8 - depth - (bit & 7))) & mask]++;
    }
  }
}

int plan_dither(const char *name, const uint8_t *data, size_t size, const read_request *req,
                dither_plan *plan, diag *d) {
  memset(plan, 0, sizeof *plan);
  read_request survey = *req;
  survey.dither_survey = 1;
  tool_image img;
  memset(&img, 0, sizeof img);
  diag sd;
  diag_init(&sd);
  int status = -1;
  if (decode_png(name, data, size, &survey, 1, &img, &sd, NULL, 0) != 0) {
    snprintf(d->error, sizeof d->error, "%s", sd.error);
  } else if (img.color_type == PNG_COLOR_TYPE_PALETTE) {
    uint64_t counts[256] = {0};
    count_indices(&img, counts);
    status = quantize_indices(img.palette, img.num_palette, counts, req->dither, plan);
  } else if ((img.color_type & PNG_COLOR_MASK_COLOR) && img.bit_depth == 8) {
    status =
        quantize_rgb(img.pixels, (size_t)img.width * img.height, img.channels, req->dither, plan);
  } else {
    status = 0; /* grey rows: nothing to dither */
  }
  if (status != 0 && d->error[0] == '\0') snprintf(d->error, sizeof d->error, "out of memory");
  d->failed |= status != 0;
  image_free(&img);
  diag_free(&sd);
  return status;
}
