// The prompt's line editor. While a line is read the terminal is in raw mode
// (no echo, no line discipline, no signals from keys), so that every key
// reaches the editor; between lines, while the shell evaluates, it has its
// own settings back, so that output is translated as usual and Ctrl-C
// interrupts a runaway script. Raw mode is entered without flushing the
// input, so that lines typed ahead are read in turn.
//
// The line is shown on one row of the terminal. A line wider than the row
// scrolls sideways, so that the cursor stays in view; each change redraws the
// whole row (carriage return, prompt, the visible part, erase to the end of
// the row, cursor forward), which asks nothing of the terminal beyond those
// two escape sequences and clear-screen. Columns are counted in UTF-8
// characters, one each; the last column of the row stays free so that the
// cursor never wraps.
//
// Each key is read whole before it acts: an escape sequence runs to its final
// byte, so an unknown one is swallowed and never inserts text. Reading a line
// ends at Enter, Ctrl-C, Ctrl-D on an empty line or the end of the input.

#include "line_editor.h"

#include "brelk_private.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brelk::shell {

using brelk::internal::allocate;
using brelk::internal::reallocate;

// At most this many lines are kept in the history and its file.
constexpr size_t HISTORY_MAX = 1000;
// The width of a terminal that does not tell its own.
constexpr size_t DEFAULT_COLUMNS = 80;
// An escape sequence longer than this is no key the editor knows.
constexpr size_t ESCAPE_MAX = 8;

// A growable byte string, NUL-terminated.
struct Text {
  char *chars;
  size_t length;
  size_t capacity;
};

// The terminal: its own settings and the editor's raw ones. The signal
// handlers read them, so they are set before any handler is installed.
static struct termios cookedSettings;
static struct termios rawSettings;
static volatile sig_atomic_t inRawMode;

// The line being read: its text, the cursor and the first byte shown (both
// at the start of a character), and the prompt before it.
static Text line;
static size_t cursor;
static size_t scroll;
static const char *linePrompt;

// What a redraw writes, sent to the terminal in one write.
static Text frame;

// The history, oldest first; browsing is the entry shown (historyCount: the
// line being typed, kept in typedLine while an older one is shown).
static char **history;
static size_t historyCount;
static size_t browsing;
static Text typedLine;
// The history file; null keeps no file.
static char *historyPath;

// ---------------------------------------------------------------------------
// Text buffers

static void reserve_text(Text *text, size_t length) {
  if (length + 1 <= text->capacity) return;
  size_t capacity = text->capacity < 64 ? 64 : text->capacity;
  while (capacity < length + 1) capacity *= 2;
  text->chars = static_cast<char *>(reallocate(text->chars, capacity));
  text->capacity = capacity;
}

static void set_text(Text *text, const char *chars, size_t length) {
  reserve_text(text, length);
  memcpy(text->chars, chars, length);
  text->length = length;
  text->chars[length] = '\0';
}

static void append_text(Text *text, const char *chars, size_t length) {
  reserve_text(text, text->length + length);
  memcpy(text->chars + text->length, chars, length);
  text->length += length;
  text->chars[text->length] = '\0';
}

static void put(const char *chars) {
  append_text(&frame, chars, strlen(chars));
}

static void write_frame() {
  size_t done = 0;
  while (done < frame.length) {
    ssize_t n = write(STDOUT_FILENO, frame.chars + done, frame.length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  frame.length = 0;
}

// ---------------------------------------------------------------------------
// The terminal's modes

static void enter_raw_mode() {
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &rawSettings) == 0) inRawMode = 1;
}

static void leave_raw_mode() {
  if (!inRawMode) return;
  tcsetattr(STDIN_FILENO, TCSADRAIN, &cookedSettings);
  inRawMode = 0;
}

// A signal that ends the process gives the terminal its settings back first,
// then takes its default action. Only async-signal-safe calls here.
static void end_on_signal(int sig) {
  if (inRawMode) tcsetattr(STDIN_FILENO, TCSANOW, &cookedSettings);
  signal(sig, SIG_DFL);
  raise(sig);
}

// A process stopped from outside comes back to a terminal that its job
// control shell may have reset.
static void resume_raw_mode(int) {
  if (inRawMode) tcsetattr(STDIN_FILENO, TCSANOW, &rawSettings);
}

static void restore_terminal_at_exit() {
  leave_raw_mode();
}

static void catch_signal(int sig, void (*handler)(int)) {
  struct sigaction action;
  // A signal the shell was started to ignore stays ignored.
  if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) return;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

