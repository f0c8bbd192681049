// brelk's shell: an interactive prompt on standard input, or one script file.
// It is a client of the interpreter's API like any other host.

#include "brelk.h"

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

int main(int argc, char **argv) {
  // The one interpreter of the process; static, so it stays reachable to the end.
  static brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  if (argc == 1) return run_interactive(&interp);
  if (argc == 2) return run_file(&interp, argv[1]);
  return 0;
}
