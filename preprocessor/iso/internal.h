// What the units of the ISO dialect (-std=NAME) share: the types, the state and the
// functions that cross units, grouped by the unit that defines them (a unit may have
// more than one group, so that each group comes after what it needs). The driver's
// interface is ../iso.h, whose settings run.cpp reads; of the rest of kiv the dialect
// uses only the shared units: the diagnostics, the output sink, paths and the token
// codes.
#ifndef KIV_ISO_INTERNAL_H
#define KIV_ISO_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../diagnostics.h"
#include "../output.h"  // the sink that the writer appends to

// The fast paths (an expansion without ## that is not searched for it) give the same
// results as the general code beside them; building with KIV_FAST_PATHS=0 leaves them
// out, so that the tests can show that they do.
#ifndef KIV_FAST_PATHS
#define KIV_FAST_PATHS 1
#endif

namespace iso {

// ---------------------------------------------- defined in run.cpp
// ============================== Settings ===========================================

// A standard gcc knows by name: its __STDC_VERSION__ (0: undefined) and whether
// trigraphs are replaced.
struct StdName {
  const char *name;
  long version;
  bool trigraphs;
};
extern const StdName *cur_std;
// Whether trigraphs are replaced: in the strict standards, or after -trigraphs.
extern bool trigraphs_on;
extern const char *input_name;  // the main file's name as the driver gives it
extern int debug_mode, p_flag;
extern bool all_tokens;  // -T: blanks are tokens, text is copied as it stands
extern const char *(*token_txn)(int code);
// Interns the directive names, `defined`, __VA_ARGS__ and __VA_OPT__ with the roles
// the lexer and the directives look for; once before anything is read.
void intern_fixed_names();

constexpr int INCLUDE_DEPTH_MAX = 200;
constexpr int EXPR_DEPTH_MAX = 1000;
constexpr int EXPAND_DEPTH_MAX = 1000;

// Expansion ends (see above), but a chain of calls that doubles its argument at every
// call, or # applied at every level of nested calls, grows what it holds exponentially,
// beyond any memory. Past this many bytes held at once by the expansions in progress
// (pending tokens, arguments as collected and as expanded, substitutions, and the texts
// that # and ## make or that are read meanwhile) the run ends.
constexpr size_t EXPANSION_HELD_MAX = size_t{256} << 20;
inline void check_held(size_t more);
void *iso_alloc(size_t n);

// ============================== Stack ===============================================

// Expansion (arguments are expanded by a nested expansion) and #if evaluation recurse
// as deep as the bounds above let the input nest them. The run gets a stack that holds
// the deepest nesting those bounds allow: the process stack when its limit leaves that
// much, else a thread of its own (iso_run). Every level also checks the room that is
// left, so that a smaller stack (no thread could be made) ends in the diagnostic of a
// too deep nesting, never in a crash.
// What a nesting may use: the bytes below stack_base, the frame where the run began,
// short of STACK_RESERVE, which the last level's own calls and the exit keep for
// themselves.
extern uintptr_t stack_base;
extern size_t stack_room;

[[gnu::always_inline]] inline uintptr_t frame_address() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

[[gnu::always_inline]] inline bool stack_low() {
  return stack_base - frame_address() > stack_room;
}

// ---------------------------------------------- defined in memory.cpp

// ============================== Arenas ==============================================

// Text of tokens read from files: freed as a whole whenever no token refers to it any
// more (at the top level between two tokens). Blocks are kept for reuse.
struct Arena {
  std::vector<char *> blocks;
  size_t block = 0, used = 0;
  static constexpr size_t SIZE = 1 << 16;
  char *alloc(size_t n) {
    if (n > SIZE / 4 || blocks.empty() || used + n > SIZE) return alloc_slow(n);
    char *p = blocks[block] + used;
    used += n;
    return p;
  }
  // A text that does not fit the current block; what the arena holds has grown, which
  // EXPANSION_HELD_MAX bounds.
  [[gnu::noinline]] char *alloc_slow(size_t n) {
    if (n > SIZE / 4) {
      // A large text gets a block of its own, kept until the end of the run.
      big_bytes += n;
      check_held(0);
      char *p = static_cast<char *>(iso_alloc(n));
      big.push_back(p);
      return p;
    }
    if (!blocks.empty()) ++block;
    if (block >= blocks.size()) blocks.push_back(static_cast<char *>(iso_alloc(SIZE)));
    used = n;
    check_held(0);
    return blocks[block];
  }
  void reset() {
    block = 0;
    used = 0;
    for (char *p : big) free(p);
    big.clear();
    big_bytes = 0;
  }
  // Bytes given out since the last reset, whole blocks counted.
  size_t taken() const { return block * SIZE + used + big_bytes; }
  std::vector<char *> big;
  size_t big_bytes = 0;
};
extern Arena &line_arena;

// What is kept to the end of the run and never freed one by one (symbols made before
// the input, macro records, the blocks of the pool of pieces) is cut from large blocks.
struct Lasting {
  char *block = nullptr;
  size_t left = 0;
  static constexpr size_t SIZE = 1 << 16;
  void *alloc(size_t n, size_t align) {
    if (n > SIZE / 8) return iso_alloc(n);
    size_t pad = (align - reinterpret_cast<uintptr_t>(block) % align) % align;
    if (pad + n > left) {
      block = static_cast<char *>(iso_alloc(SIZE));
      left = SIZE;
      pad = 0;
    }
    char *p = block + pad;
    block += pad + n;
    left -= pad + n;
    return p;
  }
};
extern Lasting lasting;
const char *file_name(const std::string &name);

// ---------------------------------------------- defined in symbols.cpp

// ============================== Symbols and hide sets ===============================

struct Macro;

// An identifier, interned: one record per distinct spelling.
struct Sym {
  const char *name;
  uint32_t len;
  uint32_t hash;  // hash_bytes of the name
  Macro *macro;   // its definition, or null
  int directive;  // directive code when it names one, else 0
  Sym *next;      // next of the same hash bucket
  bool poisoned;  // #pragma GCC poison
  bool pinned;    // kept to the end: something lasting names it (see collect_symbols)
  bool warns;     // a builtin whose every #define and #undef is warned about, as gcc's are
  uint32_t mark;  // the last collection that found it in use
  Sym *canon;     // extended_name: the name this spelling stands for, or null
};
extern std::vector<Sym *> &sym_table;
extern uint32_t sym_count;

constexpr uint32_t HASH_START = 2166136261u;
inline uint32_t name_hash_step(uint32_t h, unsigned char c) {
  return (h ^ c) * 16777619u;
}

// ---------------------------------------------- defined in memory.cpp

// Storage of what is freed one by one and comes back in much the same sizes (names
// of the input, texts of bodies that wait): pieces of up to 256 bytes in classes of
// 16, cut from large blocks and kept on a list per class when freed; larger ones from
// malloc.
struct PiecePool {
  static constexpr size_t CLASSES = 16;
  void *spare[CLASSES + 1] = {};
  static size_t class_of(size_t n) { return (n + 15) / 16; }
  void *take(size_t n) {
    size_t c = class_of(n);
    if (c > CLASSES) return iso_alloc(n);
    if (void *p = spare[c]) {
      spare[c] = *static_cast<void **>(p);
      return p;
    }
    return lasting.alloc(c * 16, 16);
  }
  void give(void *p, size_t n) {
    size_t c = class_of(n);
    if (c > CLASSES) {
      free(p);
      return;
    }
    *static_cast<void **>(p) = spare[c];
    spare[c] = p;
  }
};
extern PiecePool pieces;

// ---------------------------------------------- defined in symbols.cpp
extern bool pin_new_symbols;

Sym *intern(const std::string &s);
Sym *add_symbol(const char *s, size_t n, uint32_t h);

// The symbol of a name whose hash_bytes is h.
inline Sym *intern_hashed(const char *s, size_t n, uint32_t h) {
  for (Sym *p = sym_table[h & (sym_table.size() - 1)]; p; p = p->next) {
    if (p->hash == h && p->len == n && memcmp(p->name, s, n) == 0) return p;
  }
  return add_symbol(s, n, h);
}
Sym *intern(const char *s, size_t n);
Sym *intern(const char *s);
Sym *intern(const std::string &s);

// ---------------------------------------------- defined in lexer.cpp

// ============================== Tokens ==============================================

enum Kind : uint8_t {
  K_EOF,  // end of a file, or (sub 1) the end of an argument being expanded
  K_EOL,  // end of a directive line
  K_IDENT,
  K_NUMBER,
  K_CHAR,    // character constant with any prefix
  K_STRING,  // string literal with any prefix
  K_HEADER,  // <name> after #include
  K_PUNCT,
  K_OTHER,  // a character that is no token of its own (also an unterminated literal)
  K_PAD,    // padding left by expansion; sub: 0 none, 1 source without blank, 2 with
  K_PARAM,  // a parameter in a macro body; param: its index
  K_END,    // the end of a macro's expansion; macro: the macro
};

// Tok::sub of a token spelled in a predefined macro's body (no F_SYS), which gcc
// spells at <built-in>: it neither makes nor marks a change between system and user code.
constexpr uint8_t SUB_BUILT_IN = 1;

enum : uint8_t {
  F_WHITE = 1,      // white space before the token
  F_BOL = 2,        // first token of a line read from a file
  F_PASTE = 4,      // ## follows (in a body: paste with the next token)
  F_STRINGIFY = 8,  // a parameter after #
  F_SYS = 16,       // spelled in a macro body; sub: the system level of its header
  F_VAOPT = 32,     // __VA_OPT__ in a body; param: index of its closing ')'
  F_NOEXPAND = 64,  // never a macro call (the operand of defined)
  // The last bit means one thing for names and another for the other tokens.
  F_SPELLED = 128,  // a name whose text is a spelling of it (extended_name)
  F_BUILTIN = 128,  // not a name: made by a builtin macro inside an expansion, of no header
  // Out of a body (F_VAOPT marks only body tokens): a token of an expansion that keeps
  // its own line and column rather than its macro name's (push_expansion).
  F_PLACED = F_VAOPT,
};

// Punctuators. The first fourteen are those that an '=' after them would extend.
enum Punct : uint8_t {
  P_NONE,
  P_EQ,
  P_NOT,
  P_GREATER,
  P_LESS,
  P_PLUS,
  P_MINUS,
  P_MULT,
  P_DIV,
  P_MOD,
  P_AND,
  P_OR,
  P_XOR,
  P_RSHIFT,
  P_LSHIFT,
  P_COMPL,
  P_AND_AND,
  P_OR_OR,
  P_QUERY,
  P_COLON,
  P_COMMA,
  P_OPEN_PAREN,
  P_CLOSE_PAREN,
  P_EQ_EQ,
  P_NOT_EQ,
  P_GREATER_EQ,
  P_LESS_EQ,
  P_PLUS_EQ,
  P_MINUS_EQ,
  P_MULT_EQ,
  P_DIV_EQ,
  P_MOD_EQ,
  P_AND_EQ,
  P_OR_EQ,
  P_XOR_EQ,
  P_RSHIFT_EQ,
  P_LSHIFT_EQ,
  P_HASH,
  P_PASTE,
  P_OPEN_SQUARE,
  P_CLOSE_SQUARE,
  P_OPEN_BRACE,
  P_CLOSE_BRACE,
  P_SEMICOLON,
  P_ELLIPSIS,
  P_PLUS_PLUS,
  P_MINUS_MINUS,
  P_DEREF,
  P_DOT,
  P_SCOPE,
};
constexpr Punct P_LAST_EQ = P_LSHIFT;

// Spelling of each punctuator.
constexpr const char *punct_text[] = {
    "",   "=",  "!",  ">",  "<",  "+",   "-",  "*",  "/",  "%",   "&",   "|",  "^",
    ">>", "<<", "~",  "&&", "||", "?",   ":",  ",",  "(",  ")",   "==",  "!=", ">=",
    "<=", "+=", "-=", "*=", "/=", "%=",  "&=", "|=", "^=", ">>=", "<<=", "#",  "##",
    "[",  "]",  "{",  "}",  ";",  "...", "++", "--", "->", ".",   "::"};
static_assert(sizeof punct_text / sizeof *punct_text == P_SCOPE + 1);

struct Tok {
  const char *text;
  uint32_t len;
  Kind kind;
  uint8_t flags;
  Punct punct;
  // K_PAD: its source; F_SYS: the system level of the macro's header (0: none); else
  // SUB_BUILT_IN for a token of a predefined macro's body.
  uint8_t sub;
  union {
    Sym *sym;      // K_IDENT (and K_PARAM): the name
    Macro *macro;  // K_END: the macro whose expansion ends
  };
  int line, col;
  int param;
};
static_assert(sizeof(Tok) <= 40, "tokens are copied a lot");

// What a byte may start: a literal's prefix or a name, a name, a literal, a number, a
// number or '.', a universal character name, or something else.
enum Lead : uint8_t {
  LEAD_OTHER,
  LEAD_PREFIX,
  LEAD_IDENT,
  LEAD_QUOTE,
  LEAD_DIGIT,
  LEAD_DOT,
  LEAD_BACKSLASH
};

// Character classes of the lexer, independent of the locale.
struct CharClass {
  bool part[256];      // what may continue a name
  bool blank[256];     // white space within a line
  bool stop[256];      // what makes a skipped line worth lexing: a comment or a literal
  bool may_skip[256];  // what may start white space or a comment
  uint8_t lead[256];   // the kind of token a byte may start (Lead)
  CharClass() {
    for (int c = 0; c < 256; ++c) {
      bool alpha =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
      part[c] = alpha || (c >= '0' && c <= '9');
      // A NUL is white space, with a warning (skip_blanks_slow).
      blank[c] = c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == 0;
      stop[c] = c == '/' || c == '"' || c == '\'';
      may_skip[c] = blank[c] || c == '/';
      lead[c] = c == 'L' || c == 'u' || c == 'U' ? LEAD_PREFIX
                : alpha                          ? LEAD_IDENT
                : c == '"' || c == '\''          ? LEAD_QUOTE
                : c >= '0' && c <= '9'           ? LEAD_DIGIT
                : c == '.'                       ? LEAD_DOT
                : c == '\\'                      ? LEAD_BACKSLASH
                                                 : LEAD_OTHER;
      if (c == 'R') lead[c] = LEAD_PREFIX;  // of a raw string
    }
  }
};
const CharClass char_class;

inline bool is_blank(unsigned char c) {
  return char_class.blank[c];
}

// Whether c may start a name; only the fast scan of skipped lines asks.
[[maybe_unused]] inline bool is_ident_start(unsigned char c) {
  return char_class.lead[c] == LEAD_IDENT || char_class.lead[c] == LEAD_PREFIX;
}
inline bool is_ident_char(unsigned char c) {
  return char_class.part[c];
}

inline bool is_punct(const Tok &t, Punct p) {
  return t.kind == K_PUNCT && t.punct == p;
}

inline Tok make_pad(uint8_t source) {
  Tok t{};
  t.text = "";
  t.kind = K_PAD;
  t.sub = source;
  return t;
}

// The padding whose source is the token t.
inline Tok pad_from(const Tok &t) {
  return make_pad((t.flags & F_WHITE) ? 2 : 1);
}
std::string spell(const Tok &t);

// ---------------------------------------------- defined in define.cpp

// ============================== Macros ==============================================

enum Builtin : uint8_t {
  B_NONE,
  B_FILE,
  B_LINE,
  B_DATE,
  B_TIME,
  B_COUNTER,
  B_INCLUDE_LEVEL,
  B_BASE_FILE,
  B_PRAGMA,
  B_HAS_INCLUDE,
  B_HAS_INCLUDE_NEXT,
  B_HAS_ATTRIBUTE,
  B_HAS_C_ATTRIBUTE,
  B_HAS_BUILTIN,
  B_HAS_FEATURE,
  B_TIMESTAMP,
  B_FILE_NAME,
};

struct DeferredBody;

struct Macro {
  Sym *name;
  bool funlike = false;
  bool variadic = false;
  Builtin builtin = B_NONE;
  bool disabled = false;  // its expansion is being read
  bool pastes = false;    // its body has ##
  bool va_opt = false;    // its body has __VA_OPT__
  std::vector<Sym *> params;
  std::vector<Tok> body;
  DeferredBody *deferred = nullptr;  // the text of a body not lexed yet (see do_define)
  char *texts = nullptr;             // the body's token texts (keep_body), owned
};

// Definitions saved by #pragma push_macro, per name, most recent last.
using PushedMacros = std::unordered_map<Sym *, std::vector<Macro *>>;
extern PushedMacros &pushed_macros;
extern std::vector<Macro *> &retired_macros;
void retire(Sym *name);

// ---------------------------------------------- defined in lexer.cpp

// ============================== Source files ========================================

// A logical line. While it is one physical line that phases 1 and 2 leave as it is (the
// common case) it is a view of the file's block, which stays put until the next line
// is read; else it is a text of its own. Either way the byte after the end is a newline,
// a carriage return or a NUL, with which no name or number goes on.
class Line {
 public:
  Line() = default;
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  Line &operator=(const std::string &text) {
    own_ = text;
    owned_ = true;
    sync();
    return *this;
  }
  // A copy of n bytes at s.
  void assign(const char *s, size_t n) {
    own_.assign(s, n);
    owned_ = true;
    sync();
  }
  const char *data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  char operator[](size_t i) const { return p_[i]; }
  char back() const { return p_[n_ - 1]; }
  void clear() {
    p_ = "";
    n_ = 0;
    owned_ = false;
  }
  // Appends text that stays where it is until the next read of the file.
  void append(const char *s, size_t n) {
    if (n_ == 0) {
      p_ = s;
      n_ = n;
      owned_ = false;
      return;
    }
    own().append(s, n);
    sync();
  }
  void pop_back() { resize(n_ - 1); }
  void resize(size_t n) {
    own().resize(n);
    sync();
  }
  // The line as a text of its own, copied from the block when it was a view; sync()
  // after changing it.
  std::string &own() {
    if (!owned_) {
      own_.assign(p_, n_);
      owned_ = true;
      sync();
    }
    return own_;
  }
  void sync() {
    p_ = own_.data();
    n_ = own_.size();
  }
  // Before the block changes under a view.
  void detach() {
    if (!owned_ && n_) own();
  }

