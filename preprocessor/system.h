// What the ISO dialect knows of the machine kiv was configured on: the system include
// directories, the macros that describe the machine, and the options that change them.
#pragma once
#include <string>
#include <vector>
// Directories searched after the -I list in the ISO dialect, in order; ends with nullptr.
extern const char *const kiv_system_include_dirs[];
// Macros the ISO dialect predefines to describe the machine; ends with {nullptr, nullptr}.
struct MachineMacro {
  const char *name;
  const char *value;
};
extern const MachineMacro kiv_machine_macros[];
// Set by -nostdinc: the system list is not searched.
extern bool kiv_nostdinc;
// Files named by -include, in order: each read as if #include "FILE" stood before the input's
// first line.
extern std::vector<std::string> kiv_forced_includes;
// Directories named by -isystem (the ISO dialect only): searched after the -I list and
// before the system list, and system directories as those are.
extern std::vector<std::string> kiv_isystem_dirs;
// Directories named by -iquote (kivcpp): searched for "..." includes only, after the
// includer's directory and before the -I list.
extern std::vector<std::string> kiv_iquote_dirs;
// Directories named by -idirafter (kivcpp): system directories searched after the system
// list.
extern std::vector<std::string> kiv_idirafter_dirs;
// Files named by -imacros (kivcpp), in order: read before the -include files for their
// macros alone; what they would write is dropped.
extern std::vector<std::string> kiv_imacros_files;
// Set by -undef (kivcpp): the machine macros are not predefined.
extern bool kiv_undef;
// --sysroot or -isysroot (kivcpp): the root the system list lies under, empty for "/".
// The compiler's own directories (under .../lib/gcc/) stay where they are.
extern std::string kiv_sysroot;
// The working directory that the output names after its first line marker, for the
// debugging information of what is compiled from it (kivcpp's -g); empty for none.
extern std::string kiv_working_dir;
// Set by -trigraphs (kivcpp): trigraphs are replaced whatever the standard.
extern bool kiv_trigraphs;
// Set by -H (kivcpp): each header entered is named on the standard error stream.
extern bool kiv_show_headers;
