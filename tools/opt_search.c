/* opt_search.c: the trials of `vorlix optimize`: each is one layout written by the library with
 * one filter choice, its image data compressed by one deflater with one setting. They run on
 * threads, one write context per thread, and share the smallest result so far so that a trial
 * larger than that is abandoned. */
#include <pthread.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "optimize.h"

/* zlib's strategy numbers, for the settings tables (this file does not include zlib). */
enum { Z_DEFAULT = 0, Z_FILTERED_ = 1, Z_HUFFMAN = 2, Z_RLE_ = 3 };

/* ---- what each level tries ------------------------------------------------------------------ */

typedef struct deflate_setting {
  int deflater, level, strategy, window_bits, mem_level;
} deflate_setting;

#define ZLIB(level, strategy, window, memory) \
  { OPT_ZLIB, level, strategy, window, memory }
#define LIBDEFLATE(level) \
  { OPT_LIBDEFLATE, level, 0, 15, 9 }
#define ZOPFLI(iterations) \
  { OPT_ZOPFLI, iterations, 0, 15, 9 }

typedef struct plan {
  int layouts;        /* how many of the set's layouts */
  const int *filters; /* tried on every layout */
  int num_filters;
  int trial_palettes;       /* the trial stream's choices for palette layouts too */
  int screen;               /* rank the layouts first and drop the hopeless */
  deflate_setting quick;    /* the screen's trials */
  deflate_setting estimate; /* the cheap trial that ranks layout and filter pairs */
  int keep;                 /* pairs that go on to the full trials */
  const deflate_setting *full;
  int num_full;
  int zopfli_last; /* then zopfli on the pair of the smallest full trial (zopfli_iterations) */
} plan;

#define COUNT(a) (int)(sizeof(a) / sizeof((a)[0]))
#define ROWS(h) (OPT_FILTER_ROWS + (h))

static const int fast_filters[] = {0, OPT_FILTER_LIBRARY, ROWS(OPT_ROWS_ENTROPY),
                                   ROWS(OPT_ROWS_DEFLATE_PRICE)};
static const int all_filters[] = {0,
                                  1,
                                  2,
                                  3,
                                  4,
                                  OPT_FILTER_LIBRARY,
                                  ROWS(OPT_ROWS_ENTROPY),
                                  ROWS(OPT_ROWS_BIGRAMS),
                                  ROWS(OPT_ROWS_BIGRAM_ENTROPY),
                                  ROWS(OPT_ROWS_DEFLATE_PRICE),
                                  ROWS(OPT_ROWS_DEFLATE_TRIAL)};

/* With zlib alone. Chosen by trying every pair with every setting on the benchmark images:
 * ranked by a level-6 trial with the filtered strategy, the best two pairs with the filtered
 * strategy at memory level 9 and the default one at memory level 8 came within 0.01% of the
 * smallest total, at a tenth of the trials; the fast level's four filters, ranked at level 1,
 * within 0.06%. */
static const deflate_setting zlib_full[] = {ZLIB(9, Z_FILTERED_, 15, 9), ZLIB(9, Z_DEFAULT, 15, 8)};
static const deflate_setting zlib_max[] = {
    ZLIB(9, Z_DEFAULT, 15, 9),   ZLIB(9, Z_FILTERED_, 15, 9), ZLIB(9, Z_DEFAULT, 15, 8),
    ZLIB(9, Z_FILTERED_, 15, 8), ZLIB(9, Z_DEFAULT, 15, 7),   ZLIB(9, Z_FILTERED_, 15, 7),
    ZLIB(9, Z_RLE_, 15, 9),      ZLIB(9, Z_HUFFMAN, 15, 9),   ZLIB(8, Z_DEFAULT, 15, 9),
    ZLIB(8, Z_FILTERED_, 15, 9), ZLIB(9, Z_DEFAULT, 14, 9),   ZLIB(9, Z_FILTERED_, 14, 9),
    ZLIB(7, Z_DEFAULT, 15, 9),   ZLIB(7, Z_FILTERED_, 15, 9)};

/* With libdeflate and zopfli: libdeflate's level 1 screens and ranks at the fast level, its
 * level 5 ranks above it; the final streams are libdeflate's level 10 (fast), level 12
 * (default) and zopfli (max). Over the benchmark images libdeflate's levels 10 to 12, whose
 * parser looks for the cheapest path through the matches, came 4% below its level 9 and
 * below zlib's level 9; a second pair for level 12 took 0.2% off at a third more time.
 *
 * The max level gives level 12 to the two best pairs and zopfli to the better of them: level
 * 5 ranks the pairs poorly for zopfli (on two photographs one filter throughout beat the
 * per-row choices by 1% under zopfli, 0.3% apart at level 5), level 12 ranked them as zopfli
 * did on each image tried. */
static const deflate_setting fast_final[] = {LIBDEFLATE(10)};
static const deflate_setting default_final[] = {LIBDEFLATE(12)};
static const deflate_setting libdeflate_max[] = {LIBDEFLATE(12)};

