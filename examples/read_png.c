/* read_png.c: decode any PNG file into 8-bit RGBA rows, the layout most programs want.
 * Build: cc read_png.c $(pkg-config --cflags --libs vorlix) -o read_png */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <vorlix.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
    return 2;
  }
  FILE *fp = fopen(argv[1], "rb");
  if (fp == NULL) {
    perror(argv[1]);
    return 1;
  }
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, NULL, NULL, NULL);
  png_info *info = png ? png_create_info_struct(png) : NULL;
  if (info == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  /* Declared volatile: they change after setjmp and are used after the long jump. */
  uint8_t *volatile pixels = NULL;
  uint8_t **volatile rows = NULL;
  if (setjmp(png->jmpbuf)) { /* every fatal error arrives here; the library printed it */
    free(rows);
    free(pixels);
    png_destroy_read_struct(&png, &info, NULL);
    fclose(fp);
    return 1;
  }
  png_init_io(png, fp);
  png_read_info(png, info);

  /* Ask for 8-bit RGBA whatever the file holds: palette and low-depth grey become 8-bit
   * samples, tRNS becomes alpha, 16-bit samples lose their low byte, grey becomes RGB and
   * images without alpha get an opaque filler byte. */
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info); /* info now describes the rows we will receive */

  size_t rowbytes = info->rowbytes;
  pixels = malloc(rowbytes * info->height);
  rows = malloc(sizeof *rows * info->height);
  if (pixels == NULL || rows == NULL) png_error(png, "Out of Memory");
  for (uint32_t y = 0; y < info->height; y++) rows[y] = pixels + y * rowbytes;
  png_read_image(png, rows); /* all rows, all interlace passes */
  png_read_end(png, NULL);

  unsigned long sum = 0;
  for (size_t i = 0; i < rowbytes * info->height; i++) sum = (sum * 31 + pixels[i]) % 1000000007;
  printf("%s: %u x %u, %u channels of %u bits, checksum %lu\n", argv[1], (unsigned)info->width,
         (unsigned)info->height, info->channels, info->bit_depth, sum);

  free(rows);
  free(pixels);
  png_destroy_read_struct(&png, &info, NULL);
  fclose(fp);
  return 0;
}
