// brelk: a minimal interpreter for a small command language.
//
// The language. A script is a sequence of commands, ended by newlines or ';';
// a command is a list of words separated by blanks, and its first word names
// the command. Within a word, $name is replaced by a variable's value and
// [...] by the result of evaluating the text between the brackets; {...}
// keeps its text as it is and "..." keeps blanks in a word while still
// substituting; '#' at the start of a command begins a comment. The commands
// (arithmetic and comparison, set, puts, if, while, break, continue, proc,
// return, and whatever a host registers) receive their words fully
// substituted. Each procedure call has a frame of variables of its own.
//
// The evaluation model. brelkEval runs a text command by command: it builds
// the words of a command, looks the command up and calls its procedure, then
// goes on to the next, so a command sees what the ones before it did. A
// procedure reports through the interpreter's one result and a return code;
// a code other than BRELK_OK stops the evaluation and travels up to the
// command that handles it (while for break and continue, a procedure call for
// return). Control flow lives in command procedures that call brelkEval again
// on their words: a condition, a loop body, a procedure body. Every scan of
// the parser steps forward over at least one character or ends a command, so
// a text is read in one pass; the nesting of evaluations is bounded
// (MAX_EVAL_DEPTH, and by the stack of the evaluating thread), so even a
// runaway recursion ends with an error instead of exhausting the stack. Each
// command knows its line, and an error records the commands and procedure
// calls it leaves on its way up, which file mode shows on standard error.
//
// The compiled form. brelkEval does not walk the tokens of a text each time
// it runs it: it compiles the text into a Script, the tokens grouped into
// words and commands, with every word that substitutes nothing joined in
// advance (a long word of one part, such as a body, is left where it lies in
// the text instead, so that nested bodies are not copied level by level).
// Compiling goes one command at a time, when the evaluation first reaches the
// command, so nothing after a command that stops the evaluation is compiled.
// Parsing has no effects, so doing it apart from running changes nothing
// observable. For example,
//
//     set n 3
//     while {> $n 0} {set n [- $n 1]}
//     puts "n=$n"
//
// compiles, as far as it runs, into a Script of three CompiledCommands:
//
//     line 1: Word "set"  | Word "n" | Word "3" (reads as the integer 3)
//     line 2: Word "while" | Word "> $n 0" | Word "set n [- $n 1]"
//     line 3: Word "puts" | Word of Parts STRING "n=", VAR "n"
//
// The two braced words of line 2 are constant texts; evaluated as scripts
// by while, each is compiled once, at its first evaluation, and kept with
// its Word: "> $n 0" into one command (Word ">" | Word of Part VAR "n" |
// Word "0"), and the body into `Word "set" | Word "n" | Word of Part COMMAND
// "- $n 1"`, whose COMMAND part keeps the Script of "- $n 1" likewise. The
// loop therefore compiles nothing after its first round, and each command
// runs by building its words (only the ones with parts need building) and
// calling its procedure.
//
// Speed notes. The rest avoids work per command, and BRELK_FAST_PATHS=0
// builds without all of it, to show that none of it changes an outcome:
//
// - The evaluator calls set, the arithmetic, return and procedures made by
//   proc directly (run_command), handing them the words with their lengths
//   and integer readings (Words); the table's procedures call the same
//   functions with the plain strings.
// - Integers are not read again from their digits where it can be helped: the
//   result and each variable carry their reading as an integer when it is
//   known (made by the integer formatter, written as a constant word, or
//   passed on from a word that had one), and whatever changes their text drops
//   it.
// - `set v "$v..."` extends v's value in place (build_appended_word), and the
//   result it leaves is not copied out of the variable until something could
//   read it (leave_result_in_var, materialize_result).
// - Compiled forms are kept by the identity of their text where it has one: a
//   procedure keeps its body's, a word its own, a [...] part its text's. Other
//   texts are kept in a cache keyed by their content (a hash, then a full
//   comparison) up to 64 KiB; a longer text is compiled for its one
//   evaluation, and each of its commands is freed once it has run, so memory
//   does not follow its length either. Each command is a block of its own
//   that never moves, since a script may be compiled further while one of its
//   commands runs (a procedure's body, deeper in a recursion).
// - A [...] runs to its matching bracket, so evaluating [[[...]]] deeply would
//   scan the rest of the text again at each level. The scan of a [...] notes
//   where the [...] nested in it end (BracketMemo), and their evaluations take
//   that instead of scanning again.
// - A command named by a constant word remembers what it found; the result,
//   variable values, frames and variables of ended calls keep their blocks.
//
// Always on, since they are how names are found rather than shortcuts:
// commands and the variables of large frames are found through hash indexes;
// the words of a command are built in buffers reused level by level; integers
// are formatted by hand.

#include "brelk_private.h"

#include <pthread.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace brelk::internal;

namespace brelk::internal {

// Decimal text of any 64-bit value, sign included, fits in this.
constexpr size_t NUMBER_SIZE = 24;

// Records of ended procedure calls kept for the calls to come: at most this
// many variables and frames, and only variables whose value block is no
// larger than SPARE_VALUE_MAX (a larger one is freed with its variable).
constexpr size_t SPARE_RECORDS_MAX = 256;
constexpr size_t SPARE_VALUE_MAX = 256;

// A constant word of one part this long or longer stays in its script's text
// rather than being copied into its command (see Word).
constexpr size_t TEXT_WORD_MIN = 256;

// text may lie inside the result itself.
void set_result(brelkInterp *interp, const char *text, size_t length, Number number) {
  ResultState *result = &interp->state->result;
  note_result(interp, length, number);
  if (result_block_holds(interp, length)) {
    copy_chars(interp->result, text, length);
    interp->result[length] = '\0';
    return;
  }
  char *copy = copy_text(text, length);
  free(interp->result);
  interp->result = copy;
  result->block = copy;
  result->capacity = length + 1;
}

}  // namespace brelk::internal

void brelkSetResult(brelkInterp *interp, const char *text) {
  if (!is_live(interp)) return;
  text = text_or_empty(text);
  set_result(interp, text, strlen(text), Number{false, 0});
}

