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
// - Once a command has run and its command is known, some forms run without
//   building their words (run_command): `set NAME VALUE` and `return VALUE`,
//   VALUE a constant, a lone $name or a computed [...]; the arithmetic on
//   constants and lone $names; `if` of constant words. A script that is one
//   arithmetic command on such operands (a condition of if or while, a [...]
//   part) is computed from its compiled form without being evaluated
//   (compute_script); what would fail there is left to the evaluation, which
//   fails as always, and the result it would have left is set where a
//   command could see it (settle_result, and the conditions' callers).
// - A name in a compiled command keeps the variable it found, with the serial
//   of the frame it was found in (VarCache): a frame loses no variable while
//   it lives, and every frame pushed has a serial of its own.
// - A variable keeps the integer reading of its value once it is read, until
//   the text changes; set leaves its result in the variable (see
//   materialize_result), and a loop's body that goes on does not copy it out.
//
// Always on, since they are how names are found rather than shortcuts:
// commands and the variables of large frames are found through hash indexes;
// the words of a command are built in buffers reused level by level; integers
// are formatted by hand.

// The units. brelk.cpp holds the entry points of the interpreter core (the
// API's checks, then the work); parser.cpp the script parser; state.cpp the
// result, variables and commands; compile.cpp the compiler and the script
// cache; eval.cpp the evaluator; stack.cpp the room evaluations have on their
// stack; trace.cpp the error trace; builtins.cpp the built-in commands;
// support.cpp allocation, hashing and integers. brelk_private.h is what they
// share.

#include "brelk_private.h"

#include <cstdlib>
#include <cstring>

using namespace brelk::internal;

// ---------------------------------------------------------------------------
// Interpreter core

void brelkInitInterp(brelkInterp *interp) {
  if (interp == nullptr) return;
  FrameRecord *global = static_cast<FrameRecord *>(allocate(sizeof *global));
  global->vars = nullptr;
  global->parent = nullptr;
  global->unindexedVars = nullptr;
  global->varCount = 0;
  global->varIndex = nullptr;
  global->varIndexMask = 0;
  global->serial = 1;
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
  interp->state->global_frame = global;
  interp->state->frame_serial = 1;
}

const char *brelkGetVersion(void) {
  return BRELK_VERSION_STRING;
}

void brelkSetResult(brelkInterp *interp, const char *text) {
  if (!is_live(interp)) return;
  text = text_or_empty(text);
  set_result(interp, text, strlen(text), Number{false, 0});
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

brelkVar *brelkGetGlobalVar(brelkInterp *interp, const char *name) {
  if (!is_live(interp) || name == nullptr) return nullptr;
  return find_frame_var(interp->state->global_frame, name, strlen(name));
}

// Variables are made in the current frame, so the global frame is made
// current for the while.
int brelkSetGlobalVar(brelkInterp *interp, const char *name, const char *value) {
  if (!is_live(interp) || name == nullptr) return BRELK_ERROR;
  brelkCallFrame *current = interp->callFrame;
  interp->callFrame = interp->state->global_frame;
  int code = brelkSetVar(interp, name, value);
  interp->callFrame = current;
  return code;
}

void brelkSetWriteFunc(brelkInterp *interp, brelkWriteFunc func, void *userData) {
  if (!is_live(interp)) return;
  interp->state->writer = func;
  interp->state->writer_data = func != nullptr ? userData : nullptr;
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
  if (refuses_name(interp, name, func)) return BRELK_ERROR;
  CommandRecord *cmd = static_cast<CommandRecord *>(allocate(sizeof *cmd + length + 1));
  cmd->name = reinterpret_cast<char *>(cmd + 1);
  memcpy(cmd->name, name, length + 1);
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

void brelkSetEvalStack(brelkInterp *interp, void *base, size_t size) {
  if (!is_live(interp)) return;
  brelkInterpState *state = interp->state;
  uintptr_t low = reinterpret_cast<uintptr_t>(base);
  state->stated_stack = base != nullptr ? StackBounds{low, low + size} : StackBounds{0, 0};
  // The next look finds the stack anew.
  state->stack = StackBounds{0, 0};
}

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

// ---------------------------------------------------------------------------
// Releasing an interpreter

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
      // Its parameters and body are in its block (brelkCommandProc).
      free(proc);
    }
    // The name is in the command's block (brelkRegisterCommand).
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
  free_items(&state->trace_text);
  free_script_names(state);
  free_items(&state->host_frames);
  free(interp->result);
  free(state);
  *interp = brelkInterp{};
}
