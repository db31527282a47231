// pngerror.cpp: fatal errors (handler, then long jump) and warnings.
#include <csetjmp>
#include <cstdio>

#include "../internal.h"

VORLIX_API void png_error(png_struct *png_ptr, const char *message) {
  if (png_ptr->error_fn != nullptr) png_ptr->error_fn(png_ptr, message);
  // A caller's error function that returns still gets the built-in report and the jump.
  std::fprintf(stderr, "vorlix error: %s\n", message);
  std::longjmp(png_ptr->jmpbuf, 1);
}

VORLIX_API void png_warning(png_struct *png_ptr, const char *message) {
  if (png_ptr->warning_fn != nullptr) {
    png_ptr->warning_fn(png_ptr, message);
    return;
  }
  std::fprintf(stderr, "vorlix warning: %s\n", message);
}

VORLIX_API void png_set_error_fn(png_struct *png_ptr, void *error_ptr, png_error_ptr error_fn,
                                 png_error_ptr warning_fn) {
  png_ptr->error_ptr = error_ptr;
  png_ptr->error_fn = error_fn;
  png_ptr->warning_fn = warning_fn;
}

VORLIX_API void *png_get_error_ptr(png_struct *png_ptr) { return png_ptr->error_ptr; }
