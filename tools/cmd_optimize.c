/* cmd_optimize.c: `vorlix optimize`: lossless recompression of PNG files, the library writing
 * every layout tried, every result checked against the input before it replaces anything. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "chunks.h"
#include "optimize.h"
#include "tool.h"

/* Parses the command line, settles where results go, then takes each input alone through read,
   decode, layout choice, trial search, chunk splicing, check and write. cmd_optimize fills one
   settings record, which check_outputs completes before the first file is opened and which the
   per-file code only reads. Each file gets a fresh file_job that carries its buffers from step to
   step, so a failure ends that file and not the run. Inside a job the keep flags of the collected
   chunks are shared state: they decide what is spliced back and what the check compares. A result
   equal in size to the input means that the input was kept. */
static const char optimize_help[] =
    "usage: vorlix optimize [OPTIONS] IN... (-o OUT | --in-place)\n"
    "\n"
    "Recompresses PNG files without changing a sample. It tries the layouts that lose\n"
    "nothing (16 to 8 bits when every sample allows it, grey for grey colours, no alpha when\n"
    "every pixel is opaque, a tRNS colour instead of an alpha channel, a palette for up to\n"
    "256 colours, 1, 2 and 4-bit samples) and the row filters (each of the five, the\n"
    "library's choice per row, and per-row choices by entropy heuristics, by a deflate price\n"
    "and by trial compression), has the library write them, ranks them by quick trials, and\n"
    "compresses the best with the strongest deflater the build has: libdeflate's level 10\n"
    "(fast), level 12 (default; at max on the two best, and zopfli on the better), or zlib's\n"
    "level 9 without them. The trials run on several threads. Each level also runs every\n"
    "trial of the levels below it, so it is never larger than they are. Every result is\n"
    "decoded again and compared with the input, sample for sample, before it is written.\n"
    "Every ancillary chunk is carried over in its place (tRNS, bKGD, sBIT and hIST rewritten\n"
    "for the new layout); a file with a chunk that is not safe to copy and that the tool\n"
    "does not know (an animation's frames, say) keeps its layout; the interlace method is\n"
    "kept unless --no-interlace is given. A result that is not smaller than the input is not\n"
    "used: the input is kept (copied to OUT). Files are written to a temporary file that is\n"
    "renamed into place; a replaced file keeps its mode.\n"
    "\n"
    "Options:\n"
    "  -o, --output=OUT        write the result to OUT ('-' for standard output); with\n"
    "                          several inputs OUT is a directory; a name that ends in '/'\n"
    "                          is a directory, made when it is not there\n"
    "      --in-place          replace each input with its result\n"
    "  -j, --jobs=N            run N trials at once (default: the number of CPUs)\n"
    "      --level=LEVEL       fast, default or max: how many trials to run\n"
    "      --no-interlace      write interlaced images without interlacing (smaller, but\n"
    "                          no longer shown coarse to fine while they load)\n"
    "  -v, --verbose           name the layouts and the winning settings; twice: every trial\n"
    "  -q, --quiet             print nothing but errors\n"
    "  -h, --help              show this help\n"
    "      --version           show the library's version\n"
    "\n"
    "A summary line per file and a total go to standard output (standard error when the\n"
    "result goes to standard output); on a terminal a progress line shows the file count,\n"
    "the share of the file's work done, the trials run and the best size so far. Over the\n"
    "benchmark images (7.2 MB) with -j 4: fast 6.78 MB in 5.1 s, default 6.70 MB in 16 s,\n"
    "max 6.62 MB in 74 s (178 s of CPU time); zopflipng 6.75 MB in 157 s. Exit status: 0\n"
    "when every file was optimised or kept, 1 when a file failed, 2 for a usage error.\n";

/* The numbers start at OPT_OWN because one switch in cmd_optimize handles these together with the
   shared OPT_ codes, and the two sets must not overlap. */
enum { O_VERBOSE = OPT_OWN, O_OUTPUT, O_IN_PLACE, O_JOBS, O_LEVEL, O_NO_INTERLACE };

/* Each row holds a name without dashes, whether a value follows, and the code returned. Long and
   short spellings share a code, so the switch needs one case for both. The row with a null name
   ends the table and must stay last. */
