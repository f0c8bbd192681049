// What the units of the interpreter share, and what it shares with its own
// shell and unit tests but does not offer to embedders. brelk.h is the
// embedders' header; this one is never installed, and the shared library does
// not export it. The declarations are grouped by the unit that defines them.
// The small helpers of the evaluator's hot path (the result, variable lookup,
// growable arrays, and the commands the evaluator calls directly) are defined
// here, inline, so that calling them costs no call from another unit.
#ifndef BRELK_PRIVATE_H
#define BRELK_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brelk.h"

// Internal names that cross units are in this namespace, in snake_case (types
// in CamelCase, constants in capitals); the API's are brelkCamelCase.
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

// BRELK_FAST_PATHS=0 builds the interpreter without the measures that only
// make it faster (see the top of brelk.cpp), so that the tests can show that
// they never change an outcome.
#ifndef BRELK_FAST_PATHS
#define BRELK_FAST_PATHS 1
#endif
constexpr bool FAST_PATHS = BRELK_FAST_PATHS != 0;

// Messages. Those with a name are cut to MESSAGE_SIZE - 1 characters.
constexpr size_t MESSAGE_SIZE = 1024;
constexpr char MSG_OUT_OF_MEMORY[] = "Out of memory\n";
constexpr char MSG_TOO_DEEP[] = "Too many nested evaluations (infinite recursion?)";
constexpr char MSG_DIVISION_BY_ZERO[] = "Division by zero";
constexpr char MSG_BAD_COMMAND[] = "A command needs a name and a procedure";
constexpr char MSG_TOO_MANY_FRAMES[] = "Too many call frames";

// Decimal text of any 64-bit value, sign included, fits in this.
constexpr size_t NUMBER_SIZE = 24;

// Deepest nesting of the frames a host pushes (brelkPushCallFrame).
constexpr size_t MAX_HOST_FRAMES = MAX_EVAL_DEPTH;

// Script cache: slots (a power of two), the longest text it keeps, and the
// bytes (texts and what is compiled of them) it may hold in all before it is
// emptied to start afresh.
constexpr size_t SCRIPT_CACHE_SLOTS = 1024;
constexpr size_t SCRIPT_CACHE_MAX_TEXT = 64 * 1024;
constexpr size_t SCRIPT_CACHE_BUDGET = 8 * 1024 * 1024;

// Name lookup: a frame's variables are walked while they are few and found
// through an index once there are more than VAR_INDEX_THRESHOLD; the index
// (open addressing, at most half full) and the command buckets (on average
// at most one command each) double as they fill, so that a lookup costs the
// same however many names there are.
constexpr size_t VAR_INDEX_THRESHOLD = 16;
constexpr size_t VAR_INDEX_START_SLOTS = 64;
constexpr size_t COMMAND_START_BUCKETS = 256;

// ---------------------------------------------------------------------------
// Data structures of the evaluator

// A growable array of plain records, grown through reallocate.
template <typename T>
struct Array {
  T *items;
  size_t count;
  size_t capacity;
};

// The records behind the public ones, each with its public part first, then
// what the evaluator keeps for speed. Every brelkVar, brelkCommand and
// brelkProcData that an interpreter hands out is one of these.
struct VarRecord : brelkVar {
  size_t length;        // characters of value, without the terminating NUL
  size_t capacity;      // bytes allocated for value
  size_t nameCapacity;  // bytes allocated for name
  int64_t number;       // value read as an integer, when numberKnown
  bool numberKnown;     // dropped whenever the text of value changes
  uint64_t hash;        // of name, while the variable is in its frame's index
};

// How a frame's variables are found; vars keeps them all, newest first.
struct FrameRecord : brelkCallFrame {
  uint64_t serial;           // this frame's, from 1 for the global frame (see VarCache)
  VarRecord *unindexedVars;  // vars while there is no index, else null: what lookups walk
  size_t varCount;           // variables in vars
  VarRecord **varIndex;      // hash index of vars once there are many, else null
  size_t varIndexMask;       // slots of varIndex minus one (a power of two minus one)
};

