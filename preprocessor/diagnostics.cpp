// The diagnostics of both dialects: the one printer of every message, the exit status,
// and the fatal end.
#include "diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

int exit_code;
bool warnings_off, warnings_are_errors, pedwarns_are_errors, warning_made_error;
bool pedantic_only_warnings = true;
bool pedantic_extensions;
int fatal_status = 255;
static void (*fatal_hook)();

void buffer_diagnostics() {
  static char buffer[1024];
  setvbuf(stderr, buffer, _IOLBF, sizeof buffer);
}

static void cmsg(SourcePos pos, const char *kind, const char *text) {
  if (pos.file && (pos.file[0] || pos.line)) fprintf(stderr, "%s:%ld: ", pos.file, pos.line);
  fprintf(stderr, "%s: %s\n", kind, text);
}

void report_error(SourcePos pos, const char *text) {
  exit_code = 1;
  cmsg(pos, "error", text);
}

void report_warning(SourcePos pos, const char *text) {
  if (warnings_off) return;
  if (warnings_are_errors) {
    warning_made_error = true;
    report_error(pos, text);
  } else {
    cmsg(pos, "warning", text);
  }
}

// What the -W options made of a warning: whether it is given, and whether it is an
// error (-1 as -Werror says, 0 no, 1 yes).
struct WarningState {
  bool on = true;
  int error = -1;
};
static std::unordered_map<std::string, WarningState> &warning_states =
    *new std::unordered_map<std::string, WarningState>;
bool option_warning_made_error;

void set_warning_option(const char *option, WarningSetting setting) {
  WarningState &w = warning_states[option];
  if (setting == WARNING_NOT_ERROR)
    w.error = 0;
  else
    w.on = setting != WARNING_OFF;
  if (setting == WARNING_ERROR) w.error = 1;
}

void report_option_warning(SourcePos pos, const char *text, const char *option) {
  auto it = warning_states.empty() ? warning_states.end() : warning_states.find(option);
  WarningState w = it == warning_states.end() ? WarningState() : it->second;
  if (!w.on || warnings_off) return;
  if (w.error == 1 && !warnings_are_errors) {
    option_warning_made_error = true;
    report_error(pos, text);
  } else if (w.error == 0) {
    cmsg(pos, "warning", text);
  } else {
    report_warning(pos, text);
  }
}

void report_pedwarn(SourcePos pos, const char *text) {
  if (warnings_off) return;
  if (pedwarns_are_errors)
    report_error(pos, text);
  else
    report_warning(pos, text);
}

void report_fatal(SourcePos pos, const char *text) {
  cmsg(pos, "KIV-FATAL error", text);
  if (fatal_hook) fatal_hook();
  exit(fatal_status);
}

void set_fatal_hook(void (*hook)()) {
  fatal_hook = hook;
}