/* Zopfli's first pass, which finds the matches, takes most of its time (on a painting of
 * 6.6 MB 35 s of the 56 s that 15 iterations took); each further iteration costs a tenth to a
 * twentieth of it. On image data that compresses to less than a quarter the iterations after
 * the fifth gained little (0.04% on a diagram of 25 MB, for twice the time), on photographs
 * and paintings they made the gain (0.5% from 5 to 15, where 5 were barely below libdeflate's
 * level 12); small images take 15 in any case. */
enum { ZOPFLI_SMALL = 256 << 10, ZOPFLI_FEW = 5, ZOPFLI_MANY = 15 };

static int zopfli_iterations(size_t bytes, size_t compressed) {
  if (bytes <= ZOPFLI_SMALL) return ZOPFLI_MANY;
  return compressed < bytes / 4 ? ZOPFLI_FEW : ZOPFLI_MANY;
}

static void get_plan(enum opt_level level, plan *p) {
  const int libdeflate = opt_deflater_available(OPT_LIBDEFLATE);
  const int zopfli = opt_deflater_available(OPT_ZOPFLI);
  memset(p, 0, sizeof *p);
  p->filters = all_filters, p->num_filters = COUNT(all_filters);
  p->screen = 1;
  p->quick =
      libdeflate ? (deflate_setting)LIBDEFLATE(1) : (deflate_setting)ZLIB(1, Z_DEFAULT, 15, 9);
  p->full = zlib_full, p->num_full = COUNT(zlib_full);
  switch (level) {
    case OPT_FAST: /* the plain layout and one palette */
      p->layouts = 2;
      p->filters = fast_filters, p->num_filters = COUNT(fast_filters);
      p->estimate = p->quick;
      p->keep = 1;
      if (libdeflate) p->full = fast_final, p->num_full = COUNT(fast_final);
      break;
    case OPT_DEFAULT:
      p->layouts = 4;
      p->estimate = libdeflate ? (deflate_setting)LIBDEFLATE(5)
                               : (deflate_setting)ZLIB(6, Z_FILTERED_, 15, 9);
      p->keep = libdeflate ? 1 : 2;
      if (libdeflate) p->full = default_final, p->num_full = COUNT(default_final);
      break;
    case OPT_MAX: /* every layout */
      p->layouts = OPT_MAX_LAYOUTS;
      p->estimate = libdeflate ? (deflate_setting)LIBDEFLATE(5)
                               : (deflate_setting)ZLIB(6, Z_FILTERED_, 15, 9);
      if (zopfli) { /* the two best pairs, then zopfli on the better */
        p->keep = 2;
        if (libdeflate) p->full = default_final, p->num_full = COUNT(default_final);
        p->zopfli_last = 1;
        break;
      }
      /* without zopfli every pair, with the trial stream's choices on palettes too */
      p->screen = 0;
      p->trial_palettes = 1;
      if (libdeflate) {
        p->keep = 1000;
        p->full = libdeflate_max, p->num_full = COUNT(libdeflate_max);
      } else {
        p->keep = 1000;
        p->full = zlib_max, p->num_full = COUNT(zlib_max);
      }
      break;
  }
}

/* Whether the plan tries FILTER on L: the trial stream's choices are left out on palette
 * layouts (but at the max level without zopfli), where the benchmark images won with no
 * filter and the trial stream found nothing smaller at several times the time of the other
 * heuristics. */
static int tried(const plan *p, const opt_layout *l, int filter) {
  return filter != ROWS(OPT_ROWS_DEFLATE_TRIAL) || p->trial_palettes ||
         l->color_type != PNG_COLOR_TYPE_PALETTE;
}

/* A rough time for a trial over N bytes, to show progress by: the write and the deflater. */
static double trial_cost(const deflate_setting *d, size_t n) {
  double per_byte;
  switch (d->deflater) {
    case OPT_LIBDEFLATE:
      per_byte = d->level <= 4 ? 2 : d->level <= 9 ? 8 : 40;
      break;
    case OPT_ZOPFLI: /* the first pass most of it */
      per_byte = 600 + 30.0 * d->level;
      break;
    default:
      per_byte = d->level <= 3 ? 6 : d->level <= 6 ? 20 : 40;
      break;
  }
  return (per_byte + 3) * (double)n;
}

/* ---- workers -------------------------------------------------------------------------------- */

typedef struct search search;

typedef struct worker {
  search *s;
  png_struct *png;
  png_info *info;
  diag d;
  /* the image data of one layout and filter pair, as the library wrote it */
  int layout, filter; /* -1: none yet */
  membuf written;     /* the library's stream, uncompressed */
  size_t head, tail;  /* written[0, head) comes before the image data, [tail, size) after */
  membuf rows;        /* the image data, inflated */
  membuf z;           /* a compressed stream */
  membuf out;         /* a whole PNG stream */
  opt_deflaters deflaters;
} worker;

