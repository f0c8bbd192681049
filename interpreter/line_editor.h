// The prompt's line editor: reads a line from a terminal with editing keys and
// a history of the lines entered before, kept in a file across runs. One
// terminal per process: the editor's state is process-global.
#ifndef BRELK_LINE_EDITOR_H
#define BRELK_LINE_EDITOR_H

#include <cstddef>

namespace brelk::shell {

enum class EditResult {
  LINE,         // a line was entered
  INTERRUPTED,  // Ctrl-C threw the line away
  END           // Ctrl-D on an empty line, or the end of the terminal's input
};

// Whether standard input and output are a terminal that understands the
// editor's few escape sequences (TERM set, and not "dumb").
bool can_edit_lines();

// Loads the history from historyPath (null: the history lives only as long as
// the process) and sees to it that the terminal gets its settings back however
// the process ends.
void start_line_editor(const char *historyPath);

// Shows prompt and reads one line with editing; on LINE, *line is its text
// without a newline, NUL-terminated, valid until the next call.
EditResult edit_line(const char *prompt, const char **line, size_t *length);

// Adds a line to the history and its file, unless it is empty or the same as
// the last one.
void remember_line(const char *line, size_t length);

}  // namespace brelk::shell

#endif