static const opt_def optimize_opts[] = {{"help", 0, OPT_HELP},
                                        {"h", 0, OPT_HELP},
                                        {"quiet", 0, OPT_QUIET},
                                        {"q", 0, OPT_QUIET},
                                        {"version", 0, OPT_VERSION},
                                        {"verbose", 0, O_VERBOSE},
                                        {"v", 0, O_VERBOSE},
                                        {"output", 1, O_OUTPUT},
                                        {"o", 1, O_OUTPUT},
                                        {"in-place", 0, O_IN_PLACE},
                                        {"jobs", 1, O_JOBS},
                                        {"j", 1, O_JOBS},
                                        {"level", 1, O_LEVEL},
                                        {"no-interlace", 0, O_NO_INTERLACE},
                                        {NULL, 0, 0}};

/* cmd_optimize sets this up with a positional initialiser, so a field added or moved here must be
   matched there. */
typedef struct settings {
  const char *output; /* file or directory; null with --in-place */
  /* Set by check_outputs, not by an option: 1 when OUT exists as a directory or is about to be
     made as one. */
  int to_directory;
  int in_place;
  /* From 1 to 256, whether it comes from --jobs or from default_threads. */
  int threads;
  enum opt_level level;
  int no_interlace; /* layouts without interlacing, whatever the input's */
  int verbose;      /* 1: the layouts and the winner; 2: every trial */
  FILE *report;     /* where the summaries go */
} settings;

/* Holds only files that went through without an error. A kept file adds the same size to both
   sums, so after never exceeds before. The sums are 64 bits wide so that many large files still
   fit where size_t is 32 bits. */
typedef struct totals {
  uint64_t before, after;
  size_t files;
} totals;

/* The monotonic clock is not moved when the system time is set, so differences stay right. A
   single value has no meaning as a time of day. */
static double seconds_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Follows symbolic links, so a link to a directory counts as one. A path that cannot be examined
   gives 0, the same as one that is missing. */
static int is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Returns a pointer into PATH, not a copy: "in/a.png" gives "a.png", a name without a slash gives
   itself, and one ending in a slash gives an empty string. */
static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* ---- chunks -------------------------------------------------------------------------------- */

/* The chunks whose contents depend on the colour type and depth: the trial encoder writes
 * them for the chosen layout from the values the decoder read. */
static int follows_layout(const uint8_t type[4]) {
  return chunk_is(type, "tRNS") || chunk_is(type, "bKGD") || chunk_is(type, "hIST") ||
         chunk_is(type, "sBIT");
}

/* Whether the meaning of a chunk of this type is known to survive a change of colour type,
 * bit depth and palette (or the chunk is rewritten for the new layout). A chunk that is not
 * safe to copy and not among these may depend on the layout: an animation's frames, say,
 * are compressed in it. */
static int layout_independent(const uint8_t type[4]) {
  /* Four-letter names run together without separators. The loop steps four bytes at a time, so an
     added name must be exactly four letters long or all the names after it are read out of step. */
  static const char known[] =
      "cHRMgAMAiCCPsRGBcICPmDCVcLLIbKGDhISTtRNSsBITeXIfpHYssPLTtIMEiTXttEXtzTXtoFFssCALsTER";
  if (chunk_is_safe_to_copy(type)) return 1;
  for (const char *k = known; *k; k += 4)
    if (memcmp(type, k, 4) == 0) return 1;
  return 0;
}

/* What the file's chunks allow the layouts; names in KEPT_FOR the first chunk that keeps the
 * file's own layout. */
static unsigned file_chunks(const chunk_set *set, char kept_for[5]) {
  unsigned f = 0;
  kept_for[0] = '\0';
  for (size_t i = 0; i < set->count; i++) {
    const chunk_item *it = &set->items[i];
    /* A chunk that will not be carried over cannot restrict the layout. */
    if (!it->keep) continue;
    if (chunk_is(it->type, "iCCP")) f |= OPT_HAS_ICCP;
    /* The second test makes only the first such chunk leave its name; later ones change nothing. */
    if (!layout_independent(it->type) && !(f & OPT_KEEP_LAYOUT)) {
      f |= OPT_KEEP_LAYOUT;
      /* The type comes from the file and ends up in a message on the terminal, so bytes outside
         printable ASCII are shown as '?'. */
      for (int k = 0; k < 4; k++)
        kept_for[k] = it->type[k] >= 0x20 && it->type[k] < 0x7f ? (char)it->type[k] : '?';
      kept_for[4] = '\0';
    }
  }
  return f;
}

