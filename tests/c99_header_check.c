/* Compiled with -std=c99 -pedantic -Werror: the public header stands on its own as C99. */
#include "vorlix.h"

/* The numeric version macros are preprocessor numbers that agree with each other. */
#if PNG_VORLIX_VERNUM != \
    PNG_VORLIX_VER_MAJOR * 10000 + PNG_VORLIX_VER_MINOR * 100 + PNG_VORLIX_VER_RELEASE
#error "PNG_VORLIX_VERNUM is not the number of the version's parts"
#endif

int main(void) {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, NULL, NULL, NULL);
  png_info *info = png_create_info_struct(png);
  png_color_16 bg = {0, 1, 2, 3, 4};
  (void)bg;
  png_destroy_read_struct(&png, &info, NULL);
  return PNG_COLOR_TYPE_RGB_ALPHA == 6 ? 0 : 1;
}
