/* opt_filter.c: per-row filter choices for `vorlix optimize`: each row is filtered five ways
 * and the way a heuristic scores best is handed to the library (png_set_filter) for that row.
 * The library does the filtering that goes into the file; these copies only score. */
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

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

/* ---- a rough price of a row in deflate ------------------------------------------------------ */

/* The rows chosen so far form the stream the compressor will see; a candidate row is priced
 * by a greedy LZ77 parse against the last 32 KiB of it (deflate's window) and against itself,
 * matches at about what deflate spends on a length and a distance, literals at what their
 * frequency so far says. It only ranks the five candidates of a row: the library compresses. */
/* A match of LZ_NICE bytes ends the search, as a long enough match does in deflate. */
enum { LZ_WINDOW = 32768, LZ_HASH_BITS = 15, LZ_CHAIN = 16, LZ_MIN = 4, LZ_NICE = 128 };

typedef struct lz_model {
  uint8_t *stream; /* the last chosen rows with their filter bytes, then room for a candidate */
  size_t length;   /* of the chosen part */
  size_t capacity;
  int32_t head[1 << LZ_HASH_BITS];
  int32_t *prev;                     /* by position modulo the window */
  uint32_t local[1 << LZ_HASH_BITS]; /* the candidate's own positions: generation << 20 | pos */
  int32_t *local_prev;
  uint32_t generation;
  uint32_t counts[256];
  uint32_t total;
  double literal[256]; /* bits */
} lz_model;

static uint32_t lz_hash(const uint8_t *p) {
  uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
  return (v * 2654435761u) >> (32 - LZ_HASH_BITS);
}

static void lz_prices(lz_model *m) {
  for (int b = 0; b < 256; b++)
    m->literal[b] = log2((double)(m->total + 256) / (double)(m->counts[b] + 1));
}

static size_t match_length(const uint8_t *a, const uint8_t *b, size_t most) {
  if (most > 258) most = 258;
  size_t n = 0;
  while (n + 8 <= most) {
    uint64_t x, y;
    memcpy(&x, a + n, 8);
    memcpy(&y, b + n, 8);
    if (x != y) return n + (size_t)(__builtin_ctzll(x ^ y) / 8);
    n += 8;
  }
  while (n < most && a[n] == b[n]) n++;
  return n;
}

/* Prices the N bytes at m->stream + m->length (the candidate, placed there). */
static double lz_price(lz_model *m, size_t n) {
  const uint8_t *base = m->stream;
  size_t start = m->length, end = start + n;
  double bits = 0;
  if (++m->generation >= (1u << 11)) {
    memset(m->local, 0, sizeof m->local);
    m->generation = 1;
  }
  uint32_t g = m->generation << 20;
  for (size_t p = start; p < end;) {
    size_t best = 0, dist = 0;
    if (end - p >= LZ_MIN) {
      uint32_t h = lz_hash(base + p);
      /* in the chosen rows */
      int32_t q = m->head[h];
      for (int c = 0; q >= 0 && c < LZ_CHAIN && best < LZ_NICE && p - (size_t)q <= LZ_WINDOW; c++) {
        size_t len = match_length(base + q, base + p, end - p);
        if (len > best) best = len, dist = p - (size_t)q;
        int32_t next = m->prev[q % LZ_WINDOW];
        if (next >= q) break; /* the slot was reused: the chain has left the window */
        q = next;
      }
      /* earlier in the candidate */
      if (n < (1u << 20)) {
        uint32_t e = m->local[h];
        int32_t first = (e >> 20) == m->generation ? (int32_t)(e & 0xfffff) : -1;
        for (int32_t lq = first, c = 0; lq >= 0 && c < LZ_CHAIN && best < LZ_NICE;
             c++, lq = m->local_prev[lq]) {
          size_t len = match_length(base + start + (size_t)lq, base + p, end - p);
          if (len > best) best = len, dist = p - start - (size_t)lq;
        }
        m->local_prev[p - start] = first;
        m->local[h] = g | (uint32_t)(p - start);
      }
    }
    if (best >= LZ_MIN) {
      bits += 8 + log2((double)dist);
      p += best;
    } else {
      bits += m->literal[base[p]];
      p++;
    }
  }
  return bits;
}

/* Makes room for a candidate of N bytes: the stream keeps the last window or more, moved
 * to the front by a whole number of windows so that positions keep their slots. */
