// The ISO C dialect (-std=NAME): translation phases 1 to 4 of C17 with the additions
// of C23 and of GNU C that gcc accepts, written out as gcc -E writes them.
//
// The reader turns each file into logical lines (trigraphs when the standard asks for
// them, backslash-newline splices) and lexes them into preprocessing tokens; a block
// comment becomes white space, and one that runs over lines pulls the next line in.
// Tokens are values: kind, spelling, flags (white space before, first on its line,
// "paste with the next", "painted"), and the line and column they stand for.
//
// Expansion works on a stack of tokens pushed back in front of the input. A macro's
// name is replaced by its expansion followed by an end marker, and the macro is
// disabled until the marker is read again: a name of a disabled macro that is read
// meanwhile (by the rescan, or while arguments are collected) is painted and never
// expanded, wherever it goes later. An object-like macro's expansion is its body. For
// a function-like macro the arguments are collected up to the matching ')' (reading
// on past the end of enclosing expansions, which enables their macros again), each
// is fully expanded on its own as a list ended by a marker no call can read past
// (except where it is an operand of # or ##), substituted with placemarkers for empty
// operands of ##, and # and ## are applied. This is the "disabled while its expansion
// is being read" reading of 6.10.3.4 that gcc implements, so that the results agree
// with gcc's also where the standard leaves the nesting open.
//
// Why it ends: while an expansion of M is on the stack, M cannot expand, so the
// expansions stacked inside one another are all of different macros: their depth is
// at most the number of macros. Each expansion pushes a finite list, and every step
// reads one token of the innermost list or of the input; a call reads its arguments
// from the lists around it and from the input, which only makes them shorter. So the
// lists at every depth are used up after finitely many steps, and the input is
// finite. Argument expansion is the same on a finite list that ends in its marker.
//
// The writer keeps gcc's output state: line markers (# N "file" flags), blank lines
// for short gaps, the column of the first token of a line, and "padding" tokens that
// macro expansion leaves at its edges, from which it decides where a blank is needed
// so that two tokens never paste by accident.
#include "iso.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kiv.h"
#include "system.h"

// The fast paths (an expansion without ## that is not searched for it) give the same
// results as the general code beside them; building with KIV_FAST_PATHS=0 leaves them
// out, so that the tests can show that they do.
#ifndef KIV_FAST_PATHS
#define KIV_FAST_PATHS 1
#endif

namespace {

// ============================== Settings ===========================================

// A standard gcc knows by name: its __STDC_VERSION__ (0: undefined) and whether
// trigraphs are replaced.
struct StdName {
  const char *name;
  long version;
  bool trigraphs;
};
constexpr StdName std_names[] = {
    {"c89", 0, true},
    {"c90", 0, true},
    {"iso9899:1990", 0, true},
    {"iso9899:199409", 199409, true},
    {"c99", 199901, true},
    {"c9x", 199901, true},
    {"iso9899:1999", 199901, true},
    {"iso9899:199x", 199901, true},
    {"c11", 201112, true},
    {"c1x", 201112, true},
    {"iso9899:2011", 201112, true},
    {"c17", 201710, true},
    {"c18", 201710, true},
    {"iso9899:2017", 201710, true},
    {"iso9899:2018", 201710, true},
    {"c2x", 202000, true},
    {"gnu89", 0, false},
    {"gnu90", 0, false},
    {"gnu99", 199901, false},
    {"gnu9x", 199901, false},
    {"gnu11", 201112, false},
    {"gnu1x", 201112, false},
    {"gnu17", 201710, false},
    {"gnu18", 201710, false},
    {"gnu2x", 202000, false},
};

const StdName *cur_std = &std_names[22];  // gnu17, gcc's default

// The driver's settings for this run (iso_run).
int debug_mode, p_flag;
FILE *ofd;
const char *(*token_txn)(int code);

// Command-line definitions in order: 'D' or 'U' and the text.
std::vector<std::pair<char, std::string>> cmdline_macros;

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
#if defined(__SANITIZE_ADDRESS__)
#define KIV_BIG_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_BIG_FRAMES 1
#endif
#endif
// The deepest nesting the bounds allow (1000 nested __has_include, or 500 parentheses
// each after a chain of all the binary operators) takes about 1.8 MiB optimised,
// 4 MiB unoptimised, 9 MiB with gcc's sanitizers and 19 MiB with clang's.
#if defined(KIV_BIG_FRAMES)
constexpr size_t RUN_STACK = size_t{64} << 20;
constexpr size_t STACK_RESERVE = size_t{512} << 10;
#elif !defined(__OPTIMIZE__)
constexpr size_t RUN_STACK = size_t{16} << 20;
constexpr size_t STACK_RESERVE = size_t{128} << 10;
#else
constexpr size_t RUN_STACK = size_t{6} << 20;
constexpr size_t STACK_RESERVE = size_t{64} << 10;
#endif

// What a nesting may use: the bytes below stack_base, the frame where the run began,
// short of STACK_RESERVE, which the last level's own calls and the exit keep for
// themselves.
uintptr_t stack_base;
size_t stack_room = SIZE_MAX;

[[gnu::always_inline]] inline uintptr_t frame_address() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

[[gnu::always_inline]] inline bool stack_low() {
  return stack_base - frame_address() > stack_room;
}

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
// Process-wide containers are made once and never destroyed: what they hold stays
// reachable to the end, and nothing runs after the last write.
Arena &line_arena = *new Arena;  // texts of tokens read from files and made by expansion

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
Lasting lasting;

// File names (as found, or as #line gives them), one copy each for the whole run: the
// writer compares the last one it wrote with the current one.
std::unordered_set<std::string> &file_names = *new std::unordered_set<std::string>;

const char *file_name(const std::string &name) {
  return file_names.insert(name).first->c_str();
}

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

std::vector<Sym *> &sym_table = *new std::vector<Sym *>(1 << 12);  // grows as it fills
uint32_t sym_count;

uint32_t hash_bytes(const char *s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
  return h;
}

void grow_symbols() {
  std::vector<Sym *> bigger(sym_table.size() * 2);
  for (Sym *s : sym_table) {
    while (s) {
      Sym *next = s->next;
      Sym *&slot = bigger[s->hash & (bigger.size() - 1)];
      s->next = slot;
      slot = s;
      s = next;
    }
  }
  sym_table.swap(bigger);
}

// Symbols made before the input is read and their names live to the end of the run
// (a run makes a thousand or more of them): cut from the lasting blocks.
void *sym_alloc(size_t n) {
  return lasting.alloc(n, alignof(Sym));
}

char *sym_name(const char *s, size_t n) {
  char *p = static_cast<char *>(lasting.alloc(n + 1, 1));
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

constexpr uint32_t HASH_START = 2166136261u;
inline uint32_t name_hash_step(uint32_t h, unsigned char c) {
  return (h ^ c) * 16777619u;
}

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
PiecePool pieces;

// Symbols made before the input is read (directives, predefined macros, the names the
// code looks for) are pinned, and so are those of the input that a header's guard,
// #pragma push_macro or poison keeps; the others are freed by collect_symbols once
// no definition names them.
bool pin_new_symbols = true;

Sym *intern(const std::string &s);

// From C99 on gcc takes a name's extended characters, in UTF-8 or as universal
// character names, as the characters they stand for, and writes each as \UXXXXXXXX
// (one that is ASCII as itself), while # spells the name as it was written. So a
// spelling with any has the symbol of that form as its name (a name's token keeps the
// spelling as its text); the form, or empty when the spelling is it.
std::string extended_name(const char *s, size_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s), *end = p + len;
  std::string name;
  while (p < end) {
    uint32_t cp = *p;
    size_t n = 1;
    size_t ucn = cp == '\\' && end - p >= 2 ? (p[1] == 'u' ? 6 : p[1] == 'U' ? 10 : 0) : 0;
    if (ucn && static_cast<size_t>(end - p) >= ucn &&
        std::all_of(p + 2, p + ucn, [](unsigned char c) { return isxdigit(c) != 0; })) {
      n = ucn;
      std::string digits(reinterpret_cast<const char *>(p) + 2, n - 2);
      cp = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
    } else if (cp >= 0xc0) {
      size_t more = cp >= 0xf0 ? 3 : cp >= 0xe0 ? 2 : 1;
      uint32_t v = cp & (0x3f >> more);
      size_t k = 1;
      for (; k <= more && p + k < end && (p[k] & 0xc0) == 0x80; ++k) v = (v << 6) | (p[k] & 0x3f);
      if (k == more + 1) {
        cp = v;
        n = k;
      }
    }
    if (cp < 0x80 || n == 1) {  // also a byte of no UTF-8 sequence
      name += static_cast<char>(cp);
    } else {
      char ucn[16];
      snprintf(ucn, sizeof ucn, "\\U%08" PRIx32, cp);
      name += ucn;
    }
    p += n;
  }
  if (name.size() == len && memcmp(name.data(), s, len) == 0) name.clear();
  return name;
}

// Whether a name has a byte of an extended character or a universal character name.
bool has_extended(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80 || s[i] == '\\') return true;
  return false;
}

// A new symbol for a name that has none. An unpinned one is an allocation of its own
// with its name, so that collect_symbols can free it.
Sym *add_symbol(const char *s, size_t n, uint32_t h) {
  if (sym_count >= sym_table.size()) {
    grow_symbols();
  }
  ++sym_count;
  Sym *p;
  if (pin_new_symbols) {
    p = new (sym_alloc(sizeof(Sym)))
        Sym{sym_name(s, n), static_cast<uint32_t>(n), h, nullptr, 0, nullptr, false, true, false, 0,
            nullptr};
  } else {
    char *block = static_cast<char *>(pieces.take(sizeof(Sym) + n + 1));
    char *name = block + sizeof(Sym);
    memcpy(name, s, n);
    name[n] = '\0';
    p = new (block) Sym{
        name, static_cast<uint32_t>(n), h, nullptr, 0, nullptr, false, false, false, 0, nullptr};
  }
  Sym *&slot = sym_table[h & (sym_table.size() - 1)];
  p->next = slot;
  slot = p;
  if (cur_std->version >= 199901 && has_extended(s, n)) {
    std::string name = extended_name(s, n);
    if (!name.empty()) {
      // Both stay: a body's token may hold the spelling, and the spelling names the form.
      p->pinned = true;
      p->canon = intern(name);
      p->canon->pinned = true;
    }
  }
  return p;
}

// The symbol of a name whose hash_bytes is h.
inline Sym *intern_hashed(const char *s, size_t n, uint32_t h) {
  for (Sym *p = sym_table[h & (sym_table.size() - 1)]; p; p = p->next) {
    if (p->hash == h && p->len == n && memcmp(p->name, s, n) == 0) return p;
  }
  return add_symbol(s, n, h);
}
Sym *intern(const char *s, size_t n) {
  return intern_hashed(s, n, hash_bytes(s, n));
}
Sym *intern(const char *s) {
  return intern(s, strlen(s));
}
Sym *intern(const std::string &s) {
  return intern(s.data(), s.size());
}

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
  uint8_t sub;  // K_PAD: its source; F_SYS: the system level of the macro's header (0: none)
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

bool is_blank(unsigned char c) {
  return char_class.blank[c];
}

// Whether c may start a name; only the fast scan of skipped lines asks.
[[maybe_unused]] bool is_ident_start(unsigned char c) {
  return char_class.lead[c] == LEAD_IDENT || char_class.lead[c] == LEAD_PREFIX;
}
bool is_ident_char(unsigned char c) {
  return char_class.part[c];
}

bool is_punct(const Tok &t, Punct p) {
  return t.kind == K_PUNCT && t.punct == p;
}

Tok make_pad(uint8_t source) {
  Tok t{};
  t.text = "";
  t.kind = K_PAD;
  t.sub = source;
  return t;
}

// The padding whose source is the token t.
Tok pad_from(const Tok &t) {
  return make_pad((t.flags & F_WHITE) ? 2 : 1);
}

std::string spell(const Tok &t) {
  return std::string(t.text, t.len);
}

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
void give_deferred(DeferredBody *d);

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
PushedMacros &pushed_macros = *new PushedMacros;
// Definitions replaced or removed: kept while an expansion in progress may read them,
// released by release_retired when none is.
std::vector<Macro *> &retired_macros = *new std::vector<Macro *>;

void retire(Sym *name) {
  if (name->macro) retired_macros.push_back(name->macro);
  name->macro = nullptr;
}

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

std::vector<Src *> &srcs = *new std::vector<Src *>;  // include stack; back() is being read
Src *src;

// Where the first token of the line last begun outside a call's arguments stands: gcc
// goes back to it after a _Pragma.
int head_line, head_col;

constexpr size_t READ_BLOCK = 1 << 16;

// One conditional group.
struct Cond {
  int line;
  bool taken;    // a group of this #if has been taken
  bool in_else;  // #else seen
  const char *directive;
};
std::vector<Cond> conds;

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

int diag_line() {
  return src ? src->starts.empty() ? presumed_line(src->phys_line, src->line_delta)
                                   : presumed_line(src->starts[0].second, src->line_delta)
             : 0;
}

int cur_line_override = 0;  // line to report instead of the current one (0: none)

void set_position() {
  if (!src) return;
  c_fname = const_cast<char *>(src->name);
  c_lineno = cur_line_override ? cur_line_override : diag_line();
}

void iso_error(const std::string &msg) {
  set_position();
  cerror(msg.c_str());
}

void iso_warn(const std::string &msg) {
  if (src && src->sysp) return;  // gcc is silent about system headers
  set_position();
  cwarn(msg.c_str());
}

// Also for running out of memory, so it makes no string of its own.
[[noreturn]] void iso_fatal(const char *msg) {
  set_position();
  cfatal(msg);
}

[[noreturn]] void iso_fatal(const std::string &msg) {
  iso_fatal(msg.c_str());
}

// Allocation for this dialect: a failure ends the run as the driver's does, at the
// position being read here.
void *iso_alloc(size_t n) {
  void *p = malloc(n ? n : 1);
  if (!p) iso_fatal("Preprocessor out of memory");
  return p;
}

void report_out_of_memory() {
  iso_fatal("Preprocessor out of memory");
}

// ============================== Output ===============================================

// The output block: written out whenever it holds OUT_BLOCK bytes or more.
constexpr size_t OUT_BLOCK = 1 << 16;
char out_buf[2 * OUT_BLOCK];
size_t out_len;

// A failed write ends the run at once, at the line being read: the output is not what
// the input asks for, and writing on would only fail again.
[[noreturn, gnu::cold]] void refuse_output() {
  ofd = nullptr;
  out_len = 0;
  iso_fatal("Cannot write output file");
}

void out_flush() {
  if (out_len && ofd && fwrite(out_buf, 1, out_len, ofd) != out_len) refuse_output();
  out_len = 0;
}

// After a fatal error, what was made up to it is written as it stands (the run has
// failed already).
void write_rest() {
  if (out_len && ofd) fwrite(out_buf, 1, out_len, ofd);
  out_len = 0;
}
[[gnu::always_inline]] inline void out_char(char c) {
  out_buf[out_len++] = c;
  if (out_len >= OUT_BLOCK) out_flush();
}
// Most texts are a few bytes: copied in at most two fixed-size moves (that overlap),
// which read nothing outside [s, s+n).
inline void out_mem(const char *s, size_t n) {
  char *d = out_buf + out_len;
  if (n <= 16) {
    if (n >= 8) {
      memcpy(d, s, 8);
      memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
      memcpy(d, s, 4);
      memcpy(d + n - 4, s + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
  } else if (n < OUT_BLOCK) {
    memcpy(d, s, n);
  } else {
    out_flush();
    if (ofd && fwrite(s, 1, n, ofd) != n) refuse_output();
    return;
  }
  out_len += n;
  if (out_len >= OUT_BLOCK) out_flush();
}
void out_str(const char *s) {
  out_mem(s, strlen(s));
}
void out_string(const std::string &s) {
  out_mem(s.data(), s.size());
}

// A file name as gcc writes it between quotes in a marker.
void out_quoted_name(const char *s) {
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '\\' || c == '"') {
      out_char('\\');
      out_char(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      // Three octal digits.
      out_char('\\');
      out_char(static_cast<char>('0' + (c >> 6)));
      out_char(static_cast<char>('0' + ((c >> 3) & 7)));
      out_char(static_cast<char>('0' + (c & 7)));
    } else {
      out_char(static_cast<char>(c));
    }
  }
}

// A number in decimal.
void out_number(unsigned v) {
  char num[16];
  char *end = num + sizeof num, *p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out_mem(p, static_cast<size_t>(end - p));
}

// ----- The text writer: gcc's state of the output --------------------------------

struct PrevTok {
  bool valid = false;
  Kind kind = K_EOF;
  Punct punct = P_NONE;
  char first = 0;
};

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
Printer pr;

// -T: one blank between tokens, indentation by brace depth.
int brace_depth;

void print_line(int line, const char *file, int sysp, const char *flags) {
  if (pr.printed) out_char('\n');
  pr.printed = false;
  if (p_flag) return;
  pr.src_line = line;
  pr.src_file = file;
  out_str("# ");
  out_number(static_cast<uint32_t>(line));
  out_str(" \"");
  out_quoted_name(file);
  out_char('"');
  out_str(flags);
  if (sysp == 2)
    out_str(" 3 4");
  else if (sysp == 1)
    out_str(" 3");
  out_char('\n');
}

// Whether two file names are the same. Names are kept once each (file_name), so that
// the same text is mostly the same pointer.
bool same_file(const char *a, const char *b) {
#if KIV_FAST_PATHS
  if (a == b) return true;
#endif
  return strcmp(a, b) == 0;
}

// Brings the output to line `line` of `file`: blank lines for a short gap, else a marker.
bool maybe_print_line(int line, const char *file, int sysp) {
  if (pr.printed) {
    out_char('\n');
    pr.src_line = line_after(pr.src_line, 1);
    pr.printed = false;
  }
  // In gcc's unsigned arithmetic, where the end of the gap wraps too.
  uint32_t to = static_cast<uint32_t>(line), at = static_cast<uint32_t>(pr.src_line);
  if (!p_flag && !debug_mode && to >= at && to < at + 8 && same_file(file, pr.src_file)) {
    for (; to > at; ++at) out_char('\n');
    pr.src_line = line;
    return false;
  }
  print_line(line, file, sysp, "");
  return !p_flag;
}

// The first token of a source line: ends the output line and indents to its column.
bool do_line_change(const Tok &t, int sysp) {
  if (debug_mode) {
    // The dump has a marker for every change of line and no filler.
    if (!p_flag && (t.line != pr.src_line || !same_file(src->name, pr.src_file)))
      print_line(t.line, src->name, sysp, "");
    pr.prev.valid = false;
    return false;
  }
  bool marker = maybe_print_line(t.line, src->name, sysp);
  pr.prev.valid = false;
  pr.source = 0;
  pr.printed = true;
  if (!alltok) {
    for (int i = 0; i < brace_depth && i < 10; ++i) out_char('\t');
    return marker;
  }
  if (!debug_mode)
    for (int spaces = t.col - 2; spaces > 0; --spaces) out_char(' ');
  return marker;
}

// A number spelled only with characters of identifiers (gcc separates only such a
// number from a name before it).
bool spelled_as_name(const Tok &t) {
  for (uint32_t i = 0; i < t.len; ++i)
    if (!is_ident_char(static_cast<unsigned char>(t.text[i]))) return false;
  return true;
}

// A string or character literal without a prefix.
bool plain_literal(const Tok &t) {
  return (t.kind == K_CHAR || t.kind == K_STRING) && (t.text[0] == '"' || t.text[0] == '\'');
}

// Whether two adjacent tokens would read back as different tokens without a blank.
bool would_paste(const PrevTok &a, const Tok &b) {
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

// The code the token dump shows for a token.
int dump_code(const Tok &t) {
  switch (t.kind) {
    case K_IDENT: {
      const token_trans *k = is_ckey(t.text, t.len);
      return k ? k->token : TK_WORD;
    }
    case K_NUMBER: {
      bool hex = t.len > 1 && t.text[0] == '0' && (t.text[1] == 'x' || t.text[1] == 'X');
      for (uint32_t i = 0; i < t.len; ++i) {
        char c = t.text[i];
        if (c == '.' || (!hex && (c == 'e' || c == 'E')) || (hex && (c == 'p' || c == 'P')))
          return TK_FLT;
      }
      return TK_NUM;
    }
    case K_CHAR:
      return TK_QUOT;
    case K_STRING:
      return TK_STR;
    case K_PUNCT: {
      if (t.len == 1) return static_cast<unsigned char>(t.text[0]);
      const token_trans *op = is_ctok(t.text, t.len);
      return op ? op->token : -2;
    }
    default:
      return t.len == 1 ? static_cast<unsigned char>(t.text[0]) : -2;
  }
}

void dump_token(const Tok &t) {
  const char *name = (t.kind == K_CHAR || t.kind == K_STRING) && debug_mode == 1
                         ? "Quoted string"
                         : token_txn(dump_code(t));
  out_str(name);
  for (size_t n = strlen(name); n < 16; ++n) out_char(' ');
  out_char(':');
  if ((t.kind == K_CHAR || t.kind == K_STRING) && debug_mode == 1) {
    // A literal whole and as it is spelled, as the described dialects show one.
    out_char(' ');
    out_mem(t.text, t.len);
    out_char('\n');
    return;
  }
  out_str(" '");
  for (uint32_t i = 0; i < t.len; ++i) {
    unsigned char c = static_cast<unsigned char>(t.text[i]);
    static constexpr char controls[] = "\n\t\v\b\r\f\a";
    static constexpr char letters[] = "ntvbrfa";
    if (isprint(c) && c != '\'' && c != '\\') {
      out_char(static_cast<char>(c));
    } else if (const char *p = c ? strchr(controls, c) : nullptr) {
      out_char('\\');
      out_char(letters[p - controls]);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out_str(hex);
    }
  }
  out_str("'\n");
}

// Whether a raw string has run over lines, so that the writer looks for its newlines.
bool tokens_over_lines;

// A raw string that runs over lines leaves the output on its last line.
[[gnu::noinline]] void count_raw_lines(const Tok &t) {
  for (const char *p = t.text, *end = p + t.len;
       (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))); ++p)
    if (pr.src_line < INT_MAX) ++pr.src_line;
}

// A token of the output stream, paddings included.
void write_token(const Tok &t) {
  if (t.kind == K_PAD) {
    pr.avoid_paste = true;
    if (pr.source == 0 || (pr.source != 2 && t.sub == 0)) pr.source = t.sub;
    return;
  }
  if (debug_mode) {
    pr.avoid_paste = false;
    pr.source = 0;
    dump_token(t);
    return;
  }
  if (!alltok) {
    if (is_punct(t, P_CLOSE_BRACE)) --brace_depth;
    if (pr.prev.valid) out_char(' ');
    if (is_punct(t, P_OPEN_BRACE)) ++brace_depth;
  } else if (pr.avoid_paste) {
    int source = pr.source;
    if (source == 0) source = (t.flags & F_WHITE) ? 2 : 1;
    if (!p_flag && t.line != pr.src_line) {
      // After a call that spanned lines: back to the line the token stands on.
      pr.line_marker_emitted = do_line_change(t, (t.flags & F_SYS) ? t.sub : src->sysp);
      out_char(' ');
      pr.printed = true;
    } else if (source == 2 || (pr.prev.valid && would_paste(pr.prev, t)) ||
               (!pr.prev.valid && is_punct(t, P_HASH))) {
      out_char(' ');
    }
  } else if (t.flags & F_WHITE) {
    if (!p_flag && t.line != pr.src_line) {
      pr.line_marker_emitted = do_line_change(t, (t.flags & F_SYS) ? t.sub : src->sysp);
      out_char(' ');
      pr.printed = true;
    } else {
      out_char(' ');
    }
  }
  pr.avoid_paste = false;
  pr.source = 0;
  pr.prev.valid = true;
  pr.prev.kind = t.kind;
  pr.prev.punct = t.punct;
  pr.prev.first = t.len ? t.text[0] : 0;
  bool sys = (t.flags & F_SYS) ? t.sub != 0 : src->sysp != 0;
  bool from_builtin = (t.flags & F_BUILTIN) && t.kind != K_IDENT;
  if (!p_flag && alltok && !pr.line_marker_emitted && !from_builtin && pr.prev_was_system != sys) {
    do_line_change(t, (t.flags & F_SYS) ? t.sub : src->sysp);
    pr.prev_was_system = sys;
  }
  const char *text = t.text;
  uint32_t len = t.len;
  if ((t.flags & F_SPELLED) && t.kind == K_IDENT) {
    text = t.sym->name;
    len = t.sym->len;
  }
  out_mem(text, len);
  if (tokens_over_lines && (t.kind == K_STRING || t.kind == K_OTHER)) count_raw_lines(t);
  pr.line_marker_emitted = false;
  pr.printed = true;
}