namespace brelk::internal {

// Makes every message that carries a name, cut to fit MESSAGE_SIZE.
[[gnu::format(printf, 2, 3)]] int fail_with(brelkInterp *interp, const char *format, ...) {
  char message[MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  brelkSetResult(interp, message);
  return BRELK_ERROR;
}

// The precision that prints a name of length characters with "%.*s": a name
// is shorter than the largest text the parser accepts, so it fits an int.
static int name_width(size_t length) {
  return static_cast<int>(length);
}

CommandRecord **new_command_buckets(size_t count) {
  CommandRecord **buckets = static_cast<CommandRecord **>(allocate(count * sizeof *buckets));
  memset(buckets, 0, count * sizeof *buckets);
  return buckets;
}

}  // namespace brelk::internal

void brelkInitInterp(brelkInterp *interp) {
  if (interp == nullptr) return;
  FrameRecord *global = static_cast<FrameRecord *>(allocate(sizeof *global));
  global->vars = nullptr;
  global->parent = nullptr;
  global->unindexedVars = nullptr;
  global->varCount = 0;
  global->varIndex = nullptr;
  global->varIndexMask = 0;
  interp->level = 0;
  interp->callFrame = global;
  interp->commands = nullptr;
  interp->result = nullptr;
  interp->state = static_cast<brelkInterpState *>(allocate(sizeof *interp->state));
  // Zeroed in place: a temporary of its size would take 10 KiB of stack.
  memset(interp->state, 0, sizeof *interp->state);
  empty_result(interp);
  interp->state->commandBuckets = new_command_buckets(COMMAND_START_BUCKETS);
  interp->state->commandBucketMask = COMMAND_START_BUCKETS - 1;
}

namespace brelk::internal {

// Puts a variable whose hash is set into the free slot its probe meets first.
static void index_var(FrameRecord *frame, VarRecord *var) {
  size_t slot = var->hash & frame->varIndexMask;
  while (frame->varIndex[slot] != nullptr) slot = (slot + 1) & frame->varIndexMask;
  frame->varIndex[slot] = var;
}

// Makes the index anew with slots slots (a power of two) from the list.
static void build_var_index(FrameRecord *frame, size_t slots) {
  free(frame->varIndex);
  frame->varIndex = static_cast<VarRecord **>(allocate(slots * sizeof(VarRecord *)));
  memset(frame->varIndex, 0, slots * sizeof(VarRecord *));
  frame->varIndexMask = slots - 1;
  for (brelkVar *var = frame->vars; var != nullptr; var = var->next) {
    VarRecord *record = static_cast<VarRecord *>(var);
    record->hash = hash_name(record->name, strlen(record->name));
    index_var(frame, record);
  }
}

// A variable just put at the head of a large frame's list goes into the
// index, which is made or doubled when it would be more than half full.
[[gnu::noinline]] static void index_new_var(FrameRecord *frame, VarRecord *var) {
  frame->unindexedVars = nullptr;
  size_t slots = frame->varIndex != nullptr ? frame->varIndexMask + 1 : 0;
  if (frame->varCount * 2 > slots) {
    build_var_index(frame, slots != 0 ? slots * 2 : VAR_INDEX_START_SLOTS);
    return;
  }
  var->hash = hash_name(var->name, strlen(var->name));
  index_var(frame, var);
}

// A new variable goes to the head of its frame's list.
static void add_var(FrameRecord *frame, VarRecord *var) {
  var->next = frame->vars;
  frame->vars = var;
  frame->unindexedVars = var;
  if (++frame->varCount > VAR_INDEX_THRESHOLD) index_new_var(frame, var);
}

}  // namespace brelk::internal

brelkVar *brelkGetVar(brelkInterp *interp, const char *name) {
  if (!is_live(interp) || name == nullptr) return nullptr;
  return find_var(interp, name, strlen(name));
}

namespace brelk::internal {

void store_value(VarRecord *var, const char *value, size_t length) {
  var->numberKnown = false;
  if (FAST_PATHS && length < var->capacity) {
    // value may lie inside the old value.
    copy_chars(var->value, value, length);
  } else {
    // value may be the old value itself: copy before freeing.
    char *copy = static_cast<char *>(allocate(length + 1));
    memcpy(copy, value, length);
    free(var->value);
    var->value = copy;
    var->capacity = length + 1;
  }
  var->value[length] = '\0';
  var->length = length;
}

// Gives a spare variable the name of length characters, in its block when
// that is large enough.
static void rename_var(VarRecord *var, const char *name, size_t length) {
  if (length >= var->nameCapacity) {
    free(var->name);
    var->name = static_cast<char *>(allocate(length + 1));
    var->nameCapacity = length + 1;
  }
  copy_chars(var->name, name, length);
  var->name[length] = '\0';
}

// A variable for a name the current frame lacks: a spare one, which serves
// any name (most often it comes back with the very name it had, for a
// procedure called again), or a new one. Kept out of line, so that setting a
// variable that exists stays small.
[[gnu::noinline]] VarRecord *add_new_var(brelkInterp *interp, const char *name, size_t nameLength,
                                         const char *value, size_t length) {
  VarRecord *var = FAST_PATHS ? interp->state->spare_vars : nullptr;
  if (var != nullptr) {
    interp->state->spare_vars = static_cast<VarRecord *>(var->next);
    --interp->state->spare_var_count;
    if (!name_equals(var->name, name, nameLength)) rename_var(var, name, nameLength);
    store_value(var, value, length);
  } else {
    var = static_cast<VarRecord *>(allocate(sizeof *var));
    var->name = copy_text(name, nameLength);
    var->nameCapacity = nameLength + 1;
    var->value = copy_text(value, length);
    var->length = length;
    var->capacity = length + 1;
    var->numberKnown = false;
  }
  add_var(static_cast<FrameRecord *>(interp->callFrame), var);
  return var;
}

}  // namespace brelk::internal

int brelkSetVar(brelkInterp *interp, const char *name, const char *value) {
  if (!is_live(interp) || name == nullptr) return BRELK_ERROR;
  value = text_or_empty(value);
  set_var_chars(interp, name, strlen(name), value, strlen(value));
  return BRELK_OK;
}

namespace brelk::internal {

void add_to_bucket(brelkInterpState *state, CommandRecord *cmd) {
  CommandRecord **bucket = &state->commandBuckets[cmd->hash & state->commandBucketMask];
  cmd->nextInBucket = *bucket;
  *bucket = cmd;
}

// Twice the buckets, filled again from the command list.
void grow_command_buckets(brelkInterp *interp) {
  brelkInterpState *state = interp->state;
  size_t count = (state->commandBucketMask + 1) * 2;
  free(state->commandBuckets);
  state->commandBuckets = new_command_buckets(count);
  state->commandBucketMask = count - 1;
  for (brelkCommand *cmd = interp->commands; cmd != nullptr; cmd = cmd->next) {
    add_to_bucket(state, static_cast<CommandRecord *>(cmd));
  }
}

CommandRecord *find_command(brelkInterp *interp, const char *name, size_t length) {
  uint64_t hash = hash_text(name, length);
  CommandRecord *cmd = interp->state->commandBuckets[hash & interp->state->commandBucketMask];
  for (; cmd != nullptr; cmd = cmd->nextInBucket) {
    if (cmd->hash == hash && name_equals(cmd->name, name, length)) return cmd;
  }
  return nullptr;
}

}  // namespace brelk::internal

brelkCommand *brelkGetCommand(brelkInterp *interp, const char *name) {
  if (!is_live(interp) || name == nullptr) return nullptr;
  return find_command(interp, name, strlen(name));
}

int brelkRegisterCommand(brelkInterp *interp, const char *name, brelkCommandFunc func,
                         void *privData) {
  if (!is_live(interp)) return BRELK_ERROR;
  if (name == nullptr || func == nullptr) {
    brelkSetResult(interp, MSG_BAD_COMMAND);
    return BRELK_ERROR;
  }
  size_t length = strlen(name);
  if (find_command(interp, name, length) != nullptr) {
    return fail_with(interp, "Command '%s' already defined", name);
  }
  CommandRecord *cmd = static_cast<CommandRecord *>(allocate(sizeof *cmd));
  cmd->name = copy_text(name, length);
  cmd->func = func;
  cmd->privData = privData;
  cmd->next = interp->commands;
  cmd->hash = hash_text(name, length);
  cmd->kind = kind_of(func);
  interp->commands = cmd;
  if (++interp->state->commandCount > interp->state->commandBucketMask + 1) {
    grow_command_buckets(interp);
  } else {
    add_to_bucket(interp->state, cmd);
  }
  return BRELK_OK;
}

int brelkArityErr(brelkInterp *interp, const char *name) {
  if (!is_live(interp)) return BRELK_ERROR;
  name = text_or_empty(name);
  return fail_with(interp, "Wrong number of args for %s", name);
}

namespace brelk::internal {

// ---------------------------------------------------------------------------
// Compiling a text

static bool is_substituting(int32_t type) {
  return type == TOKEN_VAR || type == TOKEN_COMMAND;
}

Script *new_script(const char *text, size_t length) {
  Script *script = static_cast<Script *>(allocate(sizeof *script));
  *script = Script{};
  script->text = text;
  script->length = length;
  init_parser_over(&script->parser, text, parser_count(length));
  script->lineCursor = text;
  script->line = 1;
  return script;
}

static void release_memo(BracketMemo *memo) {
  if (memo == nullptr || --memo->users != 0) return;
  free_items(&memo->slots);
  free(memo);
}

void free_command(CompiledCommand *cmd) {
  for (size_t w = 0; w < cmd->wordCount; ++w) {
    const Word &word = cmd->words[w];
    if (word.compiled != nullptr) free_script(word.compiled);
    for (size_t i = 0; i < word.partCount; ++i) {
      if (word.parts[i].script != nullptr) free_script(word.parts[i].script);
    }
  }
  free(cmd);
}

void free_script(Script *script) {
  for (size_t c = 0; c < script->commands.count; ++c) free_command(script->commands.items[c]);
  free_items(&script->commands);
  release_memo(script->memo);
  if (script->ownsText) free(const_cast<char *>(script->text));
  free(script);
}

// A script compiled from a piece of another's text: a [...] part, or a word.
Script *new_inner_script(const Script *outer, const char *text, size_t length, const char *origin) {
  Script *script = new_script(text, length);
  script->origin = origin;
  if (text == origin && outer->memo != nullptr) {
    script->memo = outer->memo;
    ++script->memo->users;
  }
  return script;
}

// ---------------------------------------------------------------------------
// Ends of nested [...] texts

// Spans shorter than this are scanned again rather than remembered: that is
// cheap, and it keeps the memo small beside the text. It takes at most one
// entry per BRACKET_MEMO_TEXT_PER_ENTRY characters of text (an entry and its
// share of free slots take 24 bytes), and beyond that texts are scanned again.
constexpr uint32_t BRACKET_MEMO_MIN_SPAN = 64;
constexpr size_t BRACKET_MEMO_TEXT_PER_ENTRY = 32;

static BracketEnd *find_bracket_slot(const BracketMemo *memo, uint32_t open) {
  size_t mask = memo->slots.count - 1;
  size_t i = (open * uint64_t{0x9E3779B97F4A7C15u} >> 32) & mask;
  while (memo->slots.items[i].open != 0 && memo->slots.items[i].open != open + 1) {
    i = (i + 1) & mask;
  }
  return &memo->slots.items[i];
}

static void grow_bracket_memo(BracketMemo *memo) {
  Array<BracketEnd> old = memo->slots;
  size_t count = old.count != 0 ? old.count * 2 : 64;
  memo->slots = Array<BracketEnd>{};
  reserve_items(&memo->slots, count);
  memo->slots.count = count;
  memset(memo->slots.items, 0, count * sizeof(BracketEnd));
  for (size_t i = 0; i < old.count; ++i) {
    if (old.items[i].open != 0) *find_bracket_slot(memo, old.items[i].open - 1) = old.items[i];
  }
  free_items(&old);
}

static void remember_bracket(Script *script, uint32_t open, uint32_t close, bool closed) {
  if (close - open < BRACKET_MEMO_MIN_SPAN) return;
  BracketMemo *memo = script->memo;
  if (memo == nullptr) {
    memo = static_cast<BracketMemo *>(allocate(sizeof *memo));
    size_t room = script->length / BRACKET_MEMO_TEXT_PER_ENTRY;
    *memo = BracketMemo{script->text, Array<BracketEnd>{}, 0, room, 1};
    script->memo = memo;
  }
  if (memo->room == 0) return;
  if (2 * (memo->used + 1) > memo->slots.count) grow_bracket_memo(memo);
  BracketEnd *slot = find_bracket_slot(memo, open);
  if (slot->open == 0) {
    ++memo->used;
    --memo->room;
  }
  *slot = BracketEnd{open + 1, close, closed};
}

// Having scanned a [...] token (from just after its '[' with remaining
// characters), remembers where the [...] nested in it end: the scan of each
// of them, begun at its own '[', would step exactly as this one does until it
// closes. Nesting deeper than evaluations may go is not remembered.
static void remember_nested_brackets(Script *script, const char *start, int32_t remaining) {
  const char *base = script->memo != nullptr ? script->memo->text : script->text;
  Array<uint32_t> opens{};  // of the [...] open now, innermost last
  int brackets = 1;
  int braces = 0;
  const char *cursor = start;
  for (; remaining > 0; ++cursor, --remaining) {
    char c = *cursor;
    if (c == '[' && braces == 0) {
      if (++brackets <= MAX_EVAL_DEPTH) {
        *push_item(&opens) = static_cast<uint32_t>(cursor - base);
      }
    } else if (c == ']' && braces == 0) {
      if (brackets <= MAX_EVAL_DEPTH && opens.count != 0) {
        remember_bracket(script, opens.items[--opens.count], static_cast<uint32_t>(cursor - base),
                         true);
      }
      if (--brackets == 0) break;
    } else if (c == '\\') {
      if (remaining >= 2) {
        ++cursor;
        --remaining;
      }
    } else if (c == '{') {
      ++braces;
    } else if (c == '}' && braces > 0) {
      --braces;
    }
  }
  // What is still open ran to the end of the text.
  while (opens.count != 0) {
    remember_bracket(script, opens.items[--opens.count], static_cast<uint32_t>(cursor - base),
                     false);
  }
  free_items(&opens);
}

// The [...] token at the parser's '[', from the memo. Returns false when the
// memo does not know it.
static bool take_known_bracket(const BracketMemo *memo, Parser *p) {
  if (memo->slots.count == 0) return false;
  uint32_t open = static_cast<uint32_t>(p->cursor - memo->text);
  const BracketEnd *slot = find_bracket_slot(memo, open);
  if (slot->open == 0) return false;
  uint32_t limit = open + static_cast<uint32_t>(p->remaining);
  bool closes = slot->closed && slot->close < limit;
  // A scan that stopped at the end of a text says nothing about a longer one.
  if (!closes && !slot->closed && slot->close < limit) return false;
  uint32_t end = closes ? slot->close : limit;
  p->tokenStart = p->cursor + 1;
  p->tokenEnd = memo->text + end - 1;
  p->tokenType = TOKEN_COMMAND;
  uint32_t consumed = end - open + (closes ? 1 : 0);
  p->cursor += consumed;
  p->remaining -= static_cast<int32_t>(consumed);
  return true;
}

// get_token, but a [...] whose end is known is not scanned again, and the
// ends of those nested in one that is scanned are noted.
static void next_token(Script *script) {
  Parser *p = &script->parser;
  if (!FAST_PATHS) {
    get_token(p);
    return;
  }
  if (script->memo != nullptr && !at_end(p) && peek(p) == '[' &&
      take_known_bracket(script->memo, p)) {
    return;
  }
  int32_t before = p->remaining;
  get_token(p);
  if (p->tokenType != TOKEN_COMMAND) return;
  size_t length = static_cast<size_t>(p->cursor - p->tokenStart);
  bool full = script->memo != nullptr && script->memo->room == 0;
  if (!full && memchr(p->tokenStart, '[', length) != nullptr) {
    remember_nested_brackets(script, p->tokenStart, before - 1);
  }
}

// ---------------------------------------------------------------------------
// Compiling a text, command by command

// A word being gathered: its parts, in the command's list of parts.
struct WordDraft {
  size_t firstPart;
  size_t partCount;
};

static bool substitutes(const Part *parts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (is_substituting(parts[i].type)) return true;
  }
  return false;
}

// The form `CMD NAME "$NAME tail"` whose tail neither runs code nor reads NAME:
// if CMD turns out to be set, NAME's value can be extended where it lies.
static bool is_append_form(const CompiledCommand &cmd) {
  if (cmd.wordCount != 3 || cmd.hasTextWords) return false;
  const Word *words = cmd.words;
  if (words[0].constant == nullptr || words[1].constant == nullptr ||
      words[2].constant != nullptr) {
    return false;
  }
  const char *name = words[1].constant;
  const Part *parts = words[2].parts;
  if (parts[0].type != TOKEN_VAR || !name_equals(name, parts[0].text, parts[0].length)) {
    return false;
  }
  for (size_t i = 1; i < words[2].partCount; ++i) {
    if (parts[i].type == TOKEN_COMMAND) return false;
    if (parts[i].type == TOKEN_VAR && name_equals(name, parts[i].text, parts[i].length)) {
      return false;
    }
  }
  return true;
}

// Counts the lines up to position, which lies at or after where the last
// count ended; over a whole text this reads every character once.
static int32_t line_at(Script *script, const char *position) {
  const char *cursor = script->lineCursor;
  while (cursor < position) {
    const void *newline = memchr(cursor, '\n', static_cast<size_t>(position - cursor));
    if (newline == nullptr) break;
    ++script->line;
    cursor = static_cast<const char *>(newline) + 1;
  }
  script->lineCursor = position;
  return script->line;
}

// The first word names the command, which messages show: it is always copied.
static bool stays_in_text(size_t index, const Part *parts, size_t count) {
  return index != 0 && count == 1 && parts[0].length >= TEXT_WORD_MIN &&
         !is_substituting(parts[0].type);
}

// What a word that stays in the text reads as an integer: read from a copy,
// since the text goes on after the word.
static int64_t text_word_integer(const char *text, size_t length) {
  char *copy = copy_text(text, length);
  int64_t value = to_integer(copy);
  free(copy);
  return value;
}

// Makes the block of a command from its drafts: the command, its words, their
// parts, then the joined texts of the words that substitute nothing and do
// not stay in the script's text.
static CompiledCommand *make_command(const Array<WordDraft> &drafts, const Array<Part> &parts) {
  size_t constantBytes = 0;
  for (size_t w = 0; w < drafts.count; ++w) {
    const Part *first = parts.items + drafts.items[w].firstPart;
    size_t count = drafts.items[w].partCount;
    if (substitutes(first, count) || stays_in_text(w, first, count)) continue;
    for (size_t i = 0; i < count; ++i) constantBytes += first[i].length;
    ++constantBytes;
  }
  size_t size = sizeof(CompiledCommand) + drafts.count * sizeof(Word) + parts.count * sizeof(Part) +
                constantBytes;
  CompiledCommand *cmd = static_cast<CompiledCommand *>(allocate(size));
  Word *words = reinterpret_cast<Word *>(cmd + 1);
  Part *allParts = reinterpret_cast<Part *>(words + drafts.count);
  char *chars = reinterpret_cast<char *>(allParts + parts.count);
  if (parts.count != 0) memcpy(allParts, parts.items, parts.count * sizeof(Part));
  *cmd = CompiledCommand{words, drafts.count, false, false, nullptr, nullptr, nullptr, 0};
  for (size_t w = 0; w < drafts.count; ++w) {
    Word *word = &words[w];
    *word = Word{allParts + drafts.items[w].firstPart,
                 drafts.items[w].partCount,
                 nullptr,
                 0,
                 false,
                 nullptr,
                 0};
    if (substitutes(word->parts, word->partCount)) continue;
    if (stays_in_text(w, word->parts, word->partCount)) {
      word->constant = word->parts[0].text;
      word->constantLength = word->parts[0].length;
      word->inText = true;
      word->constantNumber = text_word_integer(word->constant, word->constantLength);
      cmd->hasTextWords = true;
      continue;
    }
    // Joined once and for all.
    word->constant = chars;
    for (size_t i = 0; i < word->partCount; ++i) {
      memcpy(chars, word->parts[i].text, word->parts[i].length);
      chars += word->parts[i].length;
    }
    *chars++ = '\0';
    word->constantLength = static_cast<size_t>(chars - 1 - word->constant);
    word->constantNumber = to_integer(word->constant);
  }
  cmd->appendsToVar = is_append_form(*cmd);
  return cmd;
}

static void charge_cache(brelkInterp *interp, Script *script, size_t bytes);

// Compiles the next command of the script's text and adds it to its commands;
// returns false at the end of the text. Tokens are grouped as reading them one
// by one does: a token after a separator or an end of command starts a word,
// any other joins the last one, and an end of command closes the command if it
// has words. Empty fragments add nothing to a word (but may start one).
bool compile_command(brelkInterp *interp, Script *script) {
  if (script->complete) return false;
  Parser *parser = &script->parser;
  Array<WordDraft> drafts{};
  Array<Part> parts{};
  const char *start = nullptr;
  const char *end = nullptr;
  for (;;) {
    int32_t previous = parser->tokenType;
    const char *scanStart = parser->cursor;
    next_token(script);
    int32_t type = parser->tokenType;
    if (type == TOKEN_END) {
      script->complete = true;
      break;
    }
    if (type == TOKEN_SEP) continue;
    if (type == TOKEN_EOL) {
      if (drafts.count != 0) break;
      continue;
    }
    if (previous == TOKEN_SEP || previous == TOKEN_EOL) {
      if (drafts.count == 0) start = scanStart;
      *push_item(&drafts) = WordDraft{parts.count, 0};
    }
    end = parser->cursor;
    ptrdiff_t length = parser->tokenEnd - parser->tokenStart + 1;
    if (length <= 0 && !is_substituting(type)) continue;
    *push_item(&parts) =
        Part{type, parser->tokenStart, length > 0 ? static_cast<size_t>(length) : 0, nullptr};
    ++drafts.items[drafts.count - 1].partCount;
  }
  CompiledCommand *cmd = nullptr;
  if (drafts.count != 0) {
    cmd = make_command(drafts, parts);
    cmd->start = start;
    cmd->end = end;
    cmd->line = line_at(script, start);
    *push_item(&script->commands) = cmd;
    charge_cache(interp, script,
                 sizeof(CompiledCommand) + cmd->wordCount * sizeof(Word) +
                     parts.count * sizeof(Part) + static_cast<size_t>(end - start));
  }
  free_items(&drafts);
  free_items(&parts);
  return cmd != nullptr;
}

// ---------------------------------------------------------------------------
// Script cache

static bool script_matches(const Script *script, const char *text, size_t length, uint64_t hash) {
  return script->hash == hash && script->length == length &&
         memcmp(script->text, text, length) == 0;
}

// A script leaves the cache; if it is running, its last user frees it.
static void evict_script(brelkInterp *interp, Script *script) {
  interp->state->script_cache_bytes -= script->bytes;
  script->cached = false;
  if (script->users == 0) free_script(script);
}

// What a cached script holds counts against the cache's budget: its text and
// the commands compiled so far.
static void charge_cache(brelkInterp *interp, Script *script, size_t bytes) {
  if (!script->cached) return;
  script->bytes += bytes;
  interp->state->script_cache_bytes += bytes;
}

void empty_script_cache(brelkInterp *interp) {
  for (Script *&slot : interp->state->script_cache) {
    if (slot != nullptr) evict_script(interp, slot);
    slot = nullptr;
  }
}

// Finds or makes the compiled form of a text and marks it as in use. Texts
// too long for the cache are compiled for this evaluation only.
Script *acquire_hashed_script(brelkInterp *interp, const char *text, size_t length, uint64_t hash) {
  if (!FAST_PATHS || length > SCRIPT_CACHE_MAX_TEXT) {
    Script *script = new_script(text, length);
    script->users = 1;
    return script;
  }
  Script **slot = &interp->state->script_cache[hash % SCRIPT_CACHE_SLOTS];
  if (*slot != nullptr && script_matches(*slot, text, length, hash)) {
    ++(*slot)->users;
    return *slot;
  }
  if (*slot != nullptr) {
    evict_script(interp, *slot);
    *slot = nullptr;
  }
  if (interp->state->script_cache_bytes + length > SCRIPT_CACHE_BUDGET) empty_script_cache(interp);
  Script *script = new_script(copy_text(text, length), length);
  script->ownsText = true;
  script->hash = hash;
  script->users = 1;
  script->cached = true;
  charge_cache(interp, script, length);
  *slot = script;
  return script;
}

Script *acquire_script(brelkInterp *interp, const char *text) {
  size_t length = strlen(text);
  return acquire_hashed_script(interp, text, length, hash_text(text, length));
}

void release_script(Script *script) {
  if (--script->users == 0 && !script->cached) free_script(script);
}

// ---------------------------------------------------------------------------
// Where an error went

// A command or name in the trace shows at most this many characters of its
// first line.
constexpr size_t TRACE_TEXT_MAX = 60;
// With more procedure calls than this, only the outermost and innermost half
// of this many are shown, with "..." between them.
constexpr size_t TRACE_CALLS_MAX = 20;

// Whether the text's first line ends at i: at a newline, or at a carriage
// return right before one, which ends the physical line with it.
static bool ends_line(const char *text, size_t length, size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n');
}

// The first line of a text, cut to TRACE_TEXT_MAX characters (then "..."
// follows), with control characters written as \xHH so that the trace stays
// one line per step.
static size_t trace_text(brelkInterp *interp, const char *text, size_t length) {
  Array<char> *chars = &interp->state->error_trace_chars;
  size_t start = chars->count;
  size_t i = 0;
  for (; i < length && i < TRACE_TEXT_MAX && !ends_line(text, length, i); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) {
      *push_item(chars) = text[i];
      continue;
    }
    char escaped[8];
    snprintf(escaped, sizeof escaped, "\\x%02x", c);
    append_chars(chars, escaped, 4);
  }
  if (i < length) append_chars(chars, "...", 3);
  append_chars(chars, "", 1);
  return start;
}