typedef void (*job_fn)(search *s, worker *w, size_t index);

typedef struct rows_part {
  int layout, h, part, parts;
} rows_part;

/* One job of a batch of trials: a trial (index into the log) or a part of it. */
typedef struct unit {
  size_t trial, part;
} unit;

/* The parts of a trial compressed in parts, and how many are done. */
typedef struct pieces {
  opt_bits *bits;
  size_t count, done;
} pieces;

struct search {
  opt_layout_set *set;
  opt_trial *log; /* every trial, in the order of the stages */
  size_t log_count, log_cap;
  unit *units;     /* the batch being run */
  pieces *pieces;  /* by trial index, for the batch being run */
  int exact;       /* the batch's trials are run in full (rankings) */
  rows_part *rows; /* the parts of the per-row choices to make */
  pthread_mutex_t lock;
  pthread_cond_t progress;
  /* guarded by lock */
  size_t best;     /* size of the smallest finished stream, or the caller's bound */
  long best_index; /* -1: none yet */
  membuf best_png;
  size_t next, done, total;
  double work_done, work_total; /* for the progress shown */
  size_t trials_done;
  int failed;
  char error[256];
  /* the job being run */
  job_fn job;
  worker *workers;
  int num_workers;
};

static size_t current_best(search *s) {
  pthread_mutex_lock(&s->lock);
  size_t b = s->best;
  pthread_mutex_unlock(&s->lock);
  return b;
}

static void sink_write(png_struct *png, const uint8_t *data, uint32_t length) {
  worker *w = png_get_io_ptr(png);
  if (membuf_append(&w->written, data, length) != 0) png_error(png, "Out of Memory");
}

static void sink_flush(png_struct *png) { (void)png; }

static void fill_info(png_info *info, const opt_layout *l) {
  memset(info, 0, sizeof *info);
  info->width = l->width;
  info->height = l->height;
  info->bit_depth = l->bit_depth;
  info->color_type = l->color_type;
  info->interlace_type = l->interlace;
  info->valid = l->valid;
  info->palette = (png_color *)l->palette; /* only read by the writer */
  info->num_palette = (uint16_t)l->num_palette;
  info->trans = (uint8_t *)l->trans;
  info->num_trans = (uint16_t)l->num_trans;
  info->trans_values = l->trans_values;
  info->background = l->background;
  info->hist = (uint16_t *)l->hist;
  info->sig_bit = l->sig_bit;
}

/* The filter for row R of a trial with per-row CHOICES. The library keeps the previous row
 * only when the first row is written with Up, Average or Paeth, and later rows can use those
 * only then; against the zero row above the first, Up filters as None does and Paeth as Sub,
 * so the first row takes those in their place. */
static uint8_t row_filter(const uint8_t *choices, size_t r) {
  uint8_t f = choices[r];
  if (r == 0 && f < 2) f = f == 0 ? 2 : 4;
  return f;
}

/* Has the library write layout L with FILTER, uncompressed, into w->written. Returns 0, or -1
 * (the worker's diag holds the message). */
static int write_layout(worker *w, const opt_layout *l, int filter) {
  w->written.size = 0;
  diag_free(&w->d);
  diag_init(&w->d);
  if (w->png == NULL) {
    w->png = png_create_write_struct(PNG_VORLIX_VER_STRING, &w->d, tool_error_fn, tool_warning_fn);
    if (w->png != NULL) w->info = png_create_info_struct(w->png);
    if (w->png == NULL || w->info == NULL) {
      if (w->png != NULL) png_destroy_write_struct(&w->png, NULL);
      snprintf(w->d.error, sizeof w->d.error, "cannot create a write context");
      w->d.failed = 1;
      return -1;
    }
    if (setjmp(w->png->jmpbuf)) return -1;
  } else {
    if (setjmp(w->png->jmpbuf)) return -1;
    /* the same context, emptied and made ready for the next image */
    png_write_destroy(w->png);
    png_write_init(w->png);
    png_set_error_fn(w->png, &w->d, tool_error_fn, tool_warning_fn);
  }
  png_struct *png = w->png;
  png_set_write_fn(png, w, sink_write, sink_flush);
  png_set_compression_level(png, 0);
  png_set_filter(png, 0, filter < OPT_FILTER_LIBRARY ? (uint8_t)filter : 0xF8);
  fill_info(w->info, l);
  png_write_info(png, w->info);
  const uint8_t *choices =
      filter >= OPT_FILTER_ROWS ? l->row_filters[filter - OPT_FILTER_ROWS] : NULL;
  size_t r = 0;
  for (int p = 0; p < l->num_planes; p++) {
    const opt_plane *pl = &l->plane[p];
    for (uint32_t y = 0; y < pl->height; y++, r++) {
      if (choices != NULL) png_set_filter(png, 0, row_filter(choices, r));
      png_write_row(png, pl->data + (size_t)y * pl->rowbytes);
    }
  }
  png_write_end(png, NULL);
  /* the description is the tool's own: a warning means it wrote something it should not */
  if (w->d.warnings.count > 0) {
    snprintf(w->d.error, sizeof w->d.error, "%s", w->d.warnings.items[0]);
    w->d.failed = 1;
    return -1;
  }
  return 0;
}