void line_change(const Tok &t) {
  do_line_change(t, src->sysp);
}

// A #pragma or #ident line passed on; text is what follows the '#'.
void write_directive_line(int line, const std::string &text) {
  maybe_print_line(line, src->name, src->sysp);
  out_char('#');
  out_string(text);
  out_char('\n');
  pr.printed = false;
  pr.src_line = line_after(pr.src_line, 1);
}

void file_change_enter(int include_line, const char *parent_name, int parent_sysp) {
  if (p_flag) return;
  maybe_print_line(include_line, parent_name, parent_sysp);
  print_line(1, src->name, src->sysp, " 1");
}

// ============================== Reading lines ========================================

size_t find_odd(Src &s);

bool fill_buffer(Src &s) {
  if (s.eof) return false;
  if (s.buf_pos > 0) {
    memmove(s.buf, s.buf + s.buf_pos, s.buf_len - s.buf_pos);
    s.buf_len -= s.buf_pos;
    s.buf_pos = 0;
  }
  s.next_query = SIZE_MAX;
  s.next_cr = s.next_nul = SIZE_MAX;
  size_t got = fread(s.buf + s.buf_len, 1, READ_BLOCK, s.f);
  s.buf_len += got;
  s.buf[s.buf_len] = '\0';  // ends a view of a last line that has no newline
  find_odd(s);
  if (got == 0) {
    s.eof = true;
    return false;
  }
  return true;
}

// Offset of the first byte c at or after the read position of the block (buf_len:
// none), kept in `next` (SIZE_MAX: not known), so that one search serves all the lines
// before the one that has it.
[[gnu::always_inline]] inline size_t next_in_block(Src &s, size_t &next, char c) {
  if (next == SIZE_MAX || next < s.buf_pos) {
    const void *q = memchr(s.buf + s.buf_pos, c, s.buf_len - s.buf_pos);
    next = q ? static_cast<size_t>(static_cast<const char *>(q) - s.buf) : s.buf_len;
  }
  return next;
}

size_t find_odd(Src &s) {
  s.next_odd = std::min(next_in_block(s, s.next_cr, '\r'), next_in_block(s, s.next_nul, '\0'));
  return s.next_odd;
}

// Whether the block holds a '\r' or a NUL from the read position to offset `at`: most
// files have none, and most blocks of the others none for many lines.
inline bool odd_before(Src &s, size_t at) {
  if (s.next_odd >= at) return false;
  return (s.next_odd >= s.buf_pos ? s.next_odd : find_odd(s)) < at;
}

// The end of the physical line that starts at the read position: its newline, or a
// carriage return that no newline follows (a line end, as gcc reads one); null when the
// block holds neither.
[[gnu::always_inline]] inline const char *find_line_end(Src &s) {
  const char *start = s.buf + s.buf_pos;
  const char *nl = static_cast<const char *>(memchr(start, '\n', s.buf_len - s.buf_pos));
  size_t cr = next_in_block(s, s.next_cr, '\r');
  size_t lim = nl ? static_cast<size_t>(nl - s.buf) : s.buf_len;
  if (cr + 1 < lim || (!nl && cr + 1 == s.buf_len && s.eof)) return s.buf + cr;
  return nl;
}

// Takes the physical line [start, start + n) of the block, whose line end is at
// start + n, and goes past its line end.
inline void take_physical(Src &s, const char *start, size_t n, bool in_pieces) {
  size_t keep = n;
  if (keep && start[keep - 1] == '\r') {
    --keep;
    s.cut = true;
  }
  if (cur_std->trigraphs) {
    // One search for '?' serves all the lines before the one that has it.
    if (s.next_query == SIZE_MAX || s.next_query < s.buf_pos) {
      const char *q = static_cast<const char *>(memchr(start, '?', s.buf_len - s.buf_pos));
      s.next_query = q ? static_cast<size_t>(q - s.buf) : s.buf_len;
    }
    s.line_has_query = in_pieces || s.next_query < s.buf_pos + keep;
  }
  s.line.append(start, keep);
  s.buf_pos += n + 1;
  ++s.phys_line;
}

// read_physical when the block holds no newline: reads on.
bool read_physical_slow(Src &s) {
  bool in_pieces = false;  // part of the line was taken before its newline was found
  for (;;) {
    const char *start = s.buf + s.buf_pos;
    if (const char *nl = find_line_end(s)) {
      s.line_has_nul = true;  // perhaps: no need to look
      take_physical(s, start, static_cast<size_t>(nl - start), in_pieces);
      return true;
    }
    s.line_has_query = true;
    s.line_has_nul = true;
    if (s.buf_len - s.buf_pos >= READ_BLOCK) {
      // A line longer than a block: take what there is and read on.
      in_pieces = true;
      s.line.append(start, s.buf_len - s.buf_pos);
      s.buf_pos = s.buf_len;
    }
    size_t before = s.buf_len - s.buf_pos;
    s.line.detach();
    if (!fill_buffer(s)) {
      if (before == 0 && s.buf_pos == s.buf_len) {
        // Nothing left: the last line had its newline, or the file is empty.
        return false;
      }
      if (const char *cr = find_line_end(s)) {
        s.line_has_nul = true;
        take_physical(s, s.buf + s.buf_pos, static_cast<size_t>(cr - (s.buf + s.buf_pos)),
                      in_pieces);
        return true;
      }
      s.line.append(s.buf + s.buf_pos, s.buf_len - s.buf_pos);
      if (!s.line.empty() && s.line.back() == '\r') s.line.pop_back();
      s.buf_pos = s.buf_len;
      ++s.phys_line;
      return true;
    }
  }
}

// read_physical for a line with a '\r' or a NUL, whose newline the block holds.
[[gnu::noinline]] bool read_odd_physical(Src &s) {
  const char *start = s.buf + s.buf_pos;
  const char *end = find_line_end(s);
  s.line_has_nul |= next_in_block(s, s.next_nul, '\0') < static_cast<size_t>(end - s.buf);
  take_physical(s, start, static_cast<size_t>(end - start), false);
  return true;
}

// Appends one physical line (without its newline) to s.line; false at the end of the file.
inline bool read_physical(Src &s) {
  if (!s.buf) return false;
  const char *start = s.buf + s.buf_pos;
  const char *nl = static_cast<const char *>(memchr(start, '\n', s.buf_len - s.buf_pos));
  if (!nl) return read_physical_slow(s);
  if (odd_before(s, static_cast<size_t>(nl - s.buf))) return read_odd_physical(s);
  take_physical(s, start, static_cast<size_t>(nl - start), false);
  return true;
}

// Offset of the first "ab" at or after `from` in `line`, or npos.
size_t find_pair(const Line &line, size_t from, char a, char b) {
  const char *base = line.data(), *end = base + line.size();
  for (const char *p = base + from; p + 1 < end;) {
    p = static_cast<const char *>(memchr(p, a, static_cast<size_t>(end - 1 - p)));
    if (!p) break;
    if (p[1] == b) return static_cast<size_t>(p - base);
    ++p;
  }
  return std::string::npos;
}

// Phase 1: the nine trigraphs, from offset `from` on.
void replace_trigraphs(Line &text, size_t from) {
  static constexpr char tri_from[] = "=(/)'<!>-";
  static constexpr char tri_to[] = "#[\\]^{|}~";
  size_t q = find_pair(text, from, '?', '?');
  if (q == std::string::npos) return;
  std::string &line = text.own();
  size_t w = q;
  for (size_t r = q; r < line.size();) {
    if (line[r] == '?' && r + 2 < line.size() && line[r + 1] == '?') {
      const char *p = strchr(tri_from, line[r + 2]);
      if (p && line[r + 2]) {
        line[w++] = tri_to[p - tri_from];
        r += 3;
        continue;
      }
    }
    line[w++] = line[r++];
  }
  line.resize(w);
  text.sync();
}

// Phases 1 and 2 for one more logical line appended to s.line; false at the end.
bool append_logical(Src &s) {
  size_t from = s.line.size();
  s.cut = false;
  if (!read_physical(s)) return false;
  s.starts.emplace_back(from, s.phys_line);
  for (;;) {
    if (cur_std->trigraphs && s.line_has_query) {
      size_t before = s.line.size();
      replace_trigraphs(s.line, from);
      if (s.line.size() != before) s.cut = true;
    }
    size_t end = s.line.size();
    if (end == from) return true;
    char last = s.line[end - 1];
    if (last != ' ' && last != '\t' && last != '\\') return true;
    size_t b = end;
    while (b > from && (s.line[b - 1] == ' ' || s.line[b - 1] == '\t')) --b;
    if (b == from || s.line[b - 1] != '\\') return true;
    if (b != end) {
      cur_line_override = presumed_line(s.phys_line, s.line_delta);
      iso_warn("backslash and newline separated by space");
      cur_line_override = 0;
    }
    s.line.resize(b - 1);
    s.cut = true;
    from = s.line.size();
    if (b != end) s.blank_splices.push_back(from);
    if (!read_physical(s)) {
      cur_line_override = presumed_line(s.phys_line, s.line_delta);
      iso_warn("backslash-newline at end of file");
      cur_line_override = 0;
      return true;
    }
    s.starts.emplace_back(from, s.phys_line);
  }
}

bool next_line(Src &s) {
  s.line.clear();
  s.starts.clear();
  s.blank_splices.clear();
  s.line_has_nul = false;
  s.pos = 0;
  s.bol = true;
  s.have_line = append_logical(s);
  return s.have_line;
}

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

// ============================== The lexer ============================================

bool in_directive;  // a directive line is being read: its end is K_EOL
bool lex_quiet;
bool skip_wants_name;  // in a skipped group, the word after '#' is needed     // lexing a text made
                       // by ## or _Pragma: no warnings
bool skipping;         // inside a skipped group: no diagnostics, no texts kept
bool angled_ok;        // #include may take <...> as one token

// Length of a universal character name at p, or 0.
size_t ucn_length(const char *p, const char *end) {
  if (p + 1 >= end || p[0] != '\\' || (p[1] != 'u' && p[1] != 'U')) return 0;
  size_t n = p[1] == 'u' ? 4 : 8;
  if (static_cast<size_t>(end - p) < n + 2) return 0;
  for (size_t i = 0; i < n; ++i)
    if (!isxdigit(static_cast<unsigned char>(p[2 + i]))) return 0;
  return n + 2;
}

struct PunctSpelling {
  const char *text;
  Punct code;
};
// Longest first within each first character.
constexpr PunctSpelling punct_table[] = {
    {"%:%:", P_PASTE},     {">>=", P_RSHIFT_EQ},   {"<<=", P_LSHIFT_EQ},  {"...", P_ELLIPSIS},
    {"->", P_DEREF},       {"++", P_PLUS_PLUS},    {"--", P_MINUS_MINUS}, {"<<", P_LSHIFT},
    {">>", P_RSHIFT},      {"<=", P_LESS_EQ},      {">=", P_GREATER_EQ},  {"==", P_EQ_EQ},
    {"!=", P_NOT_EQ},      {"&&", P_AND_AND},      {"||", P_OR_OR},       {"*=", P_MULT_EQ},
    {"/=", P_DIV_EQ},      {"%=", P_MOD_EQ},       {"+=", P_PLUS_EQ},     {"-=", P_MINUS_EQ},
    {"&=", P_AND_EQ},      {"^=", P_XOR_EQ},       {"|=", P_OR_EQ},       {"##", P_PASTE},
    {"<:", P_OPEN_SQUARE}, {":>", P_CLOSE_SQUARE}, {"<%", P_OPEN_BRACE},  {"%>", P_CLOSE_BRACE},
    {"%:", P_HASH},        {"[", P_OPEN_SQUARE},   {"]", P_CLOSE_SQUARE}, {"(", P_OPEN_PAREN},
    {")", P_CLOSE_PAREN},  {"{", P_OPEN_BRACE},    {"}", P_CLOSE_BRACE},  {".", P_DOT},
    {"&", P_AND},          {"*", P_MULT},          {"+", P_PLUS},         {"-", P_MINUS},
    {"~", P_COMPL},        {"!", P_NOT},           {"/", P_DIV},          {"%", P_MOD},
    {"<", P_LESS},         {">", P_GREATER},       {"^", P_XOR},          {"|", P_OR},
    {"?", P_QUERY},        {":", P_COLON},         {";", P_SEMICOLON},    {"=", P_EQ},
    {",", P_COMMA},        {"#", P_HASH},
};

// The punctuator at p (n bytes available): its code and length, or 0.
// The punctuators by their first byte, longest first.
struct PunctIndex {
  std::vector<std::pair<const PunctSpelling *, size_t>> by_first[256];
  PunctIndex() {
    for (const PunctSpelling &ps : punct_table)
      by_first[static_cast<unsigned char>(ps.text[0])].emplace_back(&ps, strlen(ps.text));
  }
};
const PunctIndex &punct_index = *new PunctIndex;

size_t match_punct(const char *p, size_t n, Punct &code, const char *&text) {
  for (const auto &entry : punct_index.by_first[static_cast<unsigned char>(*p)]) {
    size_t len = entry.second;
    const char *spelling = entry.first->text;
    size_t k = 1;  // the first byte chose the list
    while (k < len && k < n && p[k] == spelling[k]) ++k;
    if (k == len) {
      code = entry.first->code;
      text = entry.first->text;
      return len;
    }
  }
  return 0;
}

// Length of a character constant or string literal whose quote is at q, or 0 when it is
// not closed on the line.
size_t literal_length(const char *q, const char *end) {
  char quote = *q;
  for (const char *p = q + 1; p < end; ++p) {
    if (*p == '\\' && p + 1 < end) {
      ++p;
      continue;
    }
    if (*p == quote) return static_cast<size_t>(p + 1 - q);
  }
  return 0;
}

// gcc's prefixes per standard: u, U and u8 from C11 (GNU C from gnu99), u8 character
// constants from C2X, raw strings only in GNU C from gnu99.
bool unicode_literals() {
  return cur_std->version >= 201112 || (!cur_std->trigraphs && cur_std->version >= 199901);
}
bool raw_strings() {
  return !cur_std->trigraphs && cur_std->version >= 199901;
}

// Length of the encoding prefix at p (L, and u, U, u8 where they are prefixes), or 0.
size_t encoding_prefix(const char *p, const char *end) {
  if (*p == 'L') return 1;
  if ((*p != 'u' && *p != 'U') || !unicode_literals()) return 0;
  return *p == 'u' && p + 1 < end && p[1] == '8' ? 2 : 1;
}

// Length of a string or character prefix at p followed by a quote, 0 for the quote
// itself, or SIZE_MAX when p does not start a literal.
size_t literal_prefix(const char *p, const char *end) {
  if (p < end && (*p == '"' || *p == '\'')) return 0;
  size_t n = encoding_prefix(p, end);
  if (n == 0) return SIZE_MAX;
  if (p + n < end && (p[n] == '"' || p[n] == '\'')) {
    if (n == 2 && p[n] == '\'' && cur_std->version < 202000) return SIZE_MAX;
    return n;
  }
  return SIZE_MAX;
}

// A warning about offset `at` of the logical line. gcc gives these also in skipped
// groups.
void warn_at(const Src &s, size_t at, const char *msg) {
  if (lex_quiet) return;
  int line_no, col;
  position_of(s, at, line_no, col);
  cur_line_override = line_no;
  iso_warn(msg);
  cur_line_override = 0;
}

// Skips white space and comments; sets white when there was any. False when the logical
// line is used up (a block comment may pull in further lines).
bool skip_blanks_slow(Src &s, bool &white) {
  for (;;) {
    const char *p = s.line.data() + s.pos, *end = s.line.data() + s.line.size();
    if (p < end && is_blank(static_cast<unsigned char>(*p))) {
      white = true;
      const char *from = p;
      bool nul = false;
      do nul |= *p++ == '\0';
      while (p < end && is_blank(static_cast<unsigned char>(*p)));
      if (nul) warn_at(s, static_cast<size_t>(from - s.line.data()), "null character(s) ignored");
    }
    s.pos = static_cast<size_t>(p - s.line.data());
    if (p + 1 < end && p[0] == '/' && p[1] == '/') {
      s.pos = s.line.size();
      white = true;
      return false;
    }
    if (p + 1 < end && p[0] == '/' && p[1] == '*') {
      white = true;
      size_t from = s.pos + 2;
      for (;;) {
        size_t close = find_pair(s.line, from, '*', '/');
        if (close != std::string::npos) {
          s.pos = close + 2;
          break;
        }
        // The comment runs on into the next line, which takes the place of this one:
        // what stood before the comment has been read, and the comment so far is of no
        // more use (a '*' ending this line and a '/' beginning the next end nothing).
        // The first start stays, as the line that diagnostics name.
        std::pair<size_t, int> first = s.starts[0];
        s.line.clear();
        s.starts.assign(1, first);
        s.blank_splices.clear();
        s.pos = 0;
        from = 0;
        if (!append_logical(s)) {
          if (!skipping) iso_error("unterminated comment");
          s.pos = s.line.size();
          return false;
        }
      }
      continue;
    }
    return p < end;
  }
}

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

// Makes the token of text [b, b+n) of the line, with its position.
[[gnu::always_inline]] inline Tok make_tok(Src &s, Kind kind, size_t b, size_t n, bool white,
                                           uint32_t hash = 0) {
  Tok t{};
  t.kind = kind;
  t.flags = white ? F_WHITE : 0;
  if (s.bol) t.flags |= F_BOL;
  s.bol = false;
  position_of(s, b, t.line, t.col);
  if (skipping) {
    t.text = "";
    t.len = 0;
    if (kind == K_IDENT && skip_wants_name) {
      t.sym = intern_hashed(s.line.data() + b, n, hash);
      t.text = t.sym->name;
      t.len = t.sym->len;
    }
    return t;
  }
  if (kind == K_IDENT) {
    t.sym = intern_hashed(s.line.data() + b, n, hash);
    t.text = t.sym->name;
    t.len = t.sym->len;
    if (t.sym->canon) {
      t.sym = t.sym->canon;
      t.flags |= F_SPELLED;
    }
  } else if (kind != K_PUNCT) {
    char *p = line_arena.alloc(n + 1);
    memcpy(p, s.line.data() + b, n);
    p[n] = '\0';
    t.text = p;
    t.len = static_cast<uint32_t>(n);
  }
  return t;
}

Tok eof_tok(Kind k) {
  Tok t{};
  t.kind = k;
  t.text = "";
  t.line = src ? presumed_line(src->phys_line, src->line_delta) : 0;
  return t;
}

// A string or character literal at p, whose quote is at p + pre (a prefix before it).
Tok lex_literal(Src &s, const char *p, const char *end, size_t pre, bool white) {
  size_t b = s.pos;
  char quote = p[pre];
  size_t n = literal_length(p + pre, end);
  if (n) {
    if (s.line_has_nul && memchr(p, '\0', pre + n))
      warn_at(s, b, "null character(s) preserved in literal");
    s.pos = b + pre + n;
    return make_tok(s, quote == '"' ? K_STRING : K_CHAR, b, pre + n, white);
  }
  // Unterminated: the rest of the line is one token (gcc warns, or errs for #include).
  if (!skipping && !lex_quiet) {
    std::string msg = "missing terminating ";
    msg += quote;
    msg += " character";
    int line_no, col;
    position_of(s, b, line_no, col);
    cur_line_override = line_no;
    iso_warn(msg);
    cur_line_override = 0;
  }
  s.pos = s.line.size();
  return make_tok(s, K_OTHER, b, s.pos - b, white);
}

// The offset of the quote of a raw string's prefix at p ([L|u|U|u8]R"), or 0.
size_t raw_prefix(const char *p, const char *end) {
  size_t n = encoding_prefix(p, end);
  return end - p > static_cast<ptrdiff_t>(n + 1) && p[n] == 'R' && p[n + 1] == '"' ? n + 1 : 0;
}

// What a raw string's delimiter may hold: the basic characters but blanks, '(', ')'
// and '\'.
bool is_delimiter_char(unsigned char c) {
  return isalnum(c) || (c && strchr("_{}[]#<>%:;.?*+-/^&|~!=,\"'", c));
}

void raw_error(const Src &s, size_t at, const std::string &msg) {
  if (skipping || lex_quiet) return;
  int line_no, col;
  position_of(s, at, line_no, col);
  cur_line_override = line_no;
  iso_error(msg);
  cur_line_override = 0;
}

// A raw string at p, whose quote is at p + quote: R"delim( ... )delim" with its
// prefix. Its text is what the file holds: the splices of phase 2 are undone, and
// outside directives it runs on over lines. After a bad delimiter it is, as gcc has it,
// an other token that runs to the next quote.
Tok lex_raw(Src &s, const char *p, const char *end, size_t quote, bool white) {
  size_t b = s.pos;
  const char *d = p + quote + 1, *q = d;
  bool bad = false;
  for (; q < end && *q != '(' && !bad; ++q) {
    size_t at = static_cast<size_t>(q - s.line.data());
    unsigned char c = static_cast<unsigned char>(*q);
    bad = true;
    if (q - d == 16)
      raw_error(s, at, "raw string delimiter longer than 16 characters");
    else if (!is_delimiter_char(c))
      raw_error(
          s, at,
          std::string("invalid character '") + static_cast<char>(c) + "' in raw string delimiter");
    else
      bad = false;
  }
  if (q == end && !bad) {
    raw_error(s, static_cast<size_t>(q - s.line.data()),
              "invalid new-line in raw string delimiter");
    bad = true;
  }
  Tok t = make_tok(s, bad ? K_OTHER : K_STRING, b, 0, white);
  std::string close = "\"";
  size_t min_len = quote + 2;
  if (!bad) {
    close = ")" + std::string(d, static_cast<size_t>(q - d)) + '"';
    min_len = static_cast<size_t>(q - p) + 1 + close.size();
  }
  // The text so far, splices put back, up to offset i of the logical line.
  std::string text;
  size_t i = b, splice = 1;
  for (;;) {
    const Line &line = s.line;
    for (; i < line.size(); ++i) {
      while (splice < s.starts.size() && s.starts[splice].first <= i) {
        size_t at = s.starts[splice].first;
        if (at > b) {
          // gcc writes one blank for the blanks of a splice.
          const std::vector<size_t> &blanks = s.blank_splices;
          bool blank = std::find(blanks.begin(), blanks.end(), at) != blanks.end();
          text += blank ? "\\ \n" : "\\\n";
        }
        ++splice;
      }
      text += line[i];
      if (line[i] == '"' && text.size() >= min_len &&
          text.compare(text.size() - close.size(), close.size(), close) == 0) {
        s.pos = i + 1;
        break;
      }
    }
    if (i < line.size()) break;
    if (in_directive || skipping) {
      // Not closed on a directive's line: the rest of the line, as gcc has it.
      raw_error(s, b, "unterminated raw string");
      s.pos = line.size();
      t.kind = K_OTHER;
      text.assign(line.data() + b, line.size() - b);
      break;
    }
    // The next line takes the place of this one; what the string holds is copied.
    text += '\n';
    tokens_over_lines = true;
    s.line.clear();
    s.starts.clear();
    s.blank_splices.clear();
    s.pos = 0;
    i = 0;
    splice = 1;
    b = 0;
    if (!append_logical(s)) {
      cur_line_override = t.line;
      if (!lex_quiet) iso_error("unterminated raw string");
      cur_line_override = 0;
      s.have_line = false;
      return lex();
    }
  }
  if (!skipping) {
    char *copy = line_arena.alloc(text.size() + 1);
    memcpy(copy, text.c_str(), text.size() + 1);
    t.text = copy;
    t.len = static_cast<uint32_t>(text.size());
  }
  return t;
}