bool can_edit_lines() {
  const char *term = getenv("TERM");
  struct termios settings;
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && term != nullptr && term[0] != '\0' &&
         strcmp(term, "dumb") != 0 && tcgetattr(STDIN_FILENO, &settings) == 0;
}

// ---------------------------------------------------------------------------
// History

static void add_history(const char *chars, size_t length) {
  if (historyCount == HISTORY_MAX) {
    free(history[0]);
    memmove(history, history + 1, (HISTORY_MAX - 1) * sizeof *history);
    --historyCount;
  }
  if (history == nullptr) history = static_cast<char **>(allocate(HISTORY_MAX * sizeof *history));
  history[historyCount] = static_cast<char *>(allocate(length + 1));
  memcpy(history[historyCount], chars, length);
  history[historyCount][length] = '\0';
  ++historyCount;
}

static void load_history() {
  FILE *file = fopen(historyPath, "r");
  if (file == nullptr) return;
  Text read = {nullptr, 0, 0};
  set_text(&read, "", 0);
  int c;
  while ((c = getc(file)) != EOF) {
    if (c != '\n') {
      char byte = static_cast<char>(c);
      append_text(&read, &byte, 1);
    } else if (read.length != 0) {
      add_history(read.chars, read.length);
      read.length = 0;
    }
  }
  if (read.length != 0) add_history(read.chars, read.length);
  free(read.chars);
  fclose(file);
}

// The file is written whole after each line, so that it holds the last
// HISTORY_MAX lines however the session ends. It may hold what was typed, so
// only its owner may read it. A file that cannot be written keeps no history.
static void save_history() {
  if (historyPath == nullptr) return;
  int fd = open(historyPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  FILE *file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    return;
  }
  for (size_t i = 0; i < historyCount; ++i) {
    fputs(history[i], file);
    putc('\n', file);
  }
  fclose(file);
}

void remember_line(const char *chars, size_t length) {
  if (length == 0) return;
  if (historyCount != 0 && strlen(history[historyCount - 1]) == length &&
      memcmp(history[historyCount - 1], chars, length) == 0) {
    return;
  }
  add_history(chars, length);
  save_history();
}

void start_line_editor(const char *path) {
  tcgetattr(STDIN_FILENO, &cookedSettings);
  rawSettings = cookedSettings;
  rawSettings.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  rawSettings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  rawSettings.c_cflag |= CS8;
  rawSettings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  rawSettings.c_cc[VMIN] = 1;
  rawSettings.c_cc[VTIME] = 0;
  atexit(restore_terminal_at_exit);
  constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  for (int sig : ENDING_SIGNALS) catch_signal(sig, end_on_signal);
  catch_signal(SIGCONT, resume_raw_mode);
  set_text(&line, "", 0);
  set_text(&typedLine, "", 0);
  set_text(&frame, "", 0);
  if (path != nullptr) {
    historyPath = static_cast<char *>(allocate(strlen(path) + 1));
    strcpy(historyPath, path);
    load_history();
  }
}

// ---------------------------------------------------------------------------
// Drawing the line

static bool continues_char(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

static size_t next_char(size_t i) {
  do ++i;
  while (i < line.length && continues_char(line.chars[i]));
  return i;
}

static size_t previous_char(size_t i) {
  do --i;
  while (i > 0 && continues_char(line.chars[i]));
  return i;
}

static size_t count_columns(size_t from, size_t to) {
  size_t columns = 0;
  for (size_t i = from; i < to; ++i) columns += !continues_char(line.chars[i]);
  return columns;
}

static size_t terminal_columns() {
  struct winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return DEFAULT_COLUMNS;
}

// A control character takes one column like any other: a tab shows as a
// blank, the others (from the history file) as '?'.
static void put_shown(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    char c = line.chars[i];
    bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control) c = c == '\t' ? ' ' : '?';
    append_text(&frame, &c, 1);
  }
}

static void redraw_line() {
  size_t promptWidth = strlen(linePrompt);
  size_t columns = terminal_columns();
  size_t room = columns > promptWidth + 1 ? columns - promptWidth - 1 : 1;
  if (count_columns(0, line.length) <= room) {
    scroll = 0;
  } else if (cursor < scroll) {
    scroll = cursor;
  }
  while (count_columns(scroll, cursor) > room) scroll = next_char(scroll);
  size_t end = scroll;
  for (size_t shown = 0; end < line.length && shown < room; ++shown) end = next_char(end);
  put("\r");
  put(linePrompt);
  put_shown(scroll, end);
  put("\x1b[0K\r");
  size_t column = promptWidth + count_columns(scroll, cursor);
  if (column != 0) {
    char move[32];
    snprintf(move, sizeof move, "\x1b[%zuC", column);
    put(move);
  }
  write_frame();
}

