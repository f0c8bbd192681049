/* brelk: an interpreter of a small command language, for C and C++ hosts.
 *
 * A host makes an interpreter with brelkInitInterp, enters the built-in
 * commands with brelkRegisterCoreCommands and commands of its own with
 * brelkRegisterCommand, runs scripts with brelkEval and reads the result
 * (interp->result) and variables (brelkGetVar, brelkGetGlobalVar); after an
 * error, brelkGetErrorTrace tells where it happened. What puts writes goes to
 * standard output or to the host's brelkSetWriteFunc. brelkFreeInterp releases
 * everything the interpreter holds. The manual page brelk(3) describes every
 * function.
 *
 * Strings: every string given to a function stays the caller's; the
 * interpreter keeps copies. The result, names and values belong to the
 * interpreter: read them, never free or change them. The result stays valid
 * until the next call that changes it (brelkSetResult, brelkEval, any command).
 *
 * Out of memory: every allocation either succeeds or ends the process. The
 * interpreter then writes "Out of memory\n" to file descriptor 2 and calls
 * exit(1); no function returns a null pointer or an error for it.
 *
 * Threads: an interpreter is used by one thread at a time and is never locked.
 * Interpreters share nothing, so different threads may each run their own at
 * the same time. The nesting of evaluations is bounded by the stack it runs
 * on: the thread's own, or one the host states with brelkSetEvalStack (a
 * coroutine's). A runaway recursion fails with "Too many nested evaluations
 * (infinite recursion?)" whatever the stack's size.
 */
#ifndef BRELK_H
#define BRELK_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; brelkGetVersion tells the library's. */
#define BRELK_VERSION_MAJOR 1
#define BRELK_VERSION_MINOR 2
#define BRELK_VERSION_PATCH 0
#define BRELK_VERSION_STRING "1.2.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of brelkEval and of every command procedure. */
enum {
  BRELK_OK = 0,      /* success */
  BRELK_ERROR = 1,   /* failure; the result holds the message */
  BRELK_RETURN = 2,  /* a return unwinding to the procedure call */
  BRELK_BREAK = 3,   /* a break unwinding to the innermost loop */
  BRELK_CONTINUE = 4 /* a continue unwinding to the innermost loop */
};

typedef struct brelkInterp brelkInterp;
typedef struct brelkCallFrame brelkCallFrame;
typedef struct brelkVar brelkVar;
typedef struct brelkCommand brelkCommand;
typedef struct brelkProcData brelkProcData;
typedef struct brelkInterpState brelkInterpState;

/* A command procedure: argv holds argc words (argv[0] the command's name),
 * valid until it returns; it must neither keep nor free them. */
typedef int (*brelkCommandFunc)(brelkInterp *interp, int argc, char **argv, void *privData);

/* A variable of one call frame; name and value are owned by the interpreter. */
struct brelkVar {
  char *name;
  char *value;
  brelkVar *next; /* next variable of the same frame, older */
};

/* The variables of one procedure call, or the global frame (parent null). */
struct brelkCallFrame {
  brelkVar *vars;
  brelkCallFrame *parent;
};

/* An entry of the command table; it lives as long as the interpreter. */
struct brelkCommand {
  char *name;
  brelkCommandFunc func;
  void *privData; /* handed to func; the host's for its own commands */
  brelkCommand *next;
};

/* Receives what puts writes: length bytes, a line with its newline. Returns
 * BRELK_OK, or BRELK_ERROR with a message set by brelkSetResult. */
typedef int (*brelkWriteFunc)(brelkInterp *interp, const char *bytes, size_t length,
                              void *userData);

/* Private data of a command made by proc. */
struct brelkProcData {
  char *params; /* parameter names separated by spaces */
  char *body;   /* script evaluated at each call */
};

/* One interpreter. The host provides the record; brelkInitInterp fills it. */
struct brelkInterp {
  int32_t level;             /* 0; nothing reads or changes it */
  brelkCallFrame *callFrame; /* innermost call frame, never null */
  brelkCommand *commands;    /* most recently registered first */
  char *result;              /* the current result, never null */
  brelkInterpState *state;   /* private: the evaluator's own state */
};

/* Interpreter core. */
void brelkInitInterp(brelkInterp *interp);
void brelkFreeInterp(brelkInterp *interp);
void brelkSetResult(brelkInterp *interp, const char *text);
brelkVar *brelkGetVar(brelkInterp *interp, const char *name);
int brelkSetVar(brelkInterp *interp, const char *name, const char *value);
brelkCommand *brelkGetCommand(brelkInterp *interp, const char *name);
int brelkRegisterCommand(brelkInterp *interp, const char *name, brelkCommandFunc func,
                         void *privData);
int brelkEval(brelkInterp *interp, const char *text);
int brelkArityErr(brelkInterp *interp, const char *name);
/* States a stack other than a thread's own on which the host runs
 * evaluations (a coroutine's): size bytes from base; null forgets it. */
void brelkSetEvalStack(brelkInterp *interp, void *base, size_t size);

/* The library's version, "MAJOR.MINOR.PATCH". */
const char *brelkGetVersion(void);
/* Names the script of the following evaluations in their error traces. */
void brelkSetScriptName(brelkInterp *interp, const char *name);
/* Where the error of the last evaluation from outside happened, in lines
 * that each end with a newline; empty unless it ended in BRELK_ERROR. */
const char *brelkGetErrorTrace(brelkInterp *interp);
/* Sends what puts writes to func; null writes to standard output again. */
void brelkSetWriteFunc(brelkInterp *interp, brelkWriteFunc func, void *userData);
/* The variables of the global frame, whatever frame is current. */
brelkVar *brelkGetGlobalVar(brelkInterp *interp, const char *name);
int brelkSetGlobalVar(brelkInterp *interp, const char *name, const char *value);
/* A call frame of the host's own, which brelkDropCallFrame drops. */
int brelkPushCallFrame(brelkInterp *interp);

/* Built-in commands. */
void brelkRegisterCoreCommands(brelkInterp *interp);
void brelkDropCallFrame(brelkInterp *interp);
int brelkCommandMath(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandSet(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandPuts(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandIf(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandWhile(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandRetCodes(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandProc(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandReturn(brelkInterp *interp, int argc, char **argv, void *privData);
int brelkCommandCallProc(brelkInterp *interp, int argc, char **argv, void *privData);

#ifdef __cplusplus
}
#endif

#endif