// An identifier at p (its universal character names included).
inline Tok lex_ident(Src &s, const char *line, const char *p, const char *end, bool white) {
  size_t b = s.pos;
  const char *q = p;
  uint32_t h = HASH_START;
  for (;;) {
    // The line's string ends in a NUL, which is no part of a name.
    unsigned char c = static_cast<unsigned char>(*q);
    while (is_ident_char(c)) {
      h = name_hash_step(h, c);
      c = static_cast<unsigned char>(*++q);
    }
    if (size_t u = (c == '\\' && q < end) ? ucn_length(q, end) : 0) {
      for (size_t k = 0; k < u; ++k) h = name_hash_step(h, static_cast<unsigned char>(*q++));
    } else {
      break;
    }
  }
  s.pos = static_cast<size_t>(q - line);
  return make_tok(s, K_IDENT, b, s.pos - b, white, h);
}

// A pp-number at p.
Tok lex_number(Src &s, const char *line, const char *p, const char *end, bool white) {
  size_t b = s.pos;
  const char *q = p + 1;
  for (;;) {
    if (q < end && (*q == 'e' || *q == 'E' || *q == 'p' || *q == 'P') && q + 1 < end &&
        (q[1] == '+' || q[1] == '-')) {
      q += 2;
    } else if (q < end && (is_ident_char(static_cast<unsigned char>(*q)) || *q == '.')) {
      ++q;
    } else if (q + 1 < end && *q == '\'' && cur_std->version >= 202000 &&
               is_ident_char(static_cast<unsigned char>(q[1]))) {
      q += 2;
    } else if (size_t u = ucn_length(q, end)) {
      q += u;
    } else {
      break;
    }
  }
  s.pos = static_cast<size_t>(q - line);
  return make_tok(s, K_NUMBER, b, s.pos - b, white);
}

// A punctuator at p, or any other byte standing alone (a UTF-8 sequence stays together).
Tok lex_punct(Src &s, const char *p, const char *end, bool white) {
  size_t b = s.pos;
  Punct code;
  const char *text;
  if (size_t n = match_punct(p, static_cast<size_t>(end - p), code, text)) {
    s.pos = b + n;
    Tok t = make_tok(s, K_PUNCT, b, 0, white);
    t.punct = code;
    t.text = text;
    t.len = static_cast<uint32_t>(n);
    return t;
  }
  unsigned char c = static_cast<unsigned char>(*p);
  size_t n = 1;
  if (c >= 0xc0)
    while (b + n < s.line.size() && (static_cast<unsigned char>(p[n]) & 0xc0) == 0x80) ++n;
  s.pos = b + n;
  return make_tok(s, K_OTHER, b, n, white);
}

// The next preprocessing token of the current file.
Tok lex() {
  Src &s = *src;
  bool white = false;
  for (;;) {
    if (!s.have_line || s.pos >= s.line.size()) {
      if (in_directive) return eof_tok(K_EOL);
      if (!next_line(s)) return eof_tok(K_EOF);
      white = false;
    }
    if (skip_blanks(s, white)) break;
    if (in_directive) return eof_tok(K_EOL);
    s.have_line = false;
  }
  const char *line = s.line.data();
  const char *p = line + s.pos, *end = line + s.line.size();
  unsigned char c = static_cast<unsigned char>(*p);

  if (angled_ok && c == '<') {
    const char *close = static_cast<const char *>(memchr(p, '>', static_cast<size_t>(end - p)));
    if (close) {
      size_t b = s.pos;
      s.pos = static_cast<size_t>(close + 1 - line);
      return make_tok(s, K_HEADER, b, s.pos - b, white);
    }
  }
  switch (char_class.lead[c]) {
    case LEAD_PREFIX: {
      size_t pre = literal_prefix(p, end);
      if (pre != SIZE_MAX && (p[pre] == '"' || p[pre] == '\''))
        return lex_literal(s, p, end, pre, white);
      if (raw_strings())
        if (size_t quote = raw_prefix(p, end)) return lex_raw(s, p, end, quote, white);
      return lex_ident(s, line, p, end, white);
    }
    case LEAD_IDENT:
      return lex_ident(s, line, p, end, white);
    case LEAD_QUOTE:
      return lex_literal(s, p, end, 0, white);
    case LEAD_DIGIT:
      return lex_number(s, line, p, end, white);
    case LEAD_DOT:
      if (p + 1 < end && isdigit(static_cast<unsigned char>(p[1])))
        return lex_number(s, line, p, end, white);
      break;
    case LEAD_BACKSLASH:
      if (ucn_length(p, end)) return lex_ident(s, line, p, end, white);
      break;
    default:
      break;
  }
  return lex_punct(s, p, end, white);
}

// Lexes one token from a string (for ## and _Pragma); false unless it is exactly one.
bool lex_string_token(const std::string &text, Tok &t) {
  Src tmp;
  tmp.eof = true;
  tmp.name = src ? src->name : "";
  tmp.line = text;
  tmp.have_line = true;
  // A fatal error met meanwhile (the arena past its bound) names the line being read.
  tmp.starts.emplace_back(0, src ? diag_line() : 1);
  Src *saved = src;
  bool saved_dir = in_directive, saved_angled = angled_ok;
  src = &tmp;
  in_directive = true;
  angled_ok = false;
  lex_quiet = true;
  bool white = false;
  bool ok = false;
  if (skip_blanks(tmp, white) && tmp.pos == 0) {
    t = lex();
    white = false;
    ok = tmp.pos == tmp.line.size() && t.kind != K_EOL;
  }
  src = saved;
  in_directive = saved_dir;
  angled_ok = saved_angled;
  lex_quiet = false;
  return ok;
}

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
TokStack pend;
int expand_depth;

// Bytes of the token lists that the expansions in progress hold, counted where lists
// grow by a token or by a list; with the pending tokens and the line arena, what
// EXPANSION_HELD_MAX bounds.
size_t lists_held;

[[noreturn, gnu::cold, gnu::noinline]] void refuse_expansion() {
  iso_fatal("Macro expansion too large");
}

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

Tok arg_end_marker() {
  Tok t = eof_tok(K_EOF);
  t.sub = 1;
  return t;
}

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

void push_back(const Tok &t) {
  pend.push_back(t);
}

void push_tokens(const std::vector<Tok> &v) {
  Tok *d = pend.extend(v.size());
  for (size_t i = v.size(); i-- > 0;) *d++ = v[i];
}

// ============================== Expansion ============================================

void run_directive();
void run_directive_named(const Tok &d, int line);
bool expand_macro(Tok &name);

// The next token with macros expanded, for arguments and #if lines (no directives).
Tok next_expanded() {
  for (;;) {
    Tok t = next_raw();
    if (t.kind == K_IDENT && !(t.flags & F_NOEXPAND) && t.sym->macro && expand_macro(t)) continue;
    return t;
  }
}

// Token lists are taken from here and given back, so that expansions seldom allocate.
std::vector<std::vector<Tok>> &list_pool = *new std::vector<std::vector<Tok>>;

std::vector<Tok> take_list() {
  if (list_pool.empty()) return {};
  std::vector<Tok> v = std::move(list_pool.back());
  list_pool.pop_back();
  return v;
}

void give_list(std::vector<Tok> &v) {
  v.clear();
  if (v.capacity() && v.capacity() <= (1 << 14) && list_pool.size() < 256)
    list_pool.push_back(std::move(v));
}

// The same for the lists of a call's arguments and for the flags of which of them are
// expanded: one of each per call that is being expanded.
using ArgLists = std::vector<std::vector<Tok>>;
std::vector<ArgLists> &args_pool = *new std::vector<ArgLists>;
std::vector<std::vector<uint8_t>> &flags_pool = *new std::vector<std::vector<uint8_t>>;

ArgLists take_args() {
  if (args_pool.empty()) return {};
  ArgLists v = std::move(args_pool.back());
  args_pool.pop_back();
  return v;
}

void give_args(ArgLists &v) {
  for (auto &a : v) give_list(a);
  v.clear();
  if (v.capacity() && args_pool.size() < 64) args_pool.push_back(std::move(v));
}

std::vector<uint8_t> take_flags(size_t n) {
  std::vector<uint8_t> v;
  if (!flags_pool.empty()) {
    v = std::move(flags_pool.back());
    flags_pool.pop_back();
  }
  v.assign(n, 0);
  return v;
}

void give_flags(std::vector<uint8_t> &v) {
  if (v.capacity() && flags_pool.size() < 64) flags_pool.push_back(std::move(v));
}

// Fully expands a list on its own (an argument before substitution).
std::vector<Tok> expand_list(const std::vector<Tok> &in) {
  std::vector<Tok> result = take_list();
  result.reserve(in.size() + 8);
  push_back(arg_end_marker());
  push_tokens(in);
  for (;;) {
    Tok t = next_expanded();
    if (t.kind == K_EOF && t.sub == 1) break;
    result.push_back(t);
    hold_tokens(1);
  }
  return result;
}

// The token after a function-like macro's name, skipping paddings; when it is not '(',
// it is put back behind one padding that stands for those skipped.
bool next_is_paren(Tok &paren) {
  bool have_pad = false;
  Tok pad{};
  for (;;) {
    Tok t = next_raw();
    if (t.kind == K_PAD) {
      if (!have_pad || pad.sub == 0 || (pad.sub != 2 && t.sub == 0)) {
        pad = t;
        have_pad = true;
      }
      continue;
    }
    if (is_punct(t, P_OPEN_PAREN)) {
      paren = t;
      return true;
    }
    push_back(t);
    if (have_pad) push_back(pad);
    return false;
  }
}

// Reads the arguments of a call up to its ')'; false (after the error) when the input
// ends first.
bool collect_args(const Macro &m, std::vector<std::vector<Tok>> &args, Tok &rparen) {
  args.clear();
  args.push_back(take_list());
  int depth = 0;
  size_t nparams = m.params.size();
  for (;;) {
    Tok t = next_raw();
    if (t.kind == K_EOF || t.kind == K_EOL) {
      iso_error("unterminated argument list invoking macro \"" + std::string(m.name->name) + "\"");
      push_back(t);
      return false;
    }
    if (t.flags & F_BOL) {
      if (is_punct(t, P_HASH) && !in_directive) {
        run_directive();
        continue;
      }
      t.flags = static_cast<uint8_t>((t.flags & ~F_BOL) | F_WHITE);
    }
    if (t.kind == K_PAD && args.back().empty()) continue;
    if (t.kind == K_PUNCT) {
      if (t.punct == P_OPEN_PAREN) {
        ++depth;
      } else if (t.punct == P_CLOSE_PAREN) {
        if (depth == 0) {
          rparen = t;
          break;
        }
        --depth;
      } else if (t.punct == P_COMMA && depth == 0 && !(m.variadic && args.size() == nparams)) {
        args.push_back(take_list());
        continue;
      }
    }
    args.back().push_back(t);
    hold_tokens(1);
  }
  for (auto &a : args)
    while (!a.empty() && a.back().kind == K_PAD) a.pop_back();
  return true;
}

// The text of a string literal that spells the tokens (the # operator).
Tok stringize(const std::vector<Tok> &arg, size_t from, size_t to) {
  std::string s = "\"";
  int source = 0;
  int backslashes = 0;
  for (size_t i = from; i < to; ++i) {
    const Tok &t = arg[i];
    if (t.kind == K_PAD) {
      if (source == 0 || (source != 2 && t.sub == 0)) source = t.sub;
      continue;
    }
    if (s.size() > 1) {
      if (source == 0) source = (t.flags & F_WHITE) ? 2 : 1;
      if (source == 2) s += ' ';
    }
    source = 0;
    if (t.kind == K_STRING || t.kind == K_CHAR) {
      for (uint32_t k = 0; k < t.len; ++k) {
        if (t.text[k] == '\n') {
          s += "\\n";  // in a raw string
          continue;
        }
        if (t.text[k] == '"' || t.text[k] == '\\') s += '\\';
        s += t.text[k];
      }
    } else {
      s.append(t.text, t.len);
    }
    check_held(s.size());
    if (t.kind == K_OTHER && t.len == 1 && t.text[0] == '\\')
      ++backslashes;
    else
      backslashes = 0;
  }
  if (backslashes & 1) {
    iso_warn("invalid string literal, ignoring final '\\'");
    s.pop_back();
  }
  s += '"';
  Tok r{};
  r.kind = K_STRING;
  char *p = line_arena.alloc(s.size() + 1);
  memcpy(p, s.c_str(), s.size() + 1);
  r.text = p;
  r.len = static_cast<uint32_t>(s.size());
  return r;
}

// Glues two tokens (the ## operator); false when they do not make one token.
bool paste(const Tok &lhs, const Tok &rhs, Tok &result) {
  // What ## makes is held too (a name it makes lives on in the symbols): a chain that
  // pastes a token to itself at every call doubles it.
  check_held(size_t{lhs.len} + rhs.len + 1);
  std::string text = spell(lhs);
  if (is_punct(lhs, P_DIV) && !is_punct(rhs, P_EQ)) text += ' ';
  text += spell(rhs);
  Tok t;
  if (!lex_string_token(text, t) || (t.kind == K_OTHER && t.len > 1)) {
    iso_error("pasting \"" + spell(lhs) + "\" and \"" + spell(rhs) +
              "\" does not give a valid preprocessing token");
    return false;
  }
  t.flags = static_cast<uint8_t>((lhs.flags & (F_WHITE | F_SYS)) | (rhs.flags & F_PASTE) |
                                 (t.flags & F_SPELLED));
  t.sub = lhs.sub;
  t.line = lhs.line;
  t.col = lhs.col;
  result = t;
  return true;
}

struct CallArgs {
  const std::vector<std::vector<Tok>> *raw;
  std::vector<std::vector<Tok>> expanded;
  std::vector<uint8_t> done;
};

#if KIV_FAST_PATHS
// Whether a list holds a name that expand_list could expand (painting leaves a name of
// a macro that is not flagged as never expanded).
bool may_expand(const std::vector<Tok> &v) {
  for (const Tok &t : v)
    if (t.kind == K_IDENT && t.sym->macro && !(t.flags & F_NOEXPAND)) return true;
  return false;
}
#endif

const std::vector<Tok> &expanded_arg(CallArgs &ca, int i) {
  static const std::vector<Tok> omitted;  // a variable argument left out
  if (i >= static_cast<int>(ca.raw->size())) return omitted;
  const std::vector<Tok> &raw = (*ca.raw)[i];
#if KIV_FAST_PATHS
  // An argument without a name that could expand is its own expansion.
  if (!may_expand(raw)) return raw;
#endif
  if (!ca.done[i]) {
    ca.expanded[i] = expand_list(raw);
    ca.done[i] = 1;
  }
  return ca.expanded[i];
}

// The last token of buf that is not a padding, or null.
Tok *last_real(std::vector<Tok> &buf, size_t floor) {
  for (size_t i = buf.size(); i-- > floor;)
    if (buf[i].kind != K_PAD) return &buf[i];
  return nullptr;
}

bool va_opt_present(const Macro &m, CallArgs &ca) {
  int last = static_cast<int>(m.params.size()) - 1;
  if (last < 0 || last >= static_cast<int>(ca.raw->size())) return false;
  for (const Tok &t : expanded_arg(ca, last))
    if (t.kind != K_PAD) return true;
  return false;
}

// gcc expands the argument of every parameter that is no operand of # or ##, in the order
// they stand, before it substitutes: also one that only a __VA_OPT__ left out uses, as
// __COUNTER__ shows. Without __VA_OPT__, substitution meets them in that order itself.
void expand_used_args(const Macro &m, CallArgs &ca) {
  for (size_t i = 0; i < m.body.size(); ++i) {
    const Tok &s = m.body[i];
    if (s.kind == K_PARAM && !(s.flags & (F_STRINGIFY | F_PASTE)) &&
        !(i > 0 && (m.body[i - 1].flags & F_PASTE)))
      expanded_arg(ca, s.param);
  }
}

// Substitutes the arguments into body[from, to) (6.10.3.1), leaving ## to be done.
// Returns whether the region ends in a placemarker (an empty operand of ##).
bool substitute(const Macro &m, CallArgs &ca, size_t from, size_t to, std::vector<Tok> &buf,
                bool in_va_opt) {
  const std::vector<Tok> &body = m.body;
  size_t region_start = buf.size();
  bool placemarker = false;
  for (size_t i = from; i < to; ++i) {
    const Tok &s = body[i];
    bool left_placemarker = placemarker;
    placemarker = false;
    bool after_paste = i > 0 && (body[i - 1].flags & F_PASTE);
    if (s.flags & F_VAOPT) {
      // __VA_OPT__(...): its contents when the variable argument has tokens, padded
      // on both sides like an argument.
      size_t close = static_cast<size_t>(s.param);
      if (i != 0 && !after_paste) buf.push_back(pad_from(s));
      std::vector<Tok> inner;
      bool inner_placemarker = false;
      if (va_opt_present(m, ca)) inner_placemarker = substitute(m, ca, i + 2, close, inner, true);
      placemarker = false;
      while (!inner.empty() && inner.back().kind == K_PAD && inner.back().sub == 0)
        inner.pop_back();
      if (s.flags & F_STRINGIFY) {
        // gcc places the string where the input has been read to (the ')' of the call),
        // not at the macro's name.
        Tok str = stringize(inner, 0, inner.size());
        str.flags |= F_PLACED;
        if (src) position_of(*src, src->pos ? src->pos - 1 : 0, str.line, str.col);
        inner.assign(1, str);
      } else if (inner.empty() && after_paste) {
        if (Tok *l = last_real(buf, 0)) l->flags = static_cast<uint8_t>(l->flags & ~F_PASTE);
      }
      hold_tokens(inner.size());
      buf.insert(buf.end(), inner.begin(), inner.end());
      if (body[close].flags & F_PASTE) {
        if (!inner.empty() && !inner_placemarker) buf.back().flags |= F_PASTE;
      } else if (!(s.flags & F_STRINGIFY)) {
        // (gcc pads no string of #__VA_OPT__ after it: what follows is not set apart.)
        buf.push_back(make_pad(0));
      }
      i = close;
      continue;
    }
    if (s.kind != K_PARAM) {
      buf.push_back(s);
      continue;
    }
    int ai = s.param;
    static const std::vector<Tok> none;
    const std::vector<Tok> &raw = ai < static_cast<int>(ca.raw->size()) ? (*ca.raw)[ai] : none;
    // At the start of __VA_OPT__ no padding is left.
    bool at_start = in_va_opt && buf.size() == region_start;
    bool first_in_body = i == 0;
    if (s.flags & F_STRINGIFY) {
      if (!first_in_body && !after_paste && !at_start) buf.push_back(pad_from(s));
      Tok str = stringize(raw, 0, raw.size());
      str.flags = static_cast<uint8_t>(s.flags & F_PASTE);
      buf.push_back(str);
      if (!(s.flags & F_PASTE)) buf.push_back(make_pad(0));
      continue;
    }
    if ((s.flags & F_PASTE) || after_paste) {
      placemarker = raw.empty() && (!after_paste || left_placemarker);
      if (!first_in_body && !after_paste && !at_start) buf.push_back(pad_from(s));
      if (after_paste) {
        Tok *l = last_real(buf, 0);
        bool is_va = m.variadic && ai == static_cast<int>(m.params.size()) - 1;
        // A variable argument that is itself the left operand of ## pastes as any other.
        if (l && is_punct(*l, P_COMMA) && is_va && l->flags & F_PASTE && !(s.flags & F_PASTE)) {
          // GNU: the comma before an omitted variable argument goes, and in the gnu
          // modes also before an empty one that is the only argument of the macro.
          bool omitted = ai >= static_cast<int>(ca.raw->size()) ||
                         (!cur_std->trigraphs && m.params.size() == 1 && raw.empty());
          if (omitted) {
            buf.erase(buf.begin() + (l - buf.data()));
          } else {
            l->flags = static_cast<uint8_t>(l->flags & ~F_PASTE);
          }
        } else if (raw.empty() && l && !left_placemarker) {
          l->flags = static_cast<uint8_t>((l->flags & ~F_PASTE) | (s.flags & F_PASTE));
        }
      }
      size_t before = buf.size();
      hold_tokens(raw.size());
      buf.insert(buf.end(), raw.begin(), raw.end());
      if (buf.size() > before) {
        if (after_paste) {
          // The first token of the right operand loses its own blank to the ##.
        }
        if (s.flags & F_PASTE) {
          if (Tok *l = last_real(buf, before)) l->flags |= F_PASTE;
        }
      }
      if (!(s.flags & F_PASTE)) buf.push_back(make_pad(0));
      continue;
    }
    const std::vector<Tok> &exp = expanded_arg(ca, ai);
    size_t k = 0;
    if (at_start) {
      while (k < exp.size() && exp[k].kind == K_PAD && exp[k].sub == 0) ++k;
    }
    if (!first_in_body && !at_start) buf.push_back(pad_from(s));
    hold_tokens(exp.size() - k);
    buf.insert(buf.end(), exp.begin() + static_cast<std::ptrdiff_t>(k), exp.end());
    buf.push_back(make_pad(0));
  }
  return placemarker;
}

// Applies the ## operators of a substituted list.
std::vector<Tok> paste_all(std::vector<Tok> &buf) {
  std::vector<Tok> out_list = take_list();
  hold_tokens(buf.size());
  out_list.reserve(buf.size());
  for (size_t i = 0; i < buf.size(); ++i) {
    Tok t = buf[i];
    if (t.kind == K_PAD || !(t.flags & F_PASTE)) {
      out_list.push_back(t);
      continue;
    }
    // Before the result, a padding from its first operand (gcc's after a paste).
    out_list.push_back(pad_from(t));
    while (t.flags & F_PASTE) {
      size_t j = i + 1;
      while (j < buf.size() && buf[j].kind == K_PAD) ++j;
      if (j >= buf.size()) {
        t.flags = static_cast<uint8_t>(t.flags & ~F_PASTE);
        break;
      }
      Tok r;
      if (!paste(t, buf[j], r)) {
        t.flags = static_cast<uint8_t>(t.flags & ~F_PASTE);
        i = j - 1;
        break;
      }
      t = r;
      i = j;
    }
    out_list.push_back(t);
    // The result stands alone, as if it were an expansion of its own.
    out_list.push_back(make_pad(0));
  }
  return out_list;
}

std::string file_string(const char *name) {
  std::string s = "\"";
  for (const char *p = name; *p; ++p) {
    if (*p == '"' || *p == '\\') s += '\\';
    s += *p;
  }
  return s + "\"";
}

Tok text_token(Kind kind, const std::string &text, const Tok &at) {
  Tok t{};
  t.kind = kind;
  char *p = line_arena.alloc(text.size() + 1);
  memcpy(p, text.c_str(), text.size() + 1);
  t.text = p;
  t.len = static_cast<uint32_t>(text.size());
  t.line = at.line;
  t.col = at.col;
  return t;
}

int counter;
std::string date_text, time_text, base_file;

bool expand_builtin(Tok &name);
void read_deferred_body(Macro &m);

// Pushes an expansion in front of the input: a padding for the name, the tokens, and the
// end that enables the macro again (next_raw); the macro is disabled meanwhile.
void push_expansion(const Tok &name, Macro *m, const std::vector<Tok> &tokens) {
  Tok end = eof_tok(K_END);
  end.macro = m;
  size_t n = tokens.size();
  Tok *d = pend.extend(n + 1 + (in_directive ? 0 : 1));
  *d++ = end;
  for (size_t i = n; i-- > 0;) {
    Tok &t = *d++;
    t = tokens[i];
    if (t.kind != K_PAD) {
      // A placed token keeps its place in this expansion only: substituted into another
      // macro's body, it stands at that macro's name.
      if (!(t.flags & F_PLACED)) {
        t.line = name.line;
        t.col = name.col;
      }
      t.flags = static_cast<uint8_t>(t.flags & ~(F_BOL | F_PASTE | F_PLACED));
    }
  }
  if (!in_directive) *d = pad_from(name);
  m->disabled = true;
}