/* Bytes after IEND belong to no chunk; the result does not have them. */
static size_t bytes_after_iend(const uint8_t *png, size_t size) {
  chunk_walk w;
  chunk_ref c;
  chunk_walk_start(&w, png, size);
  /* Only the position of the end matters here, so checksums are not computed again. The walk stops
     at the first thing that is not a whole chunk, and the walker then holds the count of bytes
     left over. */
  w.check_crc = 0;
  while (chunk_walk_next(&w, &c) == CHUNK_WHOLE) {
  }
  return w.after_iend;
}

/* The result's ancillary chunks, other than those that follow the layout, must be the
 * input's, in the same order, each on the same side of the image data. */
static int same_chunks(const chunk_set *in, const uint8_t *png, size_t size) {
  chunk_set out;
  /* Running out of memory here counts as a mismatch, so the caller refuses the result instead of
     writing it unchecked. */
  if (chunks_collect(png, size, CHUNKS_ANCILLARY, &out) != 0) return 0;
  /* J walks the result's chunks while i walks the input's. With gAMA, tRNS, tEXt in both,
     optimize_file has cleared keep on the input's tRNS and the inner loop steps over the result's,
     so gAMA meets gAMA and tEXt meets tEXt. */
  size_t j = 0;
  int same = 1;
  for (size_t i = 0; same && i < in->count; i++) {
    const chunk_item *a = &in->items[i];
    if (!a->keep) continue;
    while (j < out.count && follows_layout(out.items[j].type)) j++;
    const chunk_item *b = j < out.count ? &out.items[j++] : NULL;
    /* The lengths are compared before the data so that memcmp stays inside both buffers, and empty
       chunks skip it because their data need not point anywhere. Place is compared only as before
       or after the image data. */
    same = b != NULL && memcmp(a->type, b->type, 4) == 0 && a->length == b->length &&
           (a->length == 0 || memcmp(a->data, b->data, a->length) == 0) &&
           (a->place == CHUNK_AFTER_IDAT) == (b->place == CHUNK_AFTER_IDAT);
  }
  while (same && j < out.count && follows_layout(out.items[j].type)) j++;
  /* Anything left over is a chunk the input did not have, which is as wrong as a missing one. */
  if (j != out.count) same = 0;
  chunks_free(&out);
  return same;
}

/* ---- one file ------------------------------------------------------------------------------ */

typedef struct file_job {
  /* The members below are filled roughly in the order they stand in, each step reading what
     earlier ones left. */
  const char *name;  /* as given */
  const char *shown; /* in messages */
  membuf input;
  tool_image img;
  diag d;
  /* optimize_file clears keep on the layout-dependent chunks here before splicing and checking. */
  chunk_set chunks;
  opt_layout_set layouts;
  opt_outcome outcome;
  /* Empty until optimize_file fills it, either with a strictly smaller file or with a copy of the
     input. */
  membuf result; /* the file to write */
} file_job;

/* opt_search gets this as its callback, with the job as ARG. The best size is added only once it
   beats the input, as in " 42%, 7 trials, best 1234 bytes"; before that it would show no gain. */
static void progress_trials(void *arg, unsigned percent, size_t trials, size_t best) {
  const file_job *job = arg;
  char text[96];
  int n =
      snprintf(text, sizeof text, "%3u%%, %zu trial%s", percent, trials, trials == 1 ? "" : "s");
  if (best < job->input.size && n > 0 && (size_t)n < sizeof text)
    snprintf(text + n, sizeof text - (size_t)n, ", best %zu bytes", best);
  progress_text(text);
}

/* run_file calls this however far the job got, so members may still be as calloc and diag_init
   left them. A new member that owns memory needs its release here. */
static void file_job_free(file_job *job) {
  membuf_free(&job->input);
  image_free(&job->img);
  diag_free(&job->d);
  chunks_free(&job->chunks);
  opt_layouts_free(&job->layouts);
  opt_outcome_free(&job->outcome);
  membuf_free(&job->result);
}

