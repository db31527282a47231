/* util.c: messages, progress, files, containers and option parsing of the vorlix tool. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "tool.h"

/* Supplies the command-line tool's shared services: growable buffers and lists, messages and
   progress on standard error, whole-file input and output, image memory and option parsing.
   Library errors and warnings land in the diag found through the png_struct's error pointer; an
   error then leaves by longjmp, while warnings wait to be printed under the file's name. Messages
   and progress share one terminal line, so a progress line is erased before a message appears.
   Output to a regular file goes to a temporary neighbour that is renamed over the target. The
   shared settings are plain globals without locking. */
int g_quiet = 0;
const char *g_command = "vorlix";
/* Only progress_rows looks at this; the file and text progress lines appear without it. */
int g_progress_rows = 0;

/* ---- containers ---------------------------------------------------------------------------- */

int membuf_reserve(membuf *b, size_t size) {
  if (size > b->cap) {
    /* Capacity doubles from 4096 until it covers SIZE, so a first request for 10000 bytes
       allocates 16384. Repeated small appends therefore cause few reallocations. */
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < size) {
      /* Past this point doubling would wrap, to 0 for a power of two, and the loop would never
         end. */
      if (cap > SIZE_MAX / 2) return -1;
      cap *= 2;
    }
    uint8_t *p = realloc(b->data, cap);
    /* The old block still belongs to b, with contents and capacity unchanged, so the caller can go
       on to free it. */
    if (p == NULL) return -1;
    b->data = p;
    b->cap = cap;
  }
  return 0;
}

int membuf_append(membuf *b, const void *data, size_t size) {
  /* Comparing with SIZE_MAX - b->size avoids computing a sum that could wrap. DATA must not point
     into b itself, because growing may move the block. */
  if (size > SIZE_MAX - b->size || membuf_reserve(b, b->size + size) != 0) return -1;
  /* With SIZE 0 both pointers may be null, which memcpy does not allow even for no bytes. */
  if (size) memcpy(b->data + b->size, data, size);
  b->size += size;
  return 0;
}

void membuf_free(membuf *b) {
  free(b->data);
  b->data = NULL;
  /* Back to the empty state, so the buffer can be filled again or freed twice. */
  b->size = b->cap = 0;
}

char *xmemdup0(const void *data, size_t size) {
  /* Adding the terminator would wrap the allocation size to 0. */
  if (size == SIZE_MAX) return NULL;
  char *p = malloc(size + 1);
  if (p == NULL) return NULL;
  if (size) memcpy(p, data, size);
  p[size] = '\0';
  return p;
}

char *xstrdup(const char *s) { return xmemdup0(s, strlen(s)); }

size_t utf8_decode(const uint8_t *s, size_t n, uint32_t *cp) {
  if (n == 0) return 0;
  uint8_t c = s[0];
  if (c < 0x80) return *cp = c, 1;
  /* The lead byte fixes the length; 0x80 to 0xBF are continuation bytes and cannot start a
     sequence, hence 0. */
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || len > n || c > 0xF4) return 0;
  /* The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
     82 AC starts with 2, becomes 0x82 and ends as 0x20AC. */
  uint32_t v = c & (0x7Fu >> len);
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = v << 6 | (s[i] & 0x3Fu);
  }
  /* The smallest code point that needs each length. C0 80 decodes to 0, below the 0x80 that two
     bytes require, and is refused as overlong. */
  static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

int strlist_add(strlist *l, const char *s) {
  if (l->count == l->cap) {
    size_t cap = l->cap ? l->cap * 2 : 8;
    char **p = realloc(l->items, cap * sizeof *p);
    if (p == NULL) return -1;
    l->items = p;
    l->cap = cap;
  }
  /* The copy is made before the count goes up, so a failure leaves the entries as they were, at
     most with more room. */
  char *copy = xstrdup(s);
  if (copy == NULL) return -1;
  l->items[l->count++] = copy;
  return 0;
}

void strlist_free(strlist *l) {
  for (size_t i = 0; i < l->count; i++) free(l->items[i]);
  free(l->items);
  l->items = NULL;
  l->count = l->cap = 0;
}

/* ---- messages ------------------------------------------------------------------------------ */

static int progress_shown = 0;

/* The carriage return goes to the start of the line and ESC [ K erases to its end, so a message
   does not get mixed with leftover progress text. */