// What the evaluator knows of a command's procedure. It calls the procedures
// of SET, MATH, RETURN and PROC directly, with the words it built.
enum class CommandKind : uint8_t {
  HOST,     // a host's: it may read the result, which is made a copy first
  BUILTIN,  // one of builtins.cpp's, which never read the result they are called with
  CONTROL,  // if and while: builtins that only evaluate their words (eval_argument),
            // so a word that stays in the script's text reaches them unterminated
  SET,      // brelkCommandSet: run_set
  MATH,     // brelkCommandMath: run_math
  RETURN,   // brelkCommandReturn: run_return
  PROC,     // made by proc: privData is its ProcRecord, run by call_proc
};

struct CommandRecord : brelkCommand {
  uint64_t hash;                // of name, for the hash index
  CommandRecord *nextInBucket;  // next command of the same hash bucket
  CommandKind kind;
};

struct Script;

struct ProcRecord : brelkProcData {
  size_t bodyLength;   // characters of body
  uint64_t bodyHash;   // of body, to find the compiled form of a host's procedure by content
  bool keepsCompiled;  // made by proc: the body is compiled at the first call, for all calls
  Script *compiled;    // then the body compiled; null before, and for a host's procedure
};

// The variable a name found in a frame, kept with the name: a frame loses no
// variable while it lives, and each frame a call or a host pushes has a
// serial of its own, so the variable is the one found while the serial is
// the current frame's. Serial 0 is no frame's.
struct VarCache {
  uint64_t serial;
  VarRecord *var;
};

// One token of a word: STRING and LITERAL stand for themselves, VAR names a
// variable, COMMAND is a text to evaluate.
struct Part {
  int32_t type;
  const char *text;  // into the script's text; not NUL-terminated
  size_t length;
  Script *script;  // COMMAND: its text compiled, at its first evaluation
  VarCache found;  // VAR: the variable last found
};

// A word: its parts, or, when none substitutes, their joined text. A long
// word of one part is not copied: its text stays in the script's text, not
// NUL-terminated (inText), and is copied into the word buffer only for a
// command that reads it as a string (see terminate_text_words). Copying it
// would make nested bodies cost the square of their depth, each level holding
// a copy of all the levels inside it.
struct Word {
  Part *parts;
  size_t partCount;
  const char *constant;  // the joined text, NUL-terminated unless inText; null if it substitutes
  size_t constantLength;
  bool inText;             // constant lies in the script's text and is not NUL-terminated
  Script *compiled;        // a constant word's text compiled, when evaluated as a script
  int64_t constantNumber;  // a constant word read as an integer
  VarCache found;          // the variable a constant word named, as the NAME of set
};

// How a command may be run without building its words, known once its first
// word's command is found: see run_command.
enum class DirectForm : uint8_t { NONE, SET, MATH, IF, RETURN };

// A compiled command. It is one block with its words, their parts and the
// joined texts of its constant words, and it never moves: a script is
// compiled command by command as it runs, so while one command runs (and
// evaluates its own script again, deeper) more may be added after it.
struct CompiledCommand {
  Word *words;
  size_t wordCount;
  bool appendsToVar;     // `NAME V "$V..."`: see build_appended_word
  bool hasTextWords;     // some constant word is inText
  bool operandsOnly;     // `NAME A B`, A and B constants, lone $names or [...]: see compute_command
  bool flatOperands;     // operandsOnly, with no [...]
  bool setsDirectly;     // `NAME V B`, B as the operands above: see set_directly
  bool constantWords;    // no word substitutes: see run_if_directly
  bool returnsDirectly;  // `NAME B`, B as the operands above: see return_directly
  DirectForm direct;     // by the forms above and what found is
  CommandRecord *found;  // what a constant first word found
  const char *start;     // the command's text within the script's, for messages
  const char *end;
  int32_t line;  // of start, counting from 1 at the start of the script's text
};

// Where the [...] texts nested in a script's text end, found by the scan of
// the [...] around them, so that evaluating them one inside the other does not
// scan the same text again at every level. Keyed by the offset of the '[' in
// the text; shared by the scripts compiled from the [...] parts of a text.
struct BracketEnd {
  uint32_t open;   // offset of the '[' plus one; 0 marks a free slot
  uint32_t close;  // offset of the matching ']', or of the end of the scan
  bool closed;     // whether close is a ']' rather than where the scan stopped
};

