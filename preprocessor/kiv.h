// What crosses the files of kiv, grouped by the file that defines it: the run-time
// settings, the current input position and its diagnostics, the macro records and
// the macro table, and the tokenizer's entry points for the writers.
#ifndef KIV_KIV_H
#define KIV_KIV_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "cmdline_macros.h"
#include "diagnostics.h"
#include "token.h"

// ============================== main.cpp ===========================================

// The values of dialect: the described dialects, and the ISO dialect (iso.h).
enum Dialect : int { DIALECT_DEFAULT = 0, DIALECT_KR = 1, DIALECT_ANSI = 2, DIALECT_ISO = 3 };

// Run-time settings, set from the command line.
extern int alltok;                    // nonzero: blanks are tokens, text is copied as it stands
extern int dialect;                   // a Dialect
extern const char *include_paths[5];  // -I directories in slot order; null is an empty slot

// ============================== kiv.cpp ============================================

// The current input.
extern FILE *curfile;            // the file being read
extern char *c_fname;            // its name: the command-line argument or a heap copy
extern unsigned c_fname_serial;  // counts the changes of c_fname, so that a writer
                                 // compares names only after a change
extern int c_lineno;             // its current line
extern char curword[128];        // the text of the last token, at most 127 characters

// Diagnostics at the current position. Each takes one complete message; none is a
// format.
inline SourcePos current_pos() {
  return {c_fname, c_lineno};
}
void cerror(const char *text);
void cwarn(const char *text);
[[noreturn]] void cfatal(const char *text);

struct body_step;

// One macro, allocated as one block with its text.
struct macro_def {
  const char *name;  // the name held by the macro's table entry
  int arg_count;     // -1 object-like, else the number of parameters
  int in_use;        // MACRO_FREE, MACRO_IN_USE or MACRO_RETIRED
  int variadic;      // 1 when the parameter list ends with an ellipsis
  char *text;        // parameter names each followed by a comma, then the body
  size_t text_len;   // the length of text
  body_step *steps;  // a function-like macro's replacement steps, made at its first call
};

// in_use of a macro_def: free, its text is being read, or its text is being read and
// it has left the table (then it is freed as soon as the reading ends).
constexpr int MACRO_FREE = 0;
constexpr int MACRO_IN_USE = 1;
constexpr int MACRO_RETIRED = 2;

// Macro records, made and freed here.
macro_def *make_macro(const char *text, size_t len, int arg_count, int variadic);
void discard_macro(macro_def *def);
void *xmalloc(size_t size);

// Tokenizer.
int gettok();
extern bool split_literals;  // each character of a literal is a TK_STR of its own
// For the text writer while blanks are tokens: takes the longest stretch of the current
// line that the tokens would write as it stands and points text at it (valid until the
// next read); 0 when the next token must come from gettok.
size_t take_verbatim_text(const char **text);

// The -include files of the described dialects: entered before the input's
// first character is read, as if each were a quoted #include before the input's line 1
// whose search starts in the working directory.
void enter_forced_includes();

// ============================== hash.cpp ===========================================

// Macro table (hash.cpp): a chained hash table of 256 buckets keyed by a name and a
// name-space number. The table owns its entries, never the values stored in them.
unsigned hashvalue(int space, const char *word);
void *read_entry(int space, const char *word);
// The same lookup for a caller that hashed the word as it read it: hash starts at the
// name-space number and takes each byte with hash_step.
void *read_entry_hashed(uint32_t hash, int space, const char *word);
inline uint32_t hash_step(uint32_t hash, unsigned char c) {
  return (hash << 4) ^ ((hash >> 12) & 15) ^ c;
}
char *set_entry(int space, const char *word, void *value);
extern unsigned table_changes;  // counts the calls of set_entry, which alone change the table
// False when no key of the space can be the len bytes at word, which need no NUL: a
// test before the hashing and the lookup, for the words that name no macro.
bool may_be_key(int space, const char *word, size_t len);

#endif