/* Goes to standard error, so it cannot mix with a PNG sent to standard output. */
static void list_trials(const file_job *job) {
  static const char *const stages[] = {"screen", "rank", "trial"};
  const opt_outcome *o = &job->outcome;
  char text[128];
  for (size_t i = 0; i < o->log_count; i++) {
    const opt_trial *t = &o->log[i];
    /* A negative stage has no entry in the table of names above, so this test must come before the
       lookup. The other stages index it directly, and a new stage needs a name there. */
    if (t->stage < 0) continue;
    opt_describe_trial(t, text, sizeof text);
    fprintf(stderr, "vorlix: %s: %s %s, %s: ", job->shown, stages[t->stage],
            job->layouts.items[t->layout].name, text);
    /* SIZE_MAX stands for a trial that was given up and has no size to print. */
    if (t->size == SIZE_MAX)
      fputs("abandoned\n", stderr);
    else
      fprintf(stderr, "%zu bytes\n", t->size);
  }
}

/* The decoded result holds the input's samples, and its decoder said nothing new. */
static int verify(file_job *job, const uint8_t *png, size_t size) {
  tool_image check = {0};
  diag d;
  diag_init(&d);
  /* The input was decoded with the same request, so both images hold their samples unpacked and
     can be compared whatever bit depth the result was written with. */
  static const read_request unpack = {.packing = 1};
  int ok = decode_png(job->shown, png, size, &unpack, 1, &check, &d, NULL, 0) == 0 &&
           opt_same_image(&job->img, &check);
  /* A warning is accepted only if decoding the input gave the same text. An oddity carried over
     from the input therefore passes, while one that the rewriting brought in rejects the result. */
  for (size_t i = 0; ok && i < d.warnings.count; i++) {
    int known = 0;
    for (size_t k = 0; !known && k < job->d.warnings.count; k++)
      known = strcmp(d.warnings.items[i], job->d.warnings.items[k]) == 0;
    ok = known;
  }
  ok = ok && same_chunks(&job->chunks, png, size);
  image_free(&check);
  diag_free(&d);
  return ok;
}

/* Decodes, searches and checks one file; JOB->result receives what is to be written (the
 * input itself when nothing smaller was found). Returns 0, or -1 after reporting. */
