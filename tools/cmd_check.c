/* cmd_check.c: `vorlix check`: decode files completely and say whether they are sound. */
#include <stdio.h>
#include <string.h>

#include "conform.h"
#include "tool.h"

/* Runs each file named on the command line through a complete decode and turns the results into
   messages and an exit status. cmd_check parses the options, then has for_each_file call check_one
   with the address of the strict flag as context. check_one picks the PNM or PNG reader, gathers
   the decoder's warnings and the format-rule warnings in one diag, prints them and returns 1 for a
   failed file. The number of failures that comes back feeds the closing count and the status. */
static const char check_help[] =
    "usage: vorlix check [OPTIONS] FILE...\n"
    "\n"
    "Decodes each PNG file completely (every chunk, every row, the CRCs and the end of the\n"
    "compressed data) and prints 'FILE: OK', or the library's fatal message on standard\n"
    "error, with the chunk it concerns. The exit status is 0 only when every file is sound.\n"
    "PNM files are checked for a valid header and complete sample data. Over several files,\n"
    "a last line counts the sound and the failed ones.\n"
    "\n"
    "A sound file may still break rules of the format that the library does not enforce:\n"
    "chunk values out of range, chunks repeated or out of order, keywords, the IEND length,\n"
    "palette indices beyond the palette. Each is shown as a warning naming the chunk and\n"
    "the value ('sRGB: rendering intent 9 is not 0 to 3').\n"
    "\n"
    "Options:\n"
    "  -q, --quiet      print nothing for sound files, no warnings and no count\n"
    "  -w, --warnings   also count as failed a file with a warning: from the library, for\n"
    "                   data after IEND, or for a rule of the format it breaks\n"
    "  -h, --help       show this help\n"
    "      --version    show the library's version\n";

/* Decodes one file; 0 when it is sound. */
static int check_one(void *ctx, const char *shown, const membuf *data) {
  /* The context is the address of strict in cmd_check, which --warnings sets through
     parse_file_command. */
  const int strict = *(const int *)ctx;
  /* A file without data counts as failed, and no message is printed here for it. */
  if (data == NULL) return 1;
  int ok;
  diag d;
  diag_init(&d);
  tool_image img = {0};
  /* The content picks the reader, not the file's name. pnm_read is not given d, so only PNG data
     can gain warnings here. */
  if (is_pnm_data(data->data, data->size)) {
    ok = pnm_read(shown, data->data, data->size, &img) == 0;
  } else {
    ok = decode_png(shown, data->data, data->size, NULL, 0, &img, &d, NULL, 0) == 0;
    /* The format rules are checked only once the decode has succeeded. Their warnings join the
       decoder's in d.warnings, so the strict test below counts both kinds with one number. */
    if (ok && conform_check(data->data, data->size, &d.warnings) != 0) {
      report_error(shown, "out of memory");
      ok = 0;
    }
    if (!ok) report_error(shown, "%s", d.error);
  }
  image_free(&img);
  progress_done();
  diag_print_warnings(&d, shown);
  /* Under --warnings a file that decoded well still fails here, after its warnings were printed,
     and so gets no OK line. */
  if (ok && strict && d.warnings.count > 0) {
    report_error(shown, "%zu warning%s", d.warnings.count, d.warnings.count == 1 ? "" : "s");
    ok = 0;
  }
  if (ok && !g_quiet) printf("%s: OK\n", shown);
  diag_free(&d);
  return !ok;
}

int cmd_check(int argc, char **argv) {
  static const opt_def defs[] = {{"help", 0, OPT_HELP},       {"h", 0, OPT_HELP},
                                 {"quiet", 0, OPT_QUIET},     {"q", 0, OPT_QUIET},
                                 {"warnings", 0, OPT_OWN},    {"w", 0, OPT_OWN},
                                 {"version", 0, OPT_VERSION}, {NULL, 0, 0}};
  const char **files;
  size_t nfiles;
  int strict = 0;
  int status = parse_file_command(argc, argv, defs, OPT_OWN, &strict, check_help, &files, &nfiles);
  if (status >= 0) return status;

  /* With three files of which one fails, this gives 1: the last line reads '3 files: 2 OK, 1
     failed' and the status is EXIT_FAILED. */
  size_t failed = for_each_file(files, nfiles, check_one, &strict);
  if (nfiles > 1 && !g_quiet)
    printf("%zu files: %zu OK, %zu failed\n", nfiles, nfiles - failed, failed);
  return finish_stdout(failed ? EXIT_FAILED : EXIT_OK);
}