// Replaces a macro name by its expansion in front of the input; false when it is not
// expanded after all (a function-like name without arguments, a painted name).
bool expand_macro(Tok &name) {
  Macro *m = name.sym->macro;
  if (m->disabled) {
    // Its own name inside its expansion: painted, never to be expanded again.
    name.flags |= F_NOEXPAND;
    return false;
  }
  // The operands of _Pragma and of the __has_ operators are expanded as they are read,
  // so that these nest as calls do.
  if (expand_depth >= EXPAND_DEPTH_MAX || stack_low())
    iso_fatal("macro expansion nested too deeply");
  if (m->builtin) {
    ++expand_depth;
    bool done = expand_builtin(name);
    --expand_depth;
    return done;
  }
  if (m->deferred) read_deferred_body(*m);
  if (!m->funlike && !m->pastes) {
    push_expansion(name, m, m->body);
    return true;
  }
  HeldMark mark;
  Tok paren;
  if (m->funlike && !next_is_paren(paren)) return false;
  std::vector<Tok> buf = take_list();
  if (!m->funlike) {
    buf.assign(m->body.begin(), m->body.end());
  } else {
    ArgLists args = take_args();
    Tok rparen;
    ++expand_depth;
    bool ok = collect_args(*m, args, rparen);
    --expand_depth;
    if (!ok) return false;
    size_t want = m->params.size();
    if (args.size() == 1 && args[0].empty() && want == 0) args.clear();
    if (args.size() < want && !(m->variadic && args.size() + 1 == want)) {
      iso_error("macro \"" + std::string(m->name->name) + "\" requires " + std::to_string(want) +
                " arguments, but only " + std::to_string(args.size()) + " given");
      return false;
    }
    if (args.size() > want) {
      iso_error("macro \"" + std::string(m->name->name) + "\" passed " +
                std::to_string(args.size()) + " arguments, but takes just " + std::to_string(want));
      return false;
    }
    CallArgs ca{&args, take_args(), take_flags(args.size())};
    ca.expanded.resize(args.size());
    ++expand_depth;
    if (m->va_opt) expand_used_args(*m, ca);
    substitute(*m, ca, 0, m->body.size(), buf, false);
    --expand_depth;
    give_args(args);
    give_args(ca.expanded);
    give_flags(ca.done);
  }
  bool pastes = false;
#if KIV_FAST_PATHS
  // Only a body's ## marks a token to be pasted: arguments never carry the mark.
  if (m->pastes)
#endif
    for (const Tok &t : buf)
      if (t.flags & F_PASTE) {
        pastes = true;
        break;
      }
  if (pastes) {
    std::vector<Tok> pasted = paste_all(buf);
    give_list(buf);
    buf = std::move(pasted);
  }
  push_expansion(name, m, buf);
  give_list(buf);
  return true;
}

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

Sym *sym_defined, *sym_va_args, *sym_va_opt;

// Reads the rest of a directive line, unexpanded.
std::vector<Tok> rest_of_line() {
  std::vector<Tok> v;
  for (Tok t = lex(); t.kind != K_EOL; t = lex()) v.push_back(t);
  return v;
}

void skip_line() {
  for (Tok t = lex(); t.kind != K_EOL; t = lex()) {
  }
}

// Warns once about text after a directive that takes no more.
void check_eol(const char *directive) {
  Tok t = lex();
  if (t.kind == K_EOL) return;
  iso_warn(std::string("extra tokens at end of #") + directive + " directive");
  skip_line();
}

// The spelling of a token list as gcc prints a directive's text: one blank where the
// source had white space.
std::string spell_list(const std::vector<Tok> &v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].kind == K_PAD) continue;
    if (i && (v[i].flags & F_WHITE)) s += ' ';
    s.append(v[i].text, v[i].len);
  }
  return s;
}

// ----- #define ---------------------------------------------------------------------

// Records of released definitions, for new ones.
std::vector<Macro *> &spare_macros = *new std::vector<Macro *>;

Macro *new_macro() {
  if (!spare_macros.empty()) {
    Macro *m = spare_macros.back();
    spare_macros.pop_back();
    return new (m) Macro;
  }
  return new (lasting.alloc(sizeof(Macro), alignof(Macro))) Macro;
}

// Frees the definitions that were replaced or removed, when nothing can read them: the
// caller knows that no expansion is in progress and no argument list is being read.
// A definition that #pragma push_macro keeps, or that is in place again after
// pop_macro, stays. Without this a long input that defines and removes macros as it
// goes would hold every body it ever saw.
void release_retired() {
  std::vector<Macro *> &list = retired_macros;
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::vector<Macro *> keep;
  for (auto &entry : pushed_macros)
    for (Macro *m : entry.second) keep.push_back(m);
  std::sort(keep.begin(), keep.end());
  for (Macro *m : list) {
    if (m->name->macro == m || std::binary_search(keep.begin(), keep.end(), m)) continue;
    if (m->deferred) give_deferred(m->deferred);
    free(m->texts);
    m->~Macro();
    spare_macros.push_back(m);
  }
  list.clear();
}

// Frees the symbols that nothing lasting names: no definition in place or saved by
// push_macro (its name, parameters and the names of its body), no directive, poison
// or pin. The caller knows that no token is held anywhere else: no expansion is in
// progress, no argument list or directive is being read, and the definitions replaced
// have been released. A long input with ever new names (each file its own functions,
// variables and macros) then keeps only the names in use. Runs when the symbols have
// doubled since the last time, so that its cost stays in step with the input.
#ifdef KIV_COLLECT_OFTEN
uint32_t sym_collect_at = 0;
#else
uint32_t sym_collect_at = 1 << 14;
#endif
uint32_t sym_epoch;

void mark_macro(const Macro *m, uint32_t epoch) {
  m->name->mark = epoch;
  for (Sym *p : m->params) p->mark = epoch;
  for (const Tok &t : m->body)
    if (t.kind == K_IDENT || t.kind == K_PARAM) t.sym->mark = epoch;
}

void collect_symbols() {
  release_retired();
  uint32_t epoch = ++sym_epoch;
  for (Sym *head : sym_table)
    for (Sym *p = head; p; p = p->next)
      if (p->macro) mark_macro(p->macro, epoch);
  for (auto &entry : pushed_macros) {
    entry.first->mark = epoch;
    for (Macro *m : entry.second)
      if (m) mark_macro(m, epoch);
  }
  for (Sym *&head : sym_table) {
    Sym **link = &head;
    while (Sym *p = *link) {
      if (!p->pinned && p->mark != epoch && !p->macro && !p->directive && !p->poisoned) {
        *link = p->next;
        --sym_count;
        pieces.give(p, sizeof(Sym) + p->len + 1);
      } else {
        link = &p->next;
      }
    }
  }
#ifdef KIV_COLLECT_OFTEN
  sym_collect_at = sym_count + 64;  // sanitizer builds: collect all the time
#else
  sym_collect_at = std::max<uint32_t>(1 << 14, 2 * sym_count);
#endif
}

// A record that was never installed: its lists and texts are freed, its storage kept
// for the next definition.
void drop_macro(Macro *m) {
  free(m->texts);
  m->~Macro();
  spare_macros.push_back(m);
}

// Shortcuts beside the general code of the directives; a build with KIV_FAST_PATHS=0
// leaves them out, so that the two builds can be compared.
#ifndef KIV_FAST_PATHS
#define KIV_FAST_PATHS 1
#endif

#if KIV_FAST_PATHS
// The first "ab" in [p, end), or null.
const char *find_two(const char *p, const char *end, char a, char b) {
  while (p + 1 < end) {
    p = static_cast<const char *>(memchr(p, a, static_cast<size_t>(end - 1 - p)));
    if (!p) return nullptr;
    if (p[1] == b) return p;
    ++p;
  }
  return nullptr;
}
#endif

bool same_body(const Macro &a, const Macro &b) {
  if (a.funlike != b.funlike || a.variadic != b.variadic || a.params != b.params ||
      a.body.size() != b.body.size())
    return false;
  for (size_t i = 0; i < a.body.size(); ++i) {
    const Tok &x = a.body[i], &y = b.body[i];
    if (x.kind != y.kind || x.len != y.len || memcmp(x.text, y.text, x.len) != 0 ||
        x.param != y.param || (x.flags & ~F_SYS) != (y.flags & ~F_SYS))
      return false;
  }
  return true;
}

// Copies the texts of a body into storage of its own.
void keep_body(Macro &m) {
  size_t total = 0;
  for (const Tok &t : m.body)
    if (t.kind != K_IDENT && t.kind != K_PUNCT && t.kind != K_PARAM) total += t.len + 1;
  char *store = total ? static_cast<char *>(iso_alloc(total)) : nullptr;
  free(m.texts);
  m.texts = store;
  for (Tok &t : m.body) {
    if (t.kind == K_IDENT || t.kind == K_PUNCT || t.kind == K_PARAM) continue;
    memcpy(store, t.text, t.len);
    store[t.len] = '\0';
    t.text = store;
    store += t.len + 1;
  }
}

bool name_is_reserved(const Tok &t, const char *what) {
  if (t.kind != K_IDENT) {
    iso_error(t.kind == K_EOL ? std::string("no macro name given in #") + what + " directive"
                              : "macro names must be identifiers");
    return true;
  }
  if (t.sym == sym_defined) {
    iso_error("\"" + spell(t) + "\" cannot be used as a macro name");
    return true;
  }
  return false;
}

// As gcc, a redefinition or #undef of these is warned about even when nothing changes:
// the builtins marked so and the standard's __STDC_ names, all but the three that C++
// programs define to ask <stdint.h> and <inttypes.h> for more.
bool always_warns(const Sym *s) {
  if (s->warns) return true;
  if (s->len < 7 || memcmp(s->name, "__STDC_", 7) != 0) return false;
  return strcmp(s->name, "__STDC_FORMAT_MACROS") != 0 &&
         strcmp(s->name, "__STDC_LIMIT_MACROS") != 0 &&
         strcmp(s->name, "__STDC_CONSTANT_MACROS") != 0;
}

void install_macro(Macro *m) {
  Macro *old = m->name->macro;
  if (old && old->deferred) read_deferred_body(*old);
  if (old && m->deferred) read_deferred_body(*m);
  if (old && (old->builtin || always_warns(m->name) || !same_body(*old, *m)))
    iso_warn("\"" + std::string(m->name->name) + "\" redefined");
  retire(m->name);
  m->name->macro = m;
}

// Reads a parameter list after its '(' (6.10.3): names, a last "..." or "name...";
// false after an error, with the rest of the line consumed.
bool read_macro_params(Macro &m) {
  auto fail = [](const std::string &msg, const Tok &t) {
    iso_error(msg);
    if (t.kind != K_EOL) skip_line();
    return false;
  };
  Tok t = lex();
  if (is_punct(t, P_CLOSE_PAREN)) return true;
  for (;;) {
    bool named = false;
    if (t.kind == K_IDENT) {
      if (t.sym == sym_va_args)
        iso_warn("__VA_ARGS__ can only appear in the expansion of a C99 variadic macro");
      for (Sym *p : m.params)
        if (p == t.sym) return fail("duplicate macro parameter \"" + spell(t) + "\"", t);
      m.params.push_back(t.sym);
      named = true;
      t = lex();
    } else if (!is_punct(t, P_ELLIPSIS)) {
      return fail(t.kind == K_EOL ? "expected parameter name before end of line"
                                  : "expected parameter name, found \"" + spell(t) + "\"",
                  t);
    }
    if (is_punct(t, P_ELLIPSIS)) {
      m.variadic = true;
      if (!named) m.params.push_back(sym_va_args);
      t = lex();
      if (!is_punct(t, P_CLOSE_PAREN)) return fail("expected ')' after \"...\"", t);
      return true;
    }
    if (is_punct(t, P_CLOSE_PAREN)) return true;
    if (!is_punct(t, P_COMMA))
      return fail(t.kind == K_EOL ? "expected ')' before end of line"
                                  : "expected ',' or ')', found \"" + spell(t) + "\"",
                  t);
    t = lex();
  }
}

// Storage for the parameters and the body of the definition being read.
std::vector<Sym *> &params_scratch = *new std::vector<Sym *>;
std::vector<Tok> &body_scratch = *new std::vector<Tok>;

// Reads the body of a definition from the lexer into m.body, from its first token t on:
// parameters marked, # and ## turned into flags. False after an error, with the rest
// of the line consumed.
// While the predefined macros are defined: their bodies are of no header, so that their
// tokens are system code where a system header expands them and user code elsewhere,
// as gcc has its built-in definitions. (Those of -D and -include are user code.)
bool defining_predefined;

bool read_body(Macro &m, Tok t) {
  size_t va_opt_at = SIZE_MAX;  // index of an open __VA_OPT__
  int va_opt_parens = 0;
  bool pending_hash = false;
  uint8_t hash_white = 0;
  auto fail = [&](const char *msg, bool at_eol) {
    iso_error(msg);
    if (!at_eol) skip_line();
    return false;
  };
  for (; t.kind != K_EOL; t = lex()) {
    t.flags = static_cast<uint8_t>(t.flags & (F_WHITE | F_SPELLED));
    // gcc tells system code by where a token is spelled: a token of a body goes by
    // the header of the definition, wherever the macro is expanded.
    if (!defining_predefined) {
      t.flags |= F_SYS;
      t.sub = static_cast<uint8_t>(src->sysp);  // the flags its markers carry
    }
    if (t.kind == K_IDENT) {
      if (t.sym == sym_va_args && !m.variadic)
        iso_warn("__VA_ARGS__ can only appear in the expansion of a C99 variadic macro");
      if (t.sym == sym_va_opt && !m.variadic)
        iso_warn("__VA_OPT__ can only appear in the expansion of a C++20 variadic macro");
    }
    if (is_punct(t, P_PASTE)) {
      if (pending_hash) return fail("'#' is not followed by a macro parameter", false);
      if (m.body.empty())
        return fail("'##' cannot appear at either end of a macro expansion", false);
      if (va_opt_at != SIZE_MAX && m.body.size() == va_opt_at + 2)
        return fail("'##' cannot appear at either end of __VA_OPT__", false);
      m.body.back().flags |= F_PASTE;
      continue;
    }
    if (m.funlike && is_punct(t, P_HASH) && !pending_hash) {
      pending_hash = true;
      hash_white = t.flags & F_WHITE;
      continue;
    }
    bool stringify = pending_hash;
    pending_hash = false;
    if (m.funlike && t.kind == K_IDENT) {
      for (size_t i = 0; i < m.params.size(); ++i) {
        if (m.params[i] == t.sym) {
          t.kind = K_PARAM;
          t.param = static_cast<int>(i);
        }
      }
    }
    bool is_va_opt = m.variadic && t.kind == K_IDENT && t.sym == sym_va_opt;
    if (stringify) {
      if (t.kind != K_PARAM && !is_va_opt)
        return fail("'#' is not followed by a macro parameter", false);
      t.flags = static_cast<uint8_t>((t.flags & ~F_WHITE) | hash_white | F_STRINGIFY);
    }
    if (m.body.empty()) t.flags = static_cast<uint8_t>(t.flags & ~F_WHITE);
    if (is_va_opt) {
      if (va_opt_at != SIZE_MAX) return fail("__VA_OPT__ may not appear in a __VA_OPT__", false);
      Tok open = lex();
      if (!is_punct(open, P_OPEN_PAREN))
        return fail("__VA_OPT__ must be followed by an open parenthesis", open.kind == K_EOL);
      t.flags |= F_VAOPT;
      m.va_opt = true;
      va_opt_at = m.body.size();
      va_opt_parens = 0;
      m.body.push_back(t);
      open.flags = static_cast<uint8_t>(open.flags & F_WHITE);
      m.body.push_back(open);
      continue;
    }
    if (va_opt_at != SIZE_MAX && is_punct(t, P_OPEN_PAREN)) ++va_opt_parens;
    if (va_opt_at != SIZE_MAX && is_punct(t, P_CLOSE_PAREN) && va_opt_parens-- == 0) {
      if ((m.body.back().flags & F_PASTE) && m.body.size() > va_opt_at + 2)
        return fail("'##' cannot appear at either end of __VA_OPT__", false);
      m.body[va_opt_at].param = static_cast<int>(m.body.size());
      va_opt_at = SIZE_MAX;
    }
    m.body.push_back(t);
  }
  if (pending_hash) return fail("'#' is not followed by a macro parameter", true);
  if (!m.body.empty() && (m.body.back().flags & F_PASTE))
    return fail("'##' cannot appear at either end of a macro expansion", true);
  if (va_opt_at != SIZE_MAX) return fail("unterminated __VA_OPT__", true);
  return true;
}

// The body read into storage kept from one definition to the next, then given to the
// macro in a copy of its own size, with the texts of its tokens.
bool read_whole_body(Macro &m, const Tok &first) {
  m.body.swap(body_scratch);
  bool ok = read_body(m, first);
  m.body.swap(body_scratch);
  if (ok) m.body.assign(body_scratch.begin(), body_scratch.end());
  body_scratch.clear();
  if (!ok) return false;
  keep_body(m);
  for (const Tok &b : m.body) m.pastes = m.pastes || (b.flags & F_PASTE);
  return true;
}

// The text of a body that is lexed when the macro is first expanded (or compared with
// a new definition), not when it is defined: most macros of the system's headers are
// never used. sysp: the system level of the defining file, which the tokens carry.
struct DeferredBody {
  char *text;
  size_t len;
  int sysp;
};

void give_deferred(DeferredBody *d) {
  pieces.give(d, sizeof(DeferredBody) + d->len + 1);
}

#if KIV_FAST_PATHS
// Whether the body text from `from` to the end of the logical line gives the same
// tokens when lexed later, and no diagnostic now or then: no # or %: (operators whose
// errors are reported at the definition), no __VA_ name (warned of, or special), no
// unclosed literal (warned of) and no comment that runs on past the line (it pulls
// further lines in). In C23 a quote may stand inside a number, so there only the
// lexer knows where a literal is; bodies are read at once.
bool body_can_wait(const char *text, const char *end) {
  // The bytes that need a look.
  struct Stops {
    bool at[256] = {};
    Stops() {
      for (unsigned char c : {'#', '%', '"', '\'', '/', '\0'}) at[c] = true;
    }
  };
  static const Stops stops;
  if (cur_std->version >= 202000) return false;
  for (const char *v = text; (v = find_two(v, end, 'V', 'A')) != nullptr; ++v)
    if (v - text >= 2 && end - v >= 3 && v[-1] == '_' && v[-2] == '_' && v[2] == '_') return false;
  const char *p = text;
  for (;;) {
    while (p < end && !stops.at[static_cast<unsigned char>(*p)]) ++p;
    if (p >= end) return true;
    char c = *p;
    if (c == '#' || (c == '%' && p + 1 < end && p[1] == ':') || c == '\0') return false;
    if (c == '"' || c == '\'') {
      // A raw string may err on its delimiter, which must be said at its line.
      if (c == '"' && p > text && p[-1] == 'R' && raw_strings()) return false;
      size_t n = literal_length(p, end);
      if (!n) return false;
      p += n;
      continue;
    }
    if (c == '/' && p + 1 < end && p[1] == '/') return true;
    if (c == '/' && p + 1 < end && p[1] == '*') {
      const char *close = find_two(p + 2, end, '*', '/');
      if (!close) return false;
      p = close + 2;
      continue;
    }
    ++p;
  }
}
#endif

// Lexes a deferred body as do_define would have, on a line of its own.
void read_deferred_body(Macro &m) {
  DeferredBody *d = m.deferred;
  m.deferred = nullptr;
  Src tmp;
  tmp.eof = true;
  tmp.name = src ? src->name : "";
  tmp.line.assign(d->text, d->len);
  tmp.have_line = true;
  tmp.starts.emplace_back(0, 1);
  // A body of no header waits with the level -1.
  tmp.sysp = d->sysp < 0 ? 0 : d->sysp;
  Src *saved = src;
  bool saved_dir = in_directive, saved_angled = angled_ok, saved_predefined = defining_predefined;
  src = &tmp;
  in_directive = true;
  angled_ok = false;
  defining_predefined = d->sysp < 0;
  read_whole_body(m, lex());
  src = saved;
  in_directive = saved_dir;
  angled_ok = saved_angled;
  defining_predefined = saved_predefined;
  give_deferred(d);  // the tokens' texts are the body's own now (keep_body)
}

#if KIV_FAST_PATHS
// A record of a deferred body with a copy of its text, in one block.
DeferredBody *defer_text(const char *s, size_t n, int sysp) {
  char *block = static_cast<char *>(pieces.take(sizeof(DeferredBody) + n + 1));
  char *text = block + sizeof(DeferredBody);
  memcpy(text, s, n);
  text[n] = '\0';
  return new (block) DeferredBody{text, n, sysp};
}

// Keeps the text of the body that starts at the lexer's position for later, when it can
// wait, and installs the macro; false leaves the body to be read now.
bool defer_body(Macro &m) {
  const Line &line = src->line;
  size_t at = src->pos;
  if (!body_can_wait(line.data() + at, line.data() + line.size())) return false;
  m.deferred = defer_text(line.data() + at, line.size() - at, src->sysp);
  src->pos = line.size();
  install_macro(&m);
  return true;
}
#endif

// Parses a definition from the lexer (the rest of a #define line).
void do_define() {
  Tok name = lex();
  if (name_is_reserved(name, "define")) {
    if (name.kind != K_EOL) skip_line();
    return;
  }
  Macro *m = new_macro();
  m->name = name.sym;
#if KIV_FAST_PATHS
  // A blank after the name: an object-like macro, whose body may wait.
  if (src->pos < src->line.size() && is_blank(static_cast<unsigned char>(src->line[src->pos])) &&
      defer_body(*m))
    return;
#endif
  Tok t = lex();
  if (is_punct(t, P_OPEN_PAREN) && !(t.flags & F_WHITE)) {
    m->funlike = true;
    // The list is read into storage kept from one definition to the next, and the
    // macro gets a copy of its own size.
    m->params.swap(params_scratch);
    bool ok = read_macro_params(*m);
    m->params.swap(params_scratch);
    if (!ok) {
      params_scratch.clear();
      drop_macro(m);
      return;
    }
    m->params.assign(params_scratch.begin(), params_scratch.end());
    params_scratch.clear();
#if KIV_FAST_PATHS
    if (defer_body(*m)) return;
#endif
    t = lex();
  } else if (t.kind != K_EOL && !(t.flags & F_WHITE)) {
    iso_warn(cur_std->version ? "ISO C99 requires whitespace after the macro name"
                              : "missing whitespace after the macro name");
  }
  if (!read_whole_body(*m, t)) {
    drop_macro(m);
    return;
  }
  install_macro(m);
}

// ============================== #if expressions ======================================

struct Value {
  uint64_t v;
  bool is_unsigned;
};

struct ExprParser {
  std::vector<Tok> toks;
  size_t pos = 0;
  bool failed = false;
  int depth = 0;

  const Tok &peek() { return toks[pos]; }
  void fail(const std::string &msg) {
    if (!failed) iso_error(msg);
    failed = true;
  }
  bool match(Punct p) {
    if (is_punct(peek(), p)) {
      ++pos;
      return true;
    }
    return false;
  }

  Value parse_number(const Tok &t);
  Value parse_char(const Tok &t);
  Value primary(bool eval);
  Value unary(bool eval);
  Value binary(int min_prec, bool eval);
  Value cond(bool eval);
};

bool is_signed_neg(const Value &v) {
  return !v.is_unsigned && static_cast<int64_t>(v.v) < 0;
}

