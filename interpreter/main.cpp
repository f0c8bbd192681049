// brelk's shell: an interactive prompt on standard input, or one script (a
// file, standard input, or the text of -e) with its arguments. It is a client
// of the interpreter's API like any other host. It evaluates on a thread of
// its own whose stack is large enough for the deepest nesting the interpreter
// allows, whatever stack limit the process was started with.
//
// A script sees its name in argv0, the number of its arguments in argc and
// the arguments in argv, as a list whose words the parser reads back as the
// arguments (see append_list_word); the prompt has argv0 the program's name
// and no arguments.
//
// At a terminal the prompt reads its lines through the line editor; anywhere
// else it reads standard input as it comes, prompts and all.
//
// The prompt reads a line and, while the text read ends inside an open {, [
// or ", reads the next line onto it after a continuation prompt, so that a
// command spanning lines is evaluated whole. Whether a construct is open is
// decided by the interpreter's own parser, from the start of that construct,
// and only when a line read onto it may close it, so that reading a long
// construct costs time in proportion to its length. Each line read adds to
// the text or ends the input, so the reading ends.
//
// Standard output is checked at the end: a failed write (a full device, a
// closed pipe) makes the run fail with a message on standard error. A write
// to a pipe whose reader has gone ends the run at once with that message
// (SIGPIPE is caught): nothing the script does later can be read, and a
// script that prints in a loop would otherwise never end.

#include "brelk_private.h"
#include "line_editor.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using brelk::internal::allocate;
using brelk::internal::exit_out_of_memory;
using brelk::internal::get_token;
using brelk::internal::init_parser;
using brelk::internal::mappable_bytes;
using brelk::internal::Parser;
using brelk::internal::TOKEN_COMMAND;
using brelk::internal::TOKEN_END;
using brelk::internal::TOKEN_EOL;
using brelk::internal::TOKEN_LITERAL;
using brelk::shell::can_edit_lines;
using brelk::shell::edit_line;
using brelk::shell::EditResult;
using brelk::shell::remember_line;
using brelk::shell::start_line_editor;

// Shell buffers: both start at these sizes and double as needed.
constexpr size_t LINE_START_SIZE = 1024;
constexpr size_t FILE_CHUNK_SIZE = 8192;
constexpr char PROMPT[] = "brelk> ";
constexpr char CONTINUATION_PROMPT[] = "  ...> ";
constexpr char USAGE[] =
    "usage: brelk [script [arg ...]]\n"
    "       brelk - [arg ...]\n"
    "       brelk -e text [arg ...]\n";
constexpr char HELP[] =
    "Runs the script file, the script read from standard input (-) or the\n"
    "script text (-e) with the arguments in argv; with no script, reads\n"
    "commands at a prompt.\n"
    "  --help     show this text\n"
    "  --version  show the version\n";
// The history file of the prompt, in $HOME.
constexpr char HISTORY_FILE[] = "/.brelk_history";

// Whether the prompt reads through the line editor.
static bool editing;

// The error of the first failed write to standard output, 0 while there is none.
static int write_error;

// The message of a write to a closed pipe, written from the signal handler.
constexpr char BROKEN_PIPE_MESSAGE[] = "brelk: write error: Broken pipe\n";

static void end_on_broken_pipe(int) {
  // Only async-signal-safe calls here: write() and _exit().
  ssize_t written = write(2, BROKEN_PIPE_MESSAGE, sizeof BROKEN_PIPE_MESSAGE - 1);
  (void)written;
  _exit(1);
}

static void *grow_block(void *block, size_t size) {
  void *grown = realloc(block, size);
  if (grown == nullptr) exit_out_of_memory();
  return grown;
}

// Flushes standard output and notes the first write that failed, here or
// in an earlier flush (the stream keeps its error; errno still tells it).
static void flush_output() {
  if ((fflush(stdout) != 0 || ferror(stdout)) && write_error == 0) {
    write_error = errno != 0 ? errno : EIO;
  }
}

// The status of the run once its output is flushed: 1 after a failed write.
static int finish_output(int status) {
  flush_output();
  if (write_error == 0) return status;
  fprintf(stderr, "brelk: write error: %s\n", strerror(write_error));
  return 1;
}

