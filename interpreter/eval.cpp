// The evaluator: runs a compiled script command by command, building the words
// of each command and calling its procedure (set, the arithmetic, return and
// the procedures that proc made directly), and evaluates the texts that
// command procedures hand it, counting and bounding the nesting. Its inner
// loop and everything it calls on every command are in this unit or inline in
// brelk_private.h.

#include "brelk_private.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brelk::internal {

// ---------------------------------------------------------------------------
// Running a script

static int run_script(brelkInterp *interp, Script *script);

// The frame of every evaluation, whether of a text or of a [...] part.
// A loop's body (dropsResult) leaves a result in a variable uncopied when it
// ends normally or with continue, since the loop then drops it (eval_body).
int run_nested(brelkInterp *interp, Script *script, bool dropsResult) {
  ++interp->state->evalDepth;
  int code = run_script(interp, script);
  if (!FAST_PATHS || !dropsResult || (code != BRELK_OK && code != BRELK_CONTINUE)) {
    materialize_result(interp);
  }
  --interp->state->evalDepth;
  return code;
}

bool enter_evaluation(brelkInterp *interp) {
  brelkInterpState *state = interp->state;
  empty_result(interp);
  // The outermost evaluation is looked at too: it takes the thread's floor.
  int32_t depth = state->evalDepth;
  if (depth < MAX_EVAL_DEPTH && (depth & (STACK_CHECK_LEVELS - 1)) != 0) return true;
  // An evaluation from outside starts a new record of where an error went.
  if (depth == 0) begin_error_trace(interp);
  if (depth < MAX_EVAL_DEPTH && stack_has_room(interp)) return true;
  brelkSetResult(interp, MSG_TOO_DEEP);
  return false;
}

// brelkEval of a text already compiled by the caller.
int eval_script(brelkInterp *interp, Script *script) {
  if (!enter_evaluation(interp)) return BRELK_ERROR;
  return run_nested(interp, script);
}

