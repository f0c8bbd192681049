/* A C host of the brelk interpreter: it adds a command of its own whose
 * private data is a counter, runs a script that uses it, reads the result and
 * a variable, shows an error and frees the interpreter.
 *
 * Build against the installed library:
 *   cc -std=c99 embed.c $(pkg-config --cflags --libs brelk) -o embed
 */
#include <brelk.h>
#include <stdio.h>
#include <stdlib.h>

/* The private data of the count command. */
struct counter {
  long total;
  int calls;
};

/* count N: adds N to the host's total; the result is the new total. */
static int count_command(brelkInterp *interp, int argc, char **argv, void *privData) {
  struct counter *counter = privData;
  char text[32];
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  counter->total += atol(argv[1]);
  counter->calls++;
  snprintf(text, sizeof text, "%ld", counter->total);
  brelkSetResult(interp, text);
  return BRELK_OK;
}

int main(void) {
  struct counter counter = {0, 0};
  brelkInterp interp;
  brelkVar *last;
  int code;

  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  if (brelkRegisterCommand(&interp, "count", count_command, &counter) != BRELK_OK) {
    fprintf(stderr, "%s\n", interp.result);
    return 1;
  }

  code = brelkEval(&interp,
                   "set i 0\n"
                   "while {< $i 4} {set i [+ $i 1]; count $i}\n"
                   "set last [count 0]\n");
  printf("[%d] %s\n", code, interp.result);
  last = brelkGetVar(&interp, "last");
  printf("last = %s; count ran %d times\n", last != NULL ? last->value : "(unset)", counter.calls);

  /* A failing command leaves its message as the result. */
  code = brelkEval(&interp, "count 1 2");
  if (code == BRELK_ERROR) printf("error: %s\n", interp.result);

  brelkFreeInterp(&interp);
  return 0;
}