static int optimize_file(file_job *job, const settings *cfg, char *how, size_t how_size) {
  /* Cleared first, so that a file whose input is kept reports no winning settings. */
  how[0] = '\0';
  /* The size is tested first because the signature check reads eight bytes. */
  if (job->input.size < 8 || !png_check_sig(job->input.data, 8)) {
    report_error(job->shown, "not a PNG file");
    return -1;
  }
  static const read_request unpack = {.packing = 1};
  if (decode_png(job->shown, job->input.data, job->input.size, &unpack, 1, &job->img, &job->d, NULL,
                 0) != 0) {
    progress_done();
    diag_print_warnings(&job->d, job->shown);
    report_error(job->shown, "%s", job->d.error);
    return -1;
  }
  diag_print_warnings(&job->d, job->shown);
  if (chunks_collect(job->input.data, job->input.size, CHUNKS_ANCILLARY, &job->chunks) != 0) {
    report_error(job->shown, "out of memory");
    return -1;
  }
  /* Settles the keep flags, which the dropped names, file_chunks and the splicing below all depend
     on. */
  chunks_select(&job->chunks, 0);
  char dropped[256];
  if (chunks_dropped_names(&job->chunks, dropped, sizeof dropped) > 0)
    report_warning(job->shown, "dropped %s (not allowed after the image data)", dropped);
  size_t trailing = bytes_after_iend(job->input.data, job->input.size);
  if (trailing > 0)
    report_warning(job->shown, "%zu byte%s after IEND %s not kept", trailing,
                   trailing == 1 ? "" : "s", trailing == 1 ? "is" : "are");
  char kept_for[5];
  unsigned allowed = file_chunks(&job->chunks, kept_for);
  if (cfg->no_interlace) allowed |= OPT_NO_INTERLACE;
  if ((allowed & OPT_KEEP_LAYOUT) && cfg->verbose && !g_quiet)
    fprintf(stderr, "vorlix: %s: the layout stays as it is: %s may depend on it\n", job->shown,
            kept_for);
  /* The trial encoder writes its own tRNS, bKGD, hIST and sBIT. Leaving the input's marked would
     carry the old ones over as well, with values meant for the old layout, and same_chunks would
     then look for them in the result and fail. */
  for (size_t i = 0; i < job->chunks.count; i++)
    if (follows_layout(job->chunks.items[i].type)) job->chunks.items[i].keep = 0;

  opt_stats st;
  char why[160];
  if (opt_analyse(&job->img, &st, why, sizeof why) != 0) {
    report_error(job->shown, "cannot optimise: %s", why);
    return -1;
  }
  /* the fast level tries the plain layout and one palette, the default four in all */
  int most = cfg->level == OPT_FAST ? 2 : cfg->level == OPT_DEFAULT ? 4 : OPT_MAX_LAYOUTS;
  if (opt_layouts(&job->img, &st, allowed, most, &job->layouts) != 0) {
    report_error(job->shown, "out of memory");
    return -1;
  }
  if (cfg->verbose && !g_quiet) {
    for (int i = 0; i < job->layouts.count; i++)
      fprintf(stderr, "vorlix: %s: layout %s\n", job->shown, job->layouts.items[i].name);
  }
  /* A negative return is an error with its text in the outcome, 0 means that there is a PNG to
     use, and a positive one falls through to keeping the input. */
  int found = opt_search(&job->layouts, cfg->level, cfg->threads, job->input.size, progress_trials,
                         job, &job->outcome);
  progress_done();
  if (cfg->verbose > 1 && !g_quiet) list_trials(job);
  if (found < 0) {
    report_error(job->shown, "%s", job->outcome.error);
    return -1;
  }
  if (found == 0) {
    if (chunks_splice(job->outcome.png.data, job->outcome.png.size, &job->chunks, &job->result) !=
        0) {
      report_error(job->shown, "out of memory");
      return -1;
    }
    /* The sizes are compared after splicing, because the carried chunks count too. For an input of
       10000 bytes, a trial of 9980 with 30 bytes of chunks put back makes 10010 and is not used. */
    if (job->result.size >= job->input.size) {
      /* The copy further down is made only when the result's size is 0, so the buffer has to be
         emptied here. */
      membuf_free(&job->result);
    } else if (!verify(job, job->result.data, job->result.size)) {
      /* a fault of the tool or the library: never let it reach a file */
      report_error(job->shown, "the result does not decode to the input's samples; input kept");
      membuf_free(&job->result);
      return -1;
    } else {
      const opt_trial *t = &job->outcome.trial;
      char setting[128];
      opt_describe_trial(t, setting, sizeof setting);
      snprintf(how, how_size, "%s, %s", job->layouts.items[t->layout].name, setting);
    }
  }
  /* Reached with an empty result both when the search found nothing and when its find was too
     large. Copying the input gives write_result and the summary the same thing to work with in
     every case. */
  if (job->result.size == 0 && membuf_append(&job->result, job->input.data, job->input.size)) {
    report_error(job->shown, "out of memory");
    return -1;
  }
  return 0;
}

/* With --in-place a kept file is left untouched. With -o the input's bytes are written even when
   kept, so OUT exists after each success. */
static int write_result(const file_job *job, const settings *cfg, int kept) {
  if (cfg->in_place) {
    if (kept) return 0;
    return write_output(job->name, job->result.data, job->result.size, NULL);
  }
  const char *target = cfg->output;
  char *path = NULL;
  if (cfg->to_directory) {
    const char *base = base_name(job->name);
    /* Room for the directory, a slash, the name and the final null: "out" and "a.png" need 3 + 1 +
       5 + 1 = 10 bytes. When the directory already ends in a slash none is added and one byte
       stays spare. */
    size_t n = strlen(cfg->output) + 1 + strlen(base) + 1;
    path = malloc(n);
    if (path == NULL) {
      report_error(job->shown, "out of memory");
      return -1;
    }
    size_t dir = strlen(cfg->output);
    snprintf(path, n, "%s%s%s", cfg->output, dir > 0 && cfg->output[dir - 1] == '/' ? "" : "/",
             base);
    target = path;
  }
  int status = write_output(target, job->result.data, job->result.size, job->name);
  /* PATH is null unless a name was built, and free accepts that. */
  free(path);
  return status;
}