static void clear_progress(void) {
  if (progress_shown) {
    fputs("\r\033[K", stderr);
    progress_shown = 0;
  }
}

static void vreport(const char *kind, const char *name, const char *fmt, va_list ap) {
  clear_progress();
  fputs("vorlix: ", stderr);
  if (name != NULL) fprintf(stderr, "%s: ", name);
  if (kind != NULL) fprintf(stderr, "%s: ", kind);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

void report_error(const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(NULL, name, fmt, ap);
  va_end(ap);
}

void report_warning(const char *name, const char *fmt, ...) {
  if (g_quiet) return;
  va_list ap;
  va_start(ap, fmt);
  vreport("warning", name, fmt, ap);
  va_end(ap);
}

int usage_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(NULL, NULL, fmt, ap);
  va_end(ap);
  /* Here g_command still holds the program's name, which means no particular command is running,
     so the hint names the general help. */
  if (strcmp(g_command, "vorlix") == 0)
    fputs("Try 'vorlix --help'.\n", stderr);
  else
    fprintf(stderr, "Try 'vorlix %s --help'.\n", g_command);
  return EXIT_USAGE;
}

int finish_stdout(int status) {
  /* Output is buffered, so a full disk may show up only at the flush; ferror also catches a write
     that failed earlier. */
  if (fflush(stdout) != 0 || ferror(stdout)) {
    report_error("standard output", "write error: %s", strerror(errno));
    return EXIT_FAILED;
  }
  return status;
}

/* All zero is a valid start: an empty warning list, empty strings and no failure. */
void diag_init(diag *d) { memset(d, 0, sizeof *d); }

/* Only the warnings are on the heap; the error text and the flags stay readable afterwards. */
void diag_free(diag *d) { strlist_free(&d->warnings); }

/* MESSAGE without trailing newlines (the library's texts occasionally end in one; the tool
 * adds its own), with the chunk being read in front unless the message names it already. */
static void format_message(const diag *d, const char *message, int with_chunk, char *out,
                           size_t size) {
  if (message == NULL) message = "unknown error";
  if (with_chunk && d->chunk[0] != '\0' && strstr(message, d->chunk) == NULL)
    snprintf(out, size, "%s: %s", d->chunk, message);
  else
    snprintf(out, size, "%s", message);
  size_t n = strlen(out);
  while (n > 0 && out[n - 1] == '\n') out[--n] = '\0';
}

/* Does not return: control goes to the setjmp made on png->jmpbuf, whose function must still be
   active. The message is stored first, so that the code after the jump can report it. */
static void fail(png_struct *png, const char *message, int with_chunk) {
  diag *d = png_get_error_ptr(png);
  if (d != NULL) {
    format_message(d, message, with_chunk, d->error, sizeof d->error);
    d->failed = 1;
  }
  longjmp(png->jmpbuf, 1);
}

/* Unlike fail, this returns and the library carries on. Without a diag the warning is dropped. */
static void warn(png_struct *png, const char *message, int with_chunk) {
  diag *d = png_get_error_ptr(png);
  if (d == NULL) return;
  char text[256];
  format_message(d, message, with_chunk, text, sizeof text);
  /* A hostile file can repeat one bad chunk many times; keep the list bounded. */
  if (d->warnings.count < 1000) strlist_add(&d->warnings, text);
}

void tool_error_fn(png_struct *png, const char *message) { fail(png, message, 0); }

void tool_warning_fn(png_struct *png, const char *message) { warn(png, message, 0); }

void read_error_fn(png_struct *png, const char *message) { fail(png, message, 1); }

void read_warning_fn(png_struct *png, const char *message) { warn(png, message, 1); }

void diag_print_warnings(const diag *d, const char *name) {
  /* The stored text is passed as an argument, not as the format, because a percent sign in it
     would otherwise be interpreted. */
  for (size_t i = 0; i < d->warnings.count; i++) report_warning(name, "%s", d->warnings.items[i]);
}

/* ---- progress ------------------------------------------------------------------------------ */

static const char *progress_name = NULL;
static size_t progress_index = 0, progress_count = 0;
static double progress_last = 0;

static int progress_wanted(void) {
  /* The terminal test is made once and remembered, while g_quiet is read on each call because an
     option may set it later. */
  static int tty = -1;
  if (tty < 0) tty = isatty(STDERR_FILENO);
  return tty && !g_quiet;
}

