# Script of the cookbook_rgba_recipe test (see cookbook.tests.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/cookbook_block.cmake)
cookbook_block("## Decode anything to 8-bit RGBA" c recipe)

# The frame the cookbook's recipes assume: a context and a description, and an open stream fp.
# fmemopen lets the same program read a file cut short.
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/recipe.c "#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include \"vorlix.h\"

static int decode(FILE *fp) {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, NULL, NULL, NULL);
  png_info *info = png_create_info_struct(png);
  if (info == NULL) return 2;
${recipe}
  unsigned long sum = 0;
  for (uint32_t y = 0; y < info->height; y++)
    for (uint32_t x = 0; x < info->rowbytes; x++) sum += rows[y][x];
  printf(\"%u x %u, %u channels of %u bits, sum %lu\\\\n\", (unsigned)info->width,
         (unsigned)info->height, (unsigned)info->channels, (unsigned)info->bit_depth, sum);
  free(rows);
  free(pixels);
  png_destroy_read_struct(&png, &info, NULL);
  return 0;
}

int main(int argc, char **argv) {
  FILE *in = argc == 3 ? fopen(argv[1], \"rb\") : NULL;
  static char data[1 << 20];
  size_t size = in ? fread(data, 1, sizeof data, in) : 0;
  if (in) fclose(in);
  size_t keep = (size_t)strtoul(argv[2], NULL, 10);
  FILE *fp = fmemopen(data, keep < size ? keep : size, \"rb\");
  if (fp == NULL) return 2;
  int status = decode(fp);
  fclose(fp);
  return status;
}
")

separate_arguments(flags UNIX_COMMAND "${CFLAGS}")
separate_arguments(libs UNIX_COMMAND "${LIBS}")
get_filename_component(libdir ${LIBRARY} DIRECTORY)
execute_process(COMMAND ${CC} -std=c99 -D_POSIX_C_SOURCE=200809L -O2 -Wall -Wextra -Werror
                        ${flags} -I${INCLUDE_DIR} ${WORK_DIR}/recipe.c ${LIBRARY} ${libs}
                        -Wl,-rpath,${libdir} -o ${WORK_DIR}/recipe
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the recipe does not compile:\n${err}\n${recipe}")
endif()

execute_process(COMMAND ${WORK_DIR}/recipe ${SAMPLE} 1000000 RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^32 x 32, 4 channels of 8 bits")
  message(FATAL_ERROR "the recipe on ${SAMPLE}: status ${rc}\n${out}${err}")
endif()
# Cut in the image data (the sample's IDAT fills its last half), so that the library's error
# arrives at the recipe's setjmp after the rows are allocated: its branch must free them (a
# leak there fails the sanitizer build).
file(SIZE ${SAMPLE} size)
math(EXPR cut "${size} * 3 / 4")
execute_process(COMMAND ${WORK_DIR}/recipe ${SAMPLE} ${cut} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "vorlix error: " OR err MATCHES "LeakSanitizer")
  message(FATAL_ERROR "the recipe on ${cut} bytes of ${SAMPLE}: status ${rc}\n${out}${err}")
endif()
message(STATUS "the recipe decodes ${out}")