Value ExprParser::parse_number(const Tok &t) {
#if KIV_FAST_PATHS
  // A decimal number of up to 18 digits without a suffix: a signed value that fits.
  if (t.len <= 18 && (t.len == 1 || t.text[0] != '0')) {
    uint64_t v = 0;
    uint32_t i = 0;
    while (i < t.len && t.text[i] >= '0' && t.text[i] <= '9')
      v = v * 10 + static_cast<uint64_t>(t.text[i++] - '0');
    if (i == t.len) return {v, false};
  }
#endif
  std::string s = spell(t);
  // Digit separators of C23 count for nothing.
  s.erase(std::remove(s.begin(), s.end(), '\''), s.end());
  const char *p = s.c_str();
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
    base = 2;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint64_t v = 0;
  bool overflow = false, any = false;
  const char *q = p;
  for (; *q; ++q) {
    int d;
    if (isdigit(static_cast<unsigned char>(*q)))
      d = *q - '0';
    else if (base == 16 && isxdigit(static_cast<unsigned char>(*q)))
      d = tolower(*q) - 'a' + 10;
    else
      break;
    if (d >= base) break;
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) overflow = true;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    any = true;
  }
  std::string suffix = q;
  bool is_float = false;
  if (base != 2 && (suffix.find('.') != std::string::npos ||
                    (base == 10 && (suffix.find('e') == 0 || suffix.find('E') == 0)) ||
                    (base == 16 && (suffix.find('p') != std::string::npos ||
                                    suffix.find('P') != std::string::npos))))
    is_float = true;
  if (base == 8 && !is_float) {
    // An octal constant with 8 or 9 in it.
    if (!suffix.empty() && isdigit(static_cast<unsigned char>(suffix[0]))) {
      bool flt = suffix.find_first_of(".eE") != std::string::npos;
      if (!flt) {
        fail("invalid digit \"" + std::string(1, suffix[0]) + "\" in octal constant");
        return {0, false};
      }
      is_float = true;
    }
  }
  if (is_float) {
    fail("floating constant in preprocessor expression");
    return {0, false};
  }
  if (base == 16 && !any) {
    fail("invalid suffix \"" + s.substr(1) + "\" on integer constant");
    return {0, false};
  }
  // Suffixes: u and l/ll in any order and case (not lL), C23 wb.
  bool u = false;
  int l = 0;
  const char *x = suffix.c_str();
  bool bad = false;
  while (*x && !bad) {
    if ((*x == 'u' || *x == 'U') && !u) {
      u = true;
      ++x;
    } else if ((x[0] == 'l' && x[1] == 'l') || (x[0] == 'L' && x[1] == 'L')) {
      if (l) bad = true;
      l = 2;
      x += 2;
    } else if ((*x == 'l' || *x == 'L') && !l) {
      l = 1;
      ++x;
    } else if ((x[0] == 'w' && x[1] == 'b') || (x[0] == 'W' && x[1] == 'B')) {
      x += 2;
    } else {
      bad = true;
    }
  }
  if (bad) {
    fail("invalid suffix \"" + suffix + "\" on integer constant");
    return {0, false};
  }
  if (overflow) {
    iso_warn("integer constant is too large for its type");
    return {v, true};
  }
  if (!u && v > static_cast<uint64_t>(INT64_MAX)) {
    if (base == 10) iso_warn("integer constant is so large that it is unsigned");
    u = true;
  }
  return {v, u};
}

// The value of a character constant, as gcc computes it for x86-64.
// The characters between the quotes of a character constant or a string literal
// (p to end), escape sequences interpreted, each a value of `width` bits. Without
// `wide` a universal character name gives its UTF-8 bytes, and bytes stay bytes.
void decode_chars(const char *p, const char *end, int width, bool wide,
                  std::vector<uint32_t> &chars) {
  while (p < end) {
    uint32_t c = static_cast<unsigned char>(*p++);
    if (c == '\\' && p < end) {
      char e = *p++;
      switch (e) {
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case 'v':
          c = '\v';
          break;
        case 'b':
          c = '\b';
          break;
        case 'r':
          c = '\r';
          break;
        case 'f':
          c = '\f';
          break;
        case 'a':
          c = 7;
          break;
        case 'e':
        case 'E':
          c = 27;
          break;
        case 'x': {
          c = 0;
          bool big = false;
          while (p < end && isxdigit(static_cast<unsigned char>(*p))) {
            int d = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : tolower(*p) - 'a' + 10;
            if (c >> 28) big = true;
            c = (c << 4) | static_cast<uint32_t>(d);
            ++p;
          }
          if (big || (width < 32 && c >> width)) iso_warn("hex escape sequence out of range");
          break;
        }
        case 'u':
        case 'U': {
          int n = e == 'u' ? 4 : 8;
          c = 0;
          for (int i = 0; i < n && p < end; ++i, ++p) {
            int d = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : tolower(*p) - 'a' + 10;
            c = (c << 4) | static_cast<uint32_t>(d);
          }
          if (!wide) {
            // UTF-8 bytes, each a character of the constant.
            unsigned char b[4];
            int nb;
            if (c < 0x80) {
              b[0] = static_cast<unsigned char>(c);
              nb = 1;
            } else if (c < 0x800) {
              b[0] = static_cast<unsigned char>(0xc0 | (c >> 6));
              b[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
              nb = 2;
            } else if (c < 0x10000) {
              b[0] = static_cast<unsigned char>(0xe0 | (c >> 12));
              b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
              b[2] = static_cast<unsigned char>(0x80 | (c & 0x3f));
              nb = 3;
            } else {
              b[0] = static_cast<unsigned char>(0xf0 | (c >> 18));
              b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
              b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
              b[3] = static_cast<unsigned char>(0x80 | (c & 0x3f));
              nb = 4;
            }
            for (int i = 0; i < nb - 1; ++i) chars.push_back(b[i]);
            c = b[nb - 1];
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            c = static_cast<uint32_t>(e - '0');
            for (int i = 0; i < 2 && p < end && *p >= '0' && *p <= '7'; ++i, ++p)
              c = (c << 3) | static_cast<uint32_t>(*p - '0');
            if (width < 32 && c >> width) iso_warn("octal escape sequence out of range");
          } else {
            c = static_cast<unsigned char>(e);
            if (e != '\\' && e != '\'' && e != '"' && e != '?')
              iso_warn(std::string("unknown escape sequence: '\\") + e + "'");
          }
      }
    } else if (wide && c >= 0x80) {
      // A UTF-8 sequence in a wide constant is one character.
      int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
      c &= more == 3 ? 0x07 : more == 2 ? 0x0f : 0x1f;
      for (int i = 0; i < more && p < end; ++i)
        c = (c << 6) | (static_cast<unsigned char>(*p++) & 0x3f);
    }
    chars.push_back(width < 32 ? c & ((1u << width) - 1) : c);
  }
}

Value ExprParser::parse_char(const Tok &t) {
  const char *p = t.text, *end = t.text + t.len;
  int width = 8;
  bool is_unsigned = false, wide = false;
  if (*p == 'L') {
    width = 32;
    wide = true;
    ++p;
  } else if (*p == 'u' && p[1] == '8') {
    width = 8;
    is_unsigned = true;
    p += 2;
  } else if (*p == 'u') {
    width = 16;
    wide = true;
    is_unsigned = true;
    ++p;
  } else if (*p == 'U') {
    width = 32;
    wide = true;
    is_unsigned = true;
    ++p;
  }
  ++p;  // the quote
  --end;
  std::vector<uint32_t> chars;
  decode_chars(p, end, width, wide, chars);
  if (chars.empty()) {
    fail("empty character constant");
    return {0, false};
  }
  if (wide || (width == 8 && is_unsigned)) {
    if (chars.size() > 1) iso_warn("character constant too long for its type");
    uint32_t c = chars.back();
    if (!is_unsigned)
      return {static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c))), false};
    return {c, true};  // char16_t, char32_t and char8_t are unsigned
  }
  if (chars.size() > 1) {
    if (chars.size() > 4)
      iso_warn("character constant too long for its type");
    else
      iso_warn("multi-character character constant");
    uint32_t v = 0;
    for (uint32_t c : chars) v = (v << 8) | c;
    return {static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), false};
  }
  // Plain char is signed.
  return {static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(chars[0]))), false};
}

Value ExprParser::primary(bool eval) {
  const Tok &t = peek();
  if (t.kind == K_NUMBER) {
    ++pos;
    return parse_number(t);
  }
  if (t.kind == K_CHAR) {
    ++pos;
    return parse_char(t);
  }
  if (is_punct(t, P_OPEN_PAREN)) {
    ++pos;
    Value v = cond(eval);
    if (!match(P_CLOSE_PAREN)) {
      if (peek().kind == K_EOL)
        fail("missing ')' in expression");
      else
        fail("missing ')' in expression");
    }
    return v;
  }
  if (t.kind == K_IDENT) {
    ++pos;
    // An identifier that is no macro. C23 makes true 1, but gcc 12 does not yet, even
    // for c2x, and is followed.
    return {0, false};
  }
  if (t.kind == K_EOL) {
    if (pos > 0 && toks[pos - 1].kind == K_PUNCT && !is_punct(toks[pos - 1], P_OPEN_PAREN))
      fail("operator '" + spell(toks[pos - 1]) + "' has no right operand");
    else
      fail("#if with no expression");
    return {0, false};
  }
  if (t.kind == K_PUNCT && t.punct == P_CLOSE_PAREN) {
    fail("missing expression between '(' and ')'");
    return {0, false};
  }
  if (t.kind == K_STRING) {
    fail("token \"" + spell(t) + "\" is not valid in preprocessor expressions");
    return {0, false};
  }
  if (t.kind == K_PUNCT) {
    fail("operator '" + spell(t) + "' has no left operand");
    return {0, false};
  }
  fail("token \"" + spell(t) + "\" is not valid in preprocessor expressions");
  return {0, false};
}

Value ExprParser::unary(bool eval) {
  if (++depth > EXPR_DEPTH_MAX || stack_low()) {
    fail("#if expression nested too deeply");
    --depth;
    return {0, false};
  }
  // A run of prefix operators applies from the operand outwards: read in a loop, so that
  // any number of them is no nesting.
  size_t first = pos;
  while (is_punct(peek(), P_PLUS) || is_punct(peek(), P_MINUS) || is_punct(peek(), P_COMPL) ||
         is_punct(peek(), P_NOT))
    ++pos;
  size_t end = pos;
  Value r = primary(eval);
  for (size_t i = end; i-- > first;) {
    Punct op = toks[i].punct;
    if (op == P_MINUS) {
      if (eval && !r.is_unsigned && r.v == (uint64_t{1} << 63))
        iso_warn("integer overflow in preprocessor expression");
      r = {0 - r.v, r.is_unsigned};
    } else if (op == P_COMPL) {
      r = {~r.v, r.is_unsigned};
    } else if (op == P_NOT) {
      r = {r.v == 0, false};
    }
  }
  --depth;
  return r;
}

int precedence(const Tok &t) {
  if (t.kind != K_PUNCT) return -1;
  switch (t.punct) {
    case P_MULT:
    case P_DIV:
    case P_MOD:
      return 10;
    case P_PLUS:
    case P_MINUS:
      return 9;
    case P_LSHIFT:
    case P_RSHIFT:
      return 8;
    case P_LESS:
    case P_GREATER:
    case P_LESS_EQ:
    case P_GREATER_EQ:
      return 7;
    case P_EQ_EQ:
    case P_NOT_EQ:
      return 6;
    case P_AND:
      return 5;
    case P_XOR:
      return 4;
    case P_OR:
      return 3;
    case P_AND_AND:
      return 2;
    case P_OR_OR:
      return 1;
    default:
      return -1;
  }
}

// Shifts as gcc does them: a negative count shifts the other way, a count of the width or
// more gives 0 (or -1 for a negative signed value shifted right).
uint64_t shift_left(uint64_t v, bool is_unsigned, uint64_t n, bool n_negative);
uint64_t shift_right(uint64_t v, bool is_unsigned, uint64_t n, bool n_negative) {
  if (n_negative) return shift_left(v, is_unsigned, 0 - n, false);
  bool neg = !is_unsigned && static_cast<int64_t>(v) < 0;
  if (n >= 64) return neg ? UINT64_MAX : 0;
  if (n == 0) return v;
  uint64_t r = v >> n;
  if (neg) r |= ~(UINT64_MAX >> n);
  return r;
}
uint64_t shift_left(uint64_t v, bool is_unsigned, uint64_t n, bool n_negative) {
  if (n_negative) return shift_right(v, is_unsigned, 0 - n, false);
  if (n >= 64) return 0;
  return v << n;
}

Value ExprParser::binary(int min_prec, bool eval) {
  Value lhs = unary(eval);
  for (;;) {
    const Tok &op = peek();
    int prec = precedence(op);
    if (prec < min_prec || prec < 0 || failed) return lhs;
    ++pos;
    Punct p = op.punct;
    if (p == P_AND_AND || p == P_OR_OR) {
      bool l = lhs.v != 0;
      bool short_circuit = p == P_AND_AND ? !l : l;
      Value rhs = binary(prec + 1, eval && !short_circuit);
      bool r = rhs.v != 0;
      lhs = {static_cast<uint64_t>(p == P_AND_AND ? (l && r) : (l || r)), false};
      continue;
    }
    Value rhs = binary(prec + 1, eval);
    bool u = lhs.is_unsigned || rhs.is_unsigned;
    uint64_t a = lhs.v, b = rhs.v;
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    Value r{0, u};
    switch (p) {
      case P_MULT:
        r.v = a * b;
        if (eval && !u && sa != 0) {
          int64_t res;
          if (__builtin_mul_overflow(sa, sb, &res))
            iso_warn("integer overflow in preprocessor expression");
        }
        break;
      case P_DIV:
      case P_MOD:
        if (b == 0) {
          if (eval) fail("division by zero in #if");
          r.v = 0;
          break;
        }
        if (u) {
          r.v = p == P_DIV ? a / b : a % b;
        } else if (sa == INT64_MIN && sb == -1) {
          if (p == P_DIV && eval) iso_warn("integer overflow in preprocessor expression");
          r.v = p == P_DIV ? a : 0;
        } else {
          r.v = static_cast<uint64_t>(p == P_DIV ? sa / sb : sa % sb);
        }
        break;
      case P_PLUS:
        r.v = a + b;
        if (eval && !u) {
          int64_t res;
          if (__builtin_add_overflow(sa, sb, &res))
            iso_warn("integer overflow in preprocessor expression");
        }
        break;
      case P_MINUS:
        r.v = a - b;
        if (eval && !u) {
          int64_t res;
          if (__builtin_sub_overflow(sa, sb, &res))
            iso_warn("integer overflow in preprocessor expression");
        }
        break;
      case P_LSHIFT:
      case P_RSHIFT: {
        // The type is that of the left operand.
        bool n_neg = !rhs.is_unsigned && sb < 0;
        r.is_unsigned = lhs.is_unsigned;
        if (p == P_LSHIFT) {
          r.v = shift_left(a, lhs.is_unsigned, b, n_neg);
          if (eval && !lhs.is_unsigned && !n_neg &&
              (b >= 64 ? a != 0 : static_cast<int64_t>(r.v) >> b != sa))
            iso_warn("integer overflow in preprocessor expression");
        } else {
          r.v = shift_right(a, lhs.is_unsigned, b, n_neg);
        }
        break;
      }
      case P_LESS:
        r = {u ? a < b : sa < sb, false};
        break;
      case P_GREATER:
        r = {u ? a > b : sa > sb, false};
        break;
      case P_LESS_EQ:
        r = {u ? a <= b : sa <= sb, false};
        break;
      case P_GREATER_EQ:
        r = {u ? a >= b : sa >= sb, false};
        break;
      case P_EQ_EQ:
        r = {a == b, false};
        break;
      case P_NOT_EQ:
        r = {a != b, false};
        break;
      case P_AND:
        r.v = a & b;
        break;
      case P_XOR:
        r.v = a ^ b;
        break;
      case P_OR:
        r.v = a | b;
        break;
      default:
        break;
    }
    if ((p == P_LESS || p == P_GREATER || p == P_LESS_EQ || p == P_GREATER_EQ) && u &&
        (is_signed_neg(lhs) || is_signed_neg(rhs)) && eval)
      iso_warn("the left operand of \"" + std::string(punct_text[p]) +
               "\" changes sign when promoted");
    lhs = r;
  }
}

Value ExprParser::cond(bool eval) {
  if (++depth > EXPR_DEPTH_MAX || stack_low()) {
    fail("#if expression nested too deeply");
    --depth;
    return {0, false};
  }
  Value c = binary(1, eval);
  if (!failed && match(P_QUERY)) {
    bool t = c.v != 0;
    Value a = cond(eval && t);
    if (!match(P_COLON)) {
      fail("'?' without following ':'");
      --depth;
      return {0, false};
    }
    Value b = cond(eval && !t);
    --depth;
    bool u = a.is_unsigned || b.is_unsigned;
    return {t ? a.v : b.v, u};
  }
  if (!failed && match(P_COMMA)) {
    if (eval) iso_warn("comma operator in operand of #if");
    Value r = cond(eval);
    --depth;
    return r;
  }
  --depth;
  return c;
}

// ----- The operands of #if ---------------------------------------------------------

bool find_include(const std::string &name, bool angled, bool next, std::string &path,
                  int &dir_index, int &sysp);

// Reads the operand of __has_include: a string or <...> (perhaps from macros).
bool read_header_name(bool expand, std::string &name, bool &angled) {
  Tok t;
  angled_ok = true;
  t = expand ? next_expanded() : next_raw();
  while (t.kind == K_PAD) t = next_expanded();
  angled_ok = false;
  if (t.kind == K_STRING && t.text[0] == '"') {
    name.assign(t.text + 1, t.len - 2);
    angled = false;
    return true;
  }
  if (t.kind == K_HEADER) {
    name.assign(t.text + 1, t.len - 2);
    angled = true;
    return true;
  }
  if (is_punct(t, P_LESS)) {
    // A name made by macros: the spellings up to '>', with their blanks.
    name.clear();
    for (;;) {
      Tok n = next_expanded();
      if (n.kind == K_PAD) continue;
      if (n.kind == K_EOL || n.kind == K_EOF) {
        push_back(n);
        iso_error("missing terminating > character");
        return false;
      }
      if (is_punct(n, P_GREATER)) break;
      if ((n.flags & F_WHITE) && !name.empty()) name += ' ';
      name.append(n.text, n.len);
      check_held(name.size());
    }
    angled = true;
    return true;
  }
  push_back(t);
  return false;
}

// What __has_attribute, __has_c_attribute and __has_builtin answer: the values gcc 12
// gives on x86-64 Linux, for the attributes and builtins listed; 0 for every other name.
// Per attribute: __has_attribute(name), __has_c_attribute(name), and either of them
// with the scope gnu:: in front.
struct AttrAnswer {
  const char *name;
  long plain, standard, gnu;
};
constexpr AttrAnswer attr_answers[] = {
    {"NSObject", 1, 0, 1},
    {"access", 1, 0, 1},
    {"alias", 1, 0, 1},
    {"aligned", 1, 0, 1},
    {"alloc_align", 1, 0, 1},
    {"alloc_size", 1, 0, 1},
    {"always_inline", 1, 0, 1},
    {"artificial", 1, 0, 1},
    {"assume_aligned", 1, 0, 1},
    {"callee_pop_aggregate_return", 1, 0, 1},
    {"cdecl", 1, 0, 1},
    {"cf_check", 1, 0, 1},
    {"cleanup", 1, 0, 1},
    {"cold", 1, 0, 1},
    {"common", 1, 0, 1},
    {"const", 1, 0, 1},
    {"constructor", 1, 0, 1},
    {"copy", 1, 0, 1},
    {"deprecated", 201904, 201904, 1},
    {"designated_init", 1, 0, 1},
    {"destructor", 1, 0, 1},
    {"error", 1, 0, 1},
    {"externally_visible", 1, 0, 1},
    {"fallthrough", 201904, 201904, 1},
    {"fastcall", 1, 0, 1},
    {"fentry_name", 1, 0, 1},
    {"fentry_section", 1, 0, 1},
    {"flatten", 1, 0, 1},
    {"force_align_arg_pointer", 1, 0, 1},
    {"format", 1, 0, 1},
    {"format_arg", 1, 0, 1},
    {"function_return", 1, 0, 1},
    {"gcc_struct", 1, 0, 1},
    {"gnu_inline", 1, 0, 1},
    {"hot", 1, 0, 1},
    {"ifunc", 1, 0, 1},
    {"indirect_branch", 1, 0, 1},
    {"indirect_return", 1, 0, 1},
    {"interrupt", 1, 0, 1},
    {"leaf", 1, 0, 1},
    {"malloc", 1, 0, 1},
    {"may_alias", 1, 0, 1},
    {"maybe_unused", 201904, 201904, 0},
    {"mode", 1, 0, 1},
    {"ms_abi", 1, 0, 1},
    {"ms_hook_prologue", 1, 0, 1},
    {"ms_struct", 1, 0, 1},
    {"naked", 1, 0, 1},
    {"no_address_safety_analysis", 1, 0, 1},
    {"no_caller_saved_registers", 1, 0, 1},
    {"no_icf", 1, 0, 1},
    {"no_instrument_function", 1, 0, 1},
    {"no_profile_instrument_function", 1, 0, 1},
    {"no_reorder", 1, 0, 1},
    {"no_sanitize", 1, 0, 1},
    {"no_sanitize_address", 1, 0, 1},
    {"no_sanitize_coverage", 1, 0, 1},
    {"no_sanitize_thread", 1, 0, 1},
    {"no_sanitize_undefined", 1, 0, 1},
    {"no_split_stack", 1, 0, 1},
    {"no_stack_limit", 1, 0, 1},
    {"no_stack_protector", 1, 0, 1},
    {"nocf_check", 1, 0, 1},
    {"noclone", 1, 0, 1},
    {"nocommon", 1, 0, 1},
    {"nodirect_extern_access", 1, 0, 1},
    {"nodiscard", 202003, 202003, 0},
    {"noinit", 1, 0, 1},
    {"noinline", 1, 0, 1},
    {"noipa", 1, 0, 1},
    {"nonnull", 1, 0, 1},
    {"nonstring", 1, 0, 1},
    {"noplt", 1, 0, 1},
    {"noreturn", 1, 0, 1},
    {"nothrow", 1, 0, 1},
    {"objc_nullability", 1, 0, 1},
    {"objc_root_class", 1, 0, 1},
    {"optimize", 1, 0, 1},
    {"packed", 1, 0, 1},
    {"patchable_function_entry", 1, 0, 1},
    {"persistent", 1, 0, 1},
    {"pure", 1, 0, 1},
    {"regparm", 1, 0, 1},
    {"retain", 1, 0, 1},
    {"returns_nonnull", 1, 0, 1},
    {"returns_twice", 1, 0, 1},
    {"scalar_storage_order", 1, 0, 1},
    {"section", 1, 0, 1},
    {"sentinel", 1, 0, 1},
    {"signed_bool_precision", 1, 0, 1},
    {"simd", 1, 0, 1},
    {"sseregparm", 1, 0, 1},
    {"stack_protect", 1, 0, 1},
    {"stdcall", 1, 0, 1},
    {"symver", 1, 0, 1},
    {"sysv_abi", 1, 0, 1},
    {"tainted_args", 1, 0, 1},
    {"target", 1, 0, 1},
    {"target_clones", 1, 0, 1},
    {"thiscall", 1, 0, 1},
    {"tls_model", 1, 0, 1},
    {"transaction_callable", 1, 0, 1},
    {"transaction_may_cancel_outer", 1, 0, 1},
    {"transaction_pure", 1, 0, 1},
    {"transaction_safe", 1, 0, 1},
    {"transaction_safe_dynamic", 1, 0, 1},
    {"transaction_unsafe", 1, 0, 1},
    {"transaction_wrap", 1, 0, 1},
    {"transparent_union", 1, 0, 1},
    {"unavailable", 1, 0, 1},
    {"uninitialized", 1, 0, 1},
    {"unused", 1, 0, 1},
    {"used", 1, 0, 1},
    {"vector_mask", 1, 0, 1},
    {"vector_size", 1, 0, 1},
    {"visibility", 1, 0, 1},
    {"volatile", 1, 0, 1},
    {"warn_if_not_aligned", 1, 0, 1},
    {"warn_unused", 1, 0, 1},
    {"warn_unused_result", 1, 0, 1},
    {"warning", 1, 0, 1},
    {"weak", 1, 0, 1},
    {"weakref", 1, 0, 1},
    {"zero_call_used_regs", 1, 0, 1},
};
constexpr const char *builtin_answers[] = {
    "__atomic_add_fetch",
    "__atomic_always_lock_free",
    "__atomic_clear",
    "__atomic_compare_exchange_n",
    "__atomic_exchange",
    "__atomic_exchange_n",
    "__atomic_fetch_add",
    "__atomic_fetch_sub",
    "__atomic_is_lock_free",
    "__atomic_load",
    "__atomic_load_n",
    "__atomic_signal_fence",
    "__atomic_store",
    "__atomic_store_n",
    "__atomic_test_and_set",
    "__atomic_thread_fence",
    "__builtin_FILE",
    "__builtin_FUNCTION",
    "__builtin_LINE",
    "__builtin___clear_cache",
    "__builtin___memcpy_chk",
    "__builtin___memset_chk",
    "__builtin___snprintf_chk",
    "__builtin___sprintf_chk",
    "__builtin___strcpy_chk",
    "__builtin___vsnprintf_chk",
    "__builtin_abort",
    "__builtin_abs",
    "__builtin_add_overflow",
    "__builtin_add_overflow_p",
    "__builtin_alloca",
    "__builtin_alloca_with_align",
    "__builtin_apply",
    "__builtin_assume_aligned",
    "__builtin_bswap128",
    "__builtin_bswap16",
    "__builtin_bswap32",
    "__builtin_bswap64",
    "__builtin_calloc",
    "__builtin_choose_expr",
    "__builtin_classify_type",
    "__builtin_clear_padding",
    "__builtin_clrsb",
    "__builtin_clz",
    "__builtin_clzl",
    "__builtin_clzll",
    "__builtin_constant_p",
    "__builtin_convertvector",
    "__builtin_copysign",
    "__builtin_cpu_init",
    "__builtin_cpu_is",
    "__builtin_cpu_supports",
    "__builtin_ctz",
    "__builtin_ctzl",
    "__builtin_ctzll",
    "__builtin_dynamic_object_size",
    "__builtin_eh_return",
    "__builtin_exit",
    "__builtin_expect",
    "__builtin_expect_with_probability",
    "__builtin_extract_return_addr",
    "__builtin_fabs",
    "__builtin_fabsf",
    "__builtin_fabsl",
    "__builtin_ffs",
    "__builtin_ffsl",
    "__builtin_ffsll",
    "__builtin_fpclassify",
    "__builtin_frame_address",
    "__builtin_free",
    "__builtin_has_attribute",
    "__builtin_huge_val",
    "__builtin_huge_valf",
    "__builtin_huge_vall",
    "__builtin_ia32_pause",
    "__builtin_inf",
    "__builtin_inff",
    "__builtin_infl",
    "__builtin_isfinite",
    "__builtin_isgreater",
    "__builtin_isgreaterequal",
    "__builtin_isinf",
    "__builtin_isinf_sign",
    "__builtin_isless",
    "__builtin_islessequal",
    "__builtin_islessgreater",
    "__builtin_isnan",
    "__builtin_isnormal",
    "__builtin_isunordered",
    "__builtin_labs",
    "__builtin_longjmp",
    "__builtin_malloc",
    "__builtin_memcmp",
    "__builtin_memcpy",
    "__builtin_memmove",
    "__builtin_memset",
    "__builtin_mul_overflow",
    "__builtin_mul_overflow_p",
    "__builtin_nan",
    "__builtin_nanf",
    "__builtin_nanl",
    "__builtin_object_size",
    "__builtin_offsetof",
    "__builtin_parity",
    "__builtin_popcount",
    "__builtin_popcountl",
    "__builtin_popcountll",
    "__builtin_powi",
    "__builtin_prefetch",
    "__builtin_printf",
    "__builtin_realloc",
    "__builtin_return",
    "__builtin_return_address",
    "__builtin_sadd_overflow",
    "__builtin_setjmp",
    "__builtin_shuffle",
    "__builtin_shufflevector",
    "__builtin_signbit",
    "__builtin_smul_overflow",
    "__builtin_speculation_safe_value",
    "__builtin_sqrt",
    "__builtin_sqrtf",
    "__builtin_stack_restore",
    "__builtin_stack_save",
    "__builtin_strcmp",
    "__builtin_strcpy",
    "__builtin_strlen",
    "__builtin_sub_overflow",
    "__builtin_sub_overflow_p",
    "__builtin_trap",
    "__builtin_types_compatible_p",
    "__builtin_uadd_overflow",
    "__builtin_umul_overflow",
    "__builtin_unreachable",
    "__builtin_va_arg_pack",
    "__builtin_va_arg_pack_len",
    "__builtin_va_copy",
    "__builtin_va_end",
    "__builtin_va_start",
    "__sync_add_and_fetch",
    "__sync_bool_compare_and_swap",
    "__sync_fetch_and_add",
    "__sync_lock_release",
    "__sync_lock_test_and_set",
    "__sync_synchronize",
    "__sync_val_compare_and_swap",
};

