// The described dialects' two writers, and the settings of the driver they read.
#ifndef KIV_WRITERS_H
#define KIV_WRITERS_H

// Set by the command line (main.cpp).
extern int debug_mode;  // count of -d: nonzero writes the token dump
extern int p_flag;      // count of -P: nonzero writes no line markers

// The preprocessed text, to the output sink; returns at the end of input.
void print_toks_kiv();
// The token dump, one named token a line; returns at the end of input.
void print_toks_raw();
// The dump's name of a token code; a composed name lasts until the next call.
const char *token_txn(int code);

#endif