/* The image data of T's layout and filter in w->rows, made unless the worker has it. */
static int get_rows(worker *w, const opt_trial *t) {
  if (w->layout == t->layout && w->filter == t->filter) return 0;
  const opt_layout *l = &w->s->set->items[t->layout];
  w->layout = w->filter = -1;
  if (write_layout(w, l, t->filter) != 0) return -1;
  if (opt_image_data(w->written.data, w->written.size, opt_image_bytes(l), &w->head, &w->tail,
                     &w->rows) != 0) {
    snprintf(w->d.error, sizeof w->d.error, "the library's image data is not what was written");
    w->d.failed = 1;
    return -1;
  }
  w->layout = t->layout, w->filter = t->filter;
  return 0;
}

/* The size of the PNG stream with a compressed stream of Z bytes. */
static size_t stream_size(const worker *w, size_t z) {
  return w->head + 12 + z + (w->written.size - w->tail);
}

/* The PNG stream with w->z as its image data, in w->out. */
static int make_png(worker *w) {
  if (opt_with_image_data(w->written.data, w->head, w->tail, w->written.size, &w->z, &w->out) == 0)
    return 0;
  snprintf(w->d.error, sizeof w->d.error, "out of memory");
  w->d.failed = 1;
  return -1;
}

/* Runs trial T: its size, or SIZE_MAX when it was larger than BOUND (abandoned) or failed
 * (then the worker's diag holds the message). With KEEP the stream is left in w->out. */
static size_t run_trial(worker *w, const opt_trial *t, size_t bound, int keep) {
  if (get_rows(w, t) != 0) return SIZE_MAX;
  size_t overhead = stream_size(w, 0);
  if (bound < overhead) return SIZE_MAX;
  int r = opt_deflate(&w->deflaters, t, w->rows.data, w->rows.size, bound - overhead, &w->z);
  if (r != 0) {
    if (r < 0) {
      snprintf(w->d.error, sizeof w->d.error, "the deflater failed (out of memory?)");
      w->d.failed = 1;
    }
    return SIZE_MAX;
  }
  if (keep && make_png(w) != 0) return SIZE_MAX;
  return stream_size(w, w->z.size);
}

static void worker_free(worker *w) {
  if (w->png != NULL) png_destroy_write_struct(&w->png, &w->info);
  diag_free(&w->d);
  membuf_free(&w->written);
  membuf_free(&w->rows);
  membuf_free(&w->z);
  membuf_free(&w->out);
  opt_deflaters_free(&w->deflaters);
}

/* ---- running jobs on threads ---------------------------------------------------------------- */

typedef struct progress_sink {
  opt_progress_fn fn;
  void *arg;
} progress_sink;

static void show_progress(search *s, const progress_sink *ps) {
  if (ps->fn == NULL) return;
  pthread_mutex_lock(&s->lock);
  double part = s->work_total > 0 ? s->work_done / s->work_total : 0;
  size_t best = s->best, trials = s->trials_done;
  pthread_mutex_unlock(&s->lock);
  ps->fn(ps->arg, (unsigned)(part >= 1 ? 100 : 100 * part), trials, best);
}

static void *worker_main(void *arg) {
  worker *w = arg;
  search *s = w->s;
  for (;;) {
    pthread_mutex_lock(&s->lock);
    size_t i = s->failed ? s->total : s->next++;
    pthread_mutex_unlock(&s->lock);
    if (i >= s->total) break;
    s->job(s, w, i);
    pthread_mutex_lock(&s->lock);
    s->done++;
    pthread_cond_signal(&s->progress);
    pthread_mutex_unlock(&s->lock);
  }
  return NULL;
}

/* Runs JOB for indices 0 to N - 1 on the workers; progress is shown from this thread. */
static int run_jobs(search *s, job_fn job, size_t n, const progress_sink *ps) {
  s->job = job;
  s->next = s->done = 0;
  s->total = n;
  int threads = s->num_workers < (int)n ? s->num_workers : (int)n;
  if (threads <= 1) {
    for (size_t i = 0; i < n && !s->failed; i++) {
      job(s, &s->workers[0], i);
      s->done = i + 1;
      show_progress(s, ps);
    }
    return s->failed ? -1 : 0;
  }
  pthread_t *ids = calloc((size_t)threads, sizeof *ids);
  if (ids == NULL) return -1;
  int started = 0;
  for (; started < threads; started++)
    if (pthread_create(&ids[started], NULL, worker_main, &s->workers[started]) != 0) break;
  if (started == 0) { /* no thread at all: run here */
    free(ids);
    s->num_workers = 1;
    return run_jobs(s, job, n, ps);
  }
  pthread_mutex_lock(&s->lock);
  while (s->done < n && !(s->failed && s->done >= s->next)) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 100000000;
    if (until.tv_nsec >= 1000000000) until.tv_sec++, until.tv_nsec -= 1000000000;
    pthread_cond_timedwait(&s->progress, &s->lock, &until);
    pthread_mutex_unlock(&s->lock);
    show_progress(s, ps);
    pthread_mutex_lock(&s->lock);
  }
  pthread_mutex_unlock(&s->lock);
  for (int i = 0; i < started; i++) pthread_join(ids[i], NULL);
  free(ids);
  return s->failed ? -1 : 0;
}

