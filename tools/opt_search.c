/* opt_search.c: the trials of `vorlix optimize`: each is one encoding of a layout through the
 * library with one filter choice and one set of deflate parameters; they run on threads, one
 * write context per thread, and share the smallest result so far so that a trial that has
 * already written more than that is abandoned. */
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
  int level, strategy, window_bits, mem_level;
} deflate_setting;

typedef struct plan {
  const int *filters; /* tried on every layout */
  int num_filters;
  int trial_palettes;       /* the trial stream's choices for palette layouts too */
  int layouts;              /* how many of the set's layouts */
  deflate_setting estimate; /* the cheap trial that ranks layout and filter pairs */
  int keep;                 /* pairs that go on to the full trials */
  int screen;               /* rank the layouts first and drop the hopeless */
  const deflate_setting *full;
  int num_full;
} plan;

#define COUNT(a) (int)(sizeof(a) / sizeof((a)[0]))
#define ROWS(h) (OPT_FILTER_ROWS + (h))

/* Chosen by trying every pair with every setting on the benchmark images: ranked by a level-6
 * trial with the filtered strategy, the best two pairs with the filtered strategy at memory
 * level 9 and the default one at memory level 8 came within 0.01% of the smallest total, at
 * a tenth of the trials; the fast level's four filters, ranked at level 1, within 0.06%.
 * Memory level 7 as a third setting took another 0.04% off (mostly the diagrams), but its
 * level-9 trials are the slowest (a third more CPU time on the largest photograph): only the
 * max level has it. */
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
static const deflate_setting fast_full[] = {{9, Z_FILTERED_, 15, 9}, {9, Z_DEFAULT, 15, 8}};
static const deflate_setting default_full[] = {{9, Z_FILTERED_, 15, 9}, {9, Z_DEFAULT, 15, 8}};
static const deflate_setting max_full[] = {
    {9, Z_DEFAULT, 15, 9}, {9, Z_FILTERED_, 15, 9}, {9, Z_DEFAULT, 15, 8}, {9, Z_FILTERED_, 15, 8},
    {9, Z_DEFAULT, 15, 7}, {9, Z_FILTERED_, 15, 7}, {9, Z_RLE_, 15, 9},    {9, Z_HUFFMAN, 15, 9},
    {8, Z_DEFAULT, 15, 9}, {8, Z_FILTERED_, 15, 9}, {9, Z_DEFAULT, 14, 9}, {9, Z_FILTERED_, 14, 9},
    {7, Z_DEFAULT, 15, 9}, {7, Z_FILTERED_, 15, 9}};

static void get_plan(enum opt_level level, plan *p) {
  memset(p, 0, sizeof *p);
  p->layouts = OPT_MAX_LAYOUTS;
  p->filters = all_filters, p->num_filters = COUNT(all_filters);
  switch (level) {
    case OPT_FAST:
      p->filters = fast_filters, p->num_filters = COUNT(fast_filters);
      p->full = fast_full, p->num_full = COUNT(fast_full);
      p->screen = 1;
      p->estimate = (deflate_setting){1, Z_DEFAULT, 15, 9};
      p->keep = 1;
      break;
    case OPT_DEFAULT:
      p->screen = 1;
      p->estimate = (deflate_setting){6, Z_FILTERED_, 15, 9};
      p->keep = 2;
      p->full = default_full, p->num_full = COUNT(default_full);
      break;
    case OPT_MAX: /* every pair, every setting */
      p->keep = 1000;
      p->trial_palettes = 1;
      p->full = max_full, p->num_full = COUNT(max_full);
      break;
  }
}

/* Whether the plan tries FILTER on L: below the max level the trial stream's choices are
 * left out on palette layouts, where the benchmark images won with no filter and the trial
 * stream found nothing smaller at several times the time of the other heuristics. */
static int tried(const plan *p, const opt_layout *l, int filter) {
  return filter != ROWS(OPT_ROWS_DEFLATE_TRIAL) || p->trial_palettes ||
         l->color_type != PNG_COLOR_TYPE_PALETTE;
}

/* ---- workers -------------------------------------------------------------------------------- */

typedef struct search search;

typedef struct worker {
  search *s;
  png_struct *png;
  png_info *info;
  diag d;
  membuf out;
  size_t written;
  int bounded; /* abandon the trial once it is larger than the best */
  int keep_bytes;
} worker;