void drop_error_trace(brelkInterp *interp, size_t keep) {
  brelkInterpState *state = interp->state;
  if (keep >= state->error_trace.count) return;
  state->error_trace_chars.count = state->error_trace.items[keep].text;
  state->error_trace.count = keep;
}

void forget_error_trace(brelkInterp *interp) {
  drop_error_trace(interp, 0);
}

static bool lies_within(uintptr_t position, const char *start, const char *end) {
  return position >= reinterpret_cast<uintptr_t>(start) &&
         position < reinterpret_cast<uintptr_t>(end);
}

static int32_t count_newlines(const char *start, uintptr_t end) {
  int32_t count = 0;
  for (const char *c = start; reinterpret_cast<uintptr_t>(c) < end; ++c) count += *c == '\n';
  return count;
}

void trace_failed_command(brelkInterp *interp, const Script *script, const CompiledCommand *cmd) {
  Array<TraceStep> *trace = &interp->state->error_trace;
  if (trace->count != 0) {
    // The step before is in a text of this command's: a [...] or a body.
    TraceStep *inner = &trace->items[trace->count - 1];
    if (!inner->isCall && lies_within(inner->origin, cmd->start, cmd->end)) {
      inner->linesBefore = count_newlines(cmd->start, inner->origin);
    }
  }
  size_t length = static_cast<size_t>(cmd->end - cmd->start);
  size_t text = trace_text(interp, cmd->start, length);
  *push_item(trace) =
      TraceStep{text, false, cmd->line, reinterpret_cast<uintptr_t>(script->origin), 0};
}

