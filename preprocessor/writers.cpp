// The described dialects' two writers: the preprocessed text with its line markers,
// and the token dump with the names of the token codes. Both pull tokens from gettok
// and keep the output in step with the source lines through hash_line.
#include "writers.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv.h"
#include "output.h"

// ---- Output position, shared by both writers ---------------------------------------
static long long outpos;       // characters on the current output line; 0: none open
static int last_line = -1;     // source line the output line shows; 0 or less: unknown
static std::string last_name;  // file name at the last synchronisation
static unsigned last_serial;   // c_fname_serial at the last synchronisation

namespace {

constexpr int NAME_FIELD = 16;  // width of the name column of the dump

constexpr const char *class_names[] = {"TK_WSPACE", "TK_WORD", "TK_NUM",  "TK_FLT", "TK_QUOT",
                                       "TK_STR",    "TK_FILE", "TK_LINE", "TK_COPY"};
constexpr const char *operator_names[] = {
    "TK_NE_OP",     "TK_MOD_ASSIGN", "TK_AND_OP",   "TK_AND_ASSIGN",   "TK_MUL_ASSIGN",
    "TK_INC_OP",    "TK_ADD_ASSIGN", "TK_DEC_OP",   "TK_SUB_ASSIGN",   "TK_PTR_OP",
    "TK_ELLIPSIS",  "TK_DIV_ASSIGN", "TK_LEFT_OP",  "TK_LEFT_ASSIGN",  "TK_LE_OP",
    "TK_EQ_OP",     "TK_GE_OP",      "TK_RIGHT_OP", "TK_RIGHT_ASSIGN", "TK_XOR_ASSIGN",
    "TK_OR_ASSIGN", "TK_OR_OP"};
constexpr const char *keyword_names[] = {
    "TK_AUTO",     "TK_BREAK",  "TK_CASE",    "TK_CHAR",   "TK_CONST",    "TK_CONTINUE",
    "TK_DEFAULT",  "TK_DO",     "TK_DOUBLE",  "TK_ELSE",   "TK_ENUM",     "TK_EXTERN",
    "TK_FLOAT",    "TK_FOR",    "TK_GOTO",    "TK_IF",     "TK_INT",      "TK_LONG",
    "TK_REGISTER", "TK_RETURN", "TK_SHORT",   "TK_SIGNED", "TK_SIZEOF",   "TK_STATIC",
    "TK_STRUCT",   "TK_SWITCH", "TK_TYPEDEF", "TK_UNION",  "TK_UNSIGNED", "TK_VOID",
    "TK_VOLATILE", "TK_WHILE"};

static_assert(sizeof class_names / sizeof *class_names == TK_COPY - TK_WSPACE + 1);
static_assert(sizeof operator_names / sizeof *operator_names == TK_OR_OP - TK_NE_OP + 1);
static_assert(sizeof keyword_names / sizeof *keyword_names == TK_WHILE - TK_AUTO + 1);

}  // namespace

// curword (at most 127 characters) to the output and to outpos: one pass that copies
// and measures, since the buffer is made to have room for the whole of it first.
static void write_word() {
  if (OUTPUT_BUFFER - out_len < sizeof curword) flush_output();
  char *start = out_buf + out_len, *q = start;
  for (const char *p = curword; *p;) *q++ = *p++;
  out_len += static_cast<size_t>(q - start);
  outpos += q - start;
}

// ============================== Text writer ========================================

static void write_text(const char *text, size_t len) {
  out_bytes(text, len);
  outpos += static_cast<long long>(len);
}

static void hash_line();

// hash_line has nothing to do while the output stays on the line of the same file.
static inline void sync_line() {
  if (c_lineno != last_line || c_fname_serial != last_serial || last_line <= 0) hash_line();
}

static void pr_indent(int n) {
  for (int i = 0; i < n && i < 10; ++i) out_char('\t');
}

// A file name between the quotes of a line marker: '"' and '\\' are escaped.
static void write_marker_name(const char *name) {
  for (const char *p = name; *p; ++p) {
    if (*p == '"' || *p == '\\') out_char('\\');
    out_char(*p);
  }
}

static void hash_line() {
  if (c_fname_serial != last_serial && last_name != c_fname) last_line = -1;
  if (c_lineno == last_line && last_line > 0) return;
  if (outpos) {
    out_char('\n');
    outpos = 0;
    if (last_line > 0) ++last_line;
  }
  while (last_line > 0 && c_lineno > last_line && !debug_mode &&
         (p_flag || c_lineno - last_line <= 3)) {
    out_char('\n');
    ++last_line;
  }
  if (!p_flag && !(c_lineno == last_line && last_line > 0)) {
    out_bytes("# ", 2);
    out_long(c_lineno);
    if (last_line <= 0) {
      out_bytes(" \"", 2);
      write_marker_name(c_fname);
      out_char('"');
    }
    out_char('\n');
  }
  if (c_fname_serial != last_serial) {
    last_name = c_fname;
    last_serial = c_fname_serial;
  }
  last_line = c_lineno;
}

// The text of an ordinary token as the text writer writes it.
static void write_token(int t) {
  if (t == TK_FILE) {
    // The name is written whole, however long; curword could not hold it.
    write_text("\"", 1);
    write_text(c_fname, strlen(c_fname));
    write_text("\"", 1);
    return;
  }
  if (t == TK_LINE) snprintf(curword, sizeof curword, "%d", c_lineno);
  if (t >= 127 && t <= 255) {
    // A byte outside a literal that is no C character: written as it came.
    char byte = static_cast<char>(t);
    write_text(&byte, 1);
    return;
  }
  write_word();
}