typedef void (*job_fn)(search *s, worker *w, size_t index);

typedef struct rows_part {
  int layout, h, part, parts;
} rows_part;

struct search {
  opt_layout_set *set;
  opt_trial *batch; /* the trials being run */
  rows_part *rows;  /* the parts of the per-row choices to make */
  pthread_mutex_t lock;
  pthread_cond_t progress;
  /* guarded by lock */
  size_t best;     /* size of the smallest finished stream, or the caller's bound */
  long best_index; /* -1: none yet */
  membuf best_png;
  size_t next, done, total;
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
  w->written += length;
  /* strictly larger: a trial as small as the best may still win on its lower index */
  if (w->bounded && w->written > current_best(w->s)) png_error(png, "abandoned");
  if (w->keep_bytes && membuf_append(&w->out, data, length) != 0) png_error(png, "Out of Memory");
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

/* One encoding through the library. Returns the stream's size, or SIZE_MAX when the trial
 * was abandoned or failed (then the worker's diag holds the message). */
static size_t run_trial(worker *w, const opt_layout *l, const opt_trial *t) {
  w->written = 0;
  w->out.size = 0;
  diag_free(&w->d);
  diag_init(&w->d);
  if (w->png == NULL) {
    w->png = png_create_write_struct(PNG_VORLIX_VER_STRING, &w->d, tool_error_fn, tool_warning_fn);
    if (w->png != NULL) w->info = png_create_info_struct(w->png);
    if (w->png == NULL || w->info == NULL) {
      if (w->png != NULL) png_destroy_write_struct(&w->png, NULL);
      snprintf(w->d.error, sizeof w->d.error, "cannot create a write context");
      w->d.failed = 1;
      return SIZE_MAX;
    }
    if (setjmp(w->png->jmpbuf)) return SIZE_MAX;
  } else {
    if (setjmp(w->png->jmpbuf)) return SIZE_MAX;
    /* the same context, emptied and made ready for the next image */
    png_write_destroy(w->png);
    png_write_init(w->png);
    png_set_error_fn(w->png, &w->d, tool_error_fn, tool_warning_fn);
  }
  png_struct *png = w->png;
  png_set_write_fn(png, w, sink_write, sink_flush);
  png_set_compression_level(png, t->level);
  png_set_compression_mem_level(png, t->mem_level);
  png_set_compression_strategy(png, t->strategy);
  png_set_compression_window_bits(png, t->window_bits);
  png_set_filter(png, 0, t->filter < OPT_FILTER_LIBRARY ? (uint8_t)t->filter : 0xF8);
  fill_info(w->info, l);
  png_write_info(png, w->info);
  const uint8_t *choices =
      t->filter >= OPT_FILTER_ROWS ? l->row_filters[t->filter - OPT_FILTER_ROWS] : NULL;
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
    return SIZE_MAX;
  }
  return w->written;
}

static void worker_free(worker *w) {
  if (w->png != NULL) png_destroy_write_struct(&w->png, &w->info);
  diag_free(&w->d);
  membuf_free(&w->out);
}

/* ---- running jobs on threads ---------------------------------------------------------------- */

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

typedef struct progress_sink {
  opt_progress_fn fn;
  void *arg;
  size_t base, total; /* trials before this batch, trials in all */
} progress_sink;

