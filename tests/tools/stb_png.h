// stb_png.h: stb_image's PNG decoder, the independent reader that the tool's tests and the
// optimize benchmark check written files with. It carries the decoder's implementation:
// include it in one source file of a program.
#ifndef VORLIX_TESTS_TOOLS_STB_PNG_H
#define VORLIX_TESTS_TOOLS_STB_PNG_H

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#endif