void trace_failed_call(brelkInterp *interp, const char *name) {
  size_t text = trace_text(interp, name, strlen(name));
  *push_item(&interp->state->error_trace) = TraceStep{text, true, 0, 0, 0};
}

// The innermost command of a frame: the last of the steps from index first
// down to the next call.
struct FrameEnd {
  size_t index;
  int64_t line;  // within the frame's text
};

static FrameEnd trace_frame_end(const TraceStep *steps, size_t first) {
  FrameEnd end{first, steps[first].line};
  for (size_t i = first; i-- > 0 && !steps[i].isCall;) {
    end.line += steps[i].linesBefore + steps[i].line - 1;
    end.index = i;
  }
  return end;
}

void write_error_trace(brelkInterp *interp, const char *scriptName, FILE *out) {
  const TraceStep *steps = interp->state->error_trace.items;
  size_t count = interp->state->error_trace.count;
  const char *chars = interp->state->error_trace_chars.items;
  if (count == 0 || steps[count - 1].isCall) return;
  fprintf(out, "%s:%d: error in \"%s\"\n", scriptName, steps[count - 1].line,
          chars + steps[count - 1].text);
  FrameEnd top = trace_frame_end(steps, count - 1);
  if (top.index != count - 1) {
    fprintf(out, "  at line %lld: \"%s\"\n", static_cast<long long>(top.line),
            chars + steps[top.index].text);
  }
  size_t calls = 0;
  for (size_t i = 0; i < count; ++i) calls += steps[i].isCall;
  size_t call = 0;
  for (size_t i = top.index; i-- > 0;) {
    if (!steps[i].isCall || i == 0) continue;
    ++call;
    if (calls > TRACE_CALLS_MAX && call > TRACE_CALLS_MAX / 2 &&
        call <= calls - TRACE_CALLS_MAX / 2) {
      if (call == TRACE_CALLS_MAX / 2 + 1) fputs("  ...\n", out);
      continue;
    }
    FrameEnd end = trace_frame_end(steps, i - 1);
    fprintf(out, "  in proc \"%s\" line %lld: \"%s\"\n", chars + steps[i].text,
            static_cast<long long>(end.line), chars + steps[end.index].text);
  }
}