static void show_progress(search *s, const progress_sink *ps, size_t done) {
  if (ps->fn == NULL) return;
  size_t best = current_best(s);
  ps->fn(ps->arg, ps->base + done, ps->total, best);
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
      show_progress(s, ps, s->done);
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
    size_t done = s->done;
    pthread_mutex_unlock(&s->lock);
    show_progress(s, ps, done);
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

static void estimate_job(search *s, worker *w, size_t i) {
  opt_trial *t = &s->batch[i];
  w->bounded = 0;
  w->keep_bytes = 0;
  t->size = run_trial(w, &s->set->items[t->layout], t);
  if (t->size == SIZE_MAX) fail(s, w->d.error[0] ? w->d.error : "encoding failed");
}

static void full_job(search *s, worker *w, size_t i) {
  opt_trial *t = &s->batch[i];
  w->bounded = 1;
  w->keep_bytes = 1;
  t->size = run_trial(w, &s->set->items[t->layout], t);
  if (t->size == SIZE_MAX) {
    /* abandoned trials are expected; a failure is not */
    if (w->d.failed && strcmp(w->d.error, "abandoned") != 0) fail(s, w->d.error);
    return;
  }
  pthread_mutex_lock(&s->lock);
  if (t->size < s->best || (t->size == s->best && s->best_index >= 0 && (long)i < s->best_index)) {
    s->best = t->size;
    s->best_index = (long)i;
    membuf swap = s->best_png;
    s->best_png = w->out;
    w->out = swap;
  }
  pthread_mutex_unlock(&s->lock);
}

static void rows_job(search *s, worker *w, size_t i) {
  (void)w;
  const rows_part *r = &s->rows[i];
  if (opt_row_filters_part(&s->set->items[r->layout], r->h, r->part, r->parts) != 0)
    fail(s, "out of memory");
}

/* ---- the search ----------------------------------------------------------------------------- */

/* Smallest first; equal sizes keep the plan's order. */
static void sort_by_size(opt_trial *t, size_t n) {
  for (size_t i = 1; i < n; i++) {
    opt_trial v = t[i];
    size_t j = i;
    for (; j > 0 && t[j - 1].size > v.size; j--) t[j] = t[j - 1];
    t[j] = v;
  }
}

/* Fills N trials of LAYOUT-and-filter pairs with one deflate setting. */
static void set_trials(opt_trial *t, size_t n, int stage, const deflate_setting *d) {
  for (size_t i = 0; i < n; i++) {
    t[i].stage = stage;
    t[i].level = d->level;
    t[i].strategy = d->strategy;
    t[i].window_bits = d->window_bits;
    t[i].mem_level = d->mem_level;
  }
}

/* Stage 0: each layout with no filter and with the library's choice at level 1. A layout
 * whose best is more than a fifth above the best layout's is not tried further: over the
 * benchmark images such a layout (RGB for a palette image, say) never came within 40%
 * once all was tried, while the layouts that won were within 7% here. */
static int screen_layouts(search *s, opt_trial *t, int layouts, int *active,
                          const progress_sink *ps) {
  static const deflate_setting quick = {1, Z_DEFAULT, 15, 9};
  for (int l = 0; l < layouts; l++) {
    t[2 * l].layout = t[2 * l + 1].layout = l;
    t[2 * l].filter = 0;
    t[2 * l + 1].filter = OPT_FILTER_LIBRARY;
  }
  set_trials(t, 2 * (size_t)layouts, 0, &quick);
  s->batch = t;
  if (run_jobs(s, estimate_job, 2 * (size_t)layouts, ps) != 0) return -1;
  size_t best = SIZE_MAX, of[OPT_MAX_LAYOUTS];
  for (int l = 0; l < layouts; l++) {
    of[l] = t[2 * l].size < t[2 * l + 1].size ? t[2 * l].size : t[2 * l + 1].size;
    if (of[l] < best) best = of[l];
  }
  for (int l = 0; l < layouts; l++) active[l] = of[l] <= best + best / 5;
  return 0;
}

int opt_search(opt_layout_set *set, enum opt_level level, int threads, size_t bound,
               opt_progress_fn progress, void *progress_arg, opt_outcome *out) {
  plan p;
  get_plan(level, &p);
  int layouts = set->count < p.layouts ? set->count : p.layouts;
  int screen = p.screen && layouts > 1;
  size_t screened = screen ? 2 * (size_t)layouts : 0;
  size_t most_pairs = (size_t)layouts * (size_t)p.num_filters;
  size_t most_kept = (size_t)p.keep < most_pairs ? (size_t)p.keep : most_pairs;

  search *s = calloc(1, sizeof *s);
  if (s == NULL) return -1;
  s->set = set;
  opt_trial *log = calloc(screened + most_pairs + most_kept * (size_t)p.num_full, sizeof *log);
  s->num_workers = threads < 1 ? 1 : threads;
  s->workers = calloc((size_t)s->num_workers, sizeof *s->workers);
  s->best = bound;
  s->best_index = -1;
  pthread_mutex_init(&s->lock, NULL);
  pthread_cond_init(&s->progress, NULL);
  int status = -1;
  if (log == NULL || s->workers == NULL) {
    snprintf(out->error, sizeof out->error, "out of memory");
    goto done;
  }
  for (int i = 0; i < s->num_workers; i++) s->workers[i].s = s;

  /* the whole count is known once the layouts are screened */
  progress_sink ps = {
      progress, progress_arg, 0,
      screened + (p.keep < (int)most_pairs ? most_pairs : 0) + most_kept * (size_t)p.num_full};
  int active[OPT_MAX_LAYOUTS];
  for (int l = 0; l < OPT_MAX_LAYOUTS; l++) active[l] = 1;
  if (screen && screen_layouts(s, log, layouts, active, &ps) != 0) goto failed;
  size_t pairs = 0;
  for (int l = 0; l < layouts; l++)
    for (int f = 0; active[l] && f < p.num_filters; f++)
      pairs += tried(&p, &set->items[l], p.filters[f]) != 0;
  int estimate = p.keep < (int)pairs;
  size_t kept = estimate ? (size_t)p.keep : pairs;
  ps.base = screened;
  ps.total = screened + (estimate ? pairs : 0) + kept * (size_t)p.num_full;

  /* the per-row choices the plan uses, each made once: whole ones first, then those in
     parts, so that the parts fill the threads the whole ones leave */
  size_t nrows = 0, most_rows = 0;
  for (int l = 0; l < layouts; l++)
    for (int f = 0; active[l] && f < p.num_filters; f++)
      if (p.filters[f] >= OPT_FILTER_ROWS && tried(&p, &set->items[l], p.filters[f]))
        most_rows += (size_t)opt_row_filter_parts(&set->items[l], p.filters[f] - OPT_FILTER_ROWS);
  s->rows = calloc(most_rows ? most_rows : 1, sizeof *s->rows);
  if (s->rows == NULL) goto failed;
  for (int split = 0; split < 2; split++)
    for (int l = 0; l < layouts; l++)
      for (int f = 0; active[l] && f < p.num_filters; f++) {
        if (p.filters[f] < OPT_FILTER_ROWS || !tried(&p, &set->items[l], p.filters[f])) continue;
        int h = p.filters[f] - OPT_FILTER_ROWS;
        int parts = opt_row_filter_parts(&set->items[l], h);
        if ((parts > 1) != split) continue;
        if (opt_row_filters_begin(&set->items[l], h) != 0) goto failed;
        for (int k = 0; k < parts; k++) s->rows[nrows++] = (rows_part){l, h, k, parts};
      }
  progress_sink quiet = {NULL, NULL, 0, 0};
  if (run_jobs(s, rows_job, nrows, &quiet) != 0) goto failed;

  /* every layout left with every filter, ranked by a cheap trial */
  opt_trial *pair = log + screened;
  size_t k = 0;
  for (int l = 0; l < layouts; l++)
    for (int f = 0; active[l] && f < p.num_filters; f++)
      if (tried(&p, &set->items[l], p.filters[f])) {
        pair[k].layout = l;
        pair[k++].filter = p.filters[f];
      }
  set_trials(pair, pairs, 1, &p.estimate);
  if (estimate) {
    s->batch = pair;
    if (run_jobs(s, estimate_job, pairs, &ps) != 0) goto failed;
    sort_by_size(pair, pairs);
    ps.base += pairs;
  }
  /* the best pairs with every full setting (without a ranking the pairs only list them) */
  if (!estimate) set_trials(pair, pairs, -1, &p.estimate);
  opt_trial *full = pair + pairs;
  for (size_t i = 0; i < kept; i++)
    for (int d = 0; d < p.num_full; d++) {
      opt_trial *t = &full[i * (size_t)p.num_full + (size_t)d];
      t->layout = pair[i].layout;
      t->filter = pair[i].filter;
      set_trials(t, 1, 2, &p.full[d]);
    }
  s->batch = full;
  if (run_jobs(s, full_job, kept * (size_t)p.num_full, &ps) != 0) goto failed;
  out->trials = ps.total;
  out->log = log;
  out->log_count = screened + pairs + kept * (size_t)p.num_full;
  log = NULL;
  if (s->best_index < 0) {
    status = 1;
    goto done;
  }
  out->trial = full[s->best_index];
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
  free(log);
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
  snprintf(buf, size, "filter %s, level %d, %s, window %d, memory %d", filters[t->filter], t->level,
           strategies[t->strategy], t->window_bits, t->mem_level);
}
