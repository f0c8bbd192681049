// brelk: a minimal interpreter for a small command language.
//
// A script is a sequence of commands; a command is a list of words. The parser
// cuts the text into tokens that are only positions into the text (no copying,
// no allocation). brelkEval reads those tokens, substitutes variables ($name)
// and nested commands ([...], by evaluating their text recursively), joins
// adjacent tokens into words and runs each command as soon as its end is
// reached, through a linked list of named command procedures. Control flow
// (if, while, procedures) lives in command procedures that call brelkEval again
// on their argument words, and outcomes travel back as return codes.
//
// Every scan of the parser steps forward over at least one character or ends a
// command, so a text is read in one pass. Evaluation terminates for any text
// that does not loop by its own commands; the nesting of evaluations is bounded
// (BRELK_MAX_EVAL_DEPTH), so even a runaway recursion ends with an error
// instead of exhausting the process stack.

#include "brelk.h"

#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Messages. Those with a name are cut to MESSAGE_SIZE - 1 characters.
constexpr size_t MESSAGE_SIZE = 1024;
constexpr char MSG_OUT_OF_MEMORY[] = "Out of memory\n";
constexpr char MSG_TOO_DEEP[] = "Too many nested evaluations (infinite recursion?)";
constexpr char MSG_DIVISION_BY_ZERO[] = "Division by zero";

// Decimal text of any 64-bit value fits in this.
constexpr size_t NUMBER_SIZE = 64;

// Shell buffers: both start at these sizes and double as needed.
constexpr size_t LINE_START_SIZE = 1024;
constexpr size_t FILE_CHUNK_SIZE = 8192;

constexpr char PROMPT[] = "brelk> ";

// ---------------------------------------------------------------------------
// Allocation

void brelk_oom() {
  // write() is unbuffered and safe even when the heap is exhausted.
  ssize_t written = write(2, MSG_OUT_OF_MEMORY, sizeof MSG_OUT_OF_MEMORY - 1);
  (void)written;
  exit(1);
}

void *brelk_malloc(size_t size) {
  // malloc(0) may legitimately return null; ask for one byte instead.
  void *block = malloc(size != 0 ? size : 1);
  if (block == nullptr) brelk_oom();
  return block;
}

static void *brelk_realloc(void *block, size_t size) {
  void *grown = realloc(block, size != 0 ? size : 1);
  if (grown == nullptr) brelk_oom();
  return grown;
}

