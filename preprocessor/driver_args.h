// kivcc's reading of a gcc driver command line: what it asks for (preprocess only,
// compile, assemble or link), which inputs are C sources that kivcpp preprocesses, the
// options kivcpp takes, and the two command lines built from them. The compiler gets
// the user's own arguments with each C source replaced by its preprocessed text, since
// gcc itself ignores the preprocessing options for such input.
#ifndef KIV_DRIVER_ARGS_H
#define KIV_DRIVER_ARGS_H

#include <cstddef>
#include <string>
#include <vector>

enum class DriverMode { Link, Compile, Assemble, Preprocess };

// An input of the command line (a file name or "-") and the language -x gave it.
struct DriverInput {
  size_t arg;        // its index in DriverArgs::args
  std::string lang;  // the -x language in force, "none" for the file's suffix
  bool is_c;         // a C source: kivcpp preprocesses it
};

struct DriverArgs {
  std::vector<std::string> args;  // the arguments, @files expanded
  DriverMode mode = DriverMode::Link;
  std::vector<DriverInput> inputs;
  std::vector<size_t> language_args;  // where each -x stands (its value follows it or not)
  // The options kivcpp takes, in command-line order, each as its words were spelt.
  std::vector<std::string> cpp_options;
  bool has_output = false;         // -o was given
  std::string output;              // its file
  bool verbose = false;            // -v
  bool dry_run = false;            // -###: kivcpp's commands shown, not run
  bool save_temps = false;         // -save-temps in any form
  bool save_temps_cwd = false;     // -save-temps=cwd: kept in the working directory
  bool make_deps = false;          // -MD or -MMD beside a compile
  bool deps_file_given = false;    // -MF
  bool deps_target_given = false;  // -MT or -MQ
  size_t deps_option = 0;          // where -MD or -MMD stands in cpp_options
  // A macro or include dump (-dM, -dD, -dN, -dI, -dU): kivcpp makes none, so under -E
  // the compiler's own preprocessor answers (build systems ask `cc -E -dM` what the
  // compiler predefines, and that is the compiler's answer to give).
  bool macro_dump = false;
};

// Reads argv (without the program's name), expanding @file arguments as gcc does.
void read_driver_args(int argc, char **argv, DriverArgs &out);

// Whether kivcc carries the command out itself: it has a C source; otherwise the
// compiler gets it unchanged. A -o beside several inputs of -E, -c or -S is the
// compiler's own error to report.
bool needs_kivcpp(const DriverArgs &d);

// The compiler's arguments for input n of a -E run alone: the others left out.
std::vector<std::string> one_input_arguments(const DriverArgs &d, size_t n);

// The name of the preprocessed file of a source, as the compiler derives the names of
// its own outputs from it: the source's base name with ".i".
std::string preprocessed_name(const std::string &source);

// kivcpp's arguments (after its name) for one input: preprocessed into out, or with -E
// to where -o says (out empty).
std::vector<std::string> cpp_arguments(const DriverArgs &d, const DriverInput &in,
                                       const std::string &out);

// The compiler's arguments (after its name): the user's, with input i replaced by the
// preprocessed file replacement[i] where that is not empty.
std::vector<std::string> cc_arguments(const DriverArgs &d,
                                      const std::vector<std::string> &replacement);

#endif