// Reads one line of any length, newline included, onto the text of *buffer
// from its position *end, and moves *end past it (the buffer is grown as
// needed). Returns false, leaving the text as it was, at the end of input
// before any character or on a read error.
static bool read_line(char **buffer, size_t *size, size_t *end) {
  size_t start = *end;
  size_t length = start;
  int c;
  while ((c = getc(stdin)) != EOF) {
    if (length + 2 > *size) {
      *size *= 2;
      *buffer = static_cast<char *>(grow_block(*buffer, *size));
    }
    (*buffer)[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  bool read = c != EOF || (length != start && !ferror(stdin));
  (*buffer)[read ? length : start] = '\0';
  if (read) *end = length;
  return read;
}

// An open construct at the end of a text: where it starts and what it needs
// to close, tracked over the lines read onto it. The parser alone decides
// whether a text is open; closer and the counts only tell which new lines
// might close the construct and so are worth that decision. They follow the
// parser's scanning rules for a {...} and a [...], so a line without the
// closing character at depth 0 cannot close it; a "..." can close only at a '"'.
struct OpenConstruct {
  size_t start;  // offset of its '{', '[' or '"' in the text
  char closer;   // '}', ']' or '"'
  long depth;    // '}': braces open; ']': brackets open
  long braces;   // ']': braces open inside the brackets, where brackets do not count
  bool escaped;  // the last character was a backslash that protects the next
};

// Steps the counts of a {...} or [...] over one character; false once the
// construct closes there.
static bool step_open(OpenConstruct *open, char c) {
  if (open->escaped) {
    open->escaped = false;
  } else if (c == '\\') {
    open->escaped = true;
  } else if (open->closer == '}') {
    if (c == '{') ++open->depth;
    if (c == '}' && --open->depth == 0) return false;
  } else if (c == '{') {
    ++open->braces;
  } else if (c == '}' && open->braces > 0) {
    --open->braces;
  } else if (c == '[' && open->braces == 0) {
    ++open->depth;
  } else if (c == ']' && open->braces == 0 && --open->depth == 0) {
    return false;
  }
  return true;
}

// Whether the characters from..to, read onto an open text, may close its construct.
static bool may_close(OpenConstruct *open, const char *from, const char *to) {
  if (open->closer == '"') return memchr(from, '"', static_cast<size_t>(to - from)) != nullptr;
  bool closes = false;
  for (const char *c = from; c < to; ++c) closes = !step_open(open, *c) || closes;
  return closes;
}

// Whether the text from offset from (where a token of the parser starts) to
// its end ends inside a {...}, a [...] or a "...": the parser then takes the
// construct to the end of the text. If it does, *open says which. An open
// quoted string leaves the parser in quotes. An open brace or bracket is the
// token that reaches the end without its closing character after it; a brace
// token starts right after its '{', which a '$' standing for itself (the
// other literal token) can follow only as the end of the word before it.
static bool find_open(const char *text, size_t from, size_t length, OpenConstruct *open) {
  Parser parser;
  init_parser(&parser, text + from);
  const char *previousEnd = nullptr;
  const char *quote = nullptr;
  for (;;) {
    bool quoted = parser.inQuotes != 0;
    get_token(&parser);
    int type = parser.tokenType;
    if (type == TOKEN_END) return false;
    if (!quoted && parser.inQuotes) quote = parser.tokenStart - 1;
    if (parser.remaining == 0) {
      bool unclosed = parser.cursor == parser.tokenEnd + 1;
      bool brace = type == TOKEN_LITERAL && parser.tokenStart > text + from &&
                   parser.tokenStart[-1] == '{' && previousEnd != parser.tokenStart - 1;
      const char *start = parser.inQuotes ? quote : parser.tokenStart - 1;
      *open = OpenConstruct{static_cast<size_t>(start - text), '"', 0, 0, false};
      if (parser.inQuotes) return true;
      if (!unclosed || (!brace && type != TOKEN_COMMAND)) return false;
      open->closer = brace ? '}' : ']';
      may_close(open, start, text + length);
      return true;
    }
    if (type != TOKEN_EOL) previousEnd = parser.tokenEnd;
  }
}

static void prompt(const char *text) {
  fputs(text, stdout);
  flush_output();
}

enum class LineRead { READ, INTERRUPTED, END };

// Shows the prompt and reads one line onto the text of *buffer from *end, as
// read_line does; the line editor's line gets its newline here.
static LineRead read_prompted_line(const char *text, char **buffer, size_t *size, size_t *end) {
  if (!editing) {
    prompt(text);
    return read_line(buffer, size, end) ? LineRead::READ : LineRead::END;
  }
  flush_output();
  const char *line;
  size_t length;
  EditResult result = edit_line(text, &line, &length);
  if (result == EditResult::INTERRUPTED) return LineRead::INTERRUPTED;
  if (result == EditResult::END) return LineRead::END;
  remember_line(line, length);
  while (*end + length + 2 > *size) *size *= 2;
  *buffer = static_cast<char *>(grow_block(*buffer, *size));
  memcpy(*buffer + *end, line, length);
  *end += length;
  (*buffer)[(*end)++] = '\n';
  (*buffer)[*end] = '\0';
  return LineRead::READ;
}

// A text that ends inside an open construct takes the next lines onto it; at
// the end of the input it is evaluated as far as it was read. A NUL byte ends
// the input as it ends the text of a script file: the text before it is
// evaluated, and nothing after it is read. At a terminal, Ctrl-C throws away
// the whole command being typed, and Ctrl-D on a continuation line ends the
// session after the text read so far is evaluated.
static int run_interactive(brelkInterp *interp) {
  size_t size = LINE_START_SIZE;
  char *text = static_cast<char *>(allocate(size));
  bool ended = false;
  while (!ended) {
    size_t read = 0;
    LineRead got = read_prompted_line(PROMPT, &text, &size, &read);
    if (got == LineRead::END) break;
    if (got == LineRead::INTERRUPTED) continue;
    size_t length = strlen(text);
    ended = length < read;
    OpenConstruct open;
    bool isOpen = !ended && find_open(text, 0, length, &open);
    while (isOpen) {
      read = length;
      got = read_prompted_line(CONTINUATION_PROMPT, &text, &size, &read);
      if (got == LineRead::END) ended = editing;
      if (got != LineRead::READ) break;
      size_t lineStart = length;
      length += strlen(text + length);
      if (length < read) {
        ended = true;
        break;
      }
      if (may_close(&open, text + lineStart, text + length)) {
        isOpen = find_open(text, open.start, length, &open);
      }
    }
    if (got == LineRead::INTERRUPTED) continue;
    int code = brelkEval(interp, text);
    if (interp->result[0] != '\0') printf("[%d] %s\n", code, interp->result);
  }
  free(text);
  return finish_output(0);
}

// Reads the whole file; a read error just ends the text early.
static char *read_file(FILE *file) {
  size_t size = FILE_CHUNK_SIZE + 1;
  size_t length = 0;
  char *text = static_cast<char *>(allocate(size));
  for (;;) {
    size_t got = fread(text + length, 1, size - 1 - length, file);
    length += got;
    if (length < size - 1) break;
    size *= 2;
    text = static_cast<char *>(grow_block(text, size));
  }
  text[length] = '\0';
  return text;
}

// A directory opens for reading but holds no text: it fails like a file that
// does not open.
static FILE *open_script(const char *path) {
  FILE *file = fopen(path, "r");
  struct stat st;
  if (file != nullptr && fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  return file;
}

// File mode: the script is evaluated once; name is what the error trace
// calls it.
static int run_script(brelkInterp *interp, const char *text, const char *name) {
  brelkSetScriptName(interp, name);
  int code = brelkEval(interp, text);
  if (code != BRELK_OK) printf("%s\n", interp->result);
  if (code == BRELK_ERROR) {
    // The message comes out before the lines that say where it arose.
    flush_output();
    fputs(brelkGetErrorTrace(interp), stderr);
  }
  return finish_output(code == BRELK_ERROR ? 1 : 0);
}

static int run_file(brelkInterp *interp, const char *path) {
  FILE *file = open_script(path);
  if (file == nullptr) {
    perror("open");
    return 1;
  }
  char *text = read_file(file);
  fclose(file);
  int status = run_script(interp, text, path);
  free(text);
  return status;
}

static int run_standard_input(brelkInterp *interp) {
  char *text = read_file(stdin);
  int status = run_script(interp, text, "-");
  free(text);
  return status;
}

// ---------------------------------------------------------------------------
// The command line

// What the command line asks for.
struct Invocation {
  enum Mode { PROMPT_MODE, FILE_MODE, STDIN_MODE, TEXT_MODE, HELP_MODE, VERSION_MODE, USAGE_ERROR };
  Mode mode;
  const char *name;  // argv0: the script's name as given, or the program's
  const char *text;  // the script of -e
  int argc;          // the script's arguments
  char **argv;
};

// Options come only before the script; every word after it is an argument.
static Invocation read_command_line(int argc, char **argv) {
  const char *program = argc > 0 ? argv[0] : "brelk";
  Invocation run{Invocation::PROMPT_MODE, program, nullptr, 0, argv + argc};
  int first = 1;
  const char *word = argc > 1 ? argv[1] : nullptr;
  if (word != nullptr && strcmp(word, "--") == 0) {
    first = 2;
  } else if (word != nullptr && strcmp(word, "--help") == 0) {
    run.mode = Invocation::HELP_MODE;
    return run;
  } else if (word != nullptr && strcmp(word, "--version") == 0) {
    run.mode = Invocation::VERSION_MODE;
    return run;
  } else if (word != nullptr && strcmp(word, "-e") == 0) {
    if (argc < 3) {
      run.mode = Invocation::USAGE_ERROR;
      return run;
    }
    run.mode = Invocation::TEXT_MODE;
    run.name = "-e";
    run.text = argv[2];
    first = 3;
  } else if (word != nullptr && strcmp(word, "-") == 0) {
    run.mode = Invocation::STDIN_MODE;
    run.name = "-";
    first = 2;
  } else if (word != nullptr && word[0] == '-') {
    run.mode = Invocation::USAGE_ERROR;
    return run;
  }
  if (run.mode == Invocation::PROMPT_MODE && first < argc) {
    run.mode = Invocation::FILE_MODE;
    run.name = argv[first++];
  }
  if (first < argc) {
    run.argc = argc - first;
    run.argv = argv + first;
  }
  return run;
}

// A growing text for the list of arguments.
struct ListText {
  char *chars;
  size_t length;
  size_t size;
};

static void append_list_chars(ListText *list, const char *chars, size_t length) {
  if (list->length + length + 1 > list->size) {
    while (list->length + length + 1 > list->size) list->size *= 2;
    list->chars = static_cast<char *>(grow_block(list->chars, list->size));
  }
  memcpy(list->chars + list->length, chars, length);
  list->length += length;
  list->chars[list->length] = '\0';
}

// Characters that end, start or substitute something in a bare word.
static bool is_plain_char(char c) {
  return strchr(" \t\n\r;$[]{}\"\\", c) == nullptr;
}

// Whether {word} reads back as word: its braces pair as the parser counts
// them (a backslash protects the next character), and no backslash is left
// at its end to protect the closing brace.
static bool braces_pair(const char *word, size_t length) {
  long depth = 0;
  for (size_t i = 0; i < length; ++i) {
    if (word[i] == '\\') {
      if (++i == length) return false;
    } else if (word[i] == '{') {
      ++depth;
    } else if (word[i] == '}' && --depth < 0) {
      return false;
    }
  }
  return depth == 0;
}

// Whether "word" reads back as word: nothing in it is substituted or ends the
// quotes, and no backslash is left at its end to protect the closing quote.
static bool reads_back_quoted(const char *word, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (word[i] == '\\') {
      if (++i == length) return false;
    } else if (word[i] == '"' || word[i] == '$' || word[i] == '[') {
      return false;
    }
  }
  return true;
}

// Appends one argument to the list as a word that the parser reads back as
// exactly that argument where the language has one: as it is when nothing in
// it is special (and it does not start a comment); {braced} when its braces
// pair; "quoted" when they do not but it holds no '"', '$' or '['. What has
// no such form (an unpaired brace with one of those, or a backslash at its
// end) is braced with a backslash before each brace and the last backslash
// that no backslash protects: still one word, which keeps the backslashes,
// since the language has no escapes that vanish.
static void append_list_word(ListText *list, const char *word) {
  size_t length = strlen(word);
  if (list->length != 0) append_list_chars(list, " ", 1);
  bool plain = length != 0 && word[0] != '#';
  for (size_t i = 0; plain && i < length; ++i) plain = is_plain_char(word[i]);
  if (plain) {
    append_list_chars(list, word, length);
  } else if (braces_pair(word, length)) {
    append_list_chars(list, "{", 1);
    append_list_chars(list, word, length);
    append_list_chars(list, "}", 1);
  } else if (reads_back_quoted(word, length)) {
    append_list_chars(list, "\"", 1);
    append_list_chars(list, word, length);
    append_list_chars(list, "\"", 1);
  } else {
    append_list_chars(list, "{", 1);
    for (size_t i = 0; i < length; ++i) {
      bool protects = word[i] == '\\' && i + 1 < length;
      if (word[i] == '{' || word[i] == '}' || (word[i] == '\\' && !protects)) {
        append_list_chars(list, "\\", 1);
      }
      append_list_chars(list, word + i, protects ? 2 : 1);
      i += protects;
    }
    append_list_chars(list, "}", 1);
  }
}

// argv0, argc and argv: globals, set before the script runs.
static void set_script_globals(brelkInterp *interp, const Invocation *run) {
  char count[16];
  snprintf(count, sizeof count, "%d", run->argc);
  ListText list{static_cast<char *>(allocate(64)), 0, 64};
  list.chars[0] = '\0';
  for (int i = 0; i < run->argc; ++i) append_list_word(&list, run->argv[i]);
  brelkSetVar(interp, "argv0", run->name);
  brelkSetVar(interp, "argc", count);
  brelkSetVar(interp, "argv", list.chars);
  free(list.chars);
}

// The history file, or null when there is no home to keep it in.
static char *history_path() {
  const char *home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return nullptr;
  char *path = static_cast<char *>(allocate(strlen(home) + sizeof HISTORY_FILE));
  strcpy(path, home);
  strcat(path, HISTORY_FILE);
  return path;
}

static int run_prompt(brelkInterp *interp) {
  editing = can_edit_lines();
  if (editing) {
    char *path = history_path();
    start_line_editor(path);
    free(path);
  }
  return run_interactive(interp);
}

// Stack of the evaluating thread: MAX_EVAL_DEPTH levels take up to a
// few KiB each in a sanitizer build, and the interpreter keeps a quarter of the
// stack in reserve. Only the pages touched are ever mapped.
constexpr size_t EVAL_STACK_SIZE = 256u << 20;

// Under an address-space limit the thread's stack, which is mapped whole when
// the thread is made, takes at most an eighth of what can be mapped: a level
// of nesting, with its step of an error's trace, may take several times as
// much heap as stack. The thread allocates from the
// main heap (one malloc arena), since a heap of its own would be reserved in
// blocks of 64 MiB, which such a limit may not leave room for.
static size_t eval_stack_size() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return EVAL_STACK_SIZE;
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 1);
#endif
  size_t size = mappable_bytes(static_cast<size_t>(rl.rlim_cur)) / 8;
  return size < EVAL_STACK_SIZE ? size & ~size_t{4095} : EVAL_STACK_SIZE;
}