static char *copy_text(const char *text, size_t length) {
  char *copy = static_cast<char *>(brelk_malloc(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *brelk_strdup(const char *text) {
  return copy_text(text, strlen(text));
}

// ---------------------------------------------------------------------------
// Script parser

static bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static bool is_command_end(char c) {
  return c == '\n' || c == ';';
}

// Only ASCII letters, digits and '_'; bytes from 0x80 up never match.
static bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static bool at_end(const brelkParser *p) {
  return p->remaining == 0;
}

static char peek(const brelkParser *p) {
  return *p->cursor;
}

static void advance(brelkParser *p) {
  ++p->cursor;
  --p->remaining;
}

// A backslash protects the next character, unless it is the last of the text.
static bool at_escape(const brelkParser *p) {
  return p->remaining >= 2 && peek(p) == '\\';
}

// '{' and '"' open a literal or a quoted string only where a word may start.
static bool at_new_word(const brelkParser *p) {
  return p->tokenType == BRELK_TOKEN_SEP || p->tokenType == BRELK_TOKEN_EOL ||
         p->tokenType == BRELK_TOKEN_LITERAL;
}

static void end_token_before_cursor(brelkParser *p, int32_t type) {
  p->tokenEnd = p->cursor - 1;
  p->tokenType = type;
}

void brelkInitParser(brelkParser *parser, const char *text) {
  size_t length = strlen(text);
  parser->text = text;
  parser->cursor = text;
  // The count is 32-bit; a longer text is read up to the largest count.
  parser->remaining = length < INT32_MAX ? static_cast<int32_t>(length) : INT32_MAX - 1;
  parser->tokenStart = nullptr;
  parser->tokenEnd = nullptr;
  parser->tokenType = BRELK_TOKEN_EOL;
  parser->inQuotes = 0;
}

static int brelkParseSep(brelkParser *p) {
  p->tokenStart = p->cursor;
  while (!at_end(p) && is_blank(peek(p))) advance(p);
  end_token_before_cursor(p, BRELK_TOKEN_SEP);
  return 0;
}

static int brelkParseEol(brelkParser *p) {
  p->tokenStart = p->cursor;
  while (!at_end(p) && (is_blank(peek(p)) || peek(p) == ';')) advance(p);
  end_token_before_cursor(p, BRELK_TOKEN_EOL);
  return 0;
}

// The newline stays, to be read as the end of the command.
static int brelkParseComment(brelkParser *p) {
  while (!at_end(p) && peek(p) != '\n') advance(p);
  return 0;
}

static int brelkParseVar(brelkParser *p) {
  advance(p);
  p->tokenStart = p->cursor;
  while (!at_end(p) && is_name_char(peek(p))) advance(p);
  if (p->cursor != p->tokenStart) {
    end_token_before_cursor(p, BRELK_TOKEN_VAR);
  } else {
    // A '$' without a name stands for itself.
    p->tokenStart = p->cursor - 1;
    p->tokenEnd = p->tokenStart;
    p->tokenType = BRELK_TOKEN_LITERAL;
  }
  return 0;
}

static int brelkParseBrace(brelkParser *p) {
  int depth = 1;
  advance(p);
  p->tokenStart = p->cursor;
  for (;;) {
    if (at_escape(p)) {
      advance(p);
    } else if (at_end(p) || peek(p) == '}') {
      --depth;
      if (depth == 0 || at_end(p)) {
        end_token_before_cursor(p, BRELK_TOKEN_LITERAL);
        if (!at_end(p)) advance(p);
        return 0;
      }
    } else if (peek(p) == '{') {
      ++depth;
    }
    advance(p);
  }
}

// Brackets nest, but not inside braces; quotes are not recognised here.
static int brelkParseCommand(brelkParser *p) {
  int brackets = 1;
  int braces = 0;
  advance(p);
  p->tokenStart = p->cursor;
  while (!at_end(p)) {
    char c = peek(p);
    if (c == '[' && braces == 0) {
      ++brackets;
    } else if (c == ']' && braces == 0) {
      if (--brackets == 0) break;
    } else if (c == '\\') {
      if (at_escape(p)) advance(p);
    } else if (c == '{') {
      ++braces;
    } else if (c == '}' && braces > 0) {
      --braces;
    }
    advance(p);
  }
  end_token_before_cursor(p, BRELK_TOKEN_COMMAND);
  if (!at_end(p) && peek(p) == ']') advance(p);
  return 0;
}

static int brelkParseString(brelkParser *p) {
  if (at_new_word(p)) {
    if (peek(p) == '{') return brelkParseBrace(p);
    if (peek(p) == '"') {
      p->inQuotes = 1;
      advance(p);
    }
  }
  p->tokenStart = p->cursor;
  while (!at_end(p)) {
    char c = peek(p);
    if ((is_blank(c) || c == ';') && !p->inQuotes) {
      end_token_before_cursor(p, BRELK_TOKEN_STRING);
      return 0;
    }
    if (c == '"' && p->inQuotes) {
      end_token_before_cursor(p, BRELK_TOKEN_STRING);
      advance(p);
      p->inQuotes = 0;
      return 0;
    }
    if (c == '$' || c == '[') {
      end_token_before_cursor(p, BRELK_TOKEN_STRING);
      return 0;
    }
    if (at_escape(p)) advance(p);
    advance(p);
  }
  end_token_before_cursor(p, BRELK_TOKEN_STRING);
  return 0;
}

int brelkGetToken(brelkParser *parser) {
  for (;;) {
    if (at_end(parser)) {
      // The last command is always closed before the end of the text is reported.
      bool closed = parser->tokenType == BRELK_TOKEN_EOL || parser->tokenType == BRELK_TOKEN_END;
      parser->tokenType = closed ? BRELK_TOKEN_END : BRELK_TOKEN_EOL;
      return 0;
    }
    char c = peek(parser);
    if (c == ' ' || c == '\t' || c == '\r') {
      return parser->inQuotes ? brelkParseString(parser) : brelkParseSep(parser);
    }
    if (is_command_end(c)) {
      return parser->inQuotes ? brelkParseString(parser) : brelkParseEol(parser);
    }
    if (c == '[') return brelkParseCommand(parser);
    if (c == '$') return brelkParseVar(parser);
    if (c == '#' && parser->tokenType == BRELK_TOKEN_EOL) {
      // A comment only at the start of a command; afterwards look again.
      brelkParseComment(parser);
      continue;
    }
    return brelkParseString(parser);
  }
}

// ---------------------------------------------------------------------------
// Interpreter core

// Makes every message that carries a name, cut to fit MESSAGE_SIZE.
static int fail_with_name(brelkInterp *interp, const char *before, const char *name,
                          const char *after) {
  char message[MESSAGE_SIZE];
  snprintf(message, sizeof message, "%s%s%s", before, name, after);
  brelkSetResult(interp, message);
  return BRELK_ERROR;
}

void brelkInitInterp(brelkInterp *interp) {
  brelkCallFrame *global = static_cast<brelkCallFrame *>(brelk_malloc(sizeof *global));
  global->vars = nullptr;
  global->parent = nullptr;
  interp->level = 0;
  interp->callFrame = global;
  interp->commands = nullptr;
  interp->result = brelk_strdup("");
  interp->evalDepth = 0;
}

void brelkSetResult(brelkInterp *interp, const char *text) {
  // Copy first: text may be the old result itself.
  char *copy = brelk_strdup(text);
  free(interp->result);
  interp->result = copy;
}

brelkVar *brelkGetVar(brelkInterp *interp, const char *name) {
  for (brelkVar *var = interp->callFrame->vars; var != nullptr; var = var->next) {
    if (strcmp(var->name, name) == 0) return var;
  }
  return nullptr;
}

int brelkSetVar(brelkInterp *interp, const char *name, const char *value) {
  brelkVar *var = brelkGetVar(interp, name);
  if (var != nullptr) {
    char *copy = brelk_strdup(value);
    free(var->value);
    var->value = copy;
    return BRELK_OK;
  }
  var = static_cast<brelkVar *>(brelk_malloc(sizeof *var));
  var->name = brelk_strdup(name);
  var->value = brelk_strdup(value);
  var->next = interp->callFrame->vars;
  interp->callFrame->vars = var;
  return BRELK_OK;
}

brelkCommand *brelkGetCommand(brelkInterp *interp, const char *name) {
  for (brelkCommand *cmd = interp->commands; cmd != nullptr; cmd = cmd->next) {
    if (strcmp(cmd->name, name) == 0) return cmd;
  }
  return nullptr;
}

int brelkRegisterCommand(brelkInterp *interp, const char *name, brelkCommandFunc func,
                         void *privData) {
  if (brelkGetCommand(interp, name) != nullptr) {
    return fail_with_name(interp, "Command '", name, "' already defined");
  }
  brelkCommand *cmd = static_cast<brelkCommand *>(brelk_malloc(sizeof *cmd));
  cmd->name = brelk_strdup(name);
  cmd->func = func;
  cmd->privData = privData;
  cmd->next = interp->commands;
  interp->commands = cmd;
  return BRELK_OK;
}

int brelkArityErr(brelkInterp *interp, const char *name) {
  return fail_with_name(interp, "Wrong number of args for ", name, "");
}

// The words of the command being collected; the array grows by one per word.
struct Words {
  char **argv;
  int argc;
};

static void add_word(Words *words, char *word) {
  size_t count = static_cast<size_t>(words->argc) + 1;
  words->argv = static_cast<char **>(brelk_realloc(words->argv, count * sizeof *words->argv));
  words->argv[words->argc++] = word;
}

static void append_to_last_word(Words *words, char *tail) {
  char **last = &words->argv[words->argc - 1];
  size_t head_length = strlen(*last);
  size_t tail_length = strlen(tail);
  *last = static_cast<char *>(brelk_realloc(*last, head_length + tail_length + 1));
  memcpy(*last + head_length, tail, tail_length + 1);
  free(tail);
}

static void free_words(Words *words) {
  for (int i = 0; i < words->argc; ++i) free(words->argv[i]);
  free(words->argv);
  words->argv = nullptr;
  words->argc = 0;
}

static char *copy_token(const brelkParser *p) {
  ptrdiff_t length = p->tokenEnd - p->tokenStart + 1;
  return copy_text(p->tokenStart, length > 0 ? static_cast<size_t>(length) : 0);
}

static int run_command(brelkInterp *interp, Words *words) {
  brelkCommand *cmd = brelkGetCommand(interp, words->argv[0]);
  if (cmd == nullptr) return fail_with_name(interp, "No such command '", words->argv[0], "'");
  return cmd->func(interp, words->argc, words->argv, cmd->privData);
}

// Replaces a VAR or COMMAND token's text by its value; other texts stay as they are.
static int substitute_token(brelkInterp *interp, int32_t type, char **text) {
  if (type == BRELK_TOKEN_VAR) {
    brelkVar *var = brelkGetVar(interp, *text);
    if (var == nullptr) return fail_with_name(interp, "No such variable '", *text, "'");
    free(*text);
    *text = brelk_strdup(var->value);
  } else if (type == BRELK_TOKEN_COMMAND) {
    int code = brelkEval(interp, *text);
    if (code != BRELK_OK) return code;
    free(*text);
    *text = brelk_strdup(interp->result);
  }
  return BRELK_OK;
}

static int eval_text(brelkInterp *interp, const char *text) {
  brelkParser parser;
  Words words = {nullptr, 0};
  int code = BRELK_OK;
  brelkInitParser(&parser, text);
  for (;;) {
    int32_t previous = parser.tokenType;
    brelkGetToken(&parser);
    int32_t type = parser.tokenType;
    if (type == BRELK_TOKEN_END) break;
    if (type == BRELK_TOKEN_SEP) continue;
    if (type == BRELK_TOKEN_EOL) {
      if (words.argc == 0) continue;
      code = run_command(interp, &words);
      free_words(&words);
      if (code != BRELK_OK) break;
      continue;
    }
    char *piece = copy_token(&parser);
    code = substitute_token(interp, type, &piece);
    if (code != BRELK_OK) {
      free(piece);
      break;
    }
    // Tokens with no separator between them form one word.
    if (previous == BRELK_TOKEN_SEP || previous == BRELK_TOKEN_EOL) {
      add_word(&words, piece);
    } else {
      append_to_last_word(&words, piece);
    }
  }
  free_words(&words);
  return code;
}

int brelkEval(brelkInterp *interp, const char *text) {
  brelkSetResult(interp, "");
  if (interp->evalDepth >= BRELK_MAX_EVAL_DEPTH) {
    brelkSetResult(interp, MSG_TOO_DEEP);
    return BRELK_ERROR;
  }
  ++interp->evalDepth;
  int code = eval_text(interp, text);
  --interp->evalDepth;
  return code;
}

// ---------------------------------------------------------------------------
// Built-in commands

static bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

static bool is_number_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading blanks, a sign, decimal digits; the rest is ignored. Values beyond
// the 64-bit range count as the nearest limit.
static int64_t to_integer(const char *text) {
  while (is_number_space(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
  uint64_t magnitude = 0;
  for (; is_digit(*text); ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  // Two's complement: 0 - 2^63 in unsigned is the most negative value.
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

static void set_number_result(brelkInterp *interp, int64_t value) {
  char text[NUMBER_SIZE];
  snprintf(text, sizeof text, "%" PRId64, value);
  brelkSetResult(interp, text);
}

// Sums, differences and products wrap modulo 2^64, computed without signed overflow.
static int64_t compute(const char *op, int64_t a, int64_t b) {
  uint64_t ua = static_cast<uint64_t>(a);
  uint64_t ub = static_cast<uint64_t>(b);
  bool equals_follows = op[1] == '=';
  switch (op[0]) {
    case '+':
      return static_cast<int64_t>(ua + ub);
    case '-':
      return static_cast<int64_t>(ua - ub);
    case '*':
      return static_cast<int64_t>(ua * ub);
    // The one quotient that does not fit wraps, as the other operations do.
    case '/':
      return a == INT64_MIN && b == -1 ? INT64_MIN : a / b;
    case '>':
      return equals_follows ? a >= b : a > b;
    case '<':
      return equals_follows ? a <= b : a < b;
    case '=':
      return a == b;
    default:
      return a != b;
  }
}

int brelkCommandMath(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 3) return brelkArityErr(interp, argv[0]);
  int64_t a = to_integer(argv[1]);
  int64_t b = to_integer(argv[2]);
  if (b == 0 && argv[0][0] == '/') {
    brelkSetResult(interp, MSG_DIVISION_BY_ZERO);
    return BRELK_ERROR;
  }
  set_number_result(interp, compute(argv[0], a, b));
  return BRELK_OK;
}

int brelkCommandSet(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 3) return brelkArityErr(interp, argv[0]);
  brelkSetVar(interp, argv[1], argv[2]);
  brelkSetResult(interp, argv[2]);
  return BRELK_OK;
}

int brelkCommandPuts(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  fputs(argv[1], stdout);
  fputc('\n', stdout);
  return BRELK_OK;
}

// The condition is a script; its result read as an integer decides.
int brelkCommandIf(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 3 && argc != 5) return brelkArityErr(interp, argv[0]);
  int code = brelkEval(interp, argv[1]);
  if (code != BRELK_OK) return code;
  if (to_integer(interp->result) != 0) return brelkEval(interp, argv[2]);
  if (argc == 5) return brelkEval(interp, argv[4]);
  return BRELK_OK;
}

int brelkCommandWhile(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 3) return brelkArityErr(interp, argv[0]);
  for (;;) {
    int code = brelkEval(interp, argv[1]);
    if (code != BRELK_OK) return code;
    if (to_integer(interp->result) == 0) return BRELK_OK;
    code = brelkEval(interp, argv[2]);
    if (code == BRELK_BREAK) return BRELK_OK;
    if (code != BRELK_OK && code != BRELK_CONTINUE) return code;
  }
}

int brelkCommandRetCodes(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 1) return brelkArityErr(interp, argv[0]);
  return strcmp(argv[0], "break") == 0 ? BRELK_BREAK : BRELK_CONTINUE;
}

int brelkCommandProc(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 4) return brelkArityErr(interp, argv[0]);
  brelkProcData *proc = static_cast<brelkProcData *>(brelk_malloc(sizeof *proc));
  proc->params = brelk_strdup(argv[2]);
  proc->body = brelk_strdup(argv[3]);
  int code = brelkRegisterCommand(interp, argv[1], brelkCommandCallProc, proc);
  if (code != BRELK_OK) {
    // Not registered, so nothing else refers to it.
    free(proc->params);
    free(proc->body);
    free(proc);
  }
  return code;
}

int brelkCommandReturn(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 1 && argc != 2) return brelkArityErr(interp, argv[0]);
  brelkSetResult(interp, argc == 2 ? argv[1] : "");
  return BRELK_RETURN;
}