static double now_seconds(void) {
  struct timespec ts;
  /* The monotonic clock does not jump when the system time is set; only differences between its
     values are used. */
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void progress_file(const char *name, size_t index, size_t count) {
  progress_name = name;
  progress_index = index;
  progress_count = count;
  /* The name and position are recorded even when nothing is printed here, since progress_rows and
     progress_text build their lines from them. */
  if (!progress_wanted() || count < 2) return;
  fprintf(stderr, "\r\033[K[%zu/%zu] %s", index + 1, count, name);
  progress_shown = 1;
}

void progress_rows(uint64_t done, uint64_t total) {
  if (!g_progress_rows || !progress_wanted() || total == 0) return;
  double t = now_seconds();
  /* At most about ten updates a second, except that the last one, with done equal to total, always
     gets through. */
  if (t - progress_last < 0.1 && done < total) return;
  progress_last = t;
  if (progress_count > 1)
    fprintf(stderr, "\r\033[K[%zu/%zu] %s %3u%%", progress_index + 1, progress_count,
            progress_name ? progress_name : "", (unsigned)(done * 100 / total));
  else
    fprintf(stderr, "\r\033[K%s %3u%%", progress_name ? progress_name : "",
            (unsigned)(done * 100 / total));
  progress_shown = 1;
}

void progress_text(const char *text) {
  if (!progress_wanted()) return;
  if (progress_count > 1)
    fprintf(stderr, "\r\033[K[%zu/%zu] %s %s", progress_index + 1, progress_count,
            progress_name ? progress_name : "", text);
  else
    fprintf(stderr, "\r\033[K%s %s", progress_name ? progress_name : "", text);
  progress_shown = 1;
}

void progress_done(void) { clear_progress(); }

/* ---- files --------------------------------------------------------------------------------- */

int read_input(const char *name, membuf *out) {
  FILE *f = stdin;
  if (strcmp(name, "-") != 0) {
    f = fopen(name, "rb");
    if (f == NULL) {
      report_error(name, "cannot open: %s", strerror(errno));
      return -1;
    }
    struct stat st;
    /* Opening a directory for reading can succeed and fail only at the first read, so it is
       detected here for a clearer message. */
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
      report_error(name, "is a directory");
      fclose(f);
      return -1;
    }
  }
  uint8_t chunk[65536];
  size_t n;
  int status = 0;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (membuf_append(out, chunk, n) != 0) {
      report_error(name, "out of memory");
      /* OUT keeps what was read so far; freeing it remains the caller's job. */
      status = -1;
      break;
    }
  }
  /* fread returns 0 both at the end of the file and on an error, and only ferror tells them apart. */
  if (status == 0 && ferror(f)) {
    report_error(name, "read error: %s", strerror(errno));
    status = -1;
  }
  if (f != stdin) fclose(f);
  return status;
}

size_t for_each_file(const char *const *files, size_t count, file_fn each, void *ctx) {
  size_t failed = 0;
  for (size_t i = 0; i < count; i++) {
    const char *shown = strcmp(files[i], "-") == 0 ? "standard input" : files[i];
    progress_file(shown, i, count);
    membuf data = {0};
    int ok = read_input(files[i], &data) == 0;
    /* EACH is called even for an unreadable file, and its 0 cannot turn that failure into a
       success. The buffer is freed straight after, so EACH must not keep a pointer into it. */
    if (each(ctx, shown, ok ? &data : NULL) != 0) ok = 0;
    progress_done();
    membuf_free(&data);
    failed += !ok;
  }
  return failed;
}