static void lz_make_room(lz_model *m, size_t n) {
  if (m->length + n <= m->capacity) return;
  size_t shift = (m->length - LZ_WINDOW) / LZ_WINDOW * LZ_WINDOW;
  memmove(m->stream, m->stream + shift, m->length - shift);
  m->length -= shift;
  for (size_t i = 0; i < sizeof m->head / sizeof m->head[0]; i++)
    m->head[i] = m->head[i] >= (int32_t)shift ? m->head[i] - (int32_t)shift : -1;
  for (size_t i = 0; i < LZ_WINDOW; i++)
    m->prev[i] = m->prev[i] >= (int32_t)shift ? m->prev[i] - (int32_t)shift : -1;
}

/* Appends the chosen candidate (already at m->stream + m->length) to the stream. */
static void lz_commit(lz_model *m, size_t n) {
  size_t start = m->length;
  for (size_t p = start; p < start + n; p++) {
    m->counts[m->stream[p]]++;
    if (p + LZ_MIN <= start + n) {
      uint32_t h = lz_hash(m->stream + p);
      m->prev[p % LZ_WINDOW] = m->head[h];
      m->head[h] = (int32_t)p;
    }
  }
  m->total += (uint32_t)n;
  m->length += n;
  if (m->total > (1u << 30)) { /* keep the counts in range; the proportions stay */
    m->total = 0;
    for (int b = 0; b < 256; b++) m->total += m->counts[b] /= 2;
  }
  lz_prices(m);
}

/* ---- the growth of a real deflate stream ----------------------------------------------------- */

/* The rows chosen so far go through a deflate stream; each candidate row is compressed on a
 * copy of that stream, which then ends its block, and the candidate that leaves the fewest
 * bits wins. The block's codes are those of the rows before it and the candidate, as in the
 * file; only the rows after it are not seen. Level 6 chose as well as level 9 over the
 * benchmark images at a third of the time (levels 4 and 5 did worse), and memory level 8
 * as well as 9 with a smaller state to copy. Only the three candidates of lowest byte
 * entropy are tried: as good as all five in total over the benchmark images (within 0.2% on
 * each), with three trials per row instead of five. The copies live in one arena, emptied before
 * each copy. */
enum {
  TRIAL_LEVEL = 6,
  TRIAL_MEMORY = 8,
  TRIAL_CANDIDATES = 3,
  TRIAL_ARENA = 1u << 20,
  TRIAL_OUT = 1u << 18
};

typedef struct zarena {
  uint8_t *base;
  size_t used;
  int active; /* allocations come from the arena (for the copies) or the heap (the stream) */
} zarena;

typedef struct trial_model {
  z_stream z; /* the chosen rows */
  zarena arena;
  uint8_t *out; /* output of both, thrown away */
  int ready;
} trial_model;

static voidpf arena_alloc(voidpf opaque, uInt items, uInt size) {
  zarena *a = opaque;
  size_t n = ((size_t)items * size + 63) & ~(size_t)63;
  if (!a->active) return calloc(items, size);
  if (n > TRIAL_ARENA - a->used) return Z_NULL;
  void *p = a->base + a->used;
  a->used += n;
  return p;
}

static void arena_free(voidpf opaque, voidpf p) {
  zarena *a = opaque;
  if (!a->active) free(p);
}

static trial_model *trial_create(void) {
  trial_model *m = calloc(1, sizeof *m);
  if (m == NULL) return NULL;
  m->arena.base = malloc(TRIAL_ARENA);
  m->out = malloc(TRIAL_OUT);
  m->z.zalloc = arena_alloc;
  m->z.zfree = arena_free;
  m->z.opaque = &m->arena;
  if (m->arena.base == NULL || m->out == NULL ||
      deflateInit2(&m->z, TRIAL_LEVEL, Z_DEFLATED, 15, TRIAL_MEMORY, Z_DEFAULT_STRATEGY) != Z_OK) {
    free(m->arena.base), free(m->out), free(m);
    return NULL;
  }
  m->ready = 1;
  return m;
}

static void trial_free(trial_model *m) {
  if (m == NULL) return;
  if (m->ready) deflateEnd(&m->z);
  free(m->arena.base);
  free(m->out);
  free(m);
}