 private:
  const char *p_ = "";
  size_t n_ = 0;
  bool owned_ = false;
  std::string own_;
};

// A file being read, with its logical line.
struct Src {
  FILE *f = nullptr;
  std::string path;     // as opened, for #include "..." and #include_next
  const char *name;     // presumed name (#line changes it), for markers and __FILE__
  int dir_index = -1;   // where it was found in the search list (-1: elsewhere)
  int sysp = 0;         // 0 user, 1 system header (flag 3), 2 system dir (flags 3 4)
  char *buf = nullptr;  // input block
  size_t buf_len = 0, buf_pos = 0;
  bool eof = false;
  // Where the next '?' of the block is at or after the line being read (buf_len: none),
  // or SIZE_MAX when not known; and whether the physical line just read has one.
  size_t next_query = SIZE_MAX;
  bool line_has_query = true;
  // The same for '\r', which ends a line unless a newline follows, and for NUL, and
  // the nearer of the two (found for each block); whether the logical line has a NUL.
  size_t next_cr = SIZE_MAX, next_nul = SIZE_MAX, next_odd = 0;
  bool line_has_nul = false;
  int phys_line = 0;   // physical lines read so far
  int line_delta = 0;  // presumed line minus physical line (#line)
  Line line;           // the current logical line
  size_t pos = 0;      // lexing position in line
  bool have_line = false;
  bool cut = false;  // phases 1 and 2 took bytes out of the last logical line
  // Where the physical lines of the logical line begin: (offset in line, line).
  std::vector<std::pair<size_t, int>> starts;
  // Those of them whose splice had blanks before the newline (a raw string shows them).
  std::vector<size_t> blank_splices;
  size_t cond_base = 0;  // depth of the conditional stack when the file was entered
  bool bol = true;       // the next token is the first of its line
  dev_t dev = 0;
  ino_t ino = 0;
  int include_line = 0;  // presumed line in the includer after the #include
  // The files that line markers with flag 1 entered, innermost last: the name, the line
  // after the marker and the system level to return to (with flag 2, or at the end).
  struct Entered {
    const char *name;
    int line;
    int sysp;
  };
  std::vector<Entered> entered;
  // The multiple-include optimisation as gcc follows it: a file whose every token and
  // directive other than a null one lies in one group opened by #ifndef MACRO or
  // #if !defined MACRO is not read again while its macro is defined. guard_valid: nothing
  // else has been met outside conditionals since the file began or since the #endif of
  // guard's group; open_guard: the macro of the outermost group open now, when it could
  // be the guard. guard_key: how the file was found, which the skip goes by.
  bool guard_valid = true;
  Sym *guard = nullptr;
  Sym *open_guard = nullptr;
  std::string guard_key;
};
extern std::vector<Src *> &srcs;
extern Src *src;
extern int head_line, head_col;

constexpr size_t READ_BLOCK = 1 << 16;

// ---------------------------------------------- defined in directives.cpp

// One conditional group.
struct Cond {
  int line;
  bool taken;    // a group of this #if has been taken
  bool in_else;  // #else seen
  const char *directive;
};
extern std::vector<Cond> conds;

// ---------------------------------------------- defined in diagnostics.cpp

// ============================== Diagnostics =========================================

// Presumed lines count as gcc counts them, in 32 unsigned bits that wrap (#line takes
// any number below 2^32, and the line after 4294967295 is 0): an int holds the bits, and
// what is added to them is added as uint32_t.
inline int line_after(int line, int n) {
  return static_cast<int>(static_cast<uint32_t>(line) + static_cast<uint32_t>(n));
}

// The presumed line of physical line `phys`.
inline int presumed_line(int phys, int delta) {
  return line_after(phys, delta);
}
int diag_line();
extern int cur_line_override;
// Where a message of the run points: the file being read at diag_line(), or at
// cur_line_override when that is set.
SourcePos diag_position();
void iso_error(const std::string &msg);
void iso_warn(const std::string &msg);
// One that gcc's -W<option> governs.
void iso_warn(const std::string &msg, const char *option);
// What the standard does not allow (gcc's pedwarns): errors under -pedantic-errors.
void iso_pedwarn(const std::string &msg);
void iso_pedantic_warn(const std::string &msg);
[[noreturn]] void iso_fatal(const char *msg);
[[noreturn]] void iso_fatal(const std::string &msg);
void *iso_alloc(size_t n);
void report_out_of_memory();

// ---------------------------------------------- the avoid-paste rule
// Whether two adjacent tokens would read back as different tokens without a blank
// between them. The writer keeps of the token before only what the rule asks
// (paste_side), so the rule can be asked of any pair of tokens. Inline here: the writer
// asks it of the tokens that expansions leave side by side, which is most of them.

// What the rule keeps of the token before.
struct PrevTok {
  bool valid = false;
  Kind kind = K_EOF;
  Punct punct = P_NONE;
  char first = 0;
};

inline PrevTok paste_side(const Tok &t) {
  PrevTok p;
  p.valid = true;
  p.kind = t.kind;
  p.punct = t.punct;
  p.first = t.len ? t.text[0] : 0;
  return p;
}

// A number spelled only with characters of identifiers (gcc separates only such a
// number from a name before it).
inline bool spelled_as_name(const Tok &t) {
  for (uint32_t i = 0; i < t.len; ++i)
    if (!is_ident_char(static_cast<unsigned char>(t.text[i]))) return false;
  return true;
}

// A string or character literal without an encoding prefix; a raw string without one
// (R"(...)") is a plain string too, whose R a name before it would take in.
inline bool plain_literal(const Tok &t) {
  return (t.kind == K_CHAR || t.kind == K_STRING) &&
         (t.text[0] == '"' || t.text[0] == '\'' || (t.kind == K_STRING && t.text[0] == 'R'));
}

// Whether two adjacent tokens would read back as different tokens without a blank.
[[gnu::always_inline]] inline bool would_paste(const PrevTok &a, const Tok &b) {
  char c = 0;
  if (b.kind == K_PUNCT) c = b.text[0];
  if (a.kind == K_PUNCT && a.punct <= P_LAST_EQ && c == '=') return true;
  if (a.kind == K_PUNCT) {
    switch (a.punct) {
      case P_GREATER:
        return c == '>';
      case P_LESS:
        return c == '<' || c == '%' || c == ':';
      case P_PLUS:
        return c == '+';
      case P_MINUS:
        return c == '-' || c == '>';
      case P_DIV:
        return c == '/' || c == '*';
      case P_MOD:
        return c == ':' || c == '>';
      case P_AND:
        return c == '&';
      case P_OR:
        return c == '|';
      case P_COLON:
        return c == ':' || c == '>';
      case P_DEREF:
        return c == '*';
      case P_DOT:
        return c == '.' || c == '%' || b.kind == K_NUMBER;
      case P_HASH:
        return c == '#' || c == '%';
      case P_LESS_EQ:
        return c == '>';
      default:
        return false;
    }
  }
  if (a.kind == K_IDENT)
    return b.kind == K_IDENT || (b.kind == K_NUMBER && spelled_as_name(b)) || plain_literal(b);
  if (a.kind == K_NUMBER)
    return b.kind == K_NUMBER || b.kind == K_IDENT || (b.kind == K_CHAR && plain_literal(b)) ||
           c == '.' || c == '+' || c == '-';
  if (a.kind == K_OTHER) return a.first == '\\' && b.kind == K_IDENT;
  return false;
}

// ----- The text writer: gcc's state of the output --------------------------------

// ---------------------------------------------- defined in writer.cpp

struct Printer {
  int src_line = 0;  // a presumed line (line_after)
  const char *src_file = "";
  bool printed = false;
  bool prev_was_system = false;
  PrevTok prev;
  int source = 0;  // padding source: 0 none, 1 without blank, 2 with blank
  bool avoid_paste = false;
  bool line_marker_emitted = false;
};
extern Printer pr;
void print_line(int line, const char *file, int sysp, const char *flags);
void print_dir_line(const char *dir);
bool same_file_name(const char *a, const char *b);
bool maybe_print_line(int line, const char *file, int sysp);
bool do_line_change(const Tok &t, int sysp);

// ---------------------------------------------- defined in writer.cpp
extern bool tokens_over_lines;
void write_token(const Tok &t);
void line_change(const Tok &t);
void write_directive_line(int line, const std::string &text);
void file_change_enter(int include_line, const char *parent_name, int parent_sysp);

// ---------------------------------------------- defined in lexer.cpp

// ============================== Reading lines ========================================

size_t find_odd(Src &s);
bool fill_buffer(Src &s);
size_t find_odd(Src &s);

// Whether the block holds a '\r' or a NUL from the read position to offset `at`: most
// files have none, and most blocks of the others none for many lines.
inline bool odd_before(Src &s, size_t at) {
  if (s.next_odd >= at) return false;
  return (s.next_odd >= s.buf_pos ? s.next_odd : find_odd(s)) < at;
}
bool next_line(Src &s);

// The line and column of offset `off` of the logical line.
inline void position_of(const Src &s, size_t off, int &line, int &col) {
  size_t i = s.starts.size();
  if (i == 1) {
    line = presumed_line(s.starts[0].second, s.line_delta);
    col = static_cast<int>(off - s.starts[0].first) + 1;
    return;
  }
  while (i > 1 && s.starts[i - 1].first > off) --i;
  if (i == 0) {
    line = presumed_line(s.phys_line, s.line_delta);
    col = 1;
    return;
  }
  line = presumed_line(s.starts[i - 1].second, s.line_delta);
  col = static_cast<int>(off - s.starts[i - 1].first) + 1;
}
extern bool in_directive;
extern bool skip_wants_name;
extern bool skipping;
extern bool angled_ok;
size_t ucn_length(const char *p, const char *end);
size_t literal_length(const char *q, const char *end);
bool raw_strings();
bool skip_blanks_slow(Src &s, bool &white);

// Most tokens follow another one directly: only a blank or a '/' can start what is
// skipped.
inline bool skip_blanks(Src &s, bool &white) {
  const char *d = s.line.data();
  size_t pos = s.pos, n = s.line.size();
  if (pos < n && !char_class.may_skip[static_cast<unsigned char>(d[pos])]) return true;
  if (s.line_has_nul) return skip_blanks_slow(s, white);  // warns of them
  if (pos < n && is_blank(static_cast<unsigned char>(d[pos]))) {
    // Blanks before a token (the common case) are passed here; a comment is not.
    white = true;
    do ++pos;
    while (pos < n && is_blank(static_cast<unsigned char>(d[pos])));
    s.pos = pos;
    if (pos < n && d[pos] != '/') return true;
  }
  return skip_blanks_slow(s, white);
}

Tok lex();
inline Tok eof_tok(Kind k) {
  Tok t{};
  t.kind = k;
  t.text = "";
  t.line = src ? presumed_line(src->phys_line, src->line_delta) : 0;
  return t;
}
Tok lex();
bool lex_string_token(const std::string &text, Tok &t);

// ---------------------------------------------- defined in expand.cpp

// ============================== Token input ==========================================

// Tokens pushed back in front of the input; the top comes first. Tokens are plain
// data: a whole expansion is copied in at once.
struct TokStack {
  Tok *base = nullptr;
  size_t n = 0, cap = 0;
  bool empty() const { return n == 0; }
  Tok &top() { return base[n - 1]; }
  Tok pop() { return base[--n]; }
  void push_back(const Tok &t) {
    if (n == cap) grow(1);
    base[n++] = t;
  }
  // Room for k more tokens on top, returned for the caller to fill.
  Tok *extend(size_t k) {
    if (cap - n < k) grow(k);
    Tok *p = base + n;
    n += k;
    return p;
  }
  void grow(size_t k) {
    // The stack of pending tokens holds (and bounds) what expansions have pushed.
    check_held(k * sizeof(Tok));
    size_t want = std::max(cap * 2, n + k);
    if (want < 256) want = 256;
    Tok *bigger = static_cast<Tok *>(iso_alloc(want * sizeof(Tok)));
    if (n) memcpy(static_cast<void *>(bigger), base, n * sizeof(Tok));
    free(base);
    base = bigger;
    cap = want;
  }
};
static_assert(std::is_trivially_copyable_v<Tok>, "tokens are copied as bytes");
extern TokStack pend;
extern size_t lists_held;
[[noreturn, gnu::cold, gnu::noinline]] void refuse_expansion();

inline void check_held(size_t more) {
  if (lists_held + pend.n * sizeof(Tok) + line_arena.taken() + more > EXPANSION_HELD_MAX)
    refuse_expansion();
}

inline void hold_tokens(size_t n) {
  lists_held += n * sizeof(Tok);
  check_held(0);
}

// What was counted while it lives is no longer held when it ends: the lists of a call,
// or of a directive line, are given back by then.
struct HeldMark {
  size_t at = lists_held;
  HeldMark() = default;
  HeldMark(const HeldMark &) = delete;
  HeldMark &operator=(const HeldMark &) = delete;
  ~HeldMark() { lists_held = at; }
};

[[gnu::always_inline]] inline Tok next_raw() {
  while (!pend.empty()) {
    Tok &t = pend.top();
    if (t.kind == K_END) {
      // The expansion is used up: the macro may expand again, and a padding keeps what
      // follows from pasting onto it.
      t.macro->disabled = false;
      pend.pop();
      if (!in_directive) return make_pad(0);
      continue;
    }
    if (t.kind == K_IDENT && t.sym->macro && t.sym->macro->disabled) {
      // The name of a macro met inside its own expansion: painted, whatever reads it
      // (also the collection of arguments), and never expanded again.
      t.flags |= F_NOEXPAND;
    }
    return pend.pop();
  }
  return lex();
}
void push_back(const Tok &t);

// ============================== Expansion ============================================

void run_directive();
void run_directive_named(const Tok &d, int line);
bool expand_macro(Tok &name);
Tok next_expanded();
std::vector<Tok> expand_list(const std::vector<Tok> &in);

// ---------------------------------------------- defined in builtins.cpp
Tok text_token(Kind kind, const std::string &text, const Tok &at);
extern std::string date_text, time_text, base_file;

// ---------------------------------------------- defined in expand.cpp

bool expand_builtin(Tok &name);
void read_deferred_body(Macro &m);
bool expand_macro(Tok &name);

// ---------------------------------------------- defined in directives.cpp

// ============================== Directives ===========================================

enum Directive {
  D_NONE,
  D_DEFINE,
  D_UNDEF,
  D_INCLUDE,
  D_INCLUDE_NEXT,
  D_IMPORT,
  D_IF,
  D_IFDEF,
  D_IFNDEF,
  D_ELIF,
  D_ELIFDEF,
  D_ELIFNDEF,
  D_ELSE,
  D_ENDIF,
  D_LINE,
  D_ERROR,
  D_WARNING,
  D_PRAGMA,
  D_IDENT,
  D_SCCS,
  D_ASSERT,
  D_UNASSERT,
};
constexpr const char *directive_names[] = {
    "",        "define", "undef",   "include",  "include_next", "import",  "if",   "ifdef",
    "ifndef",  "elif",   "elifdef", "elifndef", "else",         "endif",   "line", "error",
    "warning", "pragma", "ident",   "sccs",     "assert",       "unassert"};
extern Sym *sym_defined, *sym_va_args, *sym_va_opt;
void skip_line();
void check_eol(const char *directive);

// ---------------------------------------------- defined in define.cpp
Macro *new_macro();
void release_retired();
extern uint32_t sym_collect_at;
void collect_symbols();
const char *find_two(const char *p, const char *end, char a, char b);
bool name_is_reserved(const Tok &t, const char *what);
bool always_warns(const Sym *s);
extern bool defining_predefined;

// The text of a body that is lexed when the macro is first expanded (or compared with
// a new definition), not when it is defined: most macros of the system's headers are
// never used. sysp: the system level of the defining file, which the tokens carry.
struct DeferredBody {
  char *text;
  size_t len;
  int sysp;
};
bool body_can_wait(const char *text, const char *end);
void read_deferred_body(Macro &m);
DeferredBody *defer_text(const char *s, size_t n, int sysp);
void do_define();

// ---------------------------------------------- defined in expr.cpp
void decode_chars(const char *p, const char *end, int width, bool wide,
                  std::vector<uint32_t> &chars);

// ---------------------------------------------- defined in has.cpp

// ----- The operands of #if ---------------------------------------------------------

bool find_include(const std::string &name, bool angled, bool next, std::string &path,
                  int &dir_index, int &sysp);
bool read_header_name(bool expand, std::string &name, bool &angled);
Tok has_operator(const Tok &op, Builtin b);
Tok answer_token(bool yes, const Tok &at);

// ---------------------------------------------- defined in expr.cpp
extern Sym *if_not_defined;
extern bool warn_sign_change;  // -Wall: a comparison's negative operand made unsigned
bool eval_if_line();
// The same, with the value of the expression (of no meaning after an error): for the
// tests.
bool eval_if_line(uint64_t &value, bool &is_unsigned);

// ---------------------------------------------- defined in include.cpp
extern std::vector<std::string> search_dirs;
extern size_t first_bracket_dir;  // the -iquote directories come before it
extern size_t first_system_dir;
extern std::unordered_set<std::string> &once_files;
extern std::unordered_map<std::string, Sym *> &guarded_files;

// What lstat (and stat, for a link) found for each path tried, and the real paths of
// system headers: the files do not change during the run, and a header is looked up
// many times.
struct FileFacts {
  bool exists = false;  // stat succeeds
  bool dir = false;
  bool link = false;  // the path itself is a symbolic link
  dev_t dev = 0;
  ino_t ino = 0;
  std::string key;  // device:inode (file_key), once asked for
};
bool is_readable_file(const std::string &path);
bool find_include(const std::string &name, bool angled, bool next, std::string &path,
                  int &dir_index, int &sysp);
std::string file_key(dev_t dev, ino_t ino);
extern std::vector<char *> &spare_buffers;
void push_file(FILE *f, const std::string &path, int dir_index, int sysp, int include_line,
               const FileFacts *facts = nullptr);
std::string guard_key_of(const std::string &name, int dir_index, const std::string &dir);
void do_include(bool next, bool import);
// -H: a file entered without being named (a forced include), a file left (guarded: its
// guard was found whole), and the list at the end.
void count_header(const std::string &path, const std::string &guard_key);
void note_header_left(const Src &s, bool guarded);
void report_missing_guards();

// ---------------------------------------------- defined in directives.cpp
extern size_t leave_floor;
bool do_pragma_operator(const Tok &op);

// ---------------------------------------------- defined in builtins.cpp
bool expand_builtin(Tok &name);

// ---------------------------------------------- defined in directives.cpp
void do_undef();
extern Sym *directive_syms[D_UNASSERT + 1];
void run_directive();
void run_directive_named(const Tok &d, int line);

// ---------------------------------------------- defined in builtins.cpp
void set_clock_macros();

// ---------------------------------------------- defined in include.cpp
void drop_system_duplicates();

}  // namespace iso

#endif