// ---------------------------------------------------------------------------
// Editing

static void insert_byte(char c) {
  reserve_text(&line, line.length + 1);
  memmove(line.chars + cursor + 1, line.chars + cursor, line.length - cursor + 1);
  line.chars[cursor++] = c;
  ++line.length;
}

static void delete_range(size_t from, size_t to) {
  memmove(line.chars + from, line.chars + to, line.length - to + 1);
  line.length -= to - from;
  cursor = from;
}

static bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

static size_t start_of_word(size_t i) {
  while (i > 0 && is_blank(line.chars[i - 1])) --i;
  while (i > 0 && !is_blank(line.chars[i - 1])) --i;
  return i;
}

static void show_history_entry(size_t entry) {
  if (browsing == historyCount) set_text(&typedLine, line.chars, line.length);
  browsing = entry;
  if (entry == historyCount) {
    set_text(&line, typedLine.chars, typedLine.length);
  } else {
    set_text(&line, history[entry], strlen(history[entry]));
  }
  cursor = line.length;
}

// Stops the process as Ctrl-Z does in the terminal's own mode, with the
// terminal's settings back while it is stopped.
static void suspend() {
  leave_raw_mode();
  kill(0, SIGTSTP);
  enter_raw_mode();
}

// ---------------------------------------------------------------------------
// Keys

enum class Key {
  NONE,  // swallowed
  ENTER,
  INTERRUPT,
  END_OR_DELETE,
  LEFT,
  RIGHT,
  HOME,
  END,
  BACKSPACE,
  DELETE,
  KILL_TO_END,
  KILL_TO_START,
  KILL_WORD,
  CLEAR_SCREEN,
  HISTORY_BACK,
  HISTORY_FORWARD,
  SUSPEND,
  INSERT
};

// The control characters, by code; a tab is text.
constexpr Key CONTROL_KEYS[32] = {
    Key::NONE,             // Ctrl-@
    Key::HOME,             // Ctrl-A
    Key::LEFT,             // Ctrl-B
    Key::INTERRUPT,        // Ctrl-C
    Key::END_OR_DELETE,    // Ctrl-D
    Key::END,              // Ctrl-E
    Key::RIGHT,            // Ctrl-F
    Key::NONE,             // Ctrl-G
    Key::BACKSPACE,        // Ctrl-H
    Key::INSERT,           // Ctrl-I
    Key::ENTER,            // Ctrl-J
    Key::KILL_TO_END,      // Ctrl-K
    Key::CLEAR_SCREEN,     // Ctrl-L
    Key::ENTER,            // Ctrl-M
    Key::HISTORY_FORWARD,  // Ctrl-N
    Key::NONE,             // Ctrl-O
    Key::HISTORY_BACK,     // Ctrl-P
    Key::NONE,             // Ctrl-Q
    Key::NONE,             // Ctrl-R
    Key::NONE,             // Ctrl-S
    Key::NONE,             // Ctrl-T
    Key::KILL_TO_START,    // Ctrl-U
    Key::NONE,             // Ctrl-V
    Key::KILL_WORD,        // Ctrl-W
    Key::NONE,             // Ctrl-X
    Key::NONE,             // Ctrl-Y
    Key::SUSPEND,          // Ctrl-Z
    Key::NONE,             // Ctrl-[
    Key::NONE,             // Ctrl-backslash
    Key::NONE,             // Ctrl-]
    Key::NONE,             // Ctrl-^
    Key::NONE              // Ctrl-_
};                         // \ ] ^ _

// The escape sequences the editor knows, without their ESC.
struct EscapeKey {
  const char *sequence;
  Key key;
};
constexpr EscapeKey ESCAPE_KEYS[] = {{"[A", Key::HISTORY_BACK}, {"[B", Key::HISTORY_FORWARD},
                                     {"[C", Key::RIGHT},        {"[D", Key::LEFT},
                                     {"[H", Key::HOME},         {"[F", Key::END},
                                     {"OA", Key::HISTORY_BACK}, {"OB", Key::HISTORY_FORWARD},
                                     {"OC", Key::RIGHT},        {"OD", Key::LEFT},
                                     {"OH", Key::HOME},         {"OF", Key::END},
                                     {"[1~", Key::HOME},        {"[7~", Key::HOME},
                                     {"[4~", Key::END},         {"[8~", Key::END},
                                     {"[3~", Key::DELETE}};

