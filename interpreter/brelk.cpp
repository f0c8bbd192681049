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

}  // namespace brelk::internal

void brelkSetResult(brelkInterp *interp, const char *text) {
  if (!is_live(interp)) return;
  text = text_or_empty(text);
  set_result(interp, text, strlen(text), Number{false, 0});
}

namespace brelk::internal {

// The precision that prints a name of length characters with "%.*s": a name
// is shorter than the largest text the parser accepts, so it fits an int.
static int name_width(size_t length) {
  return static_cast<int>(length);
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

brelkVar *brelkGetVar(brelkInterp *interp, const char *name) {
  if (!is_live(interp) || name == nullptr) return nullptr;
  return find_var(interp, name, strlen(name));
}

int brelkSetVar(brelkInterp *interp, const char *name, const char *value) {
  if (!is_live(interp) || name == nullptr) return BRELK_ERROR;
  value = text_or_empty(value);
  set_var_chars(interp, name, strlen(name), value, strlen(value));
  return BRELK_OK;
}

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