static void fail(search *s, const char *message) {
  pthread_mutex_lock(&s->lock);
  if (!s->failed) snprintf(s->error, sizeof s->error, "%s", message);
  s->failed = 1;
  pthread_mutex_unlock(&s->lock);
}

/* ---- the jobs ------------------------------------------------------------------------------- */

static void finish_work(search *s, const opt_trial *t, double work) {
  pthread_mutex_lock(&s->lock);
  s->work_done += work;
  s->trials_done += t != NULL;
  pthread_mutex_unlock(&s->lock);
}

static const deflate_setting *setting_of(const opt_trial *t, deflate_setting *d) {
  *d = (deflate_setting){t->deflater, t->level, t->strategy, t->window_bits, t->mem_level};
  return d;
}

/* A stream that finished at SIZE, in w->out: the best so far when it is the smallest, or as
 * small as the best and listed first. */
static void offer(search *s, worker *w, size_t i, size_t size) {
  pthread_mutex_lock(&s->lock);
  if (size < s->best || (size == s->best && (s->best_index < 0 || (long)i < s->best_index))) {
    s->best = size;
    s->best_index = (long)i;
    membuf swap = s->best_png;
    s->best_png = w->out;
    w->out = swap;
  }
  pthread_mutex_unlock(&s->lock);
}

static void trial_job(search *s, worker *w, size_t k) {
  const unit *u = &s->units[k];
  opt_trial *t = &s->log[u->trial];
  deflate_setting d;
  size_t bytes = opt_image_bytes(&s->set->items[t->layout]);
  pieces *pc = s->pieces != NULL ? &s->pieces[u->trial] : NULL;
  if (pc != NULL && pc->count > 1) {
    /* one part; the last part done joins them */
    int ok = get_rows(w, t) == 0 && opt_deflate_part(&w->deflaters, t, w->rows.data, w->rows.size,
                                                     u->part, &pc->bits[u->part]) == 0;
    if (!ok) {
      fail(s, w->d.failed ? w->d.error : "the deflater failed (out of memory?)");
      return;
    }
    pthread_mutex_lock(&s->lock);
    int last = ++pc->done == pc->count;
    pthread_mutex_unlock(&s->lock);
    finish_work(s, last ? t : NULL, trial_cost(setting_of(t, &d), bytes) / (double)pc->count);
    if (!last) return;
    if (opt_deflate_join(pc->bits, pc->count, w->rows.data, w->rows.size, &w->z) != 0 ||
        make_png(w) != 0) {
      fail(s, "out of memory");
      return;
    }
    t->size = stream_size(w, w->z.size);
    offer(s, w, u->trial, t->size);
    return;
  }
  t->size = run_trial(w, t, s->exact ? SIZE_MAX : current_best(s), !s->exact);
  finish_work(s, t, trial_cost(setting_of(t, &d), bytes));
  if (t->size == SIZE_MAX) {
    /* abandoned trials are expected; a failure is not */
    if (w->d.failed) fail(s, w->d.error);
    return;
  }
  if (!s->exact) offer(s, w, u->trial, t->size);
}

static void rows_job(search *s, worker *w, size_t i) {
  (void)w;
  const rows_part *r = &s->rows[i];
  if (opt_row_filters_part(&s->set->items[r->layout], r->h, r->part, r->parts) != 0)
    fail(s, "out of memory");
}

/* ---- the trials of a plan ------------------------------------------------------------------- */

static int same_setting(const opt_trial *t, const deflate_setting *d) {
  return t->deflater == d->deflater && t->level == d->level &&
         (d->deflater != OPT_ZLIB ||
          (t->strategy == d->strategy && t->window_bits == d->window_bits &&
           t->mem_level == d->mem_level));
}

/* The trial of LAYOUT, FILTER and D already run for STAGE, or -1: a ranking needs the size,
 * a full trial the stream offered as the best. */
static long find_trial(const search *s, int stage, int layout, int filter,
                       const deflate_setting *d) {
  for (size_t i = 0; i < s->log_count; i++) {
    const opt_trial *t = &s->log[i];
    if (t->layout == layout && t->filter == filter && same_setting(t, d) &&
        (stage < 2 ? t->size != SIZE_MAX : t->stage == 2))
      return (long)i;
  }
  return -1;
}

/* Appends the trial to the log unless it has been run; 1 when appended, -1 when memory runs
 * out. */