// Reads one byte; false at the end of the input or on a read error.
static bool read_byte(char *c) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads the rest of an escape sequence: ESC '[' runs through parameter and
// intermediate bytes to a final byte, ESC 'O' takes one byte more, ESC and
// any other byte is a key of two bytes.
static bool read_escape_key(Key *key) {
  char sequence[ESCAPE_MAX + 1];
  size_t length = 0;
  char c;
  if (!read_byte(&c)) return false;
  sequence[length++] = c;
  if (c == 'O') {
    if (!read_byte(&c)) return false;
    sequence[length++] = c;
  } else if (c == '[') {
    do {
      if (!read_byte(&c)) return false;
      if (length < ESCAPE_MAX) sequence[length] = c;
      ++length;
    } while (static_cast<unsigned char>(c) < 0x40 || static_cast<unsigned char>(c) > 0x7e);
  }
  *key = Key::NONE;
  if (length > ESCAPE_MAX) return true;
  sequence[length] = '\0';
  for (const EscapeKey &known : ESCAPE_KEYS) {
    if (strcmp(known.sequence, sequence) == 0) *key = known.key;
  }
  return true;
}

// Reads one key; false at the end of the input.
static bool read_key(Key *key, char *byte) {
  if (!read_byte(byte)) return false;
  unsigned char c = static_cast<unsigned char>(*byte);
  if (c == 0x1b) return read_escape_key(key);
  if (c == 0x7f) {
    *key = Key::BACKSPACE;
  } else if (c < 0x20) {
    *key = CONTROL_KEYS[c];
  } else {
    *key = Key::INSERT;
  }
  return true;
}

// Applies an editing key to the line; the keys that end the line are the caller's.
static void apply_key(Key key, char byte) {
  switch (key) {
    case Key::INSERT:
      insert_byte(byte);
      break;
    case Key::LEFT:
      if (cursor > 0) cursor = previous_char(cursor);
      break;
    case Key::RIGHT:
      if (cursor < line.length) cursor = next_char(cursor);
      break;
    case Key::HOME:
      cursor = 0;
      break;
    case Key::END:
      cursor = line.length;
      break;
    case Key::BACKSPACE:
      if (cursor > 0) delete_range(previous_char(cursor), cursor);
      break;
    case Key::END_OR_DELETE:
    case Key::DELETE:
      if (cursor < line.length) delete_range(cursor, next_char(cursor));
      break;
    case Key::KILL_TO_END:
      delete_range(cursor, line.length);
      break;
    case Key::KILL_TO_START:
      delete_range(0, cursor);
      break;
    case Key::KILL_WORD:
      delete_range(start_of_word(cursor), cursor);
      break;
    case Key::CLEAR_SCREEN:
      put("\x1b[H\x1b[2J");
      break;
    case Key::HISTORY_BACK:
      if (browsing > 0) show_history_entry(browsing - 1);
      break;
    case Key::HISTORY_FORWARD:
      if (browsing < historyCount) show_history_entry(browsing + 1);
      break;
    case Key::SUSPEND:
      suspend();
      break;
    case Key::NONE:
    case Key::ENTER:
    case Key::INTERRUPT:
      break;
  }
}

static EditResult read_keys() {
  for (;;) {
    Key key;
    char byte;
    if (!read_key(&key, &byte)) {
      // A terminal that hangs up mid-line still delivers what was typed.
      put("\r\n");
      write_frame();
      return line.length != 0 ? EditResult::LINE : EditResult::END;
    }
    if (key == Key::ENTER || key == Key::INTERRUPT ||
        (key == Key::END_OR_DELETE && line.length == 0)) {
      cursor = line.length;
      redraw_line();
      put(key == Key::INTERRUPT ? "^C\r\n" : "\r\n");
      write_frame();
      if (key == Key::ENTER) return EditResult::LINE;
      return key == Key::INTERRUPT ? EditResult::INTERRUPTED : EditResult::END;
    }
    apply_key(key, byte);
    redraw_line();
  }
}

EditResult edit_line(const char *prompt, const char **text, size_t *length) {
  line.length = 0;
  line.chars[0] = '\0';
  cursor = 0;
  scroll = 0;
  browsing = historyCount;
  linePrompt = prompt;
  enter_raw_mode();
  put(prompt);
  write_frame();
  EditResult result = read_keys();
  leave_raw_mode();
  *text = line.chars;
  *length = line.length;
  return result;
}

}  // namespace brelk::shell
