// The diagnostics of both dialects: one line on the standard error stream per message,
// at a position the caller names, and the exit status that errors leave behind.
#ifndef KIV_DIAGNOSTICS_H
#define KIV_DIAGNOSTICS_H

// Where a message points: the file's name and a line. No file, or an empty name at
// line 0, writes no position.
struct SourcePos {
  const char *file;
  long line;
};

// The process exit status at a normal end: 1 once an error has been reported.
extern int exit_code;

// How warnings are classed, as gcc's -w, -Werror and -pedantic-errors class them: kiv
// leaves all three off; kivcpp sets them from its command line.
extern bool warnings_off;         // a warning is not written
extern bool warnings_are_errors;  // a warning is an error (and warning_made_error is set)
extern bool pedwarns_are_errors;  // a pedwarn is an error (unless warnings_off)
extern bool warning_made_error;
// Whether the pedwarns that gcc gives only under -pedantic are given: kiv gives them;
// kivcpp, as gcc, only after -pedantic or -pedantic-errors.
extern bool pedantic_only_warnings;
// kivcpp's -pedantic: pedwarns about GCC's own extensions (its directives), which kiv
// does not give.
extern bool pedantic_extensions;

// The process exit status of a fatal end: 255 (kivcpp's is 1, as gcc's).
extern int fatal_status;

// Unbuffered, the C library formats each diagnostic through a large buffer on the
// stack; a line buffer of our own keeps the messages whole under a small stack limit.
// Called first thing in main.
void buffer_diagnostics();

// Each takes one complete message; none is a format.
void report_error(SourcePos pos, const char *text);
void report_warning(SourcePos pos, const char *text);
// A warning about text the standard does not allow (gcc's pedwarn).
void report_pedwarn(SourcePos pos, const char *text);
// A warning that gcc's -W<option> turns on and off (-Wno-<option>) or makes an error
// (-Werror=<option>); as report_warning while the option is as it starts.
void report_option_warning(SourcePos pos, const char *text, const char *option);

// What a -W option says of its warnings, in command-line order: on (-W<option>), off
// (-Wno-<option>), on and an error (-Werror=<option>), not an error whatever -Werror
// says (-Wno-error=<option>).
enum WarningSetting { WARNING_ON, WARNING_OFF, WARNING_ERROR, WARNING_NOT_ERROR };
void set_warning_option(const char *option, WarningSetting setting);
// Set when a warning was made an error by its own -Werror=.
extern bool option_warning_made_error;
// Ends the process with fatal_status, after the fatal hook.
[[noreturn]] void report_fatal(SourcePos pos, const char *text);

// Run by report_fatal after the message and before the end: the output sink's chance
// to hand on what the run has made. Null: nothing to do.
void set_fatal_hook(void (*hook)());

#endif
