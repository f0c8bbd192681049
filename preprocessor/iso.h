// The ISO C dialect of kiv (-std=NAME): what the driver needs to select and run it.
#ifndef KIV_ISO_H
#define KIV_ISO_H

// The value of `dialect` that selects the ISO dialect.
constexpr int DIALECT_ISO = 3;

// Takes the option argument "-std=NAME" (or "-s"/"-std" for the default); false when
// the name is not one gcc knows.
bool iso_select(const char *arg);

// Records a command-line definition ('D', "NAME" or "NAME=VALUE") or removal ('U',
// "NAME"), in command-line order, for the ISO dialect to replay.
void iso_note_macro(char op, const char *text);

// Preprocesses curfile (named c_fname) to ofd with the settings of main.cpp.
void iso_run();

#endif
