// The C compiler's predefined macros for a set of options, as kivcpp defines them so that
// its output means to the compiler what the compiler's own preprocessing would. Asking the
// compiler costs more than a whole run, so each answer is learned once and kept
// (gcc_macros.cpp). Those that the C library's stdc-predef.h defines are not among them:
// the ISO dialect reads that header as gcc does.
#ifndef KIV_GCC_MACROS_H
#define KIV_GCC_MACROS_H

#include <string>
#include <vector>

struct PredefinedMacro {
  std::string name, value;  // as `gcc -dM` lists them
};

// The macros the configured C compiler predefines under `flags` (the options of a
// command line that may change them: -O*, -f*, -m*, -std=*, -ansi, -pthread, -undef,
// -U and -D excluded, in command-line order), in the order `-dM` lists them. False
// with a message when they cannot be learned.
bool learn_predefined_macros(const std::vector<std::string> &flags,
                             std::vector<PredefinedMacro> &out, std::string &error);

#endif