struct BracketMemo {
  const char *text;         // offsets count from here
  Array<BracketEnd> slots;  // open addressing, a power of two in size
  size_t used;
  size_t room;  // entries it may still take: it stays smaller than the text
  int users;    // scripts sharing it
};

// The compiled form of a text, made one command at a time as far as the text
// is run: nothing after a command that stops the evaluation is compiled.
struct Script {
  const char *text;  // the cached copy, or for other scripts the text of whoever evaluates them
  size_t length;
  uint64_t hash;
  bool ownsText;
  Array<CompiledCommand *> commands;  // compiled so far, in order
  Parser parser;                      // where compiling stopped
  bool complete;                      // the whole text is compiled
  const char *lineCursor;             // the newlines before this are counted in line
  int32_t line;
  const char *origin;  // where text lies within the text of the script it came from
  BracketMemo *memo;   // null until a nested [...] is met
  bool once;           // evaluated once, by brelkEval: each command is freed once it has run
  int users;           // evaluations running it
  bool cached;         // in the cache; otherwise freed by its last user
  size_t bytes;        // held while cached: the text and the commands compiled
};

// An integer reading of a text, known without reading the text again: the
// value of an integer result, or of a variable set from one, travels with it.
struct Number {
  bool known;
  int64_t value;
};

// A word of the command being run: where its text lies and what it reads as.
struct BuiltWord {
  size_t offset;  // into WordBuffer::chars, or NO_OFFSET for a script's constant word
  size_t length;
  Number number;
};

// The words of the command being run at one nesting level. Dynamic words are
// built in chars (as offsets, since chars may move while it grows) and turned
// into argv pointers once all are complete.
struct WordBuffer {
  Script *script;  // the script and command whose words these are
  const CompiledCommand *command;
  Array<char> chars;
  Array<BuiltWord> built;  // as many as argv, grown with it
  Array<char *> argv;
  VarRecord *appendedTo;  // whose value argv[2] is, extended in place (build_appended_word)
  // The last [...] of the words was computed without being evaluated, so the
  // result does not hold its value (the state's pending_value) yet: see
  // settle_result.
  bool resultPending;
};

constexpr size_t NO_OFFSET = SIZE_MAX;

// The words a command procedure runs with: the strings alone through the API,
// and with the buffer that knows their lengths and readings when the
// evaluator calls the procedure directly.
struct Words {
  char **argv;
  const WordBuffer *buffer;  // null through the API
};

inline size_t word_length(Words words, int index) {
  return words.buffer != nullptr ? words.buffer->built.items[index].length
                                 : strlen(words.argv[index]);
}

inline Number word_number(Words words, int index) {
  return words.buffer != nullptr ? words.buffer->built.items[index].number : Number{false, 0};
}

// Addresses from low up to, but not including, high.
struct StackBounds {
  uintptr_t low;
  uintptr_t high;
};

// ---------------------------------------------------------------------------
// State of one interpreter
//
// Everything the evaluator keeps between calls belongs to one interpreter, so
// interpreters on different threads share nothing. The floor of a thread's
// own stack alone is a property of the thread (see stack_has_room).

// One step of an error on its way up: a command that failed in a script, or a
// procedure call whose body failed.
struct TraceStep {
  size_t text;          // into the trace's characters: the command's first line, cut; or a name
  bool isCall;          // a procedure call: the steps before it are in its body
  int32_t line;         // of the command, in its script's text
  uintptr_t origin;     // the script's origin (see Script), only compared
  int32_t linesBefore;  // newlines from the start of the command above to the script's text
};

// What is known of interp->result beside its text. Only the functions of "The result"
// (here and in state.cpp) write it (or interp->result).
struct ResultState {
  char *block;       // the block result had when it was last set; a host may put another
  size_t capacity;   // bytes of block
  size_t length;     // characters of result, while result is block
  Number number;     // result read as an integer, while result is block
  VarRecord *inVar;  // when set, the result is this variable's value, not yet copied
};

}  // namespace brelk::internal