static void push_call_frame(brelkInterp *interp) {
  brelkCallFrame *frame = static_cast<brelkCallFrame *>(brelk_malloc(sizeof *frame));
  frame->vars = nullptr;
  frame->parent = interp->callFrame;
  interp->callFrame = frame;
}

void brelkDropCallFrame(brelkInterp *interp) {
  brelkCallFrame *frame = interp->callFrame;
  brelkVar *var = frame->vars;
  while (var != nullptr) {
    brelkVar *next = var->next;
    free(var->name);
    free(var->value);
    free(var);
    var = next;
  }
  interp->callFrame = frame->parent;
  free(frame);
}

// Binds the space-separated names of params to argv[1..] in the current frame,
// stopping at the first name without an argument. Returns the names counted.
static int bind_params(brelkInterp *interp, const char *params, int argc, char **argv) {
  char *names = brelk_strdup(params);
  int count = 0;
  char *cursor = names;
  for (;;) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') break;
    char *name = cursor;
    while (*cursor != '\0' && *cursor != ' ') ++cursor;
    if (*cursor != '\0') *cursor++ = '\0';
    if (++count > argc - 1) break;
    brelkSetVar(interp, name, argv[count]);
  }
  free(names);
  return count;
}

int brelkCommandCallProc(brelkInterp *interp, int argc, char **argv, void *privData) {
  const brelkProcData *proc = static_cast<const brelkProcData *>(privData);
  push_call_frame(interp);
  if (bind_params(interp, proc->params, argc, argv) != argc - 1) {
    brelkDropCallFrame(interp);
    return fail_with_name(interp, "Proc '", argv[0], "' called with wrong arg num");
  }
  int code = brelkEval(interp, proc->body);
  brelkDropCallFrame(interp);
  return code == BRELK_RETURN ? BRELK_OK : code;
}

