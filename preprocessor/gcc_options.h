// gcc's command line for preprocessing, read into settings: the options of `gcc -E`
// and `cpp` (overall, preprocessor and directory options) as gcc 12 reads them, whole
// words with their argument joined or apart, and the code-generation options, which
// only change the predefined macros.
#ifndef KIV_GCC_OPTIONS_H
#define KIV_GCC_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

// What a dependency rule is made of (-M, -MM, -MD, -MMD and their modifiers).
struct DepOptions {
  bool rule_only = false;   // -M or -MM: the rule is the output, not the text
  bool to_file = false;     // -MD or -MMD: the rule goes to a file beside the text
  bool user_only = false;   // system headers are left out: -MM, or -MMD without -M
  bool rule_user_only = false;  // the last of -M and -MM was -MM
  bool file_user_only = false;  // the last of -MD and -MMD was -MMD
  bool missing_ok = false;  // -MG: a missing header is taken as one to be generated
  bool phony = false;       // -MP
  std::string file;         // -MF, or empty
  bool has_file = false;    // -MF was given (or -Wp,-MD,FILE)
  // The file of the preprocessor's own -MD (-Wp,-MD,FILE), which wins over -MF, as it
  // comes later to the preprocessor.
  std::string own_file;
  bool has_own_file = false;
  // -MT (verbatim, false) and -MQ (quoted for make, true), in command-line order.
  std::vector<std::pair<bool, std::string>> targets;
};

// How gcc classes the preprocessor's diagnostics.
struct DiagOptions {
  bool no_warnings = false;      // -w
  bool warnings_errors = false;  // -Werror
  bool pedantic = false;         // -pedantic (or -Wpedantic)
  bool pedantic_errors = false;  // -pedantic-errors
  bool all = false;              // -Wall (-Wno-all undoes it)
  // -W<option> (0), -Wno-<option> (1), -Werror=<option> (2), -Wno-error=<option> (3),
  // in command-line order.
  std::vector<std::pair<std::string, int>> options;
};

struct GccOptions {
  std::string input;  // the one input ("-": the standard input)
  bool has_input = false;
  std::string output;                     // -o, empty or "-" for the standard output
  std::string std_option;                 // "-std=NAME" as given (-ansi: "-std=c90"), or empty
  std::vector<std::string> include_dirs;  // -I, in order
  std::vector<std::string> quote_dirs;    // -iquote
  std::vector<std::string> system_dirs;   // -isystem
  std::vector<std::string> after_dirs;    // -idirafter
  std::string sysroot;                    // --sysroot or -isysroot (the latter wins for headers)
  std::vector<std::string> includes;      // -include
  std::vector<std::string> imacros;       // -imacros
  std::vector<std::pair<char, std::string>> macros;  // -D and -U, 'D' or 'U' and the text
  // The options that may change gcc's predefined macros, in command-line order (-O*,
  // -f*, -m*, -std=, -ansi, -pthread, -undef), for learning them.
  std::vector<std::string> macro_flags;
  bool nostdinc = false;    // -nostdinc
  bool undef = false;       // -undef
  bool trigraphs = false;   // -trigraphs
  bool show_headers = false;  // -H
  int p_flag = 0;           // -P
  bool verbose = false;     // -v
  bool debug_info = false;  // -g (not -g0), the last one deciding
  int working_dir = -1;     // -fworking-directory 1, -fno-working-directory 0, else -1
  bool help = false;        // --help
  bool version = false;     // --version
  DepOptions deps;
  DiagOptions diags;
  // Warnings about the command line that gcc gives whatever -w and -Werror say (a C++
  // standard named for C).
  std::vector<std::string> notes;
};

// Reads argv[1..argc-1] into opts. False with gcc's message for the first option it
// cannot take (an unknown option, a missing argument, an option this program does not
// carry out, a second input).
bool read_gcc_options(int argc, char **argv, GccOptions &opts, std::string &error);

#endif