int same_file(const char *a, const char *b) {
  struct stat sa, sb;
  /* A file that cannot be examined, such as an output not yet created, counts as different. Device
     and inode numbers also match through hard links, symbolic links and other spellings of the
     path. */
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

static int write_all(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    /* write may accept fewer bytes than asked or be interrupted by a signal, so the loop continues
       from where it stopped. */
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* The file a replacement of NAME goes to: NAME itself, or, when it is a symbolic link, the file
 * the link names (existing or not), as open() and so cp and shell redirection follow it.
 * Null with errno set when the links do not end (or memory runs out). */
static char *link_target(const char *name) {
  char *path = xstrdup(name);
  for (int hops = 0; path != NULL; hops++) {
    struct stat st;
    /* A path that does not exist is a valid result too: it is the file to be created. */
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    /* Up to 40 links are followed; a 41st ends the walk with ELOOP, which stops links that point
       at each other. */
    char *link = hops < 40 ? malloc(PATH_MAX) : NULL;
    ssize_t n = link ? readlink(path, link, PATH_MAX - 1) : -1;
    if (n < 0) {
      if (hops >= 40) errno = ELOOP;
      free(link);
      free(path);
      return NULL;
    }
    /* readlink adds no terminator; asking for PATH_MAX - 1 bytes left room for it. */
    link[n] = '\0';
    const char *slash = strrchr(path, '/');
    /* A relative link counts from the directory holding the link: out/a.png linking to b.png keeps
       the 4 bytes "out/" and gives out/b.png. An absolute link replaces the whole path. */
    size_t dirlen = link[0] != '/' && slash ? (size_t)(slash - path) + 1 : 0;
    char *next = malloc(dirlen + (size_t)n + 1);
    if (next != NULL) {
      memcpy(next, path, dirlen);
      memcpy(next + dirlen, link, (size_t)n + 1);
    }
    free(link);
    free(path);
    path = next;
  }
  return NULL;
}

/* Writes DATA to TARGET, the file NAME stands for. */
static int replace_file(const char *name, const char *target, const uint8_t *data, size_t size) {
  struct stat st;
  if (stat(target, &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      report_error(name, "is a directory");
      return -1;
    }
    /* A device, pipe or socket is written in place: renaming a file over it would replace
     * the special file instead of writing to it. */
    int fd = open(target, O_WRONLY | O_NOCTTY);
    if (fd < 0) {
      report_error(name, "cannot open: %s", strerror(errno));
      return -1;
    }
    int failed = write_all(fd, data, size) != 0;
    /* close may change errno, so the reason for a failed write is saved first. A close error
       counts only if the writing had succeeded. */
    int err = errno;
    if (close(fd) != 0 && !failed) failed = 1, err = errno;
    if (failed) report_error(name, "write error: %s", strerror(err));
    return failed ? -1 : 0;
  }
  /* The temporary file lives next to the target so that rename() replaces it atomically;
   * mkstemp opens it with O_CREAT | O_EXCL, so nothing that already exists is touched. */
  /* Like cp and shell redirection, a file this user may not write is not replaced (that the
   * directory allows the rename is no permission to change the file). */
  if (stat(target, &st) == 0 && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) {
    report_error(name, "cannot replace: %s", strerror(errno));
    return -1;
  }
  const char *slash = strrchr(target, '/');
  size_t dirlen = slash ? (size_t)(slash - target) + 1 : 0;
  const char *base = slash ? slash + 1 : target;
  if (*base == '\0') {
    report_error(name, "is a directory");
    return -1;
  }
  /* Room for the directory, a dot, the base name, a dot with six X characters and the terminator.
     For out/a.png this is 4 + 1 + 5 + 8 + 1 = 19, one more than needed. */
  size_t len = dirlen + 1 + strlen(base) + 8 + 1;
  char *tmp = malloc(len);
  if (tmp == NULL) {
    report_error(name, "out of memory");
    return -1;
  }
  snprintf(tmp, len, "%.*s.%s.XXXXXX", (int)dirlen, target, base);
  int fd = mkstemp(tmp);
  if (fd < 0) {
    report_error(name, "cannot create: %s", strerror(errno));
    free(tmp);
    return -1;
  }
  /* mkstemp makes the file private. A file that is replaced keeps its permissions (and,
   * where this user may give them, its owner and group); a new one gets those a plain
   * creation would. Set-id bits are not carried over to new contents. */
  mode_t mode;
  int replacing = stat(target, &st) == 0;
  if (replacing) {
    mode = st.st_mode & 0777;
    /* Owner and group are tried together, then the group alone; an owner of -1 means leave it
       unchanged. */
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, (uid_t)-1, st.st_gid) != 0) {
      /* not ours to give: the new file keeps this user's owner and group */
    }
  } else {
    /* The mask can be read only by setting it, so it is put back at once. With a mask of 022 a new
       file gets 0644. */
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  int failed = 0;
  const char *what = NULL;
  /* Permissions are settled before the rename, so the file never appears under its final name with
     mkstemp's private mode. */
  if (fchmod(fd, mode) != 0) {
    failed = 1;
    what = "cannot set permissions";
  } else if (write_all(fd, data, size) != 0) {
    failed = 1;
    what = "write error";
  }
  int err = errno;
  if (close(fd) != 0 && !failed) {
    failed = 1;
    what = "write error";
    err = errno;
  }
  /* Reached with the data written and the file closed without error; until this call the target
     still has its old contents. */
  if (!failed && rename(tmp, target) != 0) {
    failed = 1;
    what = "cannot replace";
    err = errno;
  }
  if (failed) {
    unlink(tmp);
    report_error(name, "%s: %s", what, strerror(err));
  }
  free(tmp);
  return failed ? -1 : 0;
}

int write_output(const char *name, const uint8_t *data, size_t size, const char *input) {
  if (strcmp(name, "-") == 0) {
    if (write_all(STDOUT_FILENO, data, size) != 0) {
      report_error("standard output", "write error: %s", strerror(errno));
      return -1;
    }
    return 0;
  }
  /* Skipped when the input came from standard input, which has no path to compare. A link leading
     to the input is refused as well. */
  if (input != NULL && strcmp(input, "-") != 0 && same_file(name, input)) {
    report_error(name, "refusing to overwrite the input file");
    return -1;
  }
  char *target = link_target(name);
  if (target == NULL) {
    report_error(name, "cannot open: %s", strerror(errno));
    return -1;
  }
  int status = replace_file(name, target, data, size);
  free(target);
  return status;
}

/* ---- images -------------------------------------------------------------------------------- */

void image_free(tool_image *img) {
  free(img->pixels);
  for (size_t i = 0; i < img->num_text; i++) {
    free(img->text[i].key);
    free(img->text[i].text);
  }
  free(img->text);
  /* Clearing everything drops the freed pointers, so the structure can be freed again or reused. */
  memset(img, 0, sizeof *img);
}

int image_add_text(tool_image *img, const char *key, const char *text, size_t length,
                   int compressed, int after_idat) {
  tool_text *t = realloc(img->text, (img->num_text + 1) * sizeof *t);
  if (t == NULL) return -1;
  /* Stored at once because realloc may have moved the array. num_text rises only when both copies
     exist, so image_free does not meet a half-filled entry. */
  img->text = t;
  tool_text *e = &t[img->num_text];
  e->key = xstrdup(key);
  e->text = xmemdup0(text ? text : "", text ? length : 0);
  if (e->key == NULL || e->text == NULL) {
    free(e->key);
    free(e->text);
    return -1;
  }
  e->length = text ? length : 0;
  e->compressed = compressed;
  e->after_idat = after_idat;
  img->num_text++;
  return 0;
}

int image_alloc_pixels(tool_image *img, const char *name) {
  /* rowbytes and height must be set before the call. The product is taken in 64 bits, so a 32-bit
     size_t does not cut it short before the limits are checked. */
  uint64_t total = (uint64_t)img->rowbytes * img->height;
  /* A generous margin at the end costs nothing and keeps a decoder that writes one pixel
   * too far inside the allocation. */
  if (img->rowbytes == 0 || img->height == 0 || total > (uint64_t)SIZE_MAX - 64 ||
      total > ((uint64_t)1 << 40)) {
    report_error(name, "image too large (%u x %u)", (unsigned)img->width, (unsigned)img->height);
    return -1;
  }
  /* Zeroed memory means rows a failed decode never reached read as zeros rather than leftover
     data. */
  img->pixels = calloc(1, (size_t)total + 64);
  if (img->pixels == NULL) {
    report_error(name, "out of memory for %u x %u pixels", (unsigned)img->width,
                 (unsigned)img->height);
    return -1;
  }
  return 0;
}

const char *color_type_name(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return "grey";
    case PNG_COLOR_TYPE_RGB:
      return "RGB";
    case PNG_COLOR_TYPE_PALETTE:
      return "palette";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "grey+alpha";
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return "RGB+alpha";
    default:
      return "unknown colour type";
  }
}