static int add_trial(search *s, int stage, int layout, int filter, const deflate_setting *d) {
  if (find_trial(s, stage, layout, filter, d) >= 0) return 0;
  if (s->log_count == s->log_cap) {
    size_t cap = s->log_cap ? 2 * s->log_cap : 64;
    opt_trial *log = realloc(s->log, cap * sizeof *log);
    if (log == NULL) return -1;
    s->log = log, s->log_cap = cap;
  }
  s->log[s->log_count++] =
      (opt_trial){stage,       layout,         filter,       d->deflater, d->level,
                  d->strategy, d->window_bits, d->mem_level, SIZE_MAX};
  return 1;
}

/* Runs the trials from log[FIRST] on: in full (EXACT) or bounded by the best. */
static int run_trials(search *s, size_t first, int exact, const progress_sink *ps) {
  size_t n = 0;
  for (size_t i = first; i < s->log_count; i++) {
    const opt_trial *t = &s->log[i];
    n += opt_deflate_parts(t, opt_image_bytes(&s->set->items[t->layout]));
  }
  if (n == 0) return 0;
  s->units = calloc(n, sizeof *s->units);
  s->pieces = calloc(s->log_count, sizeof *s->pieces);
  int status = s->units != NULL && s->pieces != NULL ? 0 : -1;
  size_t k = 0;
  for (size_t i = first; status == 0 && i < s->log_count; i++) {
    const opt_trial *t = &s->log[i];
    size_t parts = opt_deflate_parts(t, opt_image_bytes(&s->set->items[t->layout]));
    if (parts > 1) {
      s->pieces[i].bits = calloc(parts, sizeof *s->pieces[i].bits);
      s->pieces[i].count = parts;
      if (s->pieces[i].bits == NULL) status = -1;
    }
    for (size_t p = 0; p < parts; p++) s->units[k++] = (unit){i, p};
  }
  s->exact = exact;
  if (status == 0) status = run_jobs(s, trial_job, n, ps);
  for (size_t i = 0; s->pieces != NULL && i < s->log_count; i++) {
    for (size_t p = 0; p < s->pieces[i].count && s->pieces[i].bits; p++)
      membuf_free(&s->pieces[i].bits[p].data);
    free(s->pieces[i].bits);
  }
  free(s->pieces);
  free(s->units);
  s->pieces = NULL;
  s->units = NULL;
  return status;
}

/* The size of the trial of LAYOUT, FILTER and D in the log (SIZE_MAX if none). */
static size_t size_of(const search *s, int layout, int filter, const deflate_setting *d) {
  long i = find_trial(s, 0, layout, filter, d);
  return i < 0 ? SIZE_MAX : s->log[i].size;
}

/* The work a plan may take at most, to show progress against: every layout kept, every
 * trial run. */
static double plan_work(const search *s, const plan *p) {
  int layouts = s->set->count < p->layouts ? s->set->count : p->layouts;
  double work = 0, widest = 0;
  int pairs = 0;
  for (int l = 0; l < layouts; l++) {
    double bytes = (double)opt_image_bytes(&s->set->items[l]);
    if (bytes > widest) widest = bytes;
    if (p->screen && layouts > 1) work += 2 * trial_cost(&p->quick, (size_t)bytes);
    for (int f = 0; f < p->num_filters; f++)
      if (tried(p, &s->set->items[l], p->filters[f])) {
        work += trial_cost(&p->estimate, (size_t)bytes);
        pairs++;
      }
  }
  int kept = p->keep < pairs ? p->keep : pairs;
  for (int d = 0; d < p->num_full; d++) work += kept * trial_cost(&p->full[d], (size_t)widest);
  if (p->zopfli_last) {
    deflate_setting z = ZOPFLI(ZOPFLI_MANY);
    work += trial_cost(&z, (size_t)widest);
  }
  return work;
}

/* Whether the per-row choices of the plan's filter number F on L (a heuristic's) are those of
 * a heuristic before it in the plan: the trial would write the same rows. Several heuristics
 * often choose no filter on every row of a palette image. (Such choices are not the plain
 * filter: the first row takes Up for None, see row_filter.) */
static int same_as_earlier(const plan *p, const opt_layout *l, int f) {
  if (p->filters[f] < OPT_FILTER_ROWS) return 0;
  const uint8_t *mine = l->row_filters[p->filters[f] - OPT_FILTER_ROWS];
  for (int g = 0; g < f; g++) {
    int other = p->filters[g];
    if (other >= OPT_FILTER_ROWS && tried(p, l, other) &&
        memcmp(mine, l->row_filters[other - OPT_FILTER_ROWS], l->total_rows) == 0)
      return 1;
  }
  return 0;
}

typedef struct pair {
  int layout, filter;
  size_t size;
} pair;

/* Stage 0: each layout with no filter and with the library's choice at the quick setting. A
 * layout whose best is more than a fifth above the best layout's is not tried further: over
 * the benchmark images such a layout (RGB for a palette image, say) never came within 40%
 * once all was tried, while the layouts that won were within 7% here. */
