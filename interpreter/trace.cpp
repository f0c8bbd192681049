// Where an error went: the steps an error records on its way up (the commands
// it leaves and the procedure calls it passes) and the trace written from them
// for the host (brelkGetErrorTrace), which file mode writes as it is.

#include "brelk_private.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brelk::internal {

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

// The trace of an evaluation names the script as it was named when the
// evaluation began.
void begin_error_trace(brelkInterp *interp) {
  drop_error_trace(interp, 0);
  brelkInterpState *state = interp->state;
  if (state->trace_name == state->script_name) return;
  free(state->trace_name);
  state->trace_name = state->script_name;
}

void free_script_names(brelkInterpState *state) {
  if (state->trace_name != state->script_name) free(state->trace_name);
  free(state->script_name);
  state->trace_name = nullptr;
  state->script_name = nullptr;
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

// Appends to the trace's text as printf writes.
[[gnu::format(printf, 2, 3)]] static void append_line(Array<char> *text, const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    reserve_items(text, static_cast<size_t>(length) + 1);
    vsnprintf(text->items + text->count, static_cast<size_t>(length) + 1, format, again);
    text->count += static_cast<size_t>(length);
  }
  va_end(again);
}

// Where the error that ended the last evaluation from outside went: the line
// in the script of the top-level command that failed, then each procedure on
// the way down with the line in its body. Nothing if that evaluation did not
// end in an error.
static void write_error_trace(brelkInterp *interp, const char *scriptName, Array<char> *out) {
  const TraceStep *steps = interp->state->error_trace.items;
  size_t count = interp->state->error_trace.count;
  const char *chars = interp->state->error_trace_chars.items;
  if (count == 0 || steps[count - 1].isCall) return;
  append_line(out, "%s:%d: error in \"%s\"\n", scriptName, steps[count - 1].line,
              chars + steps[count - 1].text);
  FrameEnd top = trace_frame_end(steps, count - 1);
  if (top.index != count - 1) {
    append_line(out, "  at line %lld: \"%s\"\n", static_cast<long long>(top.line),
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
      if (call == TRACE_CALLS_MAX / 2 + 1) append_line(out, "  ...\n");
      continue;
    }
    FrameEnd end = trace_frame_end(steps, i - 1);
    append_line(out, "  in proc \"%s\" line %lld: \"%s\"\n", chars + steps[i].text,
                static_cast<long long>(end.line), chars + steps[end.index].text);
  }
}

}  // namespace brelk::internal

using namespace brelk::internal;

// A host that names no script sees this name.
constexpr char DEFAULT_SCRIPT_NAME[] = "script";

void brelkSetScriptName(brelkInterp *interp, const char *name) {
  if (!is_live(interp)) return;
  brelkInterpState *state = interp->state;
  char *copy = name != nullptr ? copy_string(name) : nullptr;
  if (state->script_name != state->trace_name) free(state->script_name);
  state->script_name = copy;
}

const char *brelkGetErrorTrace(brelkInterp *interp) {
  if (!is_live(interp)) return "";
  brelkInterpState *state = interp->state;
  const char *name = state->trace_name != nullptr ? state->trace_name : DEFAULT_SCRIPT_NAME;
  state->trace_text.count = 0;
  write_error_trace(interp, name, &state->trace_text);
  *push_item(&state->trace_text) = '\0';
  return state->trace_text.items;
}