/* The subtraction of unsigned sizes and the division sit in the branch where after is below
   before, so neither wrap-around nor a zero divisor can occur. From 2000 to 1500 bytes prints
   -25.00%. */
static void summarise(const settings *cfg, const char *name, size_t before, size_t after,
                      double seconds, const char *how) {
  if (g_quiet) return;
  if (after < before)
    fprintf(cfg->report, "%s: %zu -> %zu bytes (-%.2f%%) in %.2f s", name, before, after,
            100.0 * (double)(before - after) / (double)before, seconds);
  else
    fprintf(cfg->report, "%s: %zu bytes, kept: nothing smaller found (%.2f s)", name, before,
            seconds);
  if (cfg->verbose && how[0]) fprintf(cfg->report, ": %s", how);
  fputc('\n', cfg->report);
}

static int run_file(const char *name, size_t index, size_t count, const settings *cfg,
                    totals *sum) {
  /* Zeroed memory matters: optimize_file tests the result's size before anything may have been put
     there, and file_job_free runs over all members. */
  file_job *job = calloc(1, sizeof *job);
  if (job == NULL) {
    report_error(name, "out of memory");
    return -1;
  }
  job->name = name;
  job->shown = strcmp(name, "-") == 0 ? "standard input" : name;
  diag_init(&job->d);
  /* Started before the input is read and taken again after the output is written, so the time
     shown includes both. */
  double start = seconds_now();
  progress_file(job->shown, index, count);
  char how[256];
  int status = read_input(name, &job->input);
  if (status == 0) status = optimize_file(job, cfg, how, sizeof how);
  if (status == 0) {
    /* Equal sizes can only mean the copy of the input, since a recompressed file is used only when
       it is strictly smaller. */
    int kept = job->result.size == job->input.size;
    status = write_result(job, cfg, kept);
    /* Counted only after the write succeeded, so the totals never claim a saving that did not
       reach its destination. */
    if (status == 0) {
      summarise(cfg, job->shown, job->input.size, job->result.size, seconds_now() - start, how);
      sum->before += job->input.size;
      sum->after += job->result.size;
      sum->files++;
    }
  }
  file_job_free(job);
  free(job);
  return status;
}

/* ---- the command --------------------------------------------------------------------------- */

static int parse_level(const char *s, enum opt_level *level) {
  if (strcmp(s, "fast") == 0)
    *level = OPT_FAST;
  else if (strcmp(s, "default") == 0)
    *level = OPT_DEFAULT;
  else if (strcmp(s, "max") == 0)
    *level = OPT_MAX;
  else
    return -1;
  return 0;
}

/* sysconf returns -1 when it cannot tell, which becomes one thread. The upper bound is the one
   --jobs accepts. */
static int default_threads(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : n > 256 ? 256 : (int)n;
}

/* Refuses what cannot work before any file is touched. */
static int check_outputs(const char **files, size_t nfiles, settings *cfg) {
  if (cfg->in_place && cfg->output != NULL)
    return usage_error("-o and --in-place exclude each other");
  if (!cfg->in_place && cfg->output == NULL)
    return usage_error("say where the results go: -o OUT or --in-place");
  for (size_t i = 0; cfg->in_place && i < nfiles; i++)
    if (strcmp(files[i], "-") == 0) return usage_error("--in-place cannot replace standard input");
  if (cfg->output == NULL) return 0;
  /* The summaries move to standard error because standard output will carry the image itself. */
  if (strcmp(cfg->output, "-") == 0) {
    if (nfiles > 1) return usage_error("-o - takes a single input");
    if (isatty(STDOUT_FILENO)) return usage_error("refusing to write a PNG file to a terminal");
    cfg->report = stderr;
    return 0;
  }
  /* a name that ends in '/' is a directory, made when it is not there */
  size_t length = strlen(cfg->output);
  /* Only noted here. The directory is made at the end, after the checks on the operands, so a
     usage error leaves nothing behind. */
  int make = length > 0 && cfg->output[length - 1] == '/' && !is_directory(cfg->output);
  struct stat st;
  /* Serves only to choose the wording of the message below. */
  int exists = stat(cfg->output, &st) == 0;
  cfg->to_directory = make || is_directory(cfg->output);
  if (nfiles > 1 && !cfg->to_directory)
    return usage_error(exists ? "with several inputs -o names a directory: '%s' is a file"
                              : "with several inputs -o names a directory: '%s' does not exist "
                                "(a name that ends in '/' is made)",
                       cfg->output);
  /* Only base names are used inside the directory, so a/x.png and b/x.png would both become
     OUT/x.png and the later would replace the earlier. Each name is compared with those before it,
     which also catches the same file given twice. */
  for (size_t i = 0; cfg->to_directory && i < nfiles; i++) {
    if (strcmp(files[i], "-") == 0)
      return usage_error("standard input has no name to use in the directory '%s'", cfg->output);
    for (size_t k = 0; k < i; k++)
      if (strcmp(base_name(files[i]), base_name(files[k])) == 0)
        return usage_error("two inputs would both become '%s/%s'", cfg->output,
                           base_name(files[i]));
  }
  /* Makes one level only: for "a/b/" the directory a must already be there. The mode is narrowed
     by the process's umask. */
  if (make && mkdir(cfg->output, 0777) != 0) {
    report_error(NULL, "cannot make the directory '%s': %s", cfg->output, strerror(errno));
    return EXIT_FAILED;
  }
  return 0;
}