/* Runs S over N bytes with FLUSH, the output thrown away. */
static int trial_feed(trial_model *m, z_stream *s, const uint8_t *b, size_t n, int flush) {
  s->next_in = (Bytef *)b;
  s->avail_in = (uInt)n;
  do {
    s->next_out = m->out;
    s->avail_out = TRIAL_OUT;
    int r = deflate(s, flush);
    if (r != Z_OK && r != Z_BUF_ERROR) return -1;
  } while (s->avail_in > 0 || s->avail_out == 0);
  return 0;
}

/* Bits the stream grows by with the N bytes at B, its block then ended. */
static double trial_price(trial_model *m, const uint8_t *b, size_t n) {
  z_stream c;
  m->arena.used = 0;
  m->arena.active = 1;
  int r = deflateCopy(&c, &m->z);
  m->arena.active = 0;
  if (r != Z_OK) return 0;
  m->arena.active = 1; /* the copy's own allocations, if any */
  r = trial_feed(m, &c, b, n, Z_BLOCK);
  m->arena.active = 0;
  if (r != 0) return 0;
  unsigned pending = 0;
  int bits = 0;
  deflatePending(&c, &pending, &bits);
  return ((double)c.total_out + pending) * 8 + bits;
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

static int channels_of(const opt_layout *l) {
  switch (l->color_type) {
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    default:
      return 1;
  }
}

static lz_model *lz_create(size_t widest) {
  lz_model *m = calloc(1, sizeof *m);
  if (m == NULL) return NULL;
  m->capacity = 4 * (size_t)LZ_WINDOW + widest + 1;
  m->stream = malloc(m->capacity);
  m->prev = malloc(LZ_WINDOW * sizeof *m->prev);
  m->local_prev = malloc((widest + 1) * sizeof *m->local_prev);
  if (m->stream == NULL || m->prev == NULL || m->local_prev == NULL) {
    free(m->stream), free(m->prev), free(m->local_prev), free(m);
    return NULL;
  }
  memset(m->head, 0xff, sizeof m->head);
  memset(m->prev, 0xff, LZ_WINDOW * sizeof *m->prev);
  lz_prices(m);
  return m;
}

static void lz_free(lz_model *m) {
  if (m == NULL) return;
  free(m->stream);
  free(m->prev);
  free(m->local_prev);
  free(m);
}

/* The filter of one row by heuristic H: row-independent scores, the deflate price or the
 * growth of a trial stream. */
static int choose(scorer *s, lz_model *m, trial_model *tm, int h, const uint8_t *raw,
                  const uint8_t *prior, size_t n, size_t bpp, uint8_t *work) {
  double best = 0;
  int chosen = 0;
  if (m != NULL) lz_make_room(m, n + 1);
  int skip[5] = {0, 0, 0, 0, 0};
  if (tm != NULL) { /* the trial stream takes the candidates of lowest byte entropy */
    double e[5];
    for (int f = 0; f < 5; f++) {
      filter_row(f, raw, prior, n, bpp, work);
      e[f] = score_entropy(s, work, n);
    }
    for (int f = 0; f < 5; f++) {
      int better = 0;
      for (int g = 0; g < 5; g++) better += e[g] < e[f] || (e[g] == e[f] && g < f);
      skip[f] = better >= TRIAL_CANDIDATES;
    }
  }
  for (int f = 0; f < 5; f++) {
    double v;
    if (skip[f]) continue;
    if (m != NULL) {
      uint8_t *at = m->stream + m->length;
      at[0] = (uint8_t)f;
      filter_row(f, raw, prior, n, bpp, at + 1);
      v = lz_price(m, n + 1);
    } else if (tm != NULL) {
      work[0] = (uint8_t)f;
      filter_row(f, raw, prior, n, bpp, work + 1);
      v = trial_price(tm, work, n + 1);
    } else {
      filter_row(f, raw, prior, n, bpp, work);
      v = score(s, h, work, n);
    }
    if (f == 0 || v < best || skip[chosen]) best = v, chosen = f;
  }
  if (m != NULL) {
    uint8_t *at = m->stream + m->length;
    at[0] = (uint8_t)chosen;
    filter_row(chosen, raw, prior, n, bpp, at + 1);
    lz_commit(m, n + 1);
  }
  if (tm != NULL) {
    work[0] = (uint8_t)chosen;
    filter_row(chosen, raw, prior, n, bpp, work + 1);
    trial_feed(tm, &tm->z, work, n + 1, Z_NO_FLUSH);
  }
  return chosen;
}

/* ---- the choices of a layout, in parts ------------------------------------------------------ */

/* The trial stream is the slowest heuristic by far; its rows are cut into parts, each chosen
 * on its own stream (so the parts run on separate threads and the choices do not depend on
 * how many there are). A part's stream starts with the window of the rows before it,
 * filtered by the entropy score, as its dictionary. Parts hold at most TRIAL_PART_BYTES,
 * and an image is cut into up to TRIAL_MIN_PARTS parts of at least TRIAL_SMALL_PART: over
 * the benchmark images parts of 2 MiB chose as well as one stream, parts of 512 KiB lost
 * 0.3% on a diagram, parts of 128 KiB of a photograph 0.02%.
 *
 * The deflate price, the fast level's longest heuristic, is cut the same way into parts of
 * PRICE_PART_BYTES (no smaller parts for small images), each starting from that window: its
 * literal prices start afresh in each part, which cost 1.3% on a photograph of 1.2 MB cut
 * into parts of 128 KiB, and nothing over the benchmark images in parts of 2 MiB (0.01%
 * smaller in all). */
enum {
  PRICE_PART_BYTES = 2u << 20,
  TRIAL_PART_BYTES = 2u << 20,
  TRIAL_SMALL_PART = 128u << 10,
  TRIAL_MIN_PARTS = 8,
  DICTIONARY = 32768
};

size_t opt_image_bytes(const opt_layout *l) {
  size_t n = 0;
  for (int p = 0; p < l->num_planes; p++)
    n += (l->plane[p].rowbytes + 1) * (size_t)l->plane[p].height;
  return n;
}

int opt_row_filter_parts(const opt_layout *l, int h) {
  if (h != OPT_ROWS_DEFLATE_TRIAL && h != OPT_ROWS_DEFLATE_PRICE) return 1;
  size_t most = h == OPT_ROWS_DEFLATE_TRIAL ? TRIAL_PART_BYTES : PRICE_PART_BYTES;
  size_t bytes = opt_image_bytes(l), n = (bytes + most - 1) / most;
  size_t small = h == OPT_ROWS_DEFLATE_TRIAL ? bytes / TRIAL_SMALL_PART : 1;
  if (small > TRIAL_MIN_PARTS) small = TRIAL_MIN_PARTS;
  if (n < small) n = small;
  if (n > l->total_rows) n = l->total_rows;
  return n < 1 ? 1 : (int)n;
}

int opt_row_filters_begin(opt_layout *l, int h) {
  if (l->row_filters[h] == NULL) l->row_filters[h] = malloc(l->total_rows ? l->total_rows : 1);
  return l->row_filters[h] != NULL ? 0 : -1;
}

/* Row R of the layout: its bytes, and those of the row above in its pass (ZEROS above a
 * pass's first row). */
static const uint8_t *row_at(const opt_layout *l, size_t r, const uint8_t *zeros,
                             const uint8_t **prior, size_t *n) {
  int p = 0;
  while (r >= l->plane[p].height) r -= l->plane[p++].height;
  const opt_plane *pl = &l->plane[p];
  const uint8_t *raw = pl->data + r * pl->rowbytes;
  *prior = r > 0 ? raw - pl->rowbytes : zeros;
  *n = pl->rowbytes;
  return raw;
}

/* The rows before row R0, about a window of them, filtered by the entropy score, with their
 * filter bytes: into a new buffer *OUT of *SIZE bytes. Returns 0, or -1 when memory runs out. */
static int window_before(const opt_layout *l, size_t r0, scorer *s, const uint8_t *zeros,
                         uint8_t *work, size_t bpp, uint8_t **out, size_t *size) {
  size_t first = r0, bytes = 0;
  while (first > 0 && bytes < DICTIONARY) {
    const uint8_t *prior;
    size_t n;
    row_at(l, --first, zeros, &prior, &n);
    bytes += n + 1;
  }
  uint8_t *dict = malloc(bytes ? bytes : 1);
  if (dict == NULL) return -1;
  size_t at = 0;
  for (size_t r = first; r < r0; r++) {
    const uint8_t *prior;
    size_t n;
    const uint8_t *raw = row_at(l, r, zeros, &prior, &n);
    int f = choose(s, NULL, NULL, OPT_ROWS_ENTROPY, raw, prior, n, bpp, work);
    dict[at] = (uint8_t)f;
    filter_row(f, raw, prior, n, bpp, dict + at + 1);
    at += n + 1;
  }
  *out = dict;
  *size = at;
  return 0;
}

/* Gives TM's stream the window of the rows before row R0 as its dictionary. */
static int prime_trial(trial_model *tm, const opt_layout *l, size_t r0, scorer *s,
                       const uint8_t *zeros, uint8_t *work, size_t bpp) {
  uint8_t *dict;
  size_t at;
  if (window_before(l, r0, s, zeros, work, bpp, &dict, &at) != 0) return -1;
  size_t keep = at < DICTIONARY ? at : DICTIONARY;
  int status = deflateSetDictionary(&tm->z, dict + at - keep, (uInt)keep) == Z_OK ? 0 : -1;
  free(dict);
  return status;
}

/* Gives M the window of the rows before row R0 as the stream chosen so far. */
static int prime_price(lz_model *m, const opt_layout *l, size_t r0, scorer *s, const uint8_t *zeros,
                       uint8_t *work, size_t bpp) {
  uint8_t *dict;
  size_t at;
  if (window_before(l, r0, s, zeros, work, bpp, &dict, &at) != 0) return -1;
  size_t keep = at < DICTIONARY ? at : DICTIONARY;
  memcpy(m->stream, dict + at - keep, keep);
  lz_commit(m, keep);
  free(dict);
  return 0;
}

int opt_row_filters_part(opt_layout *l, int h, int part, int parts) {
  uint8_t *choices = l->row_filters[h];
  size_t r0 = l->total_rows * (size_t)part / (size_t)parts;
  size_t r1 = l->total_rows * (size_t)(part + 1) / (size_t)parts;
  size_t widest = 0;
  for (int p = 0; p < l->num_planes; p++)
    if (l->plane[p].rowbytes > widest) widest = l->plane[p].rowbytes;
  uint8_t *zeros = calloc(1, widest);
  uint8_t *work = malloc(widest + 1);
  scorer *s = calloc(1, sizeof *s);
  lz_model *m = NULL;
  trial_model *tm = NULL;
  int ok = choices && zeros && work && s;
  if (ok && (h == OPT_ROWS_BIGRAMS || h == OPT_ROWS_BIGRAM_ENTROPY)) {
    s->pair_stamp = calloc(65536, sizeof *s->pair_stamp);
    s->pair_count = calloc(65536, sizeof *s->pair_count);
    s->touched = malloc(widest * sizeof *s->touched);
    ok = s->pair_stamp && s->pair_count && s->touched;
  }
  size_t bpp = ((size_t)l->bit_depth * (size_t)channels_of(l) + 7) / 8;
  if (ok && h == OPT_ROWS_DEFLATE_PRICE) {
    m = lz_create(widest);
    ok = m != NULL && (r0 == 0 || prime_price(m, l, r0, s, zeros, work, bpp) == 0);
  }
  if (ok && h == OPT_ROWS_DEFLATE_TRIAL) {
    tm = trial_create();
    ok = tm != NULL && (r0 == 0 || prime_trial(tm, l, r0, s, zeros, work, bpp) == 0);
  }
  for (size_t r = r0; ok && r < r1; r++) {
    const uint8_t *prior;
    size_t n;
    const uint8_t *raw = row_at(l, r, zeros, &prior, &n);
    choices[r] = (uint8_t)choose(s, m, tm, h, raw, prior, n, bpp, work);
  }
  lz_free(m);
  trial_free(tm);
  if (s) {
    free(s->pair_stamp);
    free(s->pair_count);
    free(s->touched);
  }
  free(s);
  free(zeros);
  free(work);
  return ok ? 0 : -1;
}

int opt_row_filters(opt_layout *l, int h) {
  if (l->row_filters[h] != NULL) return 0;
  if (opt_row_filters_begin(l, h) != 0) return -1;
  int parts = opt_row_filter_parts(l, h);
  for (int k = 0; k < parts; k++)
    if (opt_row_filters_part(l, h, k, parts) != 0) return -1;
  return 0;
}