// eval_script of a loop's body, whose result the loop drops when the body
// ends normally or with continue: a result left in a variable then stays
// uncopied, until the next evaluation sets another.
int eval_body(brelkInterp *interp, Script *script) {
  if (!enter_evaluation(interp)) return BRELK_ERROR;
  return run_nested(interp, script, true);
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

// ---------------------------------------------------------------------------
// Arithmetic without evaluation
//
// A script that is one command `OP A B` of the arithmetic, with constants,
// lone $names and such scripts in [...] for operands, is computed here
// straight from its compiled form: a condition of if and while, or a [...]
// part. Nothing is built and the result is left alone, which the callers make
// up for where it shows. Whatever
// would fail (no such variable, division by zero, too deep a nesting) is left
// to the evaluation, which then fails as it always does.

// Whether an evaluation nested in the running one may begin, as
// enter_evaluation decides it, but without setting the result.
[[gnu::always_inline]] inline static bool may_nest(brelkInterp *interp) {
  int32_t depth = interp->state->evalDepth;
  if (depth == 0 || depth >= MAX_EVAL_DEPTH) return false;
  return (depth & (STACK_CHECK_LEVELS - 1)) != 0 || stack_has_room(interp);
}

static bool compute_nested(brelkInterp *interp, const Script *script, int64_t *value);

// An operand's integer reading; false for a name without a variable, or a
// [...] that cannot be computed. A variable keeps the reading of its text
// until the text changes.
[[gnu::always_inline]] inline static bool read_operand(brelkInterp *interp, const Word &word,
                                                       int64_t *value) {
  if (word.constant != nullptr) {
    *value = word.constantNumber;
    return true;
  }
  Part &part = word.parts[0];
  if (part.type == TOKEN_COMMAND) {
    return part.script != nullptr && compute_nested(interp, part.script, value);
  }
  VarRecord *var = find_cached_var(interp, &part.found, part.text, part.length);
  if (var == nullptr) return false;
  if (!var->numberKnown) {
    var->number = to_integer(var->value);
    var->numberKnown = true;
  }
  *value = var->number;
  return true;
}

// The command looked up is the one run_command found, kept with the command
// (commands are never removed or replaced).
[[gnu::always_inline]] inline static bool compute_command(brelkInterp *interp,
                                                          const CompiledCommand *cmd,
                                                          int64_t *value) {
  if (!cmd->operandsOnly || cmd->found == nullptr || cmd->found->kind != CommandKind::MATH) {
    return false;
  }
  const char *op = cmd->words[0].constant;
  int64_t a, b;
  if (!read_operand(interp, cmd->words[1], &a) || !read_operand(interp, cmd->words[2], &b)) {
    return false;
  }
  if (b == 0 && op[0] == '/') return false;
  *value = compute(op, a, b);
  return true;
}

[[gnu::always_inline]] inline static bool compute_script(brelkInterp *interp, const Script *script,
                                                         int64_t *value) {
  if (!FAST_PATHS || !script->complete || script->commands.count != 1 || script->once ||
      !may_nest(interp)) {
    return false;
  }
  return compute_command(interp, script->commands.items[0], value);
}

// A [...] operand of a command computed as a script is an evaluation nested
// in that one, bounded as it would be.
static bool compute_nested(brelkInterp *interp, const Script *script, int64_t *value) {
  ++interp->state->evalDepth;
  bool computed = compute_script(interp, script, value);
  --interp->state->evalDepth;
  return computed;
}

// A condition's integer reading. *computed tells that it was computed, so
// that the result is not the condition's; the caller sets it where it shows.
int eval_condition(brelkInterp *interp, Script *script, int64_t *value, bool *computed) {
  *computed = compute_script(interp, script, value);
  if (*computed) return BRELK_OK;
  int code = eval_script(interp, script);
  if (code == BRELK_OK) *value = result_integer(interp);
  return code;
}

// eval_argument of a condition, computed where it can be (see eval_condition).
int eval_condition_argument(brelkInterp *interp, char **argv, int index, int64_t *value,
                            bool *computed) {
  bool release;
  Script *script = compiled_argument(interp, argv, index, &release);
  *computed = script != nullptr && compute_script(interp, script, value);
  if (*computed) return BRELK_OK;
  int code;
  if (script == nullptr) {
    code = brelkEval(interp, argv[index]);
  } else {
    code = eval_script(interp, script);
    if (release) release_script(script);
  }
  if (code == BRELK_OK) *value = result_integer(interp);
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

// The precision that prints a name of length characters with "%.*s": a name
// is shorter than the largest text the parser accepts, so it fits an int.
static int name_width(size_t length) {
  return static_cast<int>(length);
}

// Appends the value of one part to a word being built, and tells what that
// value reads as, if known. Written field by field, into the word buffer:
// temporaries here would enlarge every level of a deep nesting.
static int append_part(brelkInterp *interp, const Script *script, Part *part, WordBuffer *buffer,
                       Number *number) {
  Array<char> *chars = &buffer->chars;
  if (part->type == TOKEN_VAR) {
    const VarRecord *var = find_cached_var(interp, &part->found, part->text, part->length);
    if (var == nullptr) {
      return fail_with(interp, "No such variable '%.*s'", name_width(part->length), part->text);
    }
    append_chars(chars, var->value, var->length);
    number->known = var->numberKnown;
    number->value = var->number;
  } else if (part->type == TOKEN_COMMAND) {
    int64_t value;
    if (part->script != nullptr && compute_script(interp, part->script, &value)) {
      char *end = interp->state->digits + sizeof interp->state->digits;
      char *start = format_integer(value, end);
      append_chars(chars, start, static_cast<size_t>(end - start));
      *number = Number{true, value};
      buffer->resultPending = true;
      interp->state->pending_value = value;
      return BRELK_OK;
    }
    buffer->resultPending = false;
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
  buffer->resultPending = false;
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
      int code = append_part(interp, script, &word.parts[i], buffer, &slot->number);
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

// How run_command may run a command without building its words, now that
// what its first word names is known.
static DirectForm direct_form(const CompiledCommand &cmd, const CommandRecord *found) {
  if (found == nullptr) return DirectForm::NONE;
  if (cmd.setsDirectly && found->kind == CommandKind::SET) return DirectForm::SET;
  if (cmd.flatOperands && found->kind == CommandKind::MATH) return DirectForm::MATH;
  if (cmd.constantWords && found->func == brelkCommandIf) return DirectForm::IF;
  if (cmd.returnsDirectly && found->kind == CommandKind::RETURN) return DirectForm::RETURN;
  return DirectForm::NONE;
}

// The command named by a constant first word is looked up once per
// interpreter: commands are never removed or replaced.
[[gnu::noinline]] static CommandRecord *look_up_command(brelkInterp *interp, CompiledCommand *cmd,
                                                        const char *name) {
  const Word &first = cmd->words[0];
  if (first.constant == nullptr) return find_command(interp, name, strlen(name));
  CommandRecord *found = find_command(interp, name, first.constantLength);
  cmd->found = found;
  cmd->direct = direct_form(*cmd, found);
  return found;
}

static CommandRecord *command_of(brelkInterp *interp, CompiledCommand *cmd, const char *name) {
  if (FAST_PATHS && cmd->found != nullptr) return cmd->found;
  return look_up_command(interp, cmd, name);
}

// A command that may leave the result as its words left it gets the value of
// a [...] computed without evaluation there, as its evaluation would have
// left it; set, the arithmetic, return and procedures set a result of their own.
static void settle_result(brelkInterp *interp, CommandKind kind, int64_t value) {
  if (kind == CommandKind::SET || kind == CommandKind::MATH || kind == CommandKind::RETURN ||
      kind == CommandKind::PROC) {
    return;
  }
  set_number_result(interp, value);
}

// The text and reading of a word that is a constant, a lone $name or a lone
// [...] that can be computed (its digits then written into the interpreter's
// digits, to be copied before anything else formats there); false for
// a name without a variable or a [...] that cannot be computed.
struct PlainValue {
  const char *text;
  size_t length;
  Number number;
};

[[gnu::always_inline]] inline static bool read_plain_value(brelkInterp *interp, Word &word,
                                                           PlainValue *value) {
  if (word.constant != nullptr) {
    value->text = word.constant;
    value->length = word.constantLength;
    value->number = Number{true, word.constantNumber};
    return true;
  }
  Part &part = word.parts[0];
  if (part.type == TOKEN_VAR) {
    const VarRecord *from = find_cached_var(interp, &part.found, part.text, part.length);
    if (from == nullptr) return false;
    value->text = from->value;
    value->length = from->length;
    value->number = Number{from->numberKnown, from->number};
    return true;
  }
  if (part.script == nullptr || !compute_script(interp, part.script, &value->number.value)) {
    return false;
  }
  value->number.known = true;
  char *end = interp->state->digits + sizeof interp->state->digits;
  value->text = format_integer(value->number.value, end);
  value->length = static_cast<size_t>(end - value->text);
  return true;
}

// `set NAME VALUE`, VALUE as read_plain_value reads it, done as run_set does
// it but without building the words; false, having done nothing, where VALUE
// cannot be read so.
static bool set_directly(brelkInterp *interp, CompiledCommand *cmd) {
  Word &name = cmd->words[1];
  PlainValue value;
  if (!read_plain_value(interp, cmd->words[2], &value)) return false;
  VarRecord *var = find_cached_var(interp, &name.found, name.constant, name.constantLength);
  if (var == nullptr) {
    var = add_new_var(interp, name.constant, name.constantLength, value.text, value.length);
  } else {
    store_value(var, value.text, value.length);
  }
  note_var_number(var, value.number);
  // The result is the value: copied only if something reads it (materialize_result).
  leave_result_in_var(interp, var);
  return true;
}

// `return VALUE`, VALUE as read_plain_value reads it, done as run_return does
// it; false, having done nothing, where VALUE cannot be read so.
[[gnu::noinline]] static bool return_directly(brelkInterp *interp, CompiledCommand *cmd) {
  PlainValue value;
  if (!read_plain_value(interp, cmd->words[1], &value)) return false;
  set_result(interp, value.text, value.length, value.number);
  return true;
}

// OP A B of the arithmetic, constants and lone $names for operands (so that
// nothing is nested in it), computed (compute_command) as run_math would;
// false, having done nothing, where it cannot be.
[[gnu::noinline]] static bool run_math_directly(brelkInterp *interp, const CompiledCommand *cmd) {
  int64_t value;
  if (!compute_command(interp, cmd, &value)) return false;
  set_number_result(interp, value);
  return true;
}

// `if COND BODY [else BODY]` of constant words whose condition can be
// computed and whose body to run has been compiled (both are, from the first
// time the command ran): what brelkCommandIf does, without building the words.
// Returns false, having done nothing, otherwise.
static bool run_if_directly(brelkInterp *interp, CompiledCommand *cmd, int *code) {
  if (cmd->wordCount != 3 && cmd->wordCount != 5) return false;
  const Script *condition = cmd->words[1].compiled;
  int64_t value;
  if (condition == nullptr || !compute_script(interp, condition, &value)) return false;
  size_t chosen = value != 0 ? 2 : cmd->wordCount == 5 ? 4 : 0;
  if (chosen == 0) {
    // The condition's result, 0, is the command's.
    set_result(interp, "0", 1, Number{true, 0});
    *code = BRELK_OK;
    return true;
  }
  Script *body = cmd->words[chosen].compiled;
  if (body == nullptr) return false;
  *code = eval_script(interp, body);
  return true;
}

// The commonest commands are called here directly, with the words' lengths
// and readings as integers, rather than through their procedures.
static int run_command(brelkInterp *interp, Script *script, CompiledCommand *cmd,
                       WordBuffer *buffer) {
  int code;
  if (FAST_PATHS) {
    switch (cmd->direct) {
      case DirectForm::SET:
        if (set_directly(interp, cmd)) return BRELK_OK;
        break;
      case DirectForm::MATH:
        if (run_math_directly(interp, cmd)) return BRELK_OK;
        break;
      case DirectForm::IF:
        if (run_if_directly(interp, cmd, &code)) return code;
        break;
      case DirectForm::RETURN:
        if (return_directly(interp, cmd)) return BRELK_RETURN;
        break;
      case DirectForm::NONE:
        break;
    }
  }
  code = build_words(interp, script, *cmd, buffer);
  if (code != BRELK_OK) return code;
  char **argv = buffer->argv.items;
  CommandRecord *found = command_of(interp, cmd, argv[0]);
  if (cmd->hasTextWords && (found == nullptr || found->kind != CommandKind::CONTROL)) {
    terminate_text_words(*cmd, buffer);
  }
  if (found == nullptr) return fail_with(interp, "No such command '%s'", argv[0]);
  int argc = static_cast<int>(cmd->wordCount);
  if (buffer->resultPending) settle_result(interp, found->kind, interp->state->pending_value);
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
    if (c == script->commands.count && (script->complete || !compile_command(interp, script))) {
      break;
    }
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

int eval_depth(const brelkInterp *interp) {
  return interp->state->evalDepth;
}

}  // namespace brelk::internal