struct brelkInterpState {
  int32_t evalDepth;  // evaluations currently running, nested
  brelk::internal::ResultState result;
  brelk::internal::CommandRecord **commandBuckets;  // hash index of commands, grown with them
  size_t commandBucketMask;                         // buckets minus one (a power of two minus one)
  size_t commandCount;                              // commands registered
  // Compiled scripts by the hash of their text; each slot holds at most one.
  brelk::internal::Script *script_cache[brelk::internal::SCRIPT_CACHE_SLOTS];
  // Bytes held by script_cache: texts and the commands compiled from them.
  size_t script_cache_bytes;
  // Word buffers, one per nesting level of running scripts; they keep their
  // allocations from one command to the next.
  brelk::internal::Array<brelk::internal::WordBuffer *> word_buffers;
  // Scripts running now, nested.
  size_t run_depth;
  // Variables and call frames of ended procedure calls, kept with their blocks
  // for the calls to come (linked through next and through parent), at most
  // SPARE_RECORDS_MAX of each, so that what is kept does not follow the
  // deepest recursion the script ever made beyond that.
  brelk::internal::VarRecord *spare_vars;
  brelk::internal::FrameRecord *spare_frames;
  size_t spare_var_count;
  size_t spare_frame_count;
  // The serial of the frame pushed last (see VarCache).
  uint64_t frame_serial;
  // Where the evaluator writes the digits of a number computed without
  // evaluation, copied at once: a buffer on the stack would enlarge every
  // level of a deep nesting.
  char digits[brelk::internal::NUMBER_SIZE];
  // The value of the [...] a word buffer's resultPending stands for: nothing
  // evaluates between the [...] and the command that may need it.
  int64_t pending_value;
  // The stack the evaluations run on (see stack_has_room): its bounds, the
  // lowest frame address nested evaluations may reach on it, and the stack
  // the host stated with brelkSetEvalStack (both bounds 0 when none).
  brelk::internal::StackBounds stack;
  uintptr_t stack_floor;
  brelk::internal::StackBounds stated_stack;
  // The steps of the last error, innermost first, and their texts, each
  // NUL-terminated: a deep error is recorded without an allocation per step.
  // An evaluation from outside empties them as it begins.
  brelk::internal::Array<brelk::internal::TraceStep> error_trace;
  brelk::internal::Array<char> error_trace_chars;
  // The name brelkSetScriptName gave (null: the default), and the one of the
  // last evaluation from outside, which its trace shows; they differ only once
  // the name has changed since that evaluation began, and each is freed once
  // neither refers to it.
  char *script_name;
  char *trace_name;
  // The trace as brelkGetErrorTrace last wrote it, NUL-terminated.
  brelk::internal::Array<char> trace_text;
  // Where puts writes: the host's function, or standard output when null.
  brelkWriteFunc writer;
  void *writer_data;
  // The global frame, and the frames the host pushed (brelkPushCallFrame)
  // that are still there, outermost first.
  brelk::internal::FrameRecord *global_frame;
  brelk::internal::Array<brelkCallFrame *> host_frames;
};