// An attribute name without the underscores that may surround it (__packed__).
std::string bare_attribute(std::string name) {
  if (name.size() > 4 && name.compare(0, 2, "__") == 0 &&
      name.compare(name.size() - 2, 2, "__") == 0)
    name = name.substr(2, name.size() - 4);
  return name;
}

long has_attribute(const std::string &spelled, bool c_syntax) {
  std::string name = spelled, scope;
  size_t colons = spelled.find("::");
  if (colons != std::string::npos) {
    scope = bare_attribute(spelled.substr(0, colons));
    name = spelled.substr(colons + 2);
    if (scope != "gnu") return 0;
  }
  name = bare_attribute(name);
  for (const AttrAnswer &a : attr_answers) {
    if (name != a.name) continue;
    if (!scope.empty()) return a.gnu;
    return c_syntax ? a.standard : a.plain;
  }
  // gcc's table of GNU attributes is searched with the underscores taken off once more.
  std::string inner = bare_attribute(name);
  if (inner == name || (c_syntax && scope.empty())) return 0;
  for (const AttrAnswer &a : attr_answers)
    if (inner == a.name) return a.gnu;
  return 0;
}

long has_builtin(const std::string &name) {
  for (const char *b : builtin_answers)
    if (name == b) return 1;
  return 0;
}

// Evaluates one of the __has_ operators whose name was just read; the answer as a token.
Tok has_operator(const Tok &op, Builtin b) {
  Tok open = next_raw();
  while (open.kind == K_PAD) open = next_raw();
  std::string opname = spell(op);
  long value = 0;
  if (!is_punct(open, P_OPEN_PAREN)) {
    iso_error("missing '(' before \"" + opname + "\" operand");
    push_back(open);
  } else if (b == B_HAS_INCLUDE || b == B_HAS_INCLUDE_NEXT) {
    std::string name;
    bool angled;
    if (!read_header_name(true, name, angled)) {
      iso_error("operator \"" + opname + "\" requires a header-name");
    } else {
      std::string path;
      int dir_index, sysp;
      value = find_include(name, angled, b == B_HAS_INCLUDE_NEXT, path, dir_index, sysp);
    }
    Tok close = next_expanded();
    while (close.kind == K_PAD) close = next_expanded();
    if (!is_punct(close, P_CLOSE_PAREN)) {
      iso_error("missing ')' after \"" + opname + "\" operand");
      push_back(close);
    }
  } else {
    // An attribute or builtin name, perhaps with a scope (gnu::x).
    std::string name;
    Tok t = next_expanded();
    while (t.kind == K_PAD) t = next_expanded();
    if (t.kind != K_IDENT) {
      iso_error("macro \"" + opname + "\" requires an identifier");
      if (!is_punct(t, P_CLOSE_PAREN)) push_back(t);
    } else {
      name = spell(t);
      Tok n = next_expanded();
      while (n.kind == K_PAD) n = next_expanded();
      // A scope (gnu::packed) where :: is a token: the gnu modes and C23, as in gcc 12.
      bool scope_ok = !cur_std->trigraphs || cur_std->version >= 202000;
      if (scope_ok && (is_punct(n, P_SCOPE) || is_punct(n, P_COLON))) {
        if (is_punct(n, P_COLON)) {
          Tok c2 = next_expanded();
          (void)c2;
        }
        Tok second = next_expanded();
        while (second.kind == K_PAD) second = next_expanded();
        name += "::" + spell(second);
        n = next_expanded();
        while (n.kind == K_PAD) n = next_expanded();
      }
      if (b == B_HAS_BUILTIN)
        value = has_builtin(name);
      else if (b == B_HAS_ATTRIBUTE || b == B_HAS_C_ATTRIBUTE)
        value = has_attribute(name, b == B_HAS_C_ATTRIBUTE);
      if (!is_punct(n, P_CLOSE_PAREN)) {
        iso_error("missing ')' after \"" + opname + "\"");
        push_back(n);
      }
    }
  }
  Tok r = text_token(K_NUMBER, std::to_string(value), op);
  r.flags = op.flags & F_WHITE;
  return r;
}

// The number 1 or 0 that stands for what defined answers, at the operator's place.
Tok answer_token(bool yes, const Tok &at) {
  Tok t{};
  t.kind = K_NUMBER;
  t.text = yes ? "1" : "0";
  t.len = 1;
  t.line = at.line;
  t.col = at.col;
  return t;
}

// The operand of `defined` when the #if line read last is `! defined NAME` or
// `! defined (NAME)` and nothing else: a guard, as gcc sees one.
Sym *if_not_defined;

// Reads the expanded tokens of an #if line into v, with defined and __has_ operators done.
void read_if_line(std::vector<Tok> &v) {
  if_not_defined = nullptr;
  for (;;) {
    Tok t = next_raw();
    if (t.kind == K_EOL || t.kind == K_EOF) {
      if (t.kind == K_EOF) push_back(t);
      break;
    }
    if (t.kind == K_PAD) continue;
    if (t.kind == K_IDENT && t.sym == sym_defined) {
      Tok n = next_raw();
      while (n.kind == K_PAD) n = next_raw();
      bool paren = is_punct(n, P_OPEN_PAREN);
      if (paren) {
        n = next_raw();
        while (n.kind == K_PAD) n = next_raw();
      }
      Tok r = answer_token(false, t);
      if (n.kind != K_IDENT) {
        iso_error("operator \"defined\" requires an identifier");
        if (n.kind == K_EOL) push_back(n);
        r.kind = K_EOL;
        v.push_back(r);
        skip_line();
        break;
      }
      if (n.sym->macro) r = answer_token(true, t);
      if (paren) {
        Tok c = next_raw();
        while (c.kind == K_PAD) c = next_raw();
        if (!is_punct(c, P_CLOSE_PAREN)) {
          iso_error("missing ')' after \"defined\"");
          push_back(c);
          n.sym = nullptr;
        }
      }
      if_not_defined = v.size() == 1 && is_punct(v[0], P_NOT) ? n.sym : nullptr;
      v.push_back(r);
      continue;
    }
    if (t.kind == K_IDENT && t.sym->macro && t.sym->macro->builtin >= B_HAS_INCLUDE &&
        t.sym->macro->builtin <= B_HAS_FEATURE) {
      v.push_back(has_operator(t, t.sym->macro->builtin));
      continue;
    }
    if (t.kind == K_IDENT && t.sym->macro && expand_macro(t)) continue;
    v.push_back(t);
    hold_tokens(1);
  }
  if (v.size() != 2) if_not_defined = nullptr;
}

// The storage of the tokens of #if lines, kept from one line to the next.
std::vector<Tok> &if_line_scratch = *new std::vector<Tok>;

bool eval_if_tokens(ExprParser &ep);

bool eval_if_line() {
  HeldMark mark;
  ExprParser ep;
  ep.toks.swap(if_line_scratch);
  read_if_line(ep.toks);
  bool value = eval_if_tokens(ep);
  ep.toks.clear();
  ep.toks.swap(if_line_scratch);
  return value;
}

// The value of the tokens of an #if line read into ep.
bool eval_if_tokens(ExprParser &ep) {
  Tok end = eof_tok(K_EOL);
  bool empty = ep.toks.empty();
  ep.toks.push_back(end);
  if (empty) {
    iso_error("#if with no expression");
    return false;
  }
  Value v = ep.cond(true);
  if (!ep.failed && ep.peek().kind != K_EOL) {
    const Tok &t = ep.peek();
    if (is_punct(t, P_CLOSE_PAREN))
      ep.fail("missing '(' in expression");
    else if (is_punct(t, P_COLON))
      ep.fail("':' without preceding '?'");
    else
      ep.fail("missing binary operator before token \"" + spell(t) + "\"");
  }
  if (ep.failed) return false;
  return v.v != 0;
}

// ============================== Includes =============================================

std::vector<std::string> search_dirs;  // -I, then the system list
size_t first_system_dir;
std::unordered_set<std::string> &once_files =
    *new std::unordered_set<std::string>;  // dev:ino of files with #pragma once or #import
std::unordered_set<std::string> &read_files =
    *new std::unordered_set<std::string>;  // dev:ino of every file entered, for #import
// Files known to be wholly guarded by #ifndef MACRO, with the macro.
std::unordered_map<std::string, Sym *> &guarded_files = *new std::unordered_map<std::string, Sym *>;

// Sets path to dir/name in the storage path has already.
void set_joined_path(std::string &path, const std::string &dir, const std::string &name) {
  path.assign(dir);
  if (!dir.empty() && dir.back() != '/') path += '/';
  path += name;
}