int cmd_optimize(int argc, char **argv) {
  settings cfg = {NULL, 0, 0, default_threads(), OPT_DEFAULT, 0, 0, stdout};
  opt_state st = {argc, argv, 1, 0, NULL};
  /* The first operand overwrites argv[0]. An operand takes up at least one argument, so the write
     position stays behind the one being read. */
  const char **files = (const char **)argv; /* operands collected in place */
  size_t nfiles = 0;
  const char *v;
  long n;
  for (int id; (id = next_opt(&st, optimize_opts, &v)) != OPT_END;) {
    int status = common_option(id, optimize_help);
    /* Zero or more is an exit status and ends the command at once; a negative value means that
       there is more to do. */
    if (status >= 0) return status;
    switch (id) {
      case OPT_ERROR:
        return EXIT_USAGE;
      case OPT_OPERAND:
        files[nfiles++] = v;
        break;
      case O_VERBOSE:
        /* Counts up, so -v given twice reaches the level that lists every trial. */
        cfg.verbose++;
        break;
      case O_OUTPUT:
        /* As with --level and --jobs, a later use replaces an earlier one. */
        cfg.output = v;
        break;
      case O_IN_PLACE:
        cfg.in_place = 1;
        break;
      case O_JOBS:
        if (parse_int(v, 1, 256, &n) != 0)
          return usage_error("bad value for --jobs: '%s' (expected 1 to 256)", v);
        cfg.threads = (int)n;
        break;
      case O_LEVEL:
        if (parse_level(v, &cfg.level) != 0)
          return usage_error("bad value for --level: '%s' (expected fast, default or max)", v);
        break;
      case O_NO_INTERLACE:
        cfg.no_interlace = 1;
        break;
    }
  }
  if (nfiles == 0) return usage_error("no files to optimise");
  int status = check_outputs(files, nfiles, &cfg);
  if (status != 0) return status;

  totals sum = {0, 0, 0};
  double start = seconds_now();
  /* A failed file sets the exit status, and the loop goes on with the rest. */
  for (size_t i = 0; i < nfiles; i++)
    if (run_file(files[i], i, nfiles, &cfg, &sum) != 0) status = EXIT_FAILED;
  /* sum.files counts successes, so it can be lower than the number of operands, even 1. With none
     there is no total to show. */
  if (nfiles > 1 && sum.files > 0 && !g_quiet) {
    double saved =
        sum.before ? 100.0 * ((double)sum.before - (double)sum.after) / (double)sum.before : 0;
    fprintf(cfg.report, "total: %zu file%s, %llu -> %llu bytes (-%.2f%%) in %.2f s\n", sum.files,
            sum.files == 1 ? "" : "s", (unsigned long long)sum.before,
            (unsigned long long)sum.after, saved, seconds_now() - start);
  }
  /* When the report went to standard error, standard output was reserved for the PNG, and the
     status is already settled by run_file. Otherwise finish_stdout has the last word on it, as the
     summaries went there. */
  if (cfg.report == stderr) return status;
  return finish_stdout(status);
}