// ---------------------------------------------------------------------------
// Running a script

static int run_script(brelkInterp *interp, Script *script);

// The frame of every evaluation, whether of a text or of a [...] part.
int run_nested(brelkInterp *interp, Script *script) {
  ++interp->state->evalDepth;
  int code = run_script(interp, script);
  materialize_result(interp);
  --interp->state->evalDepth;
  return code;
}

// The depth bound alone does not keep the stack safe: how much one level takes
// depends on the compiler and its options (a sanitizer build pads every frame)
// and on the stack the evaluation runs on. So evaluations also check that
// their frame lies above a floor: the lowest address of their stack plus a
// reserve, a quarter of the room below the frame of the evaluation that first
// ran on that stack and at least STACK_RESERVE_MIN. The frame is looked at
// every STACK_CHECK_LEVELS levels, so the reserve holds those levels (a few
// KiB each at most, in a sanitizer build), the command procedures they call
// and what failing cleanly takes.
//
// Which stack a frame lies on is decided by its address, at every look, so
// that a host may switch stacks between evaluations and within one: the
// stack the host stated (brelkSetEvalStack), else the thread's own as
// pthread_getattr_np tells it, else a stack nothing is known of, of which
// UNKNOWN_STACK_ROOM below the frame is assumed. For the main thread,
// pthread_getattr_np reads the stack limit (RLIMIT_STACK), but under an
// address-space limit (RLIMIT_AS) less than that may be mappable, and growing
// the stack past it would end the process with SIGSEGV; so the stack is grown
// at once to what it may use (commit_main_stack), and further down nothing is
// reached. Frame addresses are taken with __builtin_frame_address, which
// stays on the real stack even where a sanitizer keeps locals elsewhere.
constexpr size_t STACK_RESERVE_MIN = 32 * 1024;
constexpr size_t UNKNOWN_STACK_ROOM = 64 * 1024;
constexpr size_t STACK_PAGE = 4096;

// The calling thread's stack and its floor, found at its first evaluation on
// that stack (floor 0 before).
struct ThreadStack {
  bool looked;  // bounds holds what pthread_getattr_np told, or nothing (0, 0)
  StackBounds bounds;
  uintptr_t floor;
};
static thread_local ThreadStack thread_stack;

static bool lies_on(StackBounds stack, uintptr_t here) {
  return here >= stack.low && here < stack.high;
}

// The top of a thread's stack block may hold its thread-local storage, so the
// reserve is taken from what lies below the frame.
static uintptr_t floor_above(uintptr_t low, uintptr_t here) {
  uintptr_t room = here - low;
  return low + (room / 4 > STACK_RESERVE_MIN ? room / 4 : STACK_RESERVE_MIN);
}

static StackBounds find_thread_stack() {
  StackBounds bounds{0, 0};
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void *address;
  size_t size;
  if (pthread_attr_getstack(&attr, &address, &size) == 0) {
    bounds.low = reinterpret_cast<uintptr_t>(address);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attr);
  return bounds;
}

size_t mappable_bytes(size_t limit) {
  size_t low = 0;
  size_t high = limit / STACK_PAGE;
  while (low < high) {
    size_t pages = low + (high - low + 1) / 2;
    void *block = mmap(nullptr, pages * STACK_PAGE, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
      high = pages - 1;
    } else {
      munmap(block, pages * STACK_PAGE);
      low = pages;
    }
  }
  return low * STACK_PAGE;
}

// Grows the stack down to low by using it, a page at a time, so that every
// page is mapped in order below the last.
[[gnu::noinline]] static void grow_stack_to(uintptr_t low) {
  for (;;) {
    volatile char *block = static_cast<volatile char *>(__builtin_alloca(STACK_PAGE / 2));
    block[0] = 0;
    if (reinterpret_cast<uintptr_t>(block) < low + STACK_PAGE) return;
  }
}

// The main thread's stack grows as it is used, and under an address-space
// limit it may not grow as far as its limit says. It is grown now to what
// may be used of it, at most an eighth of the address space left (the rest
// is for the heap, of which a level of nesting, with its step of an error's
// trace, may take several times what it takes of the stack, the more so
// without the fast paths), and the pages grown are given back, the mapping staying: what the
// evaluations reach later then never needs more address space. Returns the
// new low end.
static uintptr_t commit_main_stack(uintptr_t low, uintptr_t here) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return low;
  size_t room = mappable_bytes(static_cast<size_t>(rl.rlim_cur)) / 8;
  uintptr_t top = here & ~uintptr_t{STACK_PAGE - 1};
  if (top - low > room) low = (top - room + STACK_PAGE - 1) & ~uintptr_t{STACK_PAGE - 1};
  grow_stack_to(low);
  // Well below this frame nothing is in use: grow_stack_to has returned.
  uintptr_t unused = top - 2 * STACK_RESERVE_MIN;
  if (unused > low) madvise(reinterpret_cast<void *>(low), unused - low, MADV_DONTNEED);
  return low;
}

static bool is_main_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// Where the frame at here lies, and the floor there.
[[gnu::noinline]] static void locate_stack(brelkInterpState *state, uintptr_t here) {
  if (lies_on(state->stated_stack, here)) {
    state->stack = state->stated_stack;
    state->stack_floor = floor_above(state->stack.low, here);
    return;
  }
  ThreadStack *thread = &thread_stack;
  if (!thread->looked) {
    thread->bounds = find_thread_stack();
    thread->looked = true;
  }
  if (lies_on(thread->bounds, here)) {
    if (thread->floor == 0) {
      if (is_main_thread()) thread->bounds.low = commit_main_stack(thread->bounds.low, here);
      thread->floor = floor_above(thread->bounds.low, here);
    }
    state->stack = thread->bounds;
    state->stack_floor = thread->floor;
    return;
  }
  state->stack = StackBounds{here > UNKNOWN_STACK_ROOM ? here - UNKNOWN_STACK_ROOM : 0, here + 1};
  state->stack_floor = state->stack.low + STACK_RESERVE_MIN;
}

// Kept out of line, so that enter_evaluation stays small.
[[gnu::noinline]] bool stack_has_room(brelkInterp *interp) {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  brelkInterpState *state = interp->state;
  if (!lies_on(state->stack, here)) locate_stack(state, here);
  return here >= state->stack_floor;
}

}  // namespace brelk::internal

void brelkSetEvalStack(brelkInterp *interp, void *base, size_t size) {
  if (!is_live(interp)) return;
  brelkInterpState *state = interp->state;
  uintptr_t low = reinterpret_cast<uintptr_t>(base);
  state->stated_stack = base != nullptr ? StackBounds{low, low + size} : StackBounds{0, 0};
  // The next look finds the stack anew.
  state->stack = StackBounds{0, 0};
}

namespace brelk::internal {

bool enter_evaluation(brelkInterp *interp) {
  brelkInterpState *state = interp->state;
  empty_result(interp);
  // The outermost evaluation is looked at too: it takes the thread's floor.
  int32_t depth = state->evalDepth;
  if (depth < MAX_EVAL_DEPTH && (depth & (STACK_CHECK_LEVELS - 1)) != 0) return true;
  // An evaluation from outside starts a new record of where an error went.
  if (depth == 0) forget_error_trace(interp);
  if (depth < MAX_EVAL_DEPTH && stack_has_room(interp)) return true;
  brelkSetResult(interp, MSG_TOO_DEEP);
  return false;
}

}  // namespace brelk::internal

