/* vorlix.c: the command-line front end of the vorlix PNG library: dispatch to commands. */
#include <stdio.h>
#include <string.h>

#include "tool.h"

/* Compares the first argument with the help and version words, then with a table of commands, and
   passes the remaining arguments to the function that matches. That function's return value
   becomes the exit status. */
static const char usage_text[] =
    "usage: vorlix COMMAND [OPTIONS] [FILE...]\n"
    "\n"
    "Commands:\n"
    "  info FILE...          show the header, the chunks, the ancillary values and the text\n"
    "  check FILE...         decode each file completely; OK or the reason it is broken\n"
    "  convert IN OUT        convert PNG or PNM (P1 to P7) to PNG or PNM, with the\n"
    "                        library's read transformations and encoder settings\n"
    "  optimize IN...        recompress PNG files without changing a sample, into -o OUT\n"
    "                        or in place (--in-place)\n"
    "  demo                  build, write, read back and verify images of every kind\n"
    "\n"
    "Options for every command:\n"
    "  -h, --help            show the command's help\n"
    "  -q, --quiet           print nothing but errors\n"
    "      --version         show the library's version\n"
    "\n"
    "'-' names standard input or output. Exit status: 0 when every file is sound,\n"
    "1 when a file failed, 2 for a usage error. 'vorlix COMMAND --help' describes a command.\n";

int main(int argc, char **argv) {
  /* Without this test argv[1] could be a null pointer passed to strcmp. Usage goes to stderr here,
     but to stdout when help was asked for. */
  if (argc < 2) {
    fputs(usage_text, stderr);
    return EXIT_USAGE;
  }
  const char *cmd = argv[1];
  if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0 || strcmp(cmd, "help") == 0) {
    fputs(usage_text, stdout);
    return finish_stdout(EXIT_OK);
  }
  if (strcmp(cmd, "--version") == 0) {
    printf("vorlix %s (library version %s)\n", PNG_VORLIX_VER_STRING, png_vorlix_ver);
    return finish_stdout(EXIT_OK);
  }
  /* A new command needs a row here and its own line in usage_text, as nothing ties the two
     together. */
  static const struct {
    const char *name;
    int (*run)(int, char **);
  } commands[] = {{"info", cmd_info},
                  {"check", cmd_check},
                  {"convert", cmd_convert},
                  {"optimize", cmd_optimize},
                  {"demo", cmd_demo}};
  for (size_t i = 0; i < sizeof commands / sizeof commands[0]; i++) {
    if (strcmp(cmd, commands[i].name) == 0) {
      g_command = commands[i].name;
      /* The shift makes the command's name its argv[0]: "vorlix info a.png" arrives as argc 2 with
         "info" and "a.png". */
      return commands[i].run(argc - 1, argv + 1);
    }
  }
  /* The dash only selects the wording. "vorlix -q info" ends here too, since -q is not matched
     ahead of a command. */
  if (cmd[0] == '-') return usage_error("unknown option '%s'", cmd);
  return usage_error("unknown command '%s'", cmd);
}
