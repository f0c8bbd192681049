// Diagnostics of the ISO dialect: the position they name, handed to the shared
// printer of messages; allocation failure ends here too.
#include "internal.h"

namespace iso {

int diag_line() {
  return src ? src->starts.empty() ? presumed_line(src->phys_line, src->line_delta)
                                   : presumed_line(src->starts[0].second, src->line_delta)
             : 0;
}

int cur_line_override = 0;  // line to report instead of the current one (0: none)

// Before the main file is entered no file is being read: messages point at line 1 of
// the input, as the driver's own do.
SourcePos diag_position() {
  if (!src) return {input_name, 1};
  return {src->name, cur_line_override ? cur_line_override : diag_line()};
}

void iso_error(const std::string &msg) {
  report_error(diag_position(), msg.c_str());
}

void iso_warn(const std::string &msg) {
  if (src && src->sysp) return;  // gcc is silent about system headers
  report_warning(diag_position(), msg.c_str());
}

// A warning that a -W option of gcc's names.
void iso_warn(const std::string &msg, const char *option) {
  if (src && src->sysp) return;
  report_option_warning(diag_position(), msg.c_str(), option);
}

// A warning about what the standard does not allow: an error under -pedantic-errors.
void iso_pedwarn(const std::string &msg) {
  if (src && src->sysp) return;
  report_pedwarn(diag_position(), msg.c_str());
}

// A pedwarn that gcc gives only when asked to be pedantic.
void iso_pedantic_warn(const std::string &msg) {
  if (pedantic_only_warnings) iso_pedwarn(msg);
}

// Also for running out of memory, so it makes no string of its own.
[[noreturn]] void iso_fatal(const char *msg) {
  report_fatal(diag_position(), msg);
}

[[noreturn]] void iso_fatal(const std::string &msg) {
  iso_fatal(msg.c_str());
}

// Allocation for this dialect: a failure ends the run as the driver's does, at the
// position being read here.
void *iso_alloc(size_t n) {
  void *p = malloc(n ? n : 1);
  if (!p) iso_fatal("Preprocessor out of memory");
  return p;
}

void report_out_of_memory() {
  iso_fatal("Preprocessor out of memory");
}

}  // namespace iso