std::string join_path(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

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
std::unordered_map<std::string, FileFacts> &path_facts =
    *new std::unordered_map<std::string, FileFacts>;

FileFacts &file_facts(const std::string &path) {
  auto it = path_facts.find(path);
  if (it != path_facts.end()) return it->second;
  FileFacts f;
  struct stat st;
  bool ok = lstat(path.c_str(), &st) == 0;
  if (ok && S_ISLNK(st.st_mode)) {
    f.link = true;
    ok = stat(path.c_str(), &st) == 0;
  }
  if (ok) {
    f.exists = true;
    f.dir = S_ISDIR(st.st_mode);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  return path_facts.emplace(path, std::move(f)).first->second;
}
std::unordered_map<std::string, std::string> &real_paths =
    *new std::unordered_map<std::string, std::string>;

// realpath(), remembered.
std::string real_path_of(const std::string &path) {
  auto it = real_paths.find(path);
  if (it != real_paths.end()) return it->second;
  std::string real = path;
  if (char *r = realpath(path.c_str(), nullptr)) {
    real = r;
    free(r);
  }
  real_paths.emplace(path, real);
  return real;
}

// The real path of a file when it is shorter than the path (as gcc names system
// headers). Only a file that is a link needs a realpath of its own; for the others the
// real path of their directory is enough, and directories are few.
std::unordered_map<std::string, std::string> &shorter_paths =
    *new std::unordered_map<std::string, std::string>;

std::string shorter_real_path_uncached(const std::string &path) {
  std::string real;
  size_t slash = path.rfind('/');
  if (file_facts(path).link)
    real = real_path_of(path);
  else if (slash != std::string::npos)
    real = real_path_of(path.substr(0, slash + 1)) + path.substr(slash);
  else
    return path;
  return real.size() < path.size() ? real : path;
}

std::string shorter_real_path(const std::string &path) {
  auto it = shorter_paths.find(path);
  if (it != shorter_paths.end()) return it->second;
  std::string shorter = shorter_real_path_uncached(path);
  shorter_paths.emplace(path, shorter);
  return shorter;
}

bool is_readable_file(const std::string &path) {
  const FileFacts &f = file_facts(path);
  return f.exists && !f.dir;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Finds an include file: the includer's directory for "...", then the -I directories,
// then the system list; #include_next starts after the directory of the current file.
bool find_include(const std::string &name, bool angled, bool next, std::string &path,
                  int &dir_index, int &sysp) {
  sysp = 0;
  dir_index = -1;
  if (!name.empty() && name[0] == '/') {
    path = name;
    return is_readable_file(path);
  }
  size_t start = 0;
  if (next && src && src->dir_index >= 0) {
    start = static_cast<size_t>(src->dir_index) + 1;
  } else if (!angled && !next) {
    path = join_path(src ? dir_of(src->path) : std::string(), name);
    if (is_readable_file(path)) {
      sysp = src ? src->sysp : 0;
      return true;
    }
  }
  for (size_t i = start; i < search_dirs.size(); ++i) {
    set_joined_path(path, search_dirs[i], name);
    if (is_readable_file(path)) {
      dir_index = static_cast<int>(i);
      sysp = i >= first_system_dir ? 2 : 0;
      return true;
    }
  }
  return false;
}

std::string file_key(dev_t dev, ino_t ino) {
  return std::to_string(static_cast<unsigned long long>(dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(ino));
}

// The device:inode key of a file by path ("" when it cannot be had), made once a path:
// a header included again is looked up by it before #pragma once and its guard decide.
const std::string &file_key_of(FileFacts &f) {
  if (f.exists && f.key.empty()) f.key = file_key(f.dev, f.ino);
  return f.key;
}

// Input buffers of files that were left, for the next file to use.
std::vector<char *> &spare_buffers = *new std::vector<char *>;

char *take_buffer() {
  if (spare_buffers.empty()) return static_cast<char *>(iso_alloc(READ_BLOCK * 2 + 1));
  char *b = spare_buffers.back();
  spare_buffers.pop_back();
  return b;
}

// Makes f the file being read; facts, when given, are those of the file found by stat.
void push_file(FILE *f, const std::string &path, int dir_index, int sysp, int include_line,
               const FileFacts *facts = nullptr) {
  Src *s = new Src;
  s->f = f;
  s->path = path;
  s->name = file_name(path);
  s->dir_index = dir_index;
  s->sysp = sysp;
  s->buf = take_buffer();
  s->cond_base = conds.size();
  s->include_line = include_line;
  struct stat st;
  if (facts && facts->exists) {
    s->dev = facts->dev;
    s->ino = facts->ino;
  } else if (fstat(fileno(f), &st) == 0) {
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  read_files.insert(file_key(s->dev, s->ino));
  srcs.push_back(s);
  src = s;
}

// What a file's guard is kept under, as gcc tells files apart for it: the name as written
// and the directory it was found in (the includer's, by its name; a search directory, by
// its place; none for an absolute name). The same file reached another way is read again.
std::string guard_key_of(const std::string &name, int dir_index, const std::string &dir) {
  std::string key = !name.empty() && name[0] == '/' ? std::string("A")
                    : dir_index >= 0                ? "I" + std::to_string(dir_index)
                                                    : "D" + dir;
  key += '\0';
  key += name;
  return key;
}

// Opens and enters an include file found at path; guard_key as guard_key_of makes it.
// #import makes the file once-only and does not enter it when it has been read before,
// as gcc does.
void enter_include(const std::string &found, int dir_index, int sysp, const std::string &guard_key,
                   bool import) {
  std::string path = found;
  if (sysp) {
    // A system header goes by its real path when that is shorter, as gcc names it.
    path = shorter_real_path(found);
  }
  // What a system header includes is a system header, wherever it is found.
  sysp = std::max(sysp, src->sysp);
  if (static_cast<int>(srcs.size()) > INCLUDE_DEPTH_MAX)
    iso_fatal("#include nested depth " + std::to_string(srcs.size()) + " exceeds maximum of " +
              std::to_string(INCLUDE_DEPTH_MAX));
  // The real path names the same file as the path found.
  FileFacts &facts = file_facts(found);
  const std::string &key = file_key_of(facts);
  if (!key.empty()) {
    if (once_files.count(key)) return;
    if (import) {
      once_files.insert(key);
      if (read_files.count(key)) return;
    }
  }
  auto g = guarded_files.find(guard_key);
  if (g != guarded_files.end() && g->second->macro) return;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) iso_fatal(path + ": " + strerror(errno));
  setvbuf(f, nullptr, _IONBF, 0);
  int line = presumed_line(src->phys_line + 1, src->line_delta);
  const char *parent = src->name;
  int parent_sysp = src->sysp;
  push_file(f, path, dir_index, sysp, line, &facts);
  src->guard_key = guard_key;
  file_change_enter(line_after(line, -1), parent, parent_sysp);
}

void do_include(bool next, bool import) {
  std::string name;
  bool angled;
  if (next && srcs.size() == 1) {
    iso_warn("#include_next in primary source file");
    next = false;
  }
  bool ok = read_header_name(true, name, angled);
  if (!ok) {
    iso_error("#include expects \"FILENAME\" or <FILENAME>");
    skip_line();
    return;
  }
  check_eol(next ? "include_next" : "include");
  if (name.empty()) {
    iso_error(std::string("empty filename in #") + (next ? "include_next" : "include"));
    return;
  }
  std::string path;
  int dir_index, sysp;
  if (!find_include(name, angled, next, path, dir_index, sysp))
    iso_fatal(name + ": No such file or directory");
  in_directive = false;
  enter_include(path, dir_index, sysp, guard_key_of(name, dir_index, dir_of(src->path)), import);
}

// ============================== Conditionals ==========================================

// #elifdef and #elifndef are directives from C23 on, and in every GNU mode, as gcc 12
// has them (the strict modes are those with trigraphs).
int known_directive(int code) {
  if ((code == D_ELIFDEF || code == D_ELIFNDEF) && cur_std->version < 202000 && cur_std->trigraphs)
    return 0;
  return code;
}

// Whether a skipped line can be passed over unlexed: it cannot start a directive,
// a comment or a literal.
bool plain_line(const Line &line) {
  const char *p = line.data(), *e = p + line.size();
  while (p < e && is_blank(static_cast<unsigned char>(*p))) ++p;
  if (p < e && (*p == '#' || *p == '%')) return false;
  for (; p < e; ++p)
    if (char_class.stop[static_cast<unsigned char>(*p)]) return false;
  return true;
}

#if KIV_FAST_PATHS
// Whether the rest of a skipped line may be passed over byte by byte: C23 lets a quote
// stand inside a number (1'000), so there only the lexer knows where a literal starts.
bool bytewise_skip() {
  return cur_std->version < 202000;
}

// The first byte in [p, end) that may open a comment or a literal ('/', '"', '\''), or
// end; eight bytes at a time while they hold none of them.
const char *find_stop(const char *p, const char *end) {
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto has = [](uint64_t x, uint64_t c) {
    uint64_t v = x ^ c;
    return (v - ones) & ~v & highs;
  };
  while (end - p >= 8) {
    uint64_t x;
    memcpy(&x, p, 8);
    if (has(x, ones * '/') | has(x, ones * '"') | has(x, ones * '\'')) break;
    p += 8;
  }
  while (p < end && !char_class.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Passes over the rest of a logical line of a skipped group as skip_line would, without
// making its tokens: what matters there is only where a comment starts, since a block
// comment may pull further lines in, and a literal hides what looks like one. Outside
// literals a '/' before '/' or '*' always opens a comment, and an unclosed literal is the
// rest of the line, as the lexer has them.
void skip_rest_of_line(Src &s) {
  // Without a '/' there is no comment, whatever the quotes are.
  if (!memchr(s.line.data() + s.pos, '/', s.line.size() - s.pos)) {
    s.pos = s.line.size();
    return;
  }
  for (;;) {
    const char *base = s.line.data();
    const char *p = base + s.pos, *end = base + s.line.size();
    p = find_stop(p, end);
    if (p >= end) {
      s.pos = s.line.size();
      return;
    }
    s.pos = static_cast<size_t>(p - base);
    if (*p == '/') {
      bool white = false;
      size_t at = s.pos;
      if (!skip_blanks(s, white)) return;
      if (s.pos == at) ++s.pos;  // a '/' that opens no comment
      continue;
    }
    size_t n = literal_length(p, end);
    if (!n) {
      s.pos = s.line.size();
      return;
    }
    s.pos += n;
  }
}

// The code of a conditional directive named by [p, p+n) (0 for any other name).
int conditional_code(const char *p, size_t n) {
  auto is = [p](const char *name, size_t len) { return memcmp(p, name, len) == 0; };
  switch (n) {
    case 2:
      return is("if", 2) ? D_IF : 0;
    case 4:
      return is("elif", 4) ? D_ELIF : is("else", 4) ? D_ELSE : 0;
    case 5:
      return is("ifdef", 5) ? D_IFDEF : is("endif", 5) ? D_ENDIF : 0;
    case 6:
      return is("ifndef", 6) ? D_IFNDEF : 0;
    case 7:
      return is("elifdef", 7) ? known_directive(D_ELIFDEF) : 0;
    case 8:
      return is("elifndef", 8) ? known_directive(D_ELIFNDEF) : 0;
    default:
      return 0;
  }
}

// Skips white space and block comments closed on the line [p, end), as skip_blanks
// would; the rest of the line after "//"; null when a comment runs on past the line.
const char *skip_space(const char *p, const char *end) {
  for (;;) {
    while (p < end && is_blank(static_cast<unsigned char>(*p))) ++p;
    if (p + 1 >= end || p[0] != '/') return p;
    if (p[1] == '/') return end;
    if (p[1] != '*') return p;
    const char *close = find_two(p + 2, end, '*', '/');
    if (!close) return nullptr;
    p = close + 2;
  }
}

// Whether the rest [p, end) of a skipped line ends on it: it opens no block comment that
// runs on (skip_rest_of_line's reading of it).
bool rest_ends_on_line(const char *p, const char *end) {
  // Without a '/' there is no comment, whatever the quotes are.
  if (!memchr(p, '/', static_cast<size_t>(end - p))) return true;
  for (;;) {
    p = find_stop(p, end);
    if (p >= end) return true;
    if (*p == '/') {
      const char *q = skip_space(p, end);
      if (!q) return false;
      p = q == p ? p + 1 : q;
      continue;
    }
    size_t n = literal_length(p, end);
    if (!n) return true;
    p += n;
  }
}

// Passes over whole physical lines of a skipped group in the input block before they are
// made into logical lines, counting the nesting of conditionals in depth, as long as
// each line is read alike byte by byte. It leaves to the general steps, at the start of
// the line, whatever may join lines (a backslash at the end, a trigraph), a comment
// that runs past its line, '%' first (perhaps '%:'), a conditional directive that
// ends the group, and a line the block does not hold whole.
void pass_skipped_lines(Src &s, int &depth) {
  if (!s.buf) return;
  const char *p = s.buf + s.buf_pos, *lim = s.buf + s.buf_len;
  for (;;) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(lim - p)));
    if (!nl) return;
    // A line with a lone '\r' (more than one line) or a NUL (a warning) is the lexer's.
    size_t line_end = static_cast<size_t>(nl - s.buf);
    if (odd_before(s, line_end)) return;
    const char *end = nl;
    if (end > p && end[-1] == '\r') --end;  // as read_physical drops it
    const char *b = end;
    while (b > p && (b[-1] == ' ' || b[-1] == '\t')) --b;
    if (b > p && b[-1] == '\\') return;
    if (cur_std->trigraphs && find_two(p, end, '?', '?')) return;
    const char *q = skip_space(p, end);
    if (!q || (q < end && *q == '%')) return;
    int d = depth;
    if (q < end && *q == '#') {
      q = skip_space(q + 1, end);
      if (!q) return;
      const char *n = q;
      while (n < end && is_ident_char(static_cast<unsigned char>(*n))) ++n;
      int code = 0;
      if (n > q && is_ident_start(static_cast<unsigned char>(*q)) &&
          !(n < end && *n == '\\' && ucn_length(n, end)))
        code = conditional_code(q, static_cast<size_t>(n - q));
      if (code == D_IF || code == D_IFDEF || code == D_IFNDEF) {
        ++d;
      } else if (code == D_ENDIF) {
        if (d == 0) return;
        --d;
      } else if (code && d == 0) {
        return;  // #else or #elif of the group
      }
      q = n;
    }
    if (!rest_ends_on_line(q, end)) return;
    depth = d;
    ++s.phys_line;
    p = nl + 1;
    s.buf_pos = static_cast<size_t>(p - s.buf);
  }
}

// Reads a fresh line of a skipped group byte by byte as far as it matters: for a
// conditional directive, up to the end of its name, and its code is returned; any other
// line is passed over whole (0). -1 leaves the line to the lexer ('%:' may be a '#').
int scan_skipped_line(Src &s) {
  bool white = false;
  if (!skip_blanks(s, white)) return 0;
  char c = s.line[s.pos];
  if (c == '%') return -1;
  if (c != '#') {
    skip_rest_of_line(s);
    return 0;
  }
  ++s.pos;
  if (!skip_blanks(s, white)) return 0;  // the null directive
  const char *base = s.line.data(), *end = base + s.line.size();
  const char *p = base + s.pos, *q = p;
  int code = 0;
  if (is_ident_start(static_cast<unsigned char>(*p))) {
    while (q < end && is_ident_char(static_cast<unsigned char>(*q))) ++q;
    // A name spelled with a universal character name is never a directive's.
    if (!(q < end && *q == '\\' && ucn_length(q, end)))
      code = conditional_code(p, static_cast<size_t>(q - p));
  }
  if (!code) {
    skip_rest_of_line(s);
    return 0;
  }
  s.pos = static_cast<size_t>(q - base);
  s.bol = false;
  return code;
}
#endif

// The rest of a line of a skipped group.
void skip_skipped_line() {
#if KIV_FAST_PATHS
  if (bytewise_skip() && !src->line_has_nul) {
    skip_rest_of_line(*src);
    return;
  }
#endif
  skip_line();
}

// A conditional group opens (before its lines are skipped, which may close it): the
// outermost group of a file may be its guard, with `macro` (#ifndef MACRO or
// #if !defined MACRO) as its controlling macro, when nothing stood before it.
void open_guard_group(Sym *macro) {
  Src &s = *src;
  if (conds.size() == s.cond_base) {
    s.open_guard = s.guard_valid && !s.guard ? macro : nullptr;
    if (s.open_guard) macro->pinned = true;
  }
  s.guard_valid = false;
}

// The #endif of the outermost group with a controlling macro: the file may be guarded by
// it, as long as nothing but null directives follows.
void close_guard_group() {
  Src &s = *src;
  if (conds.size() == s.cond_base + 1 && s.open_guard) {
    s.guard_valid = true;
    s.guard = s.open_guard;
  }
}

// Skips a false group: reads lines, running only the conditional directives, until the
// #elif, #else or #endif that ends it.
void skip_group() {
  skipping = true;
  int depth = 0;
  for (;;) {
    in_directive = false;
    Src &s = *src;
    int code = -1;  // the directive of the line, when it was read byte by byte
    if (!s.have_line || s.pos >= s.line.size()) {
#if KIV_FAST_PATHS
      if (bytewise_skip()) pass_skipped_lines(s, depth);
#endif
      if (!next_line(s)) {
        s.have_line = false;
      } else {
        if (s.line_has_nul) {
          // The lexer warns of them, as gcc does also here.
        } else
#if KIV_FAST_PATHS
            if (bytewise_skip()) {
          code = scan_skipped_line(s);
          if (code == 0) continue;
        } else
#endif
            if (plain_line(s.line)) {
          s.pos = s.line.size();
          continue;
        }
      }
    }
    if (code < 0) {
      Tok t = lex();
      if (t.kind == K_EOF) {
        push_back(t);
        break;
      }
      in_directive = true;
      if (!(t.flags & F_BOL) || !is_punct(t, P_HASH)) {
        skip_skipped_line();
        continue;
      }
      skip_wants_name = true;
      Tok d = lex();
      skip_wants_name = false;
      if (d.kind != K_IDENT || !d.sym->directive) {
        if (d.kind != K_EOL) skip_skipped_line();
        continue;
      }
      code = known_directive(d.sym->directive);
    }
    in_directive = true;
    if (code == D_IF || code == D_IFDEF || code == D_IFNDEF) {
      ++depth;
      skip_skipped_line();
      continue;
    }
    if (code == D_ENDIF) {
      if (depth-- > 0) {
        skip_skipped_line();
        continue;
      }
      skipping = false;
      close_guard_group();
      conds.pop_back();
      check_eol("endif");
      break;
    }
    if (depth > 0 ||
        (code != D_ELSE && code != D_ELIF && code != D_ELIFDEF && code != D_ELIFNDEF)) {
      skip_skipped_line();
      continue;
    }
    if (conds.size() == s.cond_base + 1) s.open_guard = nullptr;
    Cond &c = conds.back();
    skipping = false;
    if (code == D_ELSE) {
      if (c.in_else) iso_error("#else after #else");
      c.in_else = true;
      c.directive = "else";
      if (!c.taken) {
        c.taken = true;
        check_eol("else");
        break;
      }
    } else {
      if (c.in_else) iso_error(std::string("#") + directive_names[code] + " after #else");
      c.directive = directive_names[code];
      if (!c.taken) {
        bool value;
        if (code == D_ELIF) {
          value = eval_if_line();
        } else {
          Tok n = lex();
          if (n.kind != K_IDENT) {
            iso_error(std::string("no macro name given in #") + directive_names[code] +
                      " directive");
            value = false;
            if (n.kind != K_EOL) skip_line();
          } else {
            value = (n.sym->macro != nullptr) == (code == D_ELIFDEF);
            check_eol(directive_names[code]);
          }
        }
        if (value) {
          c.taken = true;
          break;
        }
        skipping = true;
        continue;
      }
    }
    skipping = true;
    skip_skipped_line();
  }
  skipping = false;
  in_directive = true;
}

void push_cond(bool value, const char *directive, int line) {
  conds.push_back({line, value, false, directive});
  if (!value) {
    in_directive = false;
    skip_group();
  }
}

void do_ifdef(bool want_defined, const char *directive) {
  int line = diag_line();
  Tok n = lex();
  bool value = false;
  Sym *guard = nullptr;
  if (n.kind != K_IDENT) {
    iso_error(std::string("no macro name given in #") + directive + " directive");
    if (n.kind != K_EOL) skip_line();
  } else {
    value = (n.sym->macro != nullptr) == want_defined;
    check_eol(directive);
    guard = want_defined ? nullptr : n.sym;
  }
  open_guard_group(guard);
  push_cond(value, directive, line);
}

void do_else_group(int code) {
  if (conds.size() <= src->cond_base) {
    iso_error(std::string("#") + directive_names[code] + " without #if");
    skip_line();
    return;
  }
  Cond &c = conds.back();
  if (c.in_else) iso_error(std::string("#") + directive_names[code] + " after #else");
  if (code == D_ELSE) {
    c.in_else = true;
    check_eol("else");
  } else {
    skip_line();
  }
  c.directive = directive_names[code];
  // The group before was taken: everything up to the #endif is skipped.
  c.taken = true;
  in_directive = false;
  skip_group();
}

// ============================== #line and friends ====================================

// A line number in decimal digits, modulo 2^32 as gcc reads it; wrapped: it was 2^32
// or more.
bool parse_line_number(const Tok &t, long &n, bool &wrapped) {
  if (t.kind != K_NUMBER) return false;
  uint32_t v = 0;
  wrapped = false;
  for (uint32_t i = 0; i < t.len; ++i) {
    if (!isdigit(static_cast<unsigned char>(t.text[i]))) return false;
    uint32_t d = static_cast<uint32_t>(t.text[i] - '0');
    if (v > UINT32_MAX / 10 || v * 10 > UINT32_MAX - d) wrapped = true;
    v = v * 10 + d;
  }
  n = v;
  return true;
}

// The text between the quotes of a string literal.
void literal_body(const Tok &t, const char *&p, const char *&end) {
  p = t.text;
  while (*p != '"') ++p;
  ++p;
  end = t.text + t.len - 1;
}

// The text of a string literal with only its backslashes undone (the operands of pragmas).
std::string unquote(const Tok &t) {
  std::string s;
  const char *p, *end;
  literal_body(t, p, end);
  for (; p < end; ++p) {
    if (*p == '\\' && p + 1 < end) ++p;
    s += *p;
  }
  return s;
}

// The file name of #line: a character string literal, its escape sequences
// interpreted as in C.
std::string line_file_name(const Tok &t) {
  const char *p, *end;
  literal_body(t, p, end);
  std::vector<uint32_t> chars;
  decode_chars(p, end, 8, false, chars);
  return std::string(chars.begin(), chars.end());
}

size_t leave_floor = 1;  // depth of the include stack whose end ends the reading

// A line marker with flag 2 returns to the file that a marker with flag 1 entered, or
// else to the includer; `name` (set when given as "") must be its name. False when there
// is nothing of that name to return to: gcc ignores the marker.
bool return_by_marker(const char *&name) {
  const char *to;
  if (!src->entered.empty())
    to = src->entered.back().name;
  else if (srcs.size() > leave_floor)
    to = srcs[srcs.size() - 2]->name;
  else if (leave_floor > 1)
    to = "<command-line>";
  else
    return false;
  if (!*name) name = to;
  if (!same_file(name, to)) return false;
  if (!src->entered.empty()) src->entered.pop_back();
  return true;
}

void do_line(bool gnu_form, const Tok &first) {
  Tok t = first;
  std::vector<Tok> v;
  HeldMark mark;
  if (!gnu_form) {
    for (Tok x = next_expanded(); x.kind != K_EOL; x = next_expanded())
      if (x.kind != K_PAD) {
        v.push_back(x);
        hold_tokens(1);
      }
    if (v.empty()) {
      iso_error("unexpected end of file after #line");
      return;
    }
    t = v[0];
  } else {
    v.push_back(t);
    for (Tok x = lex(); x.kind != K_EOL; x = lex()) v.push_back(x);
  }
  long n;
  bool wrapped;
  if (!parse_line_number(t, n, wrapped)) {
    iso_error("\"" + spell(t) + "\" after #" + (gnu_form ? "" : "line") +
              " is not a positive integer");
    return;
  }
  // gcc warns only of a number it wrapped (of 0 and numbers past 2147483647 only when
  // pedantic, which this is not).
  if (!gnu_form && wrapped) iso_warn("line number out of range");
  const char *name = src->name;
  int flag = 0;
  size_t i = 1;
  if (v.size() > 1) {
    if (v[1].kind != K_STRING || v[1].text[0] != '"') {
      iso_error("invalid filename \"" + spell(v[1]) + "\"");
      return;
    }
    std::string s = line_file_name(v[1]);
    name = file_name(s);
    i = 2;
  }
  int sysp = src->sysp;
  if (gnu_form) {
    // The flags in gcc's order: 1 or 2, then 3, then 4 after 3. The first that does not
    // fit is an error and ends them (the marker still counts); what follows is extra.
    sysp = 0;
    for (int last = 0; i < v.size() && last < 4; ++i) {
      const Tok &f = v[i];
      int n = f.kind == K_NUMBER && f.len == 1 ? f.text[0] - '0' : -1;
      if (n <= last || n > 4 || (n == 4 && last != 3) || (n == 2 && last != 0)) {
        iso_error("invalid flag \"" + spell(f) + "\" in line directive");
        ++i;
        break;
      }
      if (n <= 2) flag = n;
      sysp = n == 3 ? 1 : n == 4 ? 2 : sysp;
      last = n;
    }
    if (i < v.size()) iso_warn("extra tokens at end of ## directive");
  } else if (i < v.size()) {
    iso_warn("extra tokens at end of #line directive");
  }
  int here = diag_line();
  if (flag == 2 && !return_by_marker(name)) {
    iso_warn(std::string("file \"") + name + "\" linemarker ignored due to incorrect nesting");
    return;
  }
  if (flag == 1) {
    src->entered.push_back({src->name, line_after(here, 1), src->sysp});
    // As at an #include, the lines up to the marker come first.
    if (!p_flag) maybe_print_line(here, src->name, src->sysp);
  }
  src->name = name;
  src->sysp = sysp;
  // The next physical line has number n.
  src->line_delta = line_after(static_cast<int>(static_cast<uint32_t>(n)), -(src->phys_line + 1));
  const char *flags = flag == 1 ? " 1" : flag == 2 ? " 2" : "";
  if (!p_flag) print_line(static_cast<int>(static_cast<uint32_t>(n)), name, sysp, flags);
}

// ============================== #pragma ==============================================

void do_pragma_tokens(std::vector<Tok> v, int line, const Tok *op);

void pragma_line_change(const Tok &first) {
  Tok t = first;
  do_line_change(t, src->sysp);
}

// Whether gcc's count of lines stays on the line being read: at the newline that ends
// the file, unless phases 1 and 2 took bytes out of that line. The marker after
// #pragma GCC system_header names the line the count is on.
bool count_stays(Src &s) {
  if (!s.buf || s.cut || s.buf_pos < s.buf_len) return false;
  s.line.detach();
  return !fill_buffer(s);
}

bool pragma_is(const std::vector<Tok> &v, size_t i, const char *word) {
  return i < v.size() && v[i].kind == K_IDENT && strcmp(v[i].sym->name, word) == 0;
}

// #pragma message and #pragma redefine_extname: gcc expands their operands and writes
// them as tokens of their own line.
void write_expanded_pragma(std::vector<Tok> &v, int line, const Tok *op) {
  if (op) {
    // The _Pragma stands where a token would, blank and return to its line included.
    int source = pr.source ? pr.source : (op->flags & F_WHITE) ? 2 : 1;
    if (pr.avoid_paste ? source == 2 : (op->flags & F_WHITE) != 0) {
      if (!p_flag && op->line != pr.src_line) do_line_change(*op, src->sysp);
      out_char(' ');
    }
  } else {
    Tok at{};
    at.line = line;
    at.col = 10;
    do_line_change(at, src->sysp);
  }
  maybe_print_line(line, src->name, src->sysp);
  out_str("#pragma ");
  out_mem(v[0].text, v[0].len);
  pr.printed = true;
  pr.prev = PrevTok{true, K_IDENT, P_NONE, v[0].text[0]};
  pr.avoid_paste = false;
  pr.source = 0;
  std::vector<Tok> rest(v.begin() + 1, v.end());
  HeldMark mark;
  bool saved = in_directive;
  in_directive = false;
  std::vector<Tok> expanded = expand_list(rest);
  in_directive = saved;
  int saved_p = p_flag;
  p_flag = 1;  // no line adjustments inside the pragma
  for (const Tok &t : expanded) write_token(t);
  p_flag = saved_p;
  maybe_print_line(line_after(line, 1), src->name, src->sysp);
}

// op: the _Pragma operator the pragma comes from (nullptr: a #pragma line).
void do_pragma_tokens(std::vector<Tok> v, int line, const Tok *op) {
  if (v.empty()) {
    write_directive_line(line, "pragma ");
    return;
  }
  if (pragma_is(v, 0, "message") || pragma_is(v, 0, "redefine_extname")) {
    write_expanded_pragma(v, line, op);
    return;
  }
  if (pragma_is(v, 0, "once")) {
    pragma_line_change(v[0]);
    if (srcs.size() == 1 && !op) iso_warn("#pragma once in main file");
    once_files.insert(file_key(src->dev, src->ino));
    return;
  }
  if (pragma_is(v, 0, "push_macro") || pragma_is(v, 0, "pop_macro")) {
    pragma_line_change(v[0]);
    bool push = v[0].sym->name[1] == 'u';
    if (v.size() >= 4 && is_punct(v[1], P_OPEN_PAREN) && v[2].kind == K_STRING &&
        is_punct(v[3], P_CLOSE_PAREN)) {
      Sym *name = intern(unquote(v[2]));
      name->pinned = true;
      if (push) {
        pushed_macros[name].push_back(name->macro);
      } else {
        auto it = pushed_macros.find(name);
        if (it != pushed_macros.end() && !it->second.empty()) {
          retire(name);
          name->macro = it->second.back();
          it->second.pop_back();
        }
      }
    } else {
      iso_error(std::string("invalid #pragma ") + v[0].sym->name + " directive");
    }
    return;
  }
  if (pragma_is(v, 0, "GCC") && v.size() > 1) {
    if (pragma_is(v, 1, "system_header")) {
      pragma_line_change(v[0]);
      if (srcs.size() == 1) {
        iso_warn("#pragma system_header ignored outside include file");
        return;
      }
      src->sysp = 1;
      int next = src->phys_line + (count_stays(*src) ? 0 : 1);
      print_line(presumed_line(next, src->line_delta), src->name, 1, "");
      return;
    }
    if (pragma_is(v, 1, "poison")) {
      pragma_line_change(v[0]);
      for (size_t i = 2; i < v.size(); ++i) {
        if (v[i].kind != K_IDENT) {
          iso_error("invalid #pragma GCC poison directive");
          break;
        }
        if (v[i].sym->macro) iso_warn("poisoning existing macro \"" + spell(v[i]) + "\"");
        v[i].sym->poisoned = true;
        v[i].sym->pinned = true;
      }
      return;
    }
    if (pragma_is(v, 1, "warning") || pragma_is(v, 1, "error")) {
      pragma_line_change(v[0]);
      bool err = pragma_is(v, 1, "error");
      std::string msg;
      for (size_t i = 2; i < v.size(); ++i)
        if (v[i].kind == K_STRING) msg += unquote(v[i]);
      if (v.size() < 3 || v[2].kind != K_STRING) {
        iso_error(std::string("invalid \"#pragma GCC ") + (err ? "error" : "warning") +
                  "\" directive");
        return;
      }
      if (err)
        iso_error(msg);
      else
        iso_warn(msg);
      return;
    }
    if (pragma_is(v, 1, "dependency")) {
      pragma_line_change(v[0]);
      return;
    }
  }
  write_directive_line(line, "pragma " + spell_list(v));
}

void do_pragma_directive(int line) {
  std::vector<Tok> v = rest_of_line();
  if (!v.empty()) v[0].flags = static_cast<uint8_t>(v[0].flags & ~F_WHITE);
  do_pragma_tokens(v, line, nullptr);
}

// The next token of a _Pragma operator. An end (of the input, of an argument being
// expanded, of a directive) is no part of it and stays to be read by what it ends: taken,
// an argument's expansion would read on past its end for ever. Directive lines on the way
// are run, as while the arguments of a call are collected.
Tok pragma_operand() {
  for (;;) {
    Tok t = next_expanded();
    if (t.kind == K_PAD) continue;
    if (t.flags & F_BOL) {
      // A line begun for the operand is a line of the output, as at the top level.
      head_line = t.line;
      head_col = t.col;
      if (is_punct(t, P_HASH) && !in_directive) {
        run_directive();
        continue;
      }
      t.flags = static_cast<uint8_t>(t.flags & ~F_BOL);
      line_change(t);
    }
    if (t.kind == K_EOF || t.kind == K_EOL) push_back(t);
    return t;
  }
}

// The _Pragma operator: its string is run as a #pragma line. False (after the error)
// when no parenthesized string follows; as gcc does, the tokens read up to the first
// that does not fit are gone, and the name stands for itself.
bool do_pragma_operator(const Tok &op) {
  Tok str;
  if (!is_punct(pragma_operand(), P_OPEN_PAREN) || (str = pragma_operand()).kind != K_STRING ||
      !is_punct(pragma_operand(), P_CLOSE_PAREN)) {
    iso_error("_Pragma takes a parenthesized string literal");
    return false;
  }
  std::string text;
  const char *p = str.text;
  while (*p != '"') ++p;
  for (++p; p < str.text + str.len - 1; ++p) {
    if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) ++p;
    text += *p;
  }
  // Lex the string as a line of its own.
  Src tmp;
  tmp.eof = true;
  tmp.name = src->name;
  tmp.line = text;
  tmp.have_line = true;
  // A pragma that is run stands on the line being read, which is past the _Pragma when
  // its operand or the call it is in spans lines.
  int line = diag_line();
  tmp.starts.emplace_back(0, line - src->line_delta);
  tmp.line_delta = src->line_delta;
  tmp.sysp = src->sysp;
  Src *saved = src;
  bool saved_dir = in_directive;
  src = &tmp;
  in_directive = true;
  std::vector<Tok> v = rest_of_line();
  src = saved;
  in_directive = saved_dir;
  if (!v.empty()) v[0].flags = static_cast<uint8_t>(v[0].flags & ~F_WHITE);
  bool deferred = pragma_is(v, 0, "message") || pragma_is(v, 0, "redefine_extname");
  do_pragma_tokens(v, deferred ? op.line : line, &op);
  if (deferred) {
    // The output is left after the pragma's line: what follows on the line goes back to
    // its line and column, after a blank.
    push_back(make_pad(2));
    return true;
  }
  // gcc goes back to the column of the line's first token; a blank follows when one
  // stood before the _Pragma or before the next token.
  Tok head{};
  head.line = head_line;
  head.col = head_col;
  do_line_change(head, src->sysp);
  push_back(make_pad(0));
  push_back(pad_from(op));
  return true;
}

// ============================== Builtin macros =======================================

// __TIMESTAMP__: when the current file was last changed, in local time, as gcc has it.
std::string timestamp_text() {
  struct stat st;
  if (!src || !src->f || fstat(fileno(src->f), &st) != 0) return "\"??? ??? ?? ??:??:?? ????\"";
  time_t when = st.st_mtime;
  struct tm *tm = localtime(&when);
  char buf[64];
  if (!tm || !strftime(buf, sizeof buf, "\"%a %b %e %H:%M:%S %Y\"", tm))
    return "\"??? ??? ?? ??:??:?? ????\"";
  return buf;
}

bool expand_builtin(Tok &name) {
  Macro *m = name.sym->macro;
  Tok r;
  // gcc gives what a builtin makes inside an expansion a place in no file, where no
  // change between system header and user code shows.
  bool in_expansion = !pend.empty();
  switch (m->builtin) {
    case B_FILE:
      r = text_token(K_STRING, file_string(src->name), name);
      break;
    case B_BASE_FILE:
      r = text_token(K_STRING, file_string(base_file.c_str()), name);
      break;
    case B_FILE_NAME: {
      const char *slash = strrchr(src->name, '/');
      r = text_token(K_STRING, file_string(slash ? slash + 1 : src->name), name);
      break;
    }
    case B_LINE:
      r = text_token(K_NUMBER, std::to_string(static_cast<uint32_t>(name.line)), name);
      break;
    case B_DATE:
      r = text_token(K_STRING, date_text, name);
      break;
    case B_TIME:
      r = text_token(K_STRING, time_text, name);
      break;
    case B_TIMESTAMP:
      r = text_token(K_STRING, timestamp_text(), name);
      break;
    case B_COUNTER:
      r = text_token(K_NUMBER, std::to_string(counter++), name);
      break;
    case B_INCLUDE_LEVEL:
      r = text_token(K_NUMBER, std::to_string(srcs.size() - 1), name);
      break;
    case B_PRAGMA:
      if (in_directive) return false;
      if (!do_pragma_operator(name)) {
        // Written out as it stands, and not run again where it is read once more.
        name.flags |= F_NOEXPAND;
        return false;
      }
      return true;
    case B_HAS_INCLUDE:
    case B_HAS_INCLUDE_NEXT:
      if (!in_directive) {
        iso_error("\"" + spell(name) + "\" used outside of preprocessing directive");
        return false;
      }
      r = has_operator(name, m->builtin);
      break;
    default:
      r = has_operator(name, m->builtin);
      break;
  }
  if (!in_directive) push_back(make_pad(0));
  if (in_expansion) r.flags |= F_BUILTIN;
  push_back(r);
  if (!in_directive) push_back(pad_from(name));
  return true;
}

// ============================== Directive dispatch ====================================

void do_undef() {
  Tok n = lex();
  if (name_is_reserved(n, "undef")) {
    if (n.kind != K_EOL) skip_line();
    return;
  }
  if (n.sym->macro && (n.sym->macro->builtin || always_warns(n.sym)))
    iso_warn("undefining \"" + spell(n) + "\"");
  retire(n.sym);
  check_eol("undef");
}

void do_diagnostic_directive(bool error, const char *name) {
  std::vector<Tok> v = rest_of_line();
  if (!v.empty()) v[0].flags = static_cast<uint8_t>(v[0].flags & ~F_WHITE);
  std::string msg = std::string("#") + name;
  std::string text = spell_list(v);
  if (!text.empty()) msg += " " + text;
  if (error)
    iso_error(msg);
  else
    iso_warn(msg);
}

void do_ident(const char *name) {
  int line = diag_line();
  Tok t = lex();
  if (t.kind != K_STRING) {
    iso_error(std::string("invalid #") + name + " directive");
    if (t.kind != K_EOL) skip_line();
    return;
  }
  check_eol(name);
  // gcc writes #sccs as #ident.
  write_directive_line(line, "ident " + spell(t));
}

// What a directive does to the guard of the file, as gcc has it: a null directive or one
// it does not know leaves it, the conditionals open and close groups (open_guard_group,
// close_guard_group), an #else or #elif takes the outermost group's macro away, and any
// other directive (a line marker too) stands outside the group.
void note_guard(const Tok &d) {
  Src &s = *src;
  if (d.kind == K_EOL) return;
  int code = d.kind == K_IDENT ? known_directive(d.sym->directive) : d.kind == K_NUMBER ? -1 : 0;
  switch (code) {
    case 0:
    case D_IF:
    case D_IFDEF:
    case D_IFNDEF:
    case D_ENDIF:
      return;
    case D_ELSE:
    case D_ELIF:
    case D_ELIFDEF:
    case D_ELIFNDEF:
      if (conds.size() == s.cond_base + 1) s.open_guard = nullptr;
      return;
    default:
      s.guard_valid = false;
  }
}

#if KIV_FAST_PATHS
Sym *directive_syms[D_UNASSERT + 1];  // the name of each directive

// The name of a directive after its '#', read byte by byte when it is one of the
// directives' names spelled plainly after blanks: the token lex would make of it,
// without looking the name up among all names. False leaves anything else to lex.
bool lex_directive_name(Tok &d) {
  Src &s = *src;
  if (s.line_has_nul) return false;  // the lexer warns of them
  const char *base = s.line.data(), *end = base + s.line.size();
  const char *p = base + s.pos;
  bool white = false;
  while (p < end && is_blank(static_cast<unsigned char>(*p))) {
    white = true;
    ++p;
  }
  const char *q = p;
  while (q < end && *q >= 'a' && *q <= 'z') ++q;
  if (q == p || (q < end && (is_ident_char(static_cast<unsigned char>(*q)) || *q == '\\' ||
                             *q == '"' || *q == '\'')))
    return false;
  // The directives by the length of their names.
  static constexpr int by_length[13][6] = {
      {},
      {},
      {D_IF},
      {},
      {D_ELIF, D_ELSE, D_LINE, D_SCCS},
      {D_UNDEF, D_IFDEF, D_ENDIF, D_ERROR, D_IDENT},
      {D_DEFINE, D_IMPORT, D_IFNDEF, D_PRAGMA, D_ASSERT},
      {D_INCLUDE, D_ELIFDEF, D_WARNING},
      {D_ELIFNDEF, D_UNASSERT},
      {},
      {},
      {},
      {D_INCLUDE_NEXT},
  };
  size_t n = static_cast<size_t>(q - p);
  if (n > 12) return false;
  for (const int *c = by_length[n]; *c; ++c) {
    Sym *sym = directive_syms[*c];
    if (sym->name[0] != *p || memcmp(sym->name, p, n) != 0) continue;
    d = Tok{};
    d.kind = K_IDENT;
    d.flags = white ? F_WHITE : 0;
    if (s.bol) d.flags |= F_BOL;
    s.bol = false;
    position_of(s, static_cast<size_t>(p - base), d.line, d.col);
    d.sym = sym;
    d.text = sym->name;
    d.len = sym->len;
    s.pos = static_cast<size_t>(q - base);
    return true;
  }
  return false;
}
#endif

void run_directive() {
  in_directive = true;
  int line = diag_line();
  Tok d;
#if KIV_FAST_PATHS
  if (!lex_directive_name(d))
#endif
    d = lex();
  note_guard(d);
  run_directive_named(d, line);
}

void run_directive_named(const Tok &d, int line) {
  if (d.kind == K_EOL) {
    in_directive = false;
    return;
  }
  if (d.kind == K_NUMBER) {
    do_line(true, d);
    in_directive = false;
    return;
  }
  int code = d.kind == K_IDENT ? d.sym->directive : 0;
  code = known_directive(code);
  switch (code) {
    case D_DEFINE:
      do_define();
      break;
    case D_UNDEF:
      do_undef();
      break;
    case D_INCLUDE:
      do_include(false, false);
      break;
    case D_IMPORT:
      iso_warn("#import is a deprecated GCC extension");
      do_include(false, true);
      break;
    case D_INCLUDE_NEXT:
      do_include(true, false);
      break;
    case D_IF: {
      bool value = eval_if_line();
      open_guard_group(if_not_defined);
      push_cond(value, "if", line);
      break;
    }
    case D_IFDEF:
      do_ifdef(true, "ifdef");
      break;
    case D_IFNDEF:
      do_ifdef(false, "ifndef");
      break;
    case D_ELIF:
    case D_ELIFDEF:
    case D_ELIFNDEF:
    case D_ELSE:
      do_else_group(code);
      break;
    case D_ENDIF:
      if (conds.size() <= src->cond_base) {
        iso_error("#endif without #if");
        skip_line();
      } else {
        close_guard_group();
        conds.pop_back();
        check_eol("endif");
      }
      break;
    case D_LINE:
      do_line(false, d);
      break;
    case D_ERROR:
      do_diagnostic_directive(true, "error");
      break;
    case D_WARNING:
      do_diagnostic_directive(false, "warning");
      break;
    case D_PRAGMA:
      do_pragma_directive(line);
      break;
    case D_IDENT:
      do_ident("ident");
      break;
    case D_SCCS:
      do_ident("sccs");
      break;
    case D_ASSERT:
    case D_UNASSERT:
      skip_line();
      break;
    default:
      iso_error("invalid preprocessing directive #" + spell(d));
      skip_line();
      break;
  }
  in_directive = false;
}

// ============================== The run ===============================================

// Leaves a file at its end; false at the end of the main file (or of a forced include).
bool leave_file() {
  while (conds.size() > src->cond_base) {
    cur_line_override = conds.back().line;
    iso_error(std::string("unterminated #") + conds.back().directive);
    cur_line_override = 0;
    conds.pop_back();
  }
  if (src->guard_valid && src->guard && !src->guard_key.empty())
    guarded_files.emplace(src->guard_key, src->guard);
  if (srcs.size() <= leave_floor) {
    // The input ends in a file that a line marker entered: gcc returns from the
    // innermost. (An included file returns to its includer, whatever markers entered:
    // gcc would go on in the file entered last, and name the includer's lines after it.)
    if (!src->entered.empty() && !p_flag) {
      const Src::Entered &back = src->entered.back();
      print_line(back.line, back.name, back.sysp, " 2");
    }
    return false;
  }
  Src *done = src;
  int line = done->include_line;
  fclose(done->f);
  spare_buffers.push_back(done->buf);
  srcs.pop_back();
  src = srcs.back();
  delete done;
  if (!p_flag) print_line(line, src->name, src->sysp, " 2");
  (void)line;
  return true;
}

// The next token for the writer: directives run, macros expanded.
bool next_output(Tok &t) {
  for (;;) {
    if (pend.empty()) {
      line_arena.reset();
      if (retired_macros.size() >= 64) release_retired();
      if (sym_count >= sym_collect_at) collect_symbols();
    }
    t = next_raw();
    if (t.kind == K_EOF) {
      if (!leave_file()) return false;
      continue;
    }
    if (t.flags & F_BOL) {
      head_line = t.line;
      head_col = t.col;
      if (is_punct(t, P_HASH)) {
        run_directive();
        continue;
      }
      t.flags = static_cast<uint8_t>(t.flags & ~F_BOL);
      line_change(t);
    }
    if (t.kind != K_PAD) src->guard_valid = false;
    if (t.kind == K_IDENT) {
      if (t.sym->poisoned) iso_error("attempt to use poisoned \"" + spell(t) + "\"");
      if (t.sym->macro && !(t.flags & F_NOEXPAND) && expand_macro(t)) continue;
    }
    return true;
  }
}

void define_builtin(const char *name, Builtin b, bool warns) {
  Macro *m = new_macro();
  m->name = intern(name);
  m->name->warns = warns;
  m->builtin = b;
  m->name->macro = m;
}

// Runs the directive `run` (do_define, do_undef) on the rest of a line that comes from
// the command line.
void run_command_line(const std::string &text, void (*run)()) {
  Src tmp;
  tmp.eof = true;
  tmp.name = "<command-line>";
  tmp.line = text;
  tmp.have_line = true;
  // A fatal error met meanwhile (the arena past its bound) names the line being read.
  tmp.starts.emplace_back(0, src ? diag_line() : 1);
  Src *saved = src;
  src = &tmp;
  in_directive = true;
  run();
  in_directive = false;
  src = saved;
}

// Defines a macro from "NAME VALUE" text as a #define line would.
void define_from_text(const std::string &text) {
  run_command_line(text, do_define);
}

void define_simple(const char *name, const char *value) {
#if KIV_FAST_PATHS
  // As a #define line "NAME VALUE" whose body waits to be lexed.
  Sym *sym = intern(name);
  size_t n = strlen(value);
  if (!sym->macro && body_can_wait(value, value + n)) {
    Macro *m = new_macro();
    m->name = sym;
    m->deferred = defer_text(value, n, -1);
    sym->macro = m;
    return;
  }
#endif
  define_from_text(std::string(name) + " " + value);
}

void set_clock_macros() {
  time_t now = time(nullptr);
  if (const char *sde = getenv("SOURCE_DATE_EPOCH")) {
    char *end;
    errno = 0;
    long long v = strtoll(sde, &end, 10);
    if (errno || *end || end == sde || v < 0 || v > 253402300799LL)
      iso_fatal(
          "environment variable SOURCE_DATE_EPOCH must expand to a non-negative integer "
          "less than or equal to 253402300799");
    now = static_cast<time_t>(v);
    struct tm *tm = gmtime(&now);
    char buf[64];
    strftime(buf, sizeof buf, "\"%b %e %Y\"", tm);
    date_text = buf;
    strftime(buf, sizeof buf, "\"%H:%M:%S\"", tm);
    time_text = buf;
    return;
  }
  struct tm *tm = localtime(&now);
  char buf[64];
  strftime(buf, sizeof buf, "\"%b %e %Y\"", tm);
  date_text = buf;
  strftime(buf, sizeof buf, "\"%H:%M:%S\"", tm);
  time_text = buf;
}

void predefine() {
  for (int d = D_DEFINE; d <= D_UNASSERT; ++d) {
    Sym *name = intern(directive_names[d]);
    name->directive = d;
#if KIV_FAST_PATHS
    directive_syms[d] = name;
#endif
  }
  sym_defined = intern("defined");
  sym_va_args = intern("__VA_ARGS__");
  sym_va_opt = intern("__VA_OPT__");
  // gcc warns about every #define and #undef of most builtins; about those of the file
  // and clock ones only while they are still builtins (a warning it lets be turned off).
  define_builtin("__FILE__", B_FILE, false);
  define_builtin("__LINE__", B_LINE, true);
  define_builtin("__DATE__", B_DATE, false);
  define_builtin("__TIME__", B_TIME, false);
  define_builtin("__TIMESTAMP__", B_TIMESTAMP, false);
  define_builtin("__COUNTER__", B_COUNTER, true);
  define_builtin("__INCLUDE_LEVEL__", B_INCLUDE_LEVEL, true);
  define_builtin("__BASE_FILE__", B_BASE_FILE, false);
  define_builtin("__FILE_NAME__", B_FILE_NAME, false);
  define_builtin("_Pragma", B_PRAGMA, true);
  define_builtin("__has_include", B_HAS_INCLUDE, true);
  define_builtin("__has_include_next", B_HAS_INCLUDE_NEXT, true);
  define_builtin("__has_attribute", B_HAS_ATTRIBUTE, true);
  define_builtin("__has_cpp_attribute", B_HAS_ATTRIBUTE, true);
  define_builtin("__has_c_attribute", B_HAS_C_ATTRIBUTE, true);
  define_builtin("__has_builtin", B_HAS_BUILTIN, true);
  define_builtin("__has_feature", B_HAS_FEATURE, false);
  define_builtin("__has_extension", B_HAS_FEATURE, false);
  defining_predefined = true;
  define_simple("__STDC__", "1");
  define_simple("__STDC_HOSTED__", "1");
  if (cur_std->version) {
    char v[16];
    snprintf(v, sizeof v, "%ldL", cur_std->version);
    define_simple("__STDC_VERSION__", v);
  }
  define_simple("__STDC_UTF_16__", "1");
  define_simple("__STDC_UTF_32__", "1");
  for (const MachineMacro *mm = kiv_machine_macros; mm->name; ++mm)
    define_simple(mm->name, mm->value);
  defining_predefined = false;
  for (auto &def : cmdline_macros) {
    if (def.first == 'U') {
      run_command_line(def.second, do_undef);
      continue;
    }
    std::string text = def.second;
    size_t eq = text.find('=');
    if (eq == std::string::npos)
      text += " 1";
    else
      text[eq] = ' ';
    define_from_text(text);
  }
}

// A -I directory that is one of the system list (the same directory, by device and
// inode) is left out, as gcc leaves it out: its headers stay system headers.
void drop_system_duplicates() {
  std::vector<std::string> kept;
  for (size_t i = 0; i < first_system_dir; ++i) {
    const FileFacts &d = file_facts(search_dirs[i]);
    bool system = false;
    for (size_t j = first_system_dir; j < search_dirs.size() && d.exists && !system; ++j) {
      const FileFacts &sys = file_facts(search_dirs[j]);
      system = sys.exists && sys.dev == d.dev && sys.ino == d.ino;
    }
    if (!system) kept.push_back(search_dirs[i]);
  }
  search_dirs.erase(search_dirs.begin(), search_dirs.begin() + static_cast<long>(first_system_dir));
  search_dirs.insert(search_dirs.begin(), kept.begin(), kept.end());
  first_system_dir = kept.size();
}

// Runs the forced includes (-include) before the main file, as gcc does.
void run_forced_include(const std::string &path, int dir_index, int sysp,
                        const std::string &guard_key) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) iso_fatal(path + ": " + strerror(errno));
  setvbuf(f, nullptr, _IONBF, 0);
  push_file(f, path, dir_index, sysp, 0);
  src->guard_key = guard_key;
  if (!p_flag) print_line(1, src->name, src->sysp, " 1");
  leave_floor = 2;
  Tok t;
  while (next_output(t)) write_token(t);
  leave_floor = 1;
  Src *done = src;
  fclose(done->f);
  spare_buffers.push_back(done->buf);
  srcs.pop_back();
  src = srcs.back();
  delete done;
  if (!p_flag) print_line(0, "<command-line>", 0, " 2");
}

}  // namespace

