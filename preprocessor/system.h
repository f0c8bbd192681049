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