struct Run {
  Invocation invocation;
  int status;
};

static void *run_shell(void *arg) {
  Run *run = static_cast<Run *>(arg);
  // The one interpreter of the process; static, so it stays reachable to the end.
  static brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  const Invocation *invocation = &run->invocation;
  set_script_globals(&interp, invocation);
  switch (invocation->mode) {
    case Invocation::FILE_MODE:
      run->status = run_file(&interp, invocation->name);
      break;
    case Invocation::STDIN_MODE:
      run->status = run_standard_input(&interp);
      break;
    case Invocation::TEXT_MODE:
      run->status = run_script(&interp, invocation->text, invocation->name);
      break;
    default:
      run->status = run_prompt(&interp);
      break;
  }
  return nullptr;
}

// Where no such thread can be had, the shell runs on the main thread, and the
// interpreter's stack guard ends deep nesting sooner (within what the stack
// limit and the address-space limit leave).
int main(int argc, char **argv) {
  Invocation invocation = read_command_line(argc, argv);
  if (invocation.mode == Invocation::USAGE_ERROR) {
    fputs(USAGE, stderr);
    return 2;
  }
  if (invocation.mode == Invocation::HELP_MODE || invocation.mode == Invocation::VERSION_MODE) {
    if (invocation.mode == Invocation::HELP_MODE) {
      fputs(USAGE, stdout);
      fputs(HELP, stdout);
    } else {
      printf("brelk %s\n", brelkGetVersion());
    }
    return finish_output(0);
  }
  signal(SIGPIPE, end_on_broken_pipe);
  Run run{invocation, 0};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, eval_stack_size()) == 0 &&
              pthread_create(&thread, &attr, run_shell, &run) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) {
    pthread_join(thread, nullptr);
  } else {
    run_shell(&run);
  }
  return run.status;
}