static int screen_layouts(search *s, const plan *p, int layouts, int *active,
                          const progress_sink *ps) {
  size_t first = s->log_count;
  for (int l = 0; l < layouts; l++)
    if (add_trial(s, 0, l, 0, &p->quick) < 0 ||
        add_trial(s, 0, l, OPT_FILTER_LIBRARY, &p->quick) < 0)
      return -1;
  if (run_trials(s, first, 1, ps) != 0) return -1;
  size_t best = SIZE_MAX, of[OPT_MAX_LAYOUTS];
  for (int l = 0; l < layouts; l++) {
    size_t a = size_of(s, l, 0, &p->quick), b = size_of(s, l, OPT_FILTER_LIBRARY, &p->quick);
    of[l] = a < b ? a : b;
    if (of[l] < best) best = of[l];
  }
  for (int l = 0; l < layouts; l++) active[l] = of[l] <= best + best / 5;
  return 0;
}

/* The per-row choices the plan uses, each made once: whole ones first, then those in parts,
 * so that the parts fill the threads the whole ones leave. */
static int make_row_choices(search *s, const plan *p, int layouts, const int *active) {
  opt_layout_set *set = s->set;
  size_t n = 0, most = 0;
  for (int l = 0; l < layouts; l++)
    for (int f = 0; active[l] && f < p->num_filters; f++)
      if (p->filters[f] >= OPT_FILTER_ROWS && tried(p, &set->items[l], p->filters[f]))
        most += (size_t)opt_row_filter_parts(&set->items[l], p->filters[f] - OPT_FILTER_ROWS);
  free(s->rows);
  s->rows = calloc(most ? most : 1, sizeof *s->rows);
  if (s->rows == NULL) return -1;
  for (int split = 0; split < 2; split++)
    for (int l = 0; l < layouts; l++)
      for (int f = 0; active[l] && f < p->num_filters; f++) {
        if (p->filters[f] < OPT_FILTER_ROWS || !tried(p, &set->items[l], p->filters[f])) continue;
        int h = p->filters[f] - OPT_FILTER_ROWS;
        int parts = opt_row_filter_parts(&set->items[l], h);
        if ((parts > 1) != split || set->items[l].row_filters[h] != NULL) continue;
        if (opt_row_filters_begin(&set->items[l], h) != 0) return -1;
        for (int k = 0; k < parts; k++) s->rows[n++] = (rows_part){l, h, k, parts};
      }
  progress_sink quiet = {NULL, NULL};
  return run_jobs(s, rows_job, n, &quiet);
}

/* Smallest first; equal sizes keep the plan's order. */
static void sort_by_size(pair *t, size_t n) {
  for (size_t i = 1; i < n; i++) {
    pair v = t[i];
    size_t j = i;
    for (; j > 0 && t[j - 1].size > v.size; j--) t[j] = t[j - 1];
    t[j] = v;
  }
}

/* Zopfli on the layout and filter of the smallest full trial so far, by any deflater, with
 * iterations by the size of the image data and how well it compressed there. When every full
 * trial was abandoned (the input is smaller than they were), on the best ranked pair. */
static int zopfli_best_pair(search *s, const progress_sink *ps) {
  long best = -1;
  for (int stage = 2; best < 0 && stage >= 0; stage--)
    for (size_t i = 0; i < s->log_count; i++)
      if (s->log[i].stage == stage && s->log[i].size != SIZE_MAX &&
          (best < 0 || s->log[i].size < s->log[best].size))
        best = (long)i;
  if (best < 0) return 0;
  const opt_trial *t = &s->log[best];
  deflate_setting z = ZOPFLI(ZOPFLI_MANY);
  z.level = zopfli_iterations(opt_image_bytes(&s->set->items[t->layout]), t->size);
  size_t first = s->log_count;
  if (add_trial(s, 2, t->layout, t->filter, &z) < 0) return -1;
  return run_trials(s, first, 0, ps);
}

