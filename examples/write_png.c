/* write_png.c: write an interlaced 8-bit RGBA image with two text entries and a time.
 * Build: cc write_png.c $(pkg-config --cflags --libs vorlix) -o write_png */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vorlix.h>

enum { WIDTH = 64, HEIGHT = 48 };

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  static uint8_t pixels[HEIGHT][WIDTH * 4];
  uint8_t *rows[HEIGHT];
  for (int y = 0; y < HEIGHT; y++) {
    for (int x = 0; x < WIDTH; x++) {
      uint8_t *p = &pixels[y][x * 4];
      p[0] = (uint8_t)(x * 4); /* red grows to the right */
      p[1] = (uint8_t)(y * 5); /* green grows downwards */
      p[2] = 128;
      p[3] = (uint8_t)(255 - x * 2); /* and the image fades out */
    }
    rows[y] = pixels[y];
  }

  FILE *fp = fopen(argv[1], "wb");
  if (fp == NULL) {
    perror(argv[1]);
    return 1;
  }
  png_struct *png = png_create_write_struct(PNG_VORLIX_VER_STRING, NULL, NULL, NULL);
  png_info *info = png ? png_create_info_struct(png) : NULL;
  if (info == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  if (setjmp(png->jmpbuf)) { /* the library printed the reason */
    png_destroy_write_struct(&png, &info);
    fclose(fp);
    return 1;
  }
  png_init_io(png, fp);
  png_set_compression_level(png, 9);

  /* On the write side the caller fills the description record directly. */
  char title_key[] = "Title", title[] = "vorlix example";
  char comment_key[] = "Comment", comment[] = "written by examples/write_png.c";
  png_text text[2] = {{-1, title_key, title, sizeof title - 1},       /* tEXt */
                      {0, comment_key, comment, sizeof comment - 1}}; /* zTXt */
  info->width = WIDTH;
  info->height = HEIGHT;
  info->bit_depth = 8;
  info->color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  info->interlace_type = 1; /* Adam7 */
  info->text = text;
  info->num_text = 2;
  png_convert_from_time_t(&info->mod_time, time(NULL));
  info->valid |= PNG_INFO_tIME;

  png_write_info(png, info);
  png_write_image(png, rows); /* all seven passes */
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  if (fclose(fp) != 0) {
    perror(argv[1]);
    return 1;
  }
  printf("%s: %d x %d RGBA, interlaced, 2 text entries\n", argv[1], WIDTH, HEIGHT);
  return 0;
}
