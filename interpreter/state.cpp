// The state of an interpreter that outlives an evaluation, as far as it is not
// inline in brelk_private.h: setting the result, the messages that carry a
// name, the variables of call frames and their indexes, and the table of
// commands.

#include "brelk_private.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brelk::internal {

// ---------------------------------------------------------------------------
// The result

// set_result of a text that does not fit the result's block; text may lie
// inside the result itself.
void set_result_slowly(brelkInterp *interp, const char *text, size_t length, Number number) {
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

// ---------------------------------------------------------------------------
// Messages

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

// ---------------------------------------------------------------------------
// Variables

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

// store_value of a value that does not fit the variable's block.
void store_value_slowly(VarRecord *var, const char *value, size_t length) {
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

// ---------------------------------------------------------------------------
// Commands

CommandRecord **new_command_buckets(size_t count) {
  CommandRecord **buckets = static_cast<CommandRecord **>(allocate(count * sizeof *buckets));
  memset(buckets, 0, count * sizeof *buckets);
  return buckets;
}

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