namespace brelk::internal {

// ---------------------------------------------------------------------------
// Allocation, hashing and integers: support.cpp

// Allocation: failure writes "Out of memory\n" to fd 2 and exits with status 1.
[[noreturn]] void exit_out_of_memory();
void *allocate(size_t size);
void *reallocate(void *block, size_t size);
char *copy_text(const char *text, size_t length);
char *copy_string(const char *text);

uint64_t hash_text(const char *text, size_t length);
int64_t to_integer(const char *text);

// ---------------------------------------------------------------------------
// Growable arrays

template <typename T>
inline void reserve_items(Array<T> *array, size_t extra) {
  if (array->capacity - array->count >= extra) return;
  size_t capacity = array->capacity != 0 ? array->capacity : 8;
  while (capacity - array->count < extra) capacity *= 2;
  array->items = static_cast<T *>(reallocate(array->items, capacity * sizeof(T)));
  array->capacity = capacity;
}

template <typename T>
inline T *push_item(Array<T> *array) {
  reserve_items(array, 1);
  return &array->items[array->count++];
}

// Copies from one to two chunks' worth as two overlapping chunks, both read
// before either is written.
template <typename Chunk>
inline void copy_two_chunks(char *destination, const char *source, size_t length) {
  Chunk head, tail;
  memcpy(&head, source, sizeof head);
  memcpy(&tail, source + length - sizeof tail, sizeof tail);
  memcpy(destination, &head, sizeof head);
  memcpy(destination + length - sizeof tail, &tail, sizeof tail);
}

// Like memmove. Most copies are a few characters, for which a call of
// memmove costs more than the copy itself.
inline void copy_chars(char *destination, const char *source, size_t length) {
  if (length >= 16) {
    memmove(destination, source, length);
  } else if (length >= 8) {
    copy_two_chunks<uint64_t>(destination, source, length);
  } else if (length >= 4) {
    copy_two_chunks<uint32_t>(destination, source, length);
  } else {
    for (size_t i = 0; i < length; ++i) destination[i] = source[i];
  }
}

inline void append_chars(Array<char> *array, const char *text, size_t length) {
  reserve_items(array, length);
  copy_chars(array->items + array->count, text, length);
  array->count += length;
}

template <typename T>
inline void free_items(Array<T> *array) {
  free(array->items);
}

// Whether the NUL-terminated name is the length characters at text (which
// holds no NUL, so the comparison stops at the end of a shorter name).
inline bool name_equals(const char *name, const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (name[i] != text[i]) return false;
  }
  return name[length] == '\0';
}

// The decimal text of value, as "%ld" writes it, ending at end; returns its start.
inline char *format_integer(int64_t value, char *end) {
  // Two digits a step, in 32-bit arithmetic once the magnitude fits it:
  // formatting is on the path of every arithmetic command.
  static constexpr char PAIRS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // The magnitude in unsigned arithmetic, so that the most negative value has one.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char *start = end;
  while (magnitude > UINT32_MAX) {
    size_t pair = static_cast<size_t>(magnitude % 100) * 2;
    magnitude /= 100;
    start -= 2;
    start[0] = PAIRS[pair];
    start[1] = PAIRS[pair + 1];
  }
  uint32_t small = static_cast<uint32_t>(magnitude);
  while (small >= 100) {
    size_t pair = static_cast<size_t>(small % 100) * 2;
    small /= 100;
    start -= 2;
    start[0] = PAIRS[pair];
    start[1] = PAIRS[pair + 1];
  }
  if (small >= 10) {
    start -= 2;
    start[0] = PAIRS[small * 2];
    start[1] = PAIRS[small * 2 + 1];
  } else {
    *--start = static_cast<char>('0' + small);
  }
  if (value < 0) *--start = '-';
  return start;
}

// ---------------------------------------------------------------------------
// Script parser: parser.cpp

void init_parser(Parser *parser, const char *text);
int get_token(Parser *parser);
int32_t parser_count(size_t length);
void init_parser_over(Parser *parser, const char *text, int32_t count);

inline bool at_end(const Parser *p) {
  return p->remaining == 0;
}

inline char peek(const Parser *p) {
  return *p->cursor;
}

// ---------------------------------------------------------------------------
// Interpreters the API accepts

// Whether interp is an interpreter that brelkInitInterp made and
// brelkFreeInterp has not freed: freeing empties the record, state included.
// Every function of the API does nothing with any other (a null pointer, a
// freed record), and reads a null text as the empty one.
inline bool is_live(const brelkInterp *interp) {
  return interp != nullptr && interp->state != nullptr;
}

inline const char *text_or_empty(const char *text) {
  return text != nullptr ? text : "";
}

// ---------------------------------------------------------------------------
// The result: inline here, but for set_result (state.cpp)
//
// interp->result and ResultState are written here and in state.cpp, nowhere
// else. The
// result keeps its block while a new text fits; the block is reused only if
// result is still the one set here, since a host may have put another in its
// place, and only then are the length and integer reading trusted.