// The built-in commands in registration order.
struct CoreCommand {
  const char *name;
  brelkCommandFunc func;
};

constexpr CoreCommand CORE_COMMANDS[] = {
    {"+", brelkCommandMath},         {"-", brelkCommandMath},
    {"*", brelkCommandMath},         {"/", brelkCommandMath},
    {">", brelkCommandMath},         {">=", brelkCommandMath},
    {"<", brelkCommandMath},         {"<=", brelkCommandMath},
    {"==", brelkCommandMath},        {"!=", brelkCommandMath},
    {"set", brelkCommandSet},        {"puts", brelkCommandPuts},
    {"if", brelkCommandIf},          {"while", brelkCommandWhile},
    {"break", brelkCommandRetCodes}, {"continue", brelkCommandRetCodes},
    {"proc", brelkCommandProc},      {"return", brelkCommandReturn},
};

void brelkRegisterCoreCommands(brelkInterp *interp) {
  for (const CoreCommand &cmd : CORE_COMMANDS) {
    brelkRegisterCommand(interp, cmd.name, cmd.func, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Shell

#ifndef BRELK_NO_MAIN

// Reads one line of any length, newline included, into *buffer (grown as
// needed). Returns false at the end of input before any character, or on a
// read error.
static bool read_line(char **buffer, size_t *size) {
  size_t length = 0;
  int c;
  while ((c = getc(stdin)) != EOF) {
    if (length + 2 > *size) {
      *size *= 2;
      *buffer = static_cast<char *>(brelk_realloc(*buffer, *size));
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
    text = static_cast<char *>(brelk_realloc(text, size));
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

#endif
