/* A host that keeps what a script prints, as a window or a server would,
 * instead of letting it reach standard output, and that tells where an error
 * happened in the form brelk(1) uses: the script's name and line, then each
 * procedure on the way down.
 *
 * Build against the installed library:
 *   cc capture.c $(pkg-config --cflags --libs brelk) -o capture
 */
#include <brelk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What the script has printed so far. */
struct output {
  char *text;
  size_t length;
};

/* The writer: puts hands it each line, newline included. */
static int keep_output(brelkInterp *interp, const char *bytes, size_t length, void *data) {
  struct output *out = data;
  char *grown = realloc(out->text, out->length + length + 1);
  if (grown == NULL) {
    brelkSetResult(interp, "no memory for the output");
    return BRELK_ERROR;
  }
  memcpy(grown + out->length, bytes, length);
  out->length += length;
  grown[out->length] = '\0';
  out->text = grown;
  return BRELK_OK;
}

static const char script[] =
    "proc greet {who} {puts \"hello, $who\"}\n"
    "greet world\n"
    "proc check {n} {\n"
    "  puts \"checking $n\"\n"
    "  if {> $n 2} {fail $n}\n"
    "}\n"
    "check 1\n"
    "check 3\n"
    "puts never\n";

int main(void) {
  struct output out = {NULL, 0};
  brelkInterp interp;
  int code;
  /* A library older than the header lacks what the header declares. */
  if (strcmp(brelkGetVersion(), BRELK_VERSION_STRING) != 0)
    fprintf(stderr, "built with brelk %s, running with %s\n", BRELK_VERSION_STRING,
            brelkGetVersion());
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  brelkSetWriteFunc(&interp, keep_output, &out);
  brelkSetScriptName(&interp, "check.brelk");
  code = brelkEval(&interp, script);
  printf("captured %lu bytes:\n%s", (unsigned long)out.length, out.text != NULL ? out.text : "");
  if (code == BRELK_ERROR) printf("error: %s\n%s", interp.result, brelkGetErrorTrace(&interp));
  brelkFreeInterp(&interp);
  free(out.text);
  return 0;
}