// The blank or indentation in front of a token in reformatting mode.
static void lay_out(int t, int &indent, int &paren_count) {
  if (t == '}' || t == TK_CASE || t == TK_DEFAULT) --indent;
  if (t == ')') --paren_count;
  if (outpos) {
    out_char(' ');
    ++outpos;
  } else {
    pr_indent(paren_count ? indent + 1 : indent);
  }
  if (t == '{' || t == TK_CASE || t == TK_DEFAULT) ++indent;
  if (t == ';') paren_count = 0;
  if (t == '(') ++paren_count;
}

// The inside and the closing quote of a literal; false at the end of input.
static bool write_literal_rest() {
  for (;;) {
    int t = gettok();
    if (t == TK_STR) {
      write_word();
      continue;
    }
    if (t == -1) return false;
    if (t != '\n') write_word();
    return true;
  }
}

// The first synchronisation writes the input's marker; the -include files are entered
// after it, as the files of an #include before the input's first line would be.
static void start_output() {
  hash_line();
  enter_forced_includes();
}

void print_toks_kiv() {
  int indent = 0, paren_count = 0;
  start_output();
  for (;;) {
    const char *text;
    size_t len;
    while (alltok && (len = take_verbatim_text(&text)) != 0) {
      sync_line();
      write_text(text, len);
    }
    int t = gettok();
    if (t == -1) break;
    sync_line();
    if (t == TK_COPY) {
      if (outpos) {
        out_char('\n');
        ++last_line;
      }
      outpos = 0;
      ++last_line;
      out_char('#');
      out_str(curword);
      out_char('\n');
      continue;
    }
    if (t == '\n') {
      cwarn("newline received from tokeniser!");
      continue;
    }
    if (t == TK_STR) {
      write_word();
      continue;
    }
    if (!alltok) lay_out(t, indent, paren_count);
    write_token(t);
    if ((t == '"' || t == '\'') && !write_literal_rest()) break;
  }
  if (outpos) out_char('\n');
  outpos = 0;
  flush_output();
}

// ============================== Token dump =========================================

const char *token_txn(int code) {
  static char name[17];
  if (code >= 0 && code <= 255) {
    if (code >= 33 && code <= 126)
      snprintf(name, sizeof name, "TK_CHAR('%c')", code);
    else
      snprintf(name, sizeof name, "TK_CHAR(%d)", code);
    return name;
  }
  if (code >= TK_WSPACE && code <= TK_COPY) return class_names[code - TK_WSPACE];
  if (code >= TK_NE_OP && code <= TK_OR_OP) return operator_names[code - TK_NE_OP];
  if (code >= TK_AUTO && code <= TK_WHILE) return keyword_names[code - TK_AUTO];
  return "UNKNOWN";
}

// A name left-justified in the 16-column field, then the colon.
static void dump_name(const char *name) {
  size_t len = strlen(name);
  out_bytes(name, len);
  for (; len < NAME_FIELD; ++len) out_char(' ');
  out_char(':');
}

// The token text between apostrophes, with what is not printable escaped.
static void dump_escaped(const char *text) {
  static constexpr char controls[] = "\n\t\v\b\r\f\a";
  static constexpr char letters[] = "ntvbrfa";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (isprint(*p) && *p != '\'' && *p != '\\') {
      out_char(static_cast<char>(*p));
    } else if (const char *ctl = strchr(controls, *p)) {
      out_char('\\');
      out_char(letters[ctl - controls]);
    } else {
      char hex[8];
      out_bytes(hex, static_cast<size_t>(snprintf(hex, sizeof hex, "\\x%02x", *p)));
    }
  }
}

// A whole literal on one line; false at the end of input.
static bool dump_literal() {
  dump_name("Quoted string");
  out_char(' ');
  out_str(curword);
  for (;;) {
    int t = gettok();
    if (t == TK_STR) {
      write_text(curword, strlen(curword));
      continue;
    }
    if (t == '\n') {
      out_str(" --> EOL!!\n");
    } else {
      write_text(curword, strlen(curword));
      write_text("\n", 1);
    }
    return t != -1;
  }
}

static long long to_signed(unsigned long long v) {
  return v <= LLONG_MAX ? static_cast<long long>(v) : -static_cast<long long>(~v) - 1;
}

void print_toks_raw() {
  // -d -d shows every token: a literal character by character.
  split_literals = debug_mode > 1;
  start_output();
  for (int t; (t = gettok()) != -1;) {
    hash_line();
    if (t == '\n') {
      dump_name("Newline char");
      out_char('\n');
      continue;
    }
    if ((t == '"' || t == '\'') && debug_mode == 1) {
      if (!dump_literal()) break;
      continue;
    }
    dump_name(token_txn(t));
    out_char(' ');
    if (t == TK_COPY) {
      out_char('#');
      out_str(curword);
    } else if (t == TK_NUM) {
      out_str(curword);
      out_bytes(" => ", 4);
      out_long(to_signed(strtoull(curword, nullptr, 0)));
    } else {
      out_char('\'');
      dump_escaped(curword);
      out_char('\'');
    }
    out_char('\n');
  }
  flush_output();
}