void set_result_slowly(brelkInterp *interp, const char *text, size_t length, Number number);

inline bool is_known(Number number) {
  return FAST_PATHS && number.known;
}

// Whether a text of length characters can be written into the result's block.
inline bool result_block_holds(const brelkInterp *interp, size_t length) {
  const ResultState &result = interp->state->result;
  return FAST_PATHS && interp->result == result.block && length < result.capacity;
}

inline void note_result(brelkInterp *interp, size_t length, Number number) {
  ResultState *result = &interp->state->result;
  result->inVar = nullptr;
  result->number = number;
  result->length = length;
}

// text may lie inside the result itself.
inline void set_result(brelkInterp *interp, const char *text, size_t length, Number number) {
  if (!result_block_holds(interp, length)) {
    set_result_slowly(interp, text, length, number);
    return;
  }
  note_result(interp, length, number);
  copy_chars(interp->result, text, length);
  interp->result[length] = '\0';
}

// The empty text, which reads as 0. Every evaluation begins with it.
[[gnu::always_inline]] inline void empty_result(brelkInterp *interp) {
  if (!result_block_holds(interp, 0)) {
    set_result(interp, "", 0, Number{true, 0});
    return;
  }
  note_result(interp, 0, Number{true, 0});
  interp->result[0] = '\0';
}

// Leaves the result as var's value without copying it (see materialize_result).
inline void leave_result_in_var(brelkInterp *interp, VarRecord *var) {
  interp->state->result.inVar = var;
}

// A result left in a variable becomes a copy in result. The evaluator does
// this before anything that could read result or change that variable runs:
// before it calls a host's command procedure, and before every evaluation
// returns.
inline void materialize_result(brelkInterp *interp) {
  const VarRecord *var = interp->state->result.inVar;
  if (var == nullptr) return;
  set_result(interp, var->value, var->length, Number{var->numberKnown, var->number});
}

inline size_t result_length(const brelkInterp *interp) {
  const ResultState &result = interp->state->result;
  return interp->result == result.block ? result.length : strlen(interp->result);
}

inline Number result_number(const brelkInterp *interp) {
  const ResultState &result = interp->state->result;
  return interp->result == result.block ? result.number : Number{false, 0};
}

inline int64_t result_integer(const brelkInterp *interp) {
  Number number = result_number(interp);
  return is_known(number) ? number.value : to_integer(interp->result);
}

// ---------------------------------------------------------------------------
// Messages, variables and commands: state.cpp

[[gnu::format(printf, 2, 3)]] int fail_with(brelkInterp *interp, const char *format, ...);

void store_value_slowly(VarRecord *var, const char *value, size_t length);

// value may lie inside the old value.
inline void store_value(VarRecord *var, const char *value, size_t length) {
  if (!FAST_PATHS || length >= var->capacity) {
    store_value_slowly(var, value, length);
    return;
  }
  var->numberKnown = false;
  copy_chars(var->value, value, length);
  var->value[length] = '\0';
  var->length = length;
}
VarRecord *add_new_var(brelkInterp *interp, const char *name, size_t nameLength, const char *value,
                       size_t length);
void free_var(brelkVar *var);
void free_vars(brelkVar *var);

CommandRecord **new_command_buckets(size_t count);
void add_to_bucket(brelkInterpState *state, CommandRecord *cmd);
void grow_command_buckets(brelkInterp *interp);
CommandRecord *find_command(brelkInterp *interp, const char *name, size_t length);

// The hash of a variable name for its frame's index. It is computed inside
// find_var, which calls nothing: its callers, the hot path of the evaluator,
// then keep values in the registers that it leaves alone.
inline uint64_t hash_name(const char *name, size_t length) {
  uint64_t hash = 0;
  for (size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<unsigned char>(name[i])) * 0x100000001B3u;
  }
  return hash ^ hash >> 29;
}

inline VarRecord *find_indexed_var(const FrameRecord *frame, const char *name, size_t length) {
  uint64_t hash = hash_name(name, length);
  for (size_t slot = hash & frame->varIndexMask;; slot = (slot + 1) & frame->varIndexMask) {
    VarRecord *var = frame->varIndex[slot];
    if (var == nullptr || (var->hash == hash && name_equals(var->name, name, length))) return var;
  }
}