// ============================== Entry points ==========================================

bool iso_select(const char *arg) {
  const char *name = nullptr;
  if (strcmp(arg, "-s") == 0 || strcmp(arg, "-std") == 0 || strcmp(arg, "-std=") == 0)
    name = "gnu17";
  else if (strncmp(arg, "-std=", 5) == 0)
    name = arg + 5;
  if (!name) return false;
  for (const StdName &s : std_names) {
    if (strcmp(s.name, name) == 0) {
      cur_std = &s;
      return true;
    }
  }
  return false;
}

void iso_note_macro(char op, const char *text) {
  cmdline_macros.emplace_back(op, text);
}

// gcc's test for two names of one directory.
static bool same_dir(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A -I directory that could not be looked at: as gcc, the run makes no output.
static bool include_dir_failed;

// The first call decides and reports, as gcc does when it sets up its search chains;
// the run asks again after -v has.
const std::vector<std::string> &iso_include_dirs(const char *const *paths, int slots,
                                                 bool verbose) {
  static std::vector<std::string> &kept = *new std::vector<std::string>;
  static bool done;
  if (done) return kept;
  done = true;
  std::vector<struct stat> system, seen;
  if (!kiv_nostdinc)
    for (const char *const *d = kiv_system_include_dirs; *d; ++d) {
      struct stat st;
      if (stat(*d, &st) == 0) system.push_back(st);
    }
  // The messages name no input position.
  char *saved_name = c_fname;
  c_fname = nullptr;
  for (int slot = 0; slot < slots; ++slot) {
    const char *dir = paths[slot];
    if (!dir) continue;
    struct stat st;
    if (stat(dir, &st) != 0) {
      if (errno != ENOENT) {
        cerror((std::string(dir) + ": " + strerror(errno)).c_str());
        include_dir_failed = true;
      } else if (verbose) {
        fprintf(stderr, "ignoring nonexistent directory \"%s\"\n", dir);
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      cwarn((std::string(dir) + ": not a directory").c_str());
      continue;
    }
    auto same = [&st](const struct stat &o) { return same_dir(o, st); };
    if (std::any_of(system.begin(), system.end(), same)) {
      if (verbose)
        fprintf(stderr,
                "ignoring duplicate directory \"%s\"\n  as it is a non-system directory that "
                "duplicates a system directory\n",
                dir);
      continue;
    }
    if (std::any_of(seen.begin(), seen.end(), same)) {
      if (verbose) fprintf(stderr, "ignoring duplicate directory \"%s\"\n", dir);
      continue;
    }
    seen.push_back(st);
    kept.emplace_back(dir);
  }
  c_fname = saved_name;
  return kept;
}

static void run_dialect(const IsoSettings &settings) {
  debug_mode = settings.debug_mode;
  p_flag = settings.p_flag;
  ofd = settings.out;
  token_txn = settings.token_name;
  atexit(write_rest);
  std::set_new_handler(report_out_of_memory);
  set_clock_macros();
  search_dirs = iso_include_dirs(settings.include_paths, settings.include_slots, false);
  if (include_dir_failed) return;
  first_system_dir = search_dirs.size();
  // -isystem directories come first among the system directories, and -nostdinc leaves
  // them; a standard one named by -isystem keeps the earlier place.
  auto add_system_dir = [](const std::string &d) {
    auto from = search_dirs.begin() + static_cast<long>(first_system_dir);
    if (std::find(from, search_dirs.end(), d) == search_dirs.end()) search_dirs.push_back(d);
  };
  for (const std::string &d : kiv_isystem_dirs) add_system_dir(d);
  if (!kiv_nostdinc)
    for (const char *const *d = kiv_system_include_dirs; *d; ++d) add_system_dir(*d);
  drop_system_duplicates();
  base_file = c_fname;

  // The main file, read through its own buffer.
  push_file(curfile, c_fname, -1, 0, 0);
  // The main file is found in no directory, as a name given whole is.
  src->guard_key = std::string("A") + '\0' + c_fname;
  Src *main_src = src;
  predefine();
  pin_new_symbols = false;
  if (!p_flag) {
    print_line(0, main_src->name, 0, "");
    print_line(0, "<built-in>", 0, "");
    print_line(0, "<command-line>", 0, "");
  }
  // As gcc on this system, the system's own predefinitions come first.
  if (!kiv_nostdinc) {
    std::string path;
    int dir_index, sysp;
    if (find_include("stdc-predef.h", true, false, path, dir_index, sysp))
      run_forced_include(path, dir_index, sysp, guard_key_of("stdc-predef.h", dir_index, ""));
  }
  for (const std::string &f : kiv_forced_includes) {
    std::string path;
    int dir_index = -1, sysp = 0;
    if (!f.empty() && f[0] == '/')
      path = f;
    else if (is_readable_file("./" + f))
      path = "./" + f;
    else if (!find_include(f, true, false, path, dir_index, sysp))
      iso_fatal(f + ": No such file or directory");
    // A name found from the working directory goes by the directory "./", as gcc has it.
    run_forced_include(path, dir_index, sysp, guard_key_of(f, dir_index, "./"));
  }
  if (!p_flag) print_line(1, main_src->name, 0, "");
  pr.prev.valid = false;
  Tok t;
  while (next_output(t)) write_token(t);
  if (pr.printed) out_char('\n');
  out_flush();
  if (fflush(ofd) != 0) refuse_output();
  c_fname = const_cast<char *>(src->name);
}

// The bytes of the process stack that lie below `here`: its limit less what lies above
// (the kernel puts the program's name at the top, above the arguments and environment);
// SIZE_MAX for a stack without limit.
static size_t process_stack_room(uintptr_t here) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  auto top = reinterpret_cast<uintptr_t>(getauxval(AT_EXECFN));
  if (top < here) return 0;  // not known: not the main thread's stack
  uintptr_t above = top - here + 4096;
  return rl.rlim_cur > above ? static_cast<size_t>(rl.rlim_cur - above) : 0;
}

static void *run_thread(void *settings) {
  stack_base = frame_address();
  stack_room = RUN_STACK - STACK_RESERVE;
  run_dialect(*static_cast<const IsoSettings *>(settings));
  return nullptr;
}

void iso_run(const IsoSettings &settings) {
  uintptr_t here = frame_address();
  size_t room = process_stack_room(here);
  if (room < RUN_STACK) {
    pthread_attr_t attr;
    pthread_t thread;
    bool made = pthread_attr_init(&attr) == 0;
    if (made) {
      // One heap for both threads, so that memory is counted as without the thread.
      mallopt(M_ARENA_MAX, 1);
      made = pthread_attr_setstacksize(&attr, RUN_STACK) == 0 &&
             pthread_create(&thread, &attr, run_thread, const_cast<IsoSettings *>(&settings)) == 0;
      pthread_attr_destroy(&attr);
    }
    if (made) {
      pthread_join(thread, nullptr);
      return;
    }
  }
  // Here, within what this stack has (all the bounds need, or less when no thread of
  // its own could be made: then a small stack keeps half for the last level).
  stack_base = here;
  stack_room = room - std::min(STACK_RESERVE, room / 2);
  run_dialect(settings);
}