/* ---- option parsing ------------------------------------------------------------------------ */

int next_opt(opt_state *s, const opt_def *defs, const char **value) {
  *value = NULL;
  const char *name;
  int is_long = 0;
  /* For "-vq" with two flags, the first call returns the id of v and leaves "q" here; the next
     call reads it before moving on in argv. */
  if (s->cluster != NULL) {
    name = s->cluster; /* the next letter of "-vq" */
    s->cluster = NULL;
  } else {
    if (s->index >= s->argc) return OPT_END;
    char *arg = s->argv[s->index++];
    /* A lone "-" is an operand, since it names standard input or output. */
    if (s->only_operands || arg[0] != '-' || strcmp(arg, "-") == 0) {
      *value = arg;
      return OPT_OPERAND;
    }
    if (strcmp(arg, "--") == 0) {
      s->only_operands = 1;
      return next_opt(s, defs, value);
    }
    is_long = arg[1] == '-';
    name = arg + (is_long ? 2 : 1);
  }
  const char *dashes = is_long ? "--" : "-";
  size_t namelen = 1;
  const char *inline_value = NULL;
  if (is_long) {
    /* The split is at the first equals sign, so a value may contain more of them: --x=a=b gives
       a=b. */
    const char *eq = strchr(name, '=');
    namelen = eq ? (size_t)(eq - name) : strlen(name);
    if (eq) inline_value = eq + 1;
  } else if (name[1] != '\0') {
    inline_value = name + 1; /* -xVALUE, or more flags: -xy */
  }
  for (const opt_def *d = defs; d->name != NULL; d++) {
    /* Lengths must agree, so abbreviations are not accepted. A single-dash option has length 1 and
       can match only one-letter names. */
    if (strlen(d->name) != namelen || strncmp(d->name, name, namelen) != 0) continue;
    if (d->arg == 0 && inline_value != NULL) {
      if (!is_long) {
        s->cluster = inline_value; /* a flag takes no value: the letters after it are flags */
        return d->id;
      }
      usage_error("option '--%.*s' takes no value", (int)namelen, name);
      return OPT_ERROR;
    }
    /* A required value is taken from the next argument even if that begins with a dash. An
       optional one is never looked for there, and *value stays null. */
    if (d->arg == 1 && inline_value == NULL) {
      if (s->index >= s->argc) {
        usage_error("option '%s%.*s' needs a value", dashes, (int)namelen, name);
        return OPT_ERROR;
      }
      inline_value = s->argv[s->index++];
    }
    *value = inline_value;
    return d->id;
  }
  if (is_long)
    usage_error("unknown option '--%s'", name);
  else
    usage_error("unknown option '-%c'", name[0]);
  return OPT_ERROR;
}

