/* vorlix: command-line front end of the vorlix PNG library. */
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "vorlix.h"

static int demo(void) {
  static const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, NULL, NULL, NULL);
  png_info *info;
  if (png == NULL) {
    fprintf(stderr, "vorlix: cannot create a read context\n");
    return 1;
  }
  info = png_create_info_struct(png);
  printf("vorlix %s demo\n", png_vorlix_ver);
  printf("read context created: zbuf of %u bytes, inflate stream ready\n",
         (unsigned)png->zbuf_size);
  printf("signature check: %s\n", png_check_sig(sig, 8) ? "PNG" : "not PNG");
  png_destroy_read_struct(&png, &info, NULL);
  printf("read context released\n");
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "demo") == 0) return demo();
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    printf("vorlix %s\n", png_vorlix_ver);
    return 0;
  }
  fprintf(stderr, "usage: vorlix demo | --version\n");
  return 2;
}
