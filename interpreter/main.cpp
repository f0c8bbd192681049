// brelk's shell: an interactive prompt on standard input, or one script file.
// It is a client of the interpreter's API like any other host. It evaluates on
// a thread of its own whose stack is large enough for the deepest nesting the
// interpreter allows, whatever stack limit the process was started with.

#include "brelk_private.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

// Shell buffers: both start at these sizes and double as needed.
constexpr size_t LINE_START_SIZE = 1024;
constexpr size_t FILE_CHUNK_SIZE = 8192;
constexpr char PROMPT[] = "brelk> ";

static void *grow_block(void *block, size_t size) {
  void *grown = realloc(block, size);
  if (grown == nullptr) brelk_oom();
  return grown;
}

// Reads one line of any length, newline included, into *buffer (grown as
// needed). Returns false at the end of input before any character, or on a
// read error.
static bool read_line(char **buffer, size_t *size) {
  size_t length = 0;
  int c;
  while ((c = getc(stdin)) != EOF) {
    if (length + 2 > *size) {
      *size *= 2;
      *buffer = static_cast<char *>(grow_block(*buffer, *size));
    }
    (*buffer)[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (c == EOF && (length == 0 || ferror(stdin))) return false;
  (*buffer)[length] = '\0';
  return true;
}

static int run_interactive(brelkInterp *interp) {
  size_t size = LINE_START_SIZE;
  char *line = static_cast<char *>(brelk_malloc(size));
  for (;;) {
    fputs(PROMPT, stdout);
    fflush(stdout);
    if (!read_line(&line, &size)) break;
    int code = brelkEval(interp, line);
    if (interp->result[0] != '\0') printf("[%d] %s\n", code, interp->result);
  }
  free(line);
  return 0;
}

// Reads the whole file; a read error just ends the text early.
static char *read_file(FILE *file) {
  size_t size = FILE_CHUNK_SIZE + 1;
  size_t length = 0;
  char *text = static_cast<char *>(brelk_malloc(size));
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

static int run_file(brelkInterp *interp, const char *path) {
  FILE *file = fopen(path, "r");
  if (file == nullptr) {
    perror("open");
    return 1;
  }
  char *text = read_file(file);
  fclose(file);
  int code = brelkEval(interp, text);
  free(text);
  if (code != BRELK_OK) printf("%s\n", interp->result);
  return code == BRELK_ERROR ? 1 : 0;
}

// Stack of the evaluating thread: BRELK_MAX_EVAL_DEPTH levels take up to a
// few KiB each in a sanitizer build, and the interpreter keeps a quarter of the
// stack in reserve. Only the pages touched are ever mapped.
constexpr size_t EVAL_STACK_SIZE = 256u << 20;

struct Run {
  int argc;
  char **argv;
  int status;
};

static void *run_shell(void *arg) {
  Run *run = static_cast<Run *>(arg);
  // The one interpreter of the process; static, so it stays reachable to the end.
  static brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  run->status = 0;
  if (run->argc == 1) run->status = run_interactive(&interp);
  if (run->argc == 2) run->status = run_file(&interp, run->argv[1]);
  return nullptr;
}

// Where no such thread can be had, the shell runs on the main thread, and the
// interpreter's stack guard ends deep nesting sooner.
int main(int argc, char **argv) {
  Run run{argc, argv, 0};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, EVAL_STACK_SIZE) == 0 &&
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
