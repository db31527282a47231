/* cmd_check.c: `vorlix check`: decode files completely and say whether they are sound. */
#include <stdio.h>
#include <string.h>

#include "tool.h"

static const char check_help[] =
    "usage: vorlix check [OPTIONS] FILE...\n"
    "\n"
    "Decodes each PNG file completely (every chunk, every row, the CRCs and the end of the\n"
    "compressed data) and prints 'FILE: OK', or the library's fatal message on standard\n"
    "error. The exit status is 0 only when every file is sound. PNM files are checked for a\n"
    "valid header and complete sample data.\n"
    "\n"
    "Options:\n"
    "  -q, --quiet      print nothing for sound files and no warnings\n"
    "  -w, --warnings   also count a file with library warnings as failed\n"
    "  -h, --help       show this help\n"
    "      --version    show the library's version\n";

enum { O_HELP = 1, O_QUIET, O_VERSION, O_WARN };

int cmd_check(int argc, char **argv) {
  static const opt_def defs[] = {
      {"help", 0, O_HELP},     {"h", 0, O_HELP}, {"quiet", 0, O_QUIET},     {"q", 0, O_QUIET},
      {"warnings", 0, O_WARN}, {"w", 0, O_WARN}, {"version", 0, O_VERSION}, {NULL, 0, 0}};
  opt_state st = {argc, argv, 1, 0};
  /* operands are collected in place: there are never more of them than arguments read */
  const char **files = (const char **)argv;
  size_t nfiles = 0;
  int strict = 0;
  const char *v;
  for (int id; (id = next_opt(&st, defs, &v)) != OPT_END;) {
    switch (id) {
      case OPT_ERROR:
        return EXIT_USAGE;
      case OPT_OPERAND:
        files[nfiles++] = v;
        break;
      case O_HELP:
        fputs(check_help, stdout);
        return EXIT_OK;
      case O_VERSION:
        printf("vorlix %s\n", png_vorlix_ver);
        return EXIT_OK;
      case O_QUIET:
        g_quiet = 1;
        break;
      case O_WARN:
        strict = 1;
        break;
    }
  }
  if (nfiles == 0) return usage_error("no files to check");

  int status = EXIT_OK;
  for (size_t i = 0; i < nfiles; i++) {
    const char *name = files[i];
    const char *shown = strcmp(name, "-") == 0 ? "standard input" : name;
    progress_file(shown, i, nfiles);
    membuf data = {0};
    if (read_input(name, &data) != 0) {
      status = EXIT_FAILED;
      continue;
    }
    int ok;
    diag d;
    diag_init(&d);
    if (is_pnm_data(data.data, data.size)) {
      tool_image img;
      ok = pnm_read(shown, data.data, data.size, &img) == 0;
      if (ok) image_free(&img);
    } else {
      tool_image img = {0};
      ok = decode_png(shown, data.data, data.size, NULL, 0, &img, &d, NULL, 0) == 0;
      image_free(&img);
      if (!ok) report_error(shown, "%s", d.error);
    }
    progress_done();
    diag_print_warnings(&d, shown);
    if (ok && strict && d.warnings.count > 0) {
      report_error(shown, "%zu warning%s", d.warnings.count, d.warnings.count == 1 ? "" : "s");
      ok = 0;
    }
    if (ok && !g_quiet) printf("%s: OK\n", shown);
    if (!ok) status = EXIT_FAILED;
    diag_free(&d);
    membuf_free(&data);
  }
  return finish_stdout(status);
}