// A text too long for the cache is compiled for this evaluation alone, and
// then only as far as it runs.
int brelkEval(brelkInterp *interp, const char *text) {
  if (!is_live(interp)) return BRELK_ERROR;
  text = text_or_empty(text);
  if (!enter_evaluation(interp)) return BRELK_ERROR;
  Script *script = acquire_script(interp, text);
  script->once = !script->cached;
  int code = run_nested(interp, script);
  release_script(script);
  return code;
}

namespace brelk::internal {

// brelkEval of a text already compiled by the caller.
int eval_script(brelkInterp *interp, Script *script) {
  if (!enter_evaluation(interp)) return BRELK_ERROR;
  return run_nested(interp, script);
}

// The compiled form of argv[index], when argv holds the words of the command
// being run and that word is a constant one: such a text is compiled with
// the script it belongs to rather than looked up by content, and kept with
// the word for the evaluations to come. Without the fast paths it is compiled
// afresh, and *release tells the caller to release it after use. Null for
// any other word.
static Script *compiled_argument(brelkInterp *interp, char **argv, int index, bool *release) {
  *release = false;
  if (interp->state->run_depth == 0) return nullptr;
  const WordBuffer *buffer = interp->state->word_buffers.items[interp->state->run_depth - 1];
  if (buffer->argv.items != argv || static_cast<size_t>(index) >= buffer->command->wordCount) {
    return nullptr;
  }
  Word *word = &buffer->command->words[index];
  if (word->constant == nullptr || argv[index] != word->constant) return nullptr;
  if (FAST_PATHS && word->compiled != nullptr) return word->compiled;
  const char *origin = word->partCount != 0 ? word->parts[0].text : nullptr;
  Script *script = new_inner_script(buffer->script, word->constant, word->constantLength, origin);
  if (FAST_PATHS) {
    word->compiled = script;
  } else {
    script->users = 1;
    *release = true;
  }
  return script;
}

// A word's compiled form, as compiled_argument finds it, or else taken from
// the cache; *release tells whether to release it after use.
Script *acquire_argument(brelkInterp *interp, char **argv, int index, bool *release) {
  Script *script = compiled_argument(interp, argv, index, release);
  if (script != nullptr) return script;
  *release = true;
  return acquire_script(interp, argv[index]);
}

// brelkEval of one of a command procedure's words.
int eval_argument(brelkInterp *interp, char **argv, int index) {
  bool release;
  Script *script = compiled_argument(interp, argv, index, &release);
  if (script == nullptr) return brelkEval(interp, argv[index]);
  int code = eval_script(interp, script);
  if (release) release_script(script);
  return code;
}

// A [...] part runs its text as brelkEval would, compiled at first use; it
// lives as long as the script that holds it.
static int eval_command_part(brelkInterp *interp, const Script *script, Part *part) {
  if (!enter_evaluation(interp)) return BRELK_ERROR;
  if (FAST_PATHS) {
    if (part->script == nullptr) {
      part->script = new_inner_script(script, part->text, part->length, part->text);
    }
    return run_nested(interp, part->script);
  }
  Script *fresh = new_inner_script(script, part->text, part->length, part->text);
  int code = run_nested(interp, fresh);
  free_script(fresh);
  return code;
}

// Appends the value of one part to a word being built, and tells what that
// value reads as, if known. Written field by field, into the word buffer:
// temporaries here would enlarge every level of a deep nesting.
static int append_part(brelkInterp *interp, const Script *script, Part *part, Array<char> *chars,
                       Number *number) {
  if (part->type == TOKEN_VAR) {
    const VarRecord *var = find_var(interp, part->text, part->length);
    if (var == nullptr) {
      return fail_with(interp, "No such variable '%.*s'", name_width(part->length), part->text);
    }
    append_chars(chars, var->value, var->length);
    number->known = var->numberKnown;
    number->value = var->number;
  } else if (part->type == TOKEN_COMMAND) {
    int code = eval_command_part(interp, script, part);
    if (code != BRELK_OK) return code;
    append_chars(chars, interp->result, result_length(interp));
    *number = result_number(interp);
  } else {
    append_chars(chars, part->text, part->length);
  }
  return BRELK_OK;
}

__attribute__((noinline)) static void add_word_buffer(brelkInterp *interp) {
  WordBuffer *fresh = static_cast<WordBuffer *>(allocate(sizeof *fresh));
  *fresh = WordBuffer{};
  *push_item(&interp->state->word_buffers) = fresh;
}

// The common case stays small enough to be inlined where scripts are run.
static WordBuffer *take_word_buffer(brelkInterp *interp) {
  if (interp->state->run_depth == interp->state->word_buffers.count) add_word_buffer(interp);
  return interp->state->word_buffers.items[interp->state->run_depth++];
}

// A constant word goes into argv as it lies in the compiled command.
static void take_constant_word(BuiltWord *slot, char **arg, const Word &word) {
  slot->offset = NO_OFFSET;
  slot->length = word.constantLength;
  slot->number.known = true;
  slot->number.value = word.constantNumber;
  *arg = const_cast<char *>(word.constant);
}

static CommandRecord *command_of(brelkInterp *interp, CompiledCommand *cmd, const char *name);

// The variable whose value `NAME V "$V tail"` can extend where it lies: V,
// when the command is set and V exists; otherwise null.
static VarRecord *append_target(brelkInterp *interp, CompiledCommand *cmd) {
  CommandRecord *found = command_of(interp, cmd, cmd->words[0].constant);
  if (found == nullptr || found->kind != CommandKind::SET) return nullptr;
  const Part &first = cmd->words[2].parts[0];
  return find_var(interp, first.text, first.length);
}

// The words of `set V "$V tail"`, the last one built where V's value lies:
// the tail is appended to it, so that a long value is not copied at every
// step. set then finds its value stored already (run_set). If a part of the
// tail fails, V keeps its value, as if the word had been built elsewhere.
static int build_appended_word(brelkInterp *interp, const CompiledCommand &cmd, WordBuffer *buffer,
                               VarRecord *var) {
  take_constant_word(&buffer->built.items[0], &buffer->argv.items[0], cmd.words[0]);
  take_constant_word(&buffer->built.items[1], &buffer->argv.items[1], cmd.words[1]);
  const Word &word = cmd.words[2];
  size_t oldLength = var->length;
  for (size_t i = 1; i < word.partCount; ++i) {
    const Part &part = word.parts[i];
    const char *text = part.text;
    size_t length = part.length;
    if (part.type == TOKEN_VAR) {
      const VarRecord *other = find_var(interp, part.text, part.length);
      if (other == nullptr) {
        var->length = oldLength;
        var->value[oldLength] = '\0';
        return fail_with(interp, "No such variable '%.*s'", name_width(part.length), part.text);
      }
      text = other->value;
      length = other->length;
    }
    reserve_value(var, var->length + length);
    memcpy(var->value + var->length, text, length);
    var->length += length;
    var->value[var->length] = '\0';
  }
  var->numberKnown = false;
  BuiltWord *slot = &buffer->built.items[2];
  slot->offset = NO_OFFSET;
  slot->length = var->length;
  slot->number.known = false;
  buffer->argv.items[2] = var->value;
  buffer->appendedTo = var;
  return BRELK_OK;
}

static int build_words(brelkInterp *interp, Script *script, CompiledCommand &cmd,
                       WordBuffer *buffer) {
  buffer->script = script;
  buffer->command = &cmd;
  buffer->chars.count = 0;
  buffer->appendedTo = nullptr;
  if (buffer->argv.capacity < cmd.wordCount) {
    reserve_items(&buffer->built, cmd.wordCount);
    reserve_items(&buffer->argv, cmd.wordCount);
  }
  if (FAST_PATHS && cmd.appendsToVar) {
    VarRecord *var = append_target(interp, &cmd);
    if (var != nullptr) return build_appended_word(interp, cmd, buffer, var);
  }
  BuiltWord *built = buffer->built.items;
  char **argv = buffer->argv.items;
  for (size_t w = 0; w < cmd.wordCount; ++w) {
    const Word &word = cmd.words[w];
    if (word.constant != nullptr) {
      take_constant_word(&built[w], &argv[w], word);
      continue;
    }
    BuiltWord *slot = &built[w];
    slot->offset = buffer->chars.count;
    for (size_t i = 0; i < word.partCount; ++i) {
      int code = append_part(interp, script, &word.parts[i], &buffer->chars, &slot->number);
      if (code != BRELK_OK) return code;
    }
    slot->length = buffer->chars.count - slot->offset;
    // Joined texts read as something else than their parts.
    if (word.partCount != 1) slot->number.known = false;
    *push_item(&buffer->chars) = '\0';
  }
  // Only now does chars stop moving.
  for (size_t w = 0; w < cmd.wordCount; ++w) {
    size_t offset = built[w].offset;
    if (offset != NO_OFFSET) argv[w] = buffer->chars.items + offset;
  }
  return BRELK_OK;
}

// The words that stay in the script's text, copied into the word buffer with
// their terminating NULs for a command that reads them as strings.
[[gnu::noinline]] static void terminate_text_words(const CompiledCommand &cmd, WordBuffer *buffer) {
  BuiltWord *built = buffer->built.items;
  for (size_t w = 0; w < cmd.wordCount; ++w) {
    const Word &word = cmd.words[w];
    if (!word.inText) continue;
    built[w].offset = buffer->chars.count;
    append_chars(&buffer->chars, word.constant, word.constantLength);
    *push_item(&buffer->chars) = '\0';
  }
  // chars may have moved, under the dynamic words too.
  for (size_t w = 0; w < cmd.wordCount; ++w) {
    if (built[w].offset != NO_OFFSET) buffer->argv.items[w] = buffer->chars.items + built[w].offset;
  }
}

// The command named by a constant first word is looked up once per
// interpreter: commands are never removed or replaced.
[[gnu::noinline]] static CommandRecord *look_up_command(brelkInterp *interp, CompiledCommand *cmd,
                                                        const char *name) {
  const Word &first = cmd->words[0];
  if (first.constant == nullptr) return find_command(interp, name, strlen(name));
  CommandRecord *found = find_command(interp, name, first.constantLength);
  cmd->found = found;
  return found;
}

static CommandRecord *command_of(brelkInterp *interp, CompiledCommand *cmd, const char *name) {
  if (FAST_PATHS && cmd->found != nullptr) return cmd->found;
  return look_up_command(interp, cmd, name);
}

// The commonest commands are called here directly, with the words' lengths
// and readings as integers, rather than through their procedures.
static int run_command(brelkInterp *interp, Script *script, CompiledCommand *cmd,
                       WordBuffer *buffer) {
  int code = build_words(interp, script, *cmd, buffer);
  if (code != BRELK_OK) return code;
  char **argv = buffer->argv.items;
  CommandRecord *found = command_of(interp, cmd, argv[0]);
  if (cmd->hasTextWords && (found == nullptr || found->kind != CommandKind::CONTROL)) {
    terminate_text_words(*cmd, buffer);
  }
  if (found == nullptr) return fail_with(interp, "No such command '%s'", argv[0]);
  int argc = static_cast<int>(cmd->wordCount);
  if (FAST_PATHS) {
    Words words{argv, buffer};
    switch (found->kind) {
      case CommandKind::SET:
        return run_set(interp, argc, words);
      case CommandKind::MATH:
        return run_math(interp, argc, words);
      case CommandKind::RETURN:
        return run_return(interp, argc, words);
      case CommandKind::PROC:
        return call_proc(interp, argc, words, static_cast<ProcRecord *>(found->privData));
      case CommandKind::BUILTIN:
      case CommandKind::CONTROL:
      case CommandKind::HOST:
        break;
    }
  }
  // The built-in procedures never read the result they are called with.
  if (found->kind != CommandKind::HOST) return found->func(interp, argc, argv, found->privData);
  materialize_result(interp);
  size_t traced = interp->state->error_trace.count;
  code = found->func(interp, argc, argv, found->privData);
  // A host's command may have let an error of its own evaluations pass.
  if (code != BRELK_ERROR) drop_error_trace(interp, traced);
  return code;
}

// Runs the commands in order, compiling each when it is first reached. A
// script evaluated once keeps only the command that runs: each is freed as
// soon as it has run, so what is held does not grow with the text.
static int run_script(brelkInterp *interp, Script *script) {
  WordBuffer *buffer = take_word_buffer(interp);
  int code = BRELK_OK;
  size_t c = 0;
  for (;;) {
    if (c == script->commands.count && !compile_command(interp, script)) break;
    CompiledCommand *cmd = script->commands.items[c];
    code = run_command(interp, script, cmd, buffer);
    if (code != BRELK_OK) {
      // The command stays, for the trace, until the script is freed.
      if (code == BRELK_ERROR) trace_failed_command(interp, script, cmd);
      break;
    }
    if (script->once) {
      free_command(cmd);
      script->commands.count = 0;
    } else {
      ++c;
    }
  }
  --interp->state->run_depth;
  return code;
}

// ---------------------------------------------------------------------------
// Built-in commands
//
// Each command is defined once, by a function that takes the words as Words:
// its procedure for the command table hands it the plain strings, and the
// evaluator calls it directly with the words it built (run_command).

// The command procedures of the API take no interpreter that is not live
// and no words that are not there.
static bool refuses_words(brelkInterp *interp, int argc, char **argv) {
  if (!is_live(interp)) return true;
  if (argv != nullptr && argc >= 1) return false;
  brelkArityErr(interp, "");
  return true;
}

void set_number_result(brelkInterp *interp, int64_t value) {
  char text[NUMBER_SIZE];
  char *end = text + sizeof text;
  char *start = format_integer(value, end);
  set_result(interp, start, static_cast<size_t>(end - start), Number{true, value});
}

// Sums, differences and products wrap modulo 2^64, computed without signed overflow.
int64_t compute(const char *op, int64_t a, int64_t b) {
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

}  // namespace brelk::internal

int brelkCommandMath(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  return run_math(interp, argc, Words{argv, nullptr});
}

int brelkCommandSet(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  return run_set(interp, argc, Words{argv, nullptr});
}

int brelkCommandPuts(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  fputs(argv[1], stdout);
  fputc('\n', stdout);
  return BRELK_OK;
}

// The condition is a script; its result read as an integer decides.
int brelkCommandIf(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (argc != 3 && argc != 5) return brelkArityErr(interp, argv[0]);
  int code = eval_argument(interp, argv, 1);
  if (code != BRELK_OK) return code;
  if (result_integer(interp) != 0) return eval_argument(interp, argv, 2);
  if (argc == 5) return eval_argument(interp, argv, 4);
  return BRELK_OK;
}

namespace brelk::internal {

static int run_loop(brelkInterp *interp, Script *condition, Script *body) {
  for (;;) {
    int code = eval_script(interp, condition);
    if (code != BRELK_OK) return code;
    if (result_integer(interp) == 0) return BRELK_OK;
    code = eval_script(interp, body);
    if (code == BRELK_BREAK) return BRELK_OK;
    if (code != BRELK_OK && code != BRELK_CONTINUE) return code;
  }
}

}  // namespace brelk::internal

// The condition and the body are compiled once for all iterations.
int brelkCommandWhile(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (argc != 3) return brelkArityErr(interp, argv[0]);
  bool releaseCondition, releaseBody;
  Script *condition = acquire_argument(interp, argv, 1, &releaseCondition);
  Script *body = acquire_argument(interp, argv, 2, &releaseBody);
  int code = run_loop(interp, condition, body);
  if (releaseBody) release_script(body);
  if (releaseCondition) release_script(condition);
  return code;
}

int brelkCommandRetCodes(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (argc != 1) return brelkArityErr(interp, argv[0]);
  return strcmp(argv[0], "break") == 0 ? BRELK_BREAK : BRELK_CONTINUE;
}

int brelkCommandProc(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (argc != 4) return brelkArityErr(interp, argv[0]);
  ProcRecord *proc = static_cast<ProcRecord *>(allocate(sizeof *proc));
  proc->params = copy_string(argv[2]);
  proc->body = copy_string(argv[3]);
  proc->bodyLength = strlen(proc->body);
  proc->bodyHash = hash_text(proc->body, proc->bodyLength);
  proc->keepsCompiled = true;
  proc->compiled = nullptr;
  int code = brelkRegisterCommand(interp, argv[1], brelkCommandCallProc, proc);
  if (code == BRELK_OK) {
    static_cast<CommandRecord *>(interp->commands)->kind = CommandKind::PROC;
  } else {
    // Not registered, so nothing else refers to it.
    free(proc->params);
    free(proc->body);
    free(proc);
  }
  return code;
}

int brelkCommandReturn(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  return run_return(interp, argc, Words{argv, nullptr});
}

namespace brelk::internal {

static void push_call_frame(brelkInterp *interp) {
  FrameRecord *frame = FAST_PATHS ? interp->state->spare_frames : nullptr;
  if (frame != nullptr) {
    interp->state->spare_frames = static_cast<FrameRecord *>(frame->parent);
    --interp->state->spare_frame_count;
  } else {
    frame = static_cast<FrameRecord *>(allocate(sizeof *frame));
    frame->varIndex = nullptr;
  }
  frame->vars = nullptr;
  frame->parent = interp->callFrame;
  frame->varCount = 0;
  frame->unindexedVars = nullptr;
  interp->callFrame = frame;
}

// Only large frames have an index; the call is kept out of the common path.
[[gnu::noinline, gnu::cold]] static void drop_var_index(FrameRecord *frame) {
  free(frame->varIndex);
  frame->varIndex = nullptr;
}

// A variable of an ended call is kept for later calls while the pool has
// room and its value block is small; otherwise it is freed.
static void spare_var(brelkInterpState *state, VarRecord *var) {
  if (state->spare_var_count == SPARE_RECORDS_MAX || var->capacity > SPARE_VALUE_MAX) {
    free_var(var);
    return;
  }
  var->next = state->spare_vars;
  state->spare_vars = var;
  ++state->spare_var_count;
}

// The frame and its variables are kept for later calls rather than freed,
// as far as the pools hold them.
[[gnu::always_inline]] inline static void drop_call_frame(brelkInterp *interp) {
  FrameRecord *frame = static_cast<FrameRecord *>(interp->callFrame);
  if (frame->varIndex != nullptr) drop_var_index(frame);
  interp->callFrame = frame->parent;
  brelkInterpState *state = interp->state;
  if (!FAST_PATHS) {
    free_vars(frame->vars);
    free(frame);
    return;
  }
  brelkVar *var = frame->vars;
  while (var != nullptr) {
    brelkVar *next = var->next;
    spare_var(state, static_cast<VarRecord *>(var));
    var = next;
  }
  if (state->spare_frame_count == SPARE_RECORDS_MAX) {
    free(frame);
    return;
  }
  frame->parent = state->spare_frames;
  state->spare_frames = frame;
  ++state->spare_frame_count;
}

}  // namespace brelk::internal

// The global frame is never dropped: callFrame is never null.
void brelkDropCallFrame(brelkInterp *interp) {
  if (!is_live(interp) || interp->callFrame->parent == nullptr) return;
  drop_call_frame(interp);
}

namespace brelk::internal {

// Binds the space-separated names of params to the words after the first in
// the current frame, stopping at the first name without a word. Returns the
// names counted.
static int bind_params(brelkInterp *interp, const char *params, int argc, Words words) {
  int count = 0;
  const char *cursor = params;
  for (;;) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') break;
    const char *name = cursor;
    while (*cursor != '\0' && *cursor != ' ') ++cursor;
    if (++count > argc - 1) break;
    size_t nameLength = static_cast<size_t>(cursor - name);
    VarRecord *var =
        set_var_chars(interp, name, nameLength, words.argv[count], word_length(words, count));
    note_var_number(var, word_number(words, count));
  }
  return count;
}

// Calls a procedure: binds its parameters in a frame of its own and
// evaluates its body there. A procedure that proc made keeps its body
// compiled for every call, however long it is; one that a host made is
// looked up by content.
int call_proc(brelkInterp *interp, int argc, Words words, ProcRecord *proc) {
  push_call_frame(interp);
  if (bind_params(interp, proc->params, argc, words) != argc - 1) {
    drop_call_frame(interp);
    return fail_with(interp, "Proc '%s' called with wrong arg num", words.argv[0]);
  }
  int code = BRELK_ERROR;
  if (enter_evaluation(interp)) {
    if (FAST_PATHS && proc->keepsCompiled) {
      if (proc->compiled == nullptr) proc->compiled = new_script(proc->body, proc->bodyLength);
      code = run_nested(interp, proc->compiled);
    } else {
      Script *body = acquire_hashed_script(interp, proc->body, proc->bodyLength, proc->bodyHash);
      code = run_nested(interp, body);
      release_script(body);
    }
    if (code == BRELK_ERROR) trace_failed_call(interp, words.argv[0]);
  }
  drop_call_frame(interp);
  return code == BRELK_RETURN ? BRELK_OK : code;
}

}  // namespace brelk::internal