// A frame with an index walks no list, so the walk costs nothing there.
inline VarRecord *find_frame_var(const FrameRecord *frame, const char *name, size_t length) {
  for (brelkVar *var = frame->unindexedVars; var != nullptr; var = var->next) {
    if (name_equals(var->name, name, length)) return static_cast<VarRecord *>(var);
  }
  if (frame->varIndex != nullptr) return find_indexed_var(frame, name, length);
  return nullptr;
}

inline VarRecord *find_var(brelkInterp *interp, const char *name, size_t length) {
  return find_frame_var(static_cast<const FrameRecord *>(interp->callFrame), name, length);
}

// find_var of a name whose last find is kept in cache.
inline VarRecord *find_cached_var(brelkInterp *interp, VarCache *cache, const char *name,
                                  size_t length) {
  const FrameRecord *frame = static_cast<const FrameRecord *>(interp->callFrame);
  if (FAST_PATHS && cache->serial == frame->serial) return cache->var;
  VarRecord *var = find_frame_var(frame, name, length);
  if (FAST_PATHS && var != nullptr) *cache = VarCache{frame->serial, var};
  return var;
}

// Values keep their block while the new one fits, and grow by doubling so
// that appending to a value costs time in proportion to what is appended.
inline void reserve_value(VarRecord *var, size_t length) {
  if (length < var->capacity) return;
  size_t capacity = var->capacity * 2 > length ? var->capacity * 2 : length + 1;
  var->value = static_cast<char *>(reallocate(var->value, capacity));
  var->capacity = capacity;
}

inline VarRecord *set_var_chars(brelkInterp *interp, const char *name, size_t nameLength,
                                const char *value, size_t length) {
  VarRecord *var = find_var(interp, name, nameLength);
  if (var == nullptr) return add_new_var(interp, name, nameLength, value, length);
  store_value(var, value, length);
  return var;
}

inline void note_var_number(VarRecord *var, Number number) {
  var->number = number.value;
  var->numberKnown = number.known;
}

// ---------------------------------------------------------------------------
// Compiling and the script cache: compile.cpp

Script *new_script(const char *text, size_t length);
Script *new_inner_script(const Script *outer, const char *text, size_t length, const char *origin);
void free_command(CompiledCommand *cmd);
void free_script(Script *script);
bool compile_command(brelkInterp *interp, Script *script);
Script *acquire_hashed_script(brelkInterp *interp, const char *text, size_t length, uint64_t hash);
Script *acquire_script(brelkInterp *interp, const char *text);
void release_script(Script *script);
void empty_script_cache(brelkInterp *interp);

// ---------------------------------------------------------------------------
// Where an error went: trace.cpp

void drop_error_trace(brelkInterp *interp, size_t keep);
// An evaluation from outside starts a new record, under the current script name.
void begin_error_trace(brelkInterp *interp);
void trace_failed_command(brelkInterp *interp, const Script *script, const CompiledCommand *cmd);
void trace_failed_call(brelkInterp *interp, const char *name);
void free_script_names(brelkInterpState *state);

// ---------------------------------------------------------------------------
// Room on the stack: stack.cpp

// Evaluations look at the stack every this many levels of nesting.
constexpr int32_t STACK_CHECK_LEVELS = 8;

// The largest block of address space, at most limit bytes, that can be mapped
// now, to within a page, found by trying (a mapping without access takes no
// memory).
size_t mappable_bytes(size_t limit);

bool stack_has_room(brelkInterp *interp);

// ---------------------------------------------------------------------------
// Running scripts: eval.cpp

int run_nested(brelkInterp *interp, Script *script, bool dropsResult = false);
bool enter_evaluation(brelkInterp *interp);
int eval_script(brelkInterp *interp, Script *script);
int eval_body(brelkInterp *interp, Script *script);
Script *acquire_argument(brelkInterp *interp, char **argv, int index, bool *release);
int eval_argument(brelkInterp *interp, char **argv, int index);
int eval_condition(brelkInterp *interp, Script *script, int64_t *value, bool *computed);
int eval_condition_argument(brelkInterp *interp, char **argv, int index, int64_t *value,
                            bool *computed);