int common_option(int id, const char *help) {
  if (id == OPT_HELP) {
    fputs(help, stdout);
    return finish_stdout(EXIT_OK);
  }
  if (id == OPT_VERSION) {
    printf("vorlix %s\n", png_vorlix_ver);
    return finish_stdout(EXIT_OK);
  }
  /* Quiet does not end the command, so it falls through to -1 like ids not handled here. */
  if (id == OPT_QUIET) g_quiet = 1;
  return -1;
}

int parse_file_command(int argc, char **argv, const opt_def *defs, int flag_id, int *flag,
                       const char *help, const char ***files, size_t *count) {
  opt_state st = {argc, argv, 1, 0, NULL};
  /* there are never more operands than arguments read, so they fit where those were */
  *files = (const char **)argv;
  *count = 0;
  const char *v;
  /* Ids in DEFS must not be 0, which would read as the end of the arguments. Scanning starts at
     argv[1]. */
  for (int id; (id = next_opt(&st, defs, &v)) != OPT_END;) {
    if (id == OPT_ERROR) return EXIT_USAGE;
    int status = common_option(id, help);
    if (status >= 0) return status;
    if (id == OPT_OPERAND) {
      (*files)[(*count)++] = v;
    } else if (id == flag_id) {
      *flag = 1;
    }
  }
  if (*count == 0) return usage_error("no files given");
  return -1;
}

int parse_int(const char *text, long min, long max, long *out) {
  if (text == NULL || *text == '\0') return -1;
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  /* errno catches overflow and *end catches trailing text such as "12x", or text with no number at
     all. *out is written only on success. */
  if (errno != 0 || *end != '\0' || v < min || v > max) return -1;
  *out = v;
  return 0;
}

int parse_double(const char *text, double min, double max, double *out) {
  if (text == NULL || *text == '\0') return -1;
  char *end;
  errno = 0;
  double v = strtod(text, &end);
  /* strtod accepts "nan" and "inf". A NaN would pass both range comparisons, as each is false for
     it, so isfinite has to reject it. */
  if (errno != 0 || *end != '\0' || !isfinite(v) || v < min || v > max) return -1;
  *out = v;
  return 0;
}
