// Interpreter API of brelk: the script parser, the interpreter record with its
// call frames and command table, evaluation, the built-in commands and the
// allocation functions that never return null.
#ifndef BRELK_H
#define BRELK_H

#include <cstddef>
#include <cstdint>

// Return codes of brelkEval and of every command procedure; the shell shows them.
enum : int {
  BRELK_OK = 0,
  BRELK_ERROR = 1,
  BRELK_RETURN = 2,
  BRELK_BREAK = 3,
  BRELK_CONTINUE = 4,
};

// Token types of the script parser; the evaluator tests these values.
enum : int {
  BRELK_TOKEN_STRING = 0,   // fragment of a bare or quoted word
  BRELK_TOKEN_LITERAL = 1,  // text between braces, or a lone '$'
  BRELK_TOKEN_COMMAND = 2,  // text between brackets
  BRELK_TOKEN_VAR = 3,      // variable name after '$'
  BRELK_TOKEN_SEP = 4,      // run of blanks between words
  BRELK_TOKEN_EOL = 5,      // end of a command
  BRELK_TOKEN_END = 6,      // end of the text, after the last end of command
};

// Deepest nesting of evaluations (substitutions, bodies, procedure calls) that
// brelkEval accepts; beyond it the evaluation fails instead of exhausting the stack.
constexpr int BRELK_MAX_EVAL_DEPTH = 10000;

// Buckets of the command table's hash index (a power of two).
constexpr int BRELK_COMMAND_BUCKETS = 256;

// Parser state over a caller-owned text; tokens are positions into that text.
struct brelkParser {
  const char *text;        // first character of the text
  const char *cursor;      // next character to examine
  int32_t remaining;       // characters from cursor to the end of the text
  const char *tokenStart;  // first character of the current token
  const char *tokenEnd;    // last character of the current token (inclusive)
  int32_t tokenType;       // type of the current token
  int32_t inQuotes;        // 1 inside a "..." string
};

struct brelkInterp;

using brelkCommandFunc = int (*)(brelkInterp *interp, int argc, char **argv, void *privData);

// A variable of one call frame; name and value are owned copies.
struct brelkVar {
  char *name;
  char *value;
  brelkVar *next;
  size_t length;     // characters of value, without the terminating NUL
  size_t capacity;   // bytes allocated for value
  int64_t number;    // value read as an integer, when numberKnown
  bool numberKnown;  // dropped whenever the text of value changes
};

// Variables of one procedure call (or the global frame, whose parent is null).
struct brelkCallFrame {
  brelkVar *vars;
  brelkCallFrame *parent;
};

// An entry of the command table; it lives until the process ends.
struct brelkCommand {
  char *name;
  brelkCommandFunc func;
  void *privData;
  brelkCommand *next;
  uint64_t hash;               // of name, for the hash index
  brelkCommand *nextInBucket;  // next command of the same hash bucket
  bool builtin;                // func is one of the built-in procedures below
};

// Private data of a command made by proc.
struct brelkProcData {
  char *params;       // parameter names separated by spaces
  char *body;         // script evaluated at each call
  size_t bodyLength;  // characters of body
  uint64_t bodyHash;  // of body, to find its compiled form without hashing it again
};

struct brelkInterp {
  int32_t level;              // set to 0 at initialisation, otherwise unused
  brelkCallFrame *callFrame;  // innermost call frame, never null
  brelkCommand *commands;     // most recently registered first
  char *result;               // owned, never null
  int32_t evalDepth;          // evaluations currently running, nested
  // Internal bookkeeping of the evaluator; see brelk.cpp.
  char *resultBuffer;      // the block result had when its capacity was noted
  size_t resultCapacity;   // bytes of resultBuffer
  size_t resultLength;     // characters of result, while it is resultBuffer
  brelkVar *resultVar;     // when set, the result is this variable's value
  int64_t resultNumber;    // result read as an integer, when resultNumberKnown
  bool resultNumberKnown;  // dropped whenever the text of result changes
  uint64_t serial;         // distinguishes interpreters, for cached lookups
  brelkCommand *commandBuckets[BRELK_COMMAND_BUCKETS];  // hash index of commands
};

// Allocation: failure writes "Out of memory\n" to fd 2 and exits with status 1.
[[noreturn]] void brelk_oom();
void *brelk_malloc(size_t size);
char *brelk_strdup(const char *text);

// Script parser.
void brelkInitParser(brelkParser *parser, const char *text);
int brelkGetToken(brelkParser *parser);

// Interpreter core.
void brelkInitInterp(brelkInterp *interp);
void brelkSetResult(brelkInterp *interp, const char *text);
brelkVar *brelkGetVar(brelkInterp *interp, const char *name);
int brelkSetVar(brelkInterp *interp, const char *name, const char *value);
brelkCommand *brelkGetCommand(brelkInterp *interp, const char *name);
int brelkRegisterCommand(brelkInterp *interp, const char *name, brelkCommandFunc func,
                         void *privData);
int brelkEval(brelkInterp *interp, const char *text);
int brelkArityErr(brelkInterp *interp, const char *name);

// Built-in commands.
void brelkRegisterCoreCommands(brelkInterp *interp);
void brelkDropCallFrame(brelkInterp *interp);
int brelkCommandMath(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandSet(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandPuts(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandIf(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandWhile(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandRetCodes(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandProc(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandReturn(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandCallProc(brelkInterp *interp, int argc, char **argv, void *privData);

#endif