static int run_plan(search *s, const plan *p, const progress_sink *ps) {
  opt_layout_set *set = s->set;
  double work = plan_work(s, p), work_at = s->work_done;
  int layouts = set->count < p->layouts ? set->count : p->layouts;
  int active[OPT_MAX_LAYOUTS];
  for (int l = 0; l < OPT_MAX_LAYOUTS; l++) active[l] = 1;
  if (p->screen && layouts > 1 && screen_layouts(s, p, layouts, active, ps) != 0) return -1;
  if (make_row_choices(s, p, layouts, active) != 0) return -1;

  /* every layout left with every filter, ranked by a cheap trial */
  pair *pairs = calloc((size_t)layouts * (size_t)p->num_filters, sizeof *pairs);
  if (pairs == NULL) return -1;
  size_t n = 0;
  for (int l = 0; l < layouts; l++)
    for (int f = 0; active[l] && f < p->num_filters; f++)
      if (tried(p, &set->items[l], p->filters[f]) && !same_as_earlier(p, &set->items[l], f))
        pairs[n++] = (pair){l, p->filters[f], 0};
  int status = 0;
  if ((size_t)p->keep < n) {
    size_t first = s->log_count;
    for (size_t i = 0; status == 0 && i < n; i++)
      if (add_trial(s, 1, pairs[i].layout, pairs[i].filter, &p->estimate) < 0) status = -1;
    if (status == 0) status = run_trials(s, first, 1, ps);
    for (size_t i = 0; i < n; i++)
      pairs[i].size = size_of(s, pairs[i].layout, pairs[i].filter, &p->estimate);
    sort_by_size(pairs, n);
  }
  /* the best pairs with every full setting */
  size_t kept = (size_t)p->keep < n ? (size_t)p->keep : n, first = s->log_count;
  for (size_t i = 0; status == 0 && i < kept; i++)
    for (int d = 0; status == 0 && d < p->num_full; d++)
      if (add_trial(s, 2, pairs[i].layout, pairs[i].filter, &p->full[d]) < 0) status = -1;
  if (status == 0) status = run_trials(s, first, 0, ps);
  free(pairs);
  if (status == 0 && p->zopfli_last) status = zopfli_best_pair(s, ps);
  /* what the plan did not need to run no longer counts */
  pthread_mutex_lock(&s->lock);
  double left = work - (s->work_done - work_at);
  if (left > 0) s->work_total -= left;
  pthread_mutex_unlock(&s->lock);
  return status;
}

/* ---- the search ----------------------------------------------------------------------------- */

int opt_search(opt_layout_set *set, enum opt_level level, int threads, size_t bound,
               opt_progress_fn progress, void *progress_arg, opt_outcome *out) {
  search *s = calloc(1, sizeof *s);
  if (s == NULL) return -1;
  s->set = set;
  s->num_workers = threads < 1 ? 1 : threads;
  s->workers = calloc((size_t)s->num_workers, sizeof *s->workers);
  s->best = bound;
  s->best_index = -1;
  pthread_mutex_init(&s->lock, NULL);
  pthread_cond_init(&s->progress, NULL);
  int status = -1;
  if (s->workers == NULL) {
    snprintf(out->error, sizeof out->error, "out of memory");
    goto done;
  }
  for (int i = 0; i < s->num_workers; i++) {
    s->workers[i].s = s;
    s->workers[i].layout = s->workers[i].filter = -1;
  }
  plan plans[OPT_MAX + 1];
  for (int lv = OPT_FAST; lv <= (int)level; lv++) {
    get_plan((enum opt_level)lv, &plans[lv]);
    s->work_total += plan_work(s, &plans[lv]);
  }
  progress_sink ps = {progress, progress_arg};
  /* each level runs the plans of those below it first: its result is never larger */
  for (int lv = OPT_FAST; lv <= (int)level; lv++)
    if (run_plan(s, &plans[lv], &ps) != 0) goto failed;
  show_progress(s, &ps);
  out->trials = s->trials_done;
  out->log = s->log;
  out->log_count = s->log_count;
  s->log = NULL;
  if (s->best_index < 0) {
    status = 1;
    goto done;
  }
  out->trial = out->log[s->best_index];
  out->png = s->best_png;
  memset(&s->best_png, 0, sizeof s->best_png);
  status = 0;
  goto done;

failed:
  snprintf(out->error, sizeof out->error, "%s", s->error[0] ? s->error : "out of memory");
done:
  for (int i = 0; s->workers && i < s->num_workers; i++) worker_free(&s->workers[i]);
  membuf_free(&s->best_png);
  pthread_mutex_destroy(&s->lock);
  pthread_cond_destroy(&s->progress);
  free(s->workers);
  free(s->rows);
  free(s->log);
  free(s);
  return status;
}

void opt_outcome_free(opt_outcome *out) {
  membuf_free(&out->png);
  free(out->log);
  memset(out, 0, sizeof *out);
}

void opt_describe_trial(const opt_trial *t, char *buf, size_t size) {
  static const char *const filters[] = {
      "none",         "sub",           "up",           "average",
      "paeth",        "adaptive",      "entropy",      "distinct pairs",
      "pair entropy", "deflate price", "deflate trial"};
  static const char *const strategies[] = {"default", "filtered", "huffman", "rle", "fixed"};
  switch (t->deflater) {
    case OPT_LIBDEFLATE:
      snprintf(buf, size, "filter %s, libdeflate level %d", filters[t->filter], t->level);
      break;
    case OPT_ZOPFLI:
      snprintf(buf, size, "filter %s, zopfli, %d iterations", filters[t->filter], t->level);
      break;
    default:
      snprintf(buf, size, "filter %s, zlib level %d, %s, window %d, memory %d", filters[t->filter],
               t->level, strategies[t->strategy], t->window_bits, t->mem_level);
      break;
  }
}
