// The built-in commands: their procedures for the command table (those of
// brelk.h's "Built-in commands"), procedure calls with their frames, and the
// table of the built-in commands. set, the arithmetic and return are defined
// inline in brelk_private.h, since the evaluator calls them directly.

#include "brelk_private.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace brelk::internal;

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

namespace brelk::internal {

void set_number_result(brelkInterp *interp, int64_t value) {
  char text[NUMBER_SIZE];
  char *end = text + sizeof text;
  char *start = format_integer(value, end);
  set_result(interp, start, static_cast<size_t>(end - start), Number{true, value});
}

}  // namespace brelk::internal

int brelkCommandMath(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (refuses_name(interp, argv[0], brelkCommandMath)) return BRELK_ERROR;
  return run_math(interp, argc, Words{argv, nullptr});
}

int brelkCommandSet(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  return run_set(interp, argc, Words{argv, nullptr});
}

// Lines up to this long reach the host's writer from a buffer on the stack.
constexpr size_t LINE_BUFFER_SIZE = 256;

// The line with its newline, in one call of the host's writer. The writer is
// the host's code, as a host's command is (run_command): it may read the
// result, and may evaluate (and so write) again, so the line is in a buffer of
// this call's own, and an error of its evaluations that it lets pass leaves
// no trace.
static int write_to_host(brelkInterp *interp, const char *text) {
  materialize_result(interp);
  size_t length = strlen(text);
  char buffer[LINE_BUFFER_SIZE];
  char *line = length < sizeof buffer ? buffer : static_cast<char *>(allocate(length + 1));
  memcpy(line, text, length);
  line[length] = '\n';
  brelkInterpState *state = interp->state;
  size_t traced = state->error_trace.count;
  int code = state->writer(interp, line, length + 1, state->writer_data);
  if (line != buffer) free(line);
  if (code != BRELK_OK) return BRELK_ERROR;
  drop_error_trace(interp, traced);
  return BRELK_OK;
}

int brelkCommandPuts(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  if (interp->state->writer != nullptr) return write_to_host(interp, argv[1]);
  fputs(argv[1], stdout);
  fputc('\n', stdout);
  return BRELK_OK;
}

// The condition is a script; its result read as an integer decides.
int brelkCommandIf(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (argc != 3 && argc != 5) return brelkArityErr(interp, argv[0]);
  int64_t value;
  bool computed;
  int code = eval_condition_argument(interp, argv, 1, &value, &computed);
  if (code != BRELK_OK) return code;
  if (value != 0) return eval_argument(interp, argv, 2);
  if (argc == 5) return eval_argument(interp, argv, 4);
  // The condition's result, 0, is the command's.
  if (computed) set_result(interp, "0", 1, Number{true, 0});
  return BRELK_OK;
}

static int run_loop(brelkInterp *interp, Script *condition, Script *body) {
  for (;;) {
    int64_t value;
    bool computed;
    int code = eval_condition(interp, condition, &value, &computed);
    if (code != BRELK_OK) return code;
    if (value == 0) {
      // The condition's result, 0, is the command's.
      if (computed) set_result(interp, "0", 1, Number{true, 0});
      return BRELK_OK;
    }
    code = eval_body(interp, body);
    if (code == BRELK_BREAK) return BRELK_OK;
    if (code != BRELK_OK && code != BRELK_CONTINUE) return code;
  }
}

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
  if (refuses_name(interp, argv[0], brelkCommandRetCodes)) return BRELK_ERROR;
  return strcmp(argv[0], "break") == 0 ? BRELK_BREAK : BRELK_CONTINUE;
}

int brelkCommandProc(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  if (argc != 4) return brelkArityErr(interp, argv[0]);
  // One block: the record, then its parameters and its body.
  size_t paramsLength = strlen(argv[2]);
  size_t bodyLength = strlen(argv[3]);
  ProcRecord *proc =
      static_cast<ProcRecord *>(allocate(sizeof *proc + paramsLength + 1 + bodyLength + 1));
  proc->params = reinterpret_cast<char *>(proc + 1);
  memcpy(proc->params, argv[2], paramsLength + 1);
  proc->body = proc->params + paramsLength + 1;
  memcpy(proc->body, argv[3], bodyLength + 1);
  proc->bodyLength = bodyLength;
  // Only a body found by its content needs the hash (call_proc).
  proc->bodyHash = FAST_PATHS ? 0 : hash_text(proc->body, bodyLength);
  proc->keepsCompiled = true;
  proc->compiled = nullptr;
  int code = brelkRegisterCommand(interp, argv[1], brelkCommandCallProc, proc);
  if (code == BRELK_OK) {
    static_cast<CommandRecord *>(interp->commands)->kind = CommandKind::PROC;
  } else {
    // Not registered, so nothing else refers to it.
    free(proc);
  }
  return code;
}