// Evaluations of interp running now, nested (0 between evaluations).
int eval_depth(const brelkInterp *interp);

// ---------------------------------------------------------------------------
// Built-in commands: builtins.cpp
//
// The evaluator calls set, the arithmetic and return directly (run_command):
// they are defined here, inline, and their table procedures call them too.

CommandKind kind_of(brelkCommandFunc func);
// A procedure that performs one of several built-in commands tells which by
// its name, so it is registered only under one of those names: otherwise this
// sets the message and returns true.
bool refuses_name(brelkInterp *interp, const char *name, brelkCommandFunc func);
void set_number_result(brelkInterp *interp, int64_t value);

// Sums, differences and products wrap modulo 2^64, computed without signed overflow.
inline int64_t compute(const char *op, int64_t a, int64_t b) {
  uint64_t ua = static_cast<uint64_t>(a);
  uint64_t ub = static_cast<uint64_t>(b);
  bool equals_follows = op[1] == '=';
  switch (op[0]) {
    case '+':
      return static_cast<int64_t>(ua + ub);
    case '-':
      return static_cast<int64_t>(ua - ub);
    case '*':
      return static_cast<int64_t>(ua * ub);
    // The one quotient that does not fit wraps, as the other operations do.
    case '/':
      return a == INT64_MIN && b == -1 ? INT64_MIN : a / b;
    case '>':
      return equals_follows ? a >= b : a > b;
    case '<':
      return equals_follows ? a <= b : a < b;
    case '=':
      return a == b;
    default:
      return a != b;
  }
}
int call_proc(brelkInterp *interp, int argc, Words words, ProcRecord *proc);

inline int64_t word_integer(Words words, int index) {
  Number number = word_number(words, index);
  return is_known(number) ? number.value : to_integer(words.argv[index]);
}

// OP A B, OP one of + - * / > >= < <= == !=.
// Inlined where the evaluator calls it, which drops the tests of words.buffer.
[[gnu::always_inline]] inline int run_math(brelkInterp *interp, int argc, Words words) {
  if (argc != 3) return brelkArityErr(interp, words.argv[0]);
  const char *op = words.argv[0];
  int64_t a = word_integer(words, 1);
  int64_t b = word_integer(words, 2);
  if (b == 0 && op[0] == '/') {
    brelkSetResult(interp, MSG_DIVISION_BY_ZERO);
    return BRELK_ERROR;
  }
  set_number_result(interp, compute(op, a, b));
  return BRELK_OK;
}

// set NAME VALUE. A value built in NAME's own value is stored already, and
// the result is left there rather than copied (build_appended_word).
// Inlined where the evaluator calls it, which drops the tests of words.buffer.
[[gnu::always_inline]] inline int run_set(brelkInterp *interp, int argc, Words words) {
  if (argc != 3) return brelkArityErr(interp, words.argv[0]);
  VarRecord *appended = words.buffer != nullptr ? words.buffer->appendedTo : nullptr;
  if (appended != nullptr) {
    leave_result_in_var(interp, appended);
    return BRELK_OK;
  }
  char **argv = words.argv;
  size_t length = word_length(words, 2);
  Number number = word_number(words, 2);
  VarRecord *var = set_var_chars(interp, argv[1], word_length(words, 1), argv[2], length);
  note_var_number(var, number);
  set_result(interp, argv[2], length, number);
  return BRELK_OK;
}

// return [VALUE]
// Inlined where the evaluator calls it, which drops the tests of words.buffer.
[[gnu::always_inline]] inline int run_return(brelkInterp *interp, int argc, Words words) {
  if (argc != 1 && argc != 2) return brelkArityErr(interp, words.argv[0]);
  if (argc == 2) {
    set_result(interp, words.argv[1], word_length(words, 1), word_number(words, 1));
  } else {
    empty_result(interp);
  }
  return BRELK_RETURN;
}

}  // namespace brelk::internal

#endif
