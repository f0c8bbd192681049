// What the interpreter shares with its own shell and unit tests but does not
// offer to embedders: the script parser, the allocation functions that never
// return null, and the nesting bound. brelk.h is the embedders' header; this
// one is never installed, and the shared library does not export it.
#ifndef BRELK_PRIVATE_H
#define BRELK_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "brelk.h"

// Internal names are in this namespace; the API's are brelkCamelCase.
namespace brelk::internal {

// Token types of the script parser; the evaluator tests these values.
enum : int {
  TOKEN_STRING = 0,   // fragment of a bare or quoted word
  TOKEN_LITERAL = 1,  // text between braces, or a lone '$'
  TOKEN_COMMAND = 2,  // text between brackets
  TOKEN_VAR = 3,      // variable name after '$'
  TOKEN_SEP = 4,      // run of blanks between words
  TOKEN_EOL = 5,      // end of a command
  TOKEN_END = 6,      // end of the text, after the last end of command
};

// Deepest nesting of evaluations (substitutions, bodies, procedure calls) that
// brelkEval accepts; beyond it, or beyond what the evaluating thread's stack
// holds, the evaluation fails instead of exhausting the stack.
constexpr int MAX_EVAL_DEPTH = 10000;

// Parser state over a caller-owned text; tokens are positions into that text.
struct Parser {
  const char *text;        // first character of the text
  const char *cursor;      // next character to examine
  int32_t remaining;       // characters from cursor to the end of the text
  const char *tokenStart;  // first character of the current token
  const char *tokenEnd;    // last character of the current token (inclusive)
  int32_t tokenType;       // type of the current token
  int32_t inQuotes;        // 1 inside a "..." string
};

// Allocation: failure writes "Out of memory\n" to fd 2 and exits with status 1.
[[noreturn]] void exit_out_of_memory();
void *allocate(size_t size);
char *copy_string(const char *text);

// Script parser.
void init_parser(Parser *parser, const char *text);
int get_token(Parser *parser);

// The largest block of address space, at most limit bytes, that can be mapped
// now, to within a page, found by trying (a mapping without access takes no
// memory).
size_t mappable_bytes(size_t limit);

// Evaluations of interp running now, nested (0 between evaluations).
int eval_depth(const brelkInterp *interp);

// Writes to out where the error that ended the last evaluation from outside
// went: the line in scriptName of the top-level command that failed, then each
// procedure on the way down with the line in its body. Writes nothing if that
// evaluation did not end in an error. The form is the one brelk(1) shows.
void write_error_trace(brelkInterp *interp, const char *scriptName, FILE *out);

}  // namespace brelk::internal

#endif