// privData is a brelkProcData: a ProcRecord when proc made it, else the
// host's, for which what the evaluator keeps with a definition is worked out
// here.
int brelkCommandCallProc(brelkInterp *interp, int argc, char **argv, void *privData) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (privData == nullptr) return brelkArityErr(interp, argv[0]);
  const brelkProcData *data = static_cast<const brelkProcData *>(privData);
  ProcRecord proc;
  proc.params = data->params;
  proc.body = data->body;
  proc.bodyLength = strlen(data->body);
  proc.bodyHash = hash_text(data->body, proc.bodyLength);
  proc.keepsCompiled = false;
  proc.compiled = nullptr;
  return call_proc(interp, argc, Words{argv, nullptr}, &proc);
}

namespace brelk::internal {

// The built-in commands in registration order.
struct CoreCommand {
  const char *name;
  brelkCommandFunc func;
};

constexpr CoreCommand CORE_COMMANDS[] = {
    {"+", brelkCommandMath},         {"-", brelkCommandMath},
    {"*", brelkCommandMath},         {"/", brelkCommandMath},
    {">", brelkCommandMath},         {">=", brelkCommandMath},
    {"<", brelkCommandMath},         {"<=", brelkCommandMath},
    {"==", brelkCommandMath},        {"!=", brelkCommandMath},
    {"set", brelkCommandSet},        {"puts", brelkCommandPuts},
    {"if", brelkCommandIf},          {"while", brelkCommandWhile},
    {"break", brelkCommandRetCodes}, {"continue", brelkCommandRetCodes},
    {"proc", brelkCommandProc},      {"return", brelkCommandReturn},
};

CommandKind kind_of(brelkCommandFunc func) {
  if (func == brelkCommandSet) return CommandKind::SET;
  if (func == brelkCommandMath) return CommandKind::MATH;
  if (func == brelkCommandReturn) return CommandKind::RETURN;
  if (func == brelkCommandCallProc) return CommandKind::BUILTIN;
  if (func == brelkCommandIf || func == brelkCommandWhile) return CommandKind::CONTROL;
  for (const CoreCommand &cmd : CORE_COMMANDS) {
    if (cmd.func == func) return CommandKind::BUILTIN;
  }
  return CommandKind::HOST;
}

}  // namespace brelk::internal

