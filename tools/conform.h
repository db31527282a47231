/* conform.h: the format's rules that the library does not enforce, for `check -w` and `info`,
 * and the tool's own account of a failure that the library names by its symptom. */
#ifndef VORLIX_TOOL_CONFORM_H
#define VORLIX_TOOL_CONFORM_H

#include <stddef.h>
#include <stdint.h>

#include "tool.h"

/* Adds to FINDINGS one line per breach of the format's rules in the PNG stream DATA that the
 * library neither refuses nor warns of, each naming the chunk and the value ("sRGB: rendering
 * intent 9 is not 0 to 3"). Chunks whose CRC fails are left to the library. 0, or -1 when
 * memory runs out. */
int conform_check(const uint8_t *data, size_t size, strlist *findings);

/* After the library refused DATA with D->error: when the stream shows what happened in other
 * terms than the library's (the compressed image data ends before its rows do, an IEND that
 * holds data), D->error becomes that account with the library's message beside it. */
void conform_explain(const uint8_t *data, size_t size, diag *d);

#endif /* VORLIX_TOOL_CONFORM_H */
