// Entry points into the reading side of the described dialects for the unit tests
// (kiv.cpp, built into the test library only): a text made the main input, read with
// gettok (kiv.h), and the #if evaluator run on a line of it.
#ifndef KIV_KIV_SEAMS_H
#define KIV_KIV_SEAMS_H

#include <cstddef>

// Makes the len bytes at text the main input, named "input.c" and read from line 1 with
// the reader as a run starts it; the macro table and the settings (alltok, dialect) are
// kept. The input before must have been read to its end.
void read_text_as_input(const char *text, size_t len);
// The value of the next line of the input read as the expression of an #if line; the
// line is consumed, its newline included, with the diagnostics an #if line gives.
int evaluate_if_line();

#endif