void brelkRegisterCoreCommands(brelkInterp *interp) {
  if (!is_live(interp)) return;
  for (const CoreCommand &cmd : CORE_COMMANDS) {
    brelkRegisterCommand(interp, cmd.name, cmd.func, nullptr);
  }
}

namespace brelk::internal {

// ---------------------------------------------------------------------------
// Releasing an interpreter

void free_var(brelkVar *var) {
  free(var->name);
  free(var->value);
  free(var);
}

void free_vars(brelkVar *var) {
  while (var != nullptr) {
    brelkVar *next = var->next;
    free_var(var);
    var = next;
  }
}

}  // namespace brelk::internal

// Everything the interpreter allocated goes: frames, variables, commands and
// the definitions proc made, compiled scripts, buffers, the result. The
// private data of the host's own commands stays the host's.
void brelkFreeInterp(brelkInterp *interp) {
  if (!is_live(interp)) return;
  brelkInterpState *state = interp->state;
  for (brelkCallFrame *frame = interp->callFrame; frame != nullptr;) {
    brelkCallFrame *parent = frame->parent;
    free_vars(frame->vars);
    free(static_cast<FrameRecord *>(frame)->varIndex);
    free(frame);
    frame = parent;
  }
  free_vars(state->spare_vars);
  for (brelkCallFrame *frame = state->spare_frames; frame != nullptr;) {
    brelkCallFrame *next = frame->parent;
    free(frame);
    frame = next;
  }
  for (brelkCommand *cmd = interp->commands; cmd != nullptr;) {
    brelkCommand *next = cmd->next;
    if (static_cast<CommandRecord *>(cmd)->kind == CommandKind::PROC) {
      ProcRecord *proc = static_cast<ProcRecord *>(cmd->privData);
      if (proc->compiled != nullptr) free_script(proc->compiled);
      free(proc->params);
      free(proc->body);
      free(proc);
    }
    free(cmd->name);
    free(cmd);
    cmd = next;
  }
  free(state->commandBuckets);
  empty_script_cache(interp);
  for (size_t i = 0; i < state->word_buffers.count; ++i) {
    WordBuffer *buffer = state->word_buffers.items[i];
    free_items(&buffer->chars);
    free_items(&buffer->built);
    free_items(&buffer->argv);
    free(buffer);
  }
  free_items(&state->word_buffers);
  free_items(&state->error_trace);
  free_items(&state->error_trace_chars);
  free(interp->result);
  free(state);
  *interp = brelkInterp{};
}

namespace brelk::internal {

int eval_depth(const brelkInterp *interp) {
  return interp->state->evalDepth;
}

}  // namespace brelk::internal
