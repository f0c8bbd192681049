// The ISO C dialect of kiv (-std=NAME): what the driver needs to select and run it.
#ifndef KIV_ISO_H
#define KIV_ISO_H

#include <cstdio>
#include <string>
#include <vector>

#include "gcc_macros.h"

// Takes the option argument "-std=NAME" (or "-s"/"-std" for the default); false when
// the name is not one gcc knows.
bool iso_select(const char *arg);

// Records a command-line definition ('D', "NAME" or "NAME=VALUE") or removal ('U',
// "NAME"), in command-line order, for the ISO dialect to replay.
void iso_note_macro(char op, const char *text);

// What the driver's options set, as the ISO dialect reads them.
struct IsoSettings {
  FILE *input;                          // the input file, open for reading
  const char *input_name;               // its name as the command line gives it
  int debug_mode;                       // count of -d
  int p_flag;                           // count of -P
  bool all_tokens;                      // -T not given: blanks are tokens
  const char *const *include_paths;     // the -I slots, a null slot empty
  int include_slots;                    // how many slots there are
  const char *(*token_name)(int code);  // the dump's name of a token code
  const std::vector<PredefinedMacro> *predefined;  // null: the dialect's own list
  bool warn_sign_change;  // -Wall: say when a comparison makes a negative operand unsigned
};

// The -I directories (the slots of paths, a null slot empty) that the ISO dialect searches,
// left out as gcc leaves them out: one that does not exist or is no directory, and one
// that names a directory met before or a system directory. Writes gcc's warnings about
// them, and with verbose its notes for -v.
const std::vector<std::string> &iso_include_dirs(const char *const *paths, int slots, bool verbose);

// Preprocesses settings.input to the output sink (output.h).
void iso_run(const IsoSettings &settings);

#endif