int brelkCommandReturn(brelkInterp *interp, int argc, char **argv, void *) {
  if (refuses_words(interp, argc, argv)) return BRELK_ERROR;
  return run_return(interp, argc, Words{argv, nullptr});
}

// Records of ended procedure calls kept for the calls to come: at most this
// many variables and frames, and only variables whose value block is no
// larger than SPARE_VALUE_MAX (a larger one is freed with its variable). A
// recursion as deep as the evaluations allow mostly finds its frames here
// again when it is repeated, and what is kept stays under a few MiB.
constexpr size_t SPARE_RECORDS_MAX = 8192;
constexpr size_t SPARE_VALUE_MAX = 256;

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
  frame->serial = ++interp->state->frame_serial;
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

// Only the innermost frame the host pushed is dropped, and only while it is
// current: the global frame stays (callFrame is never null), and a procedure
// call's frame is its call's to drop.
void brelkDropCallFrame(brelkInterp *interp) {
  if (!is_live(interp)) return;
  Array<brelkCallFrame *> *pushed = &interp->state->host_frames;
  if (pushed->count == 0 || pushed->items[pushed->count - 1] != interp->callFrame) return;
  --pushed->count;
  drop_call_frame(interp);
}

int brelkPushCallFrame(brelkInterp *interp) {
  if (!is_live(interp)) return BRELK_ERROR;
  Array<brelkCallFrame *> *pushed = &interp->state->host_frames;
  if (pushed->count >= MAX_HOST_FRAMES) {
    brelkSetResult(interp, MSG_TOO_MANY_FRAMES);
    return BRELK_ERROR;
  }
  push_call_frame(interp);
  *push_item(pushed) = interp->callFrame;
  return BRELK_OK;
}

// Frames a host's command pushed during a procedure call and left there end
// with the call; they are the innermost ones the host pushed.
[[gnu::noinline, gnu::cold]] static void drop_frames_above(brelkInterp *interp,
                                                           const brelkCallFrame *own) {
  Array<brelkCallFrame *> *pushed = &interp->state->host_frames;
  while (interp->callFrame != own && pushed->count != 0 &&
         pushed->items[pushed->count - 1] == interp->callFrame) {
    --pushed->count;
    drop_call_frame(interp);
  }
}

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

namespace brelk::internal {

// Calls a procedure: binds its parameters in a frame of its own and
// evaluates its body there. A procedure that proc made keeps its body
// compiled for every call, however long it is; one that a host made is
// looked up by content.
int call_proc(brelkInterp *interp, int argc, Words words, ProcRecord *proc) {
  push_call_frame(interp);
  const brelkCallFrame *own = interp->callFrame;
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
  if (interp->callFrame != own) drop_frames_above(interp, own);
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

// The names a procedure has in CORE_COMMANDS, joined by blanks.
static void list_names(brelkCommandFunc func, char *names, size_t size) {
  size_t length = 0;
  names[0] = '\0';
  for (const CoreCommand &cmd : CORE_COMMANDS) {
    if (cmd.func != func || length >= size) continue;
    int written = snprintf(names + length, size - length, "%s%s", length != 0 ? " " : "", cmd.name);
    if (written > 0) length += static_cast<size_t>(written);
  }
}

bool refuses_name(brelkInterp *interp, const char *name, brelkCommandFunc func) {
  if (func != brelkCommandMath && func != brelkCommandRetCodes) return false;
  for (const CoreCommand &cmd : CORE_COMMANDS) {
    if (cmd.func == func && strcmp(cmd.name, name) == 0) return false;
  }
  char names[64];
  list_names(func, names, sizeof names);
  fail_with(interp, "Command '%s' names no operation of its procedure (%s)", name, names);
  return true;
}

}  // namespace brelk::internal

void brelkRegisterCoreCommands(brelkInterp *interp) {
  if (!is_live(interp)) return;
  for (const CoreCommand &cmd : CORE_COMMANDS) {
    brelkRegisterCommand(interp, cmd.name, cmd.func, nullptr);
  }
}
