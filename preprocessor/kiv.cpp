// kiv's reading side: the character source, the include and expansion stacks, the
// tokenizer, the line reader with its directives, the include search, constant
// expressions, #define and #undef, and the expansion of macro calls; and the
// diagnostics of the described dialects, which point at the position being read.
//
// It is a pull chain. A writer asks gettok for a token; gettok asks the scanner
// get_onetok, which takes the first character of a token from the line reader pgetc
// and the rest of it from chget. pgetc removes comments and runs a directive when a
// line starts with '#'; chget joins spliced lines and replaces trigraphs on top of
// chget_raw, which reads the push-back store, then the macro text on top of the
// expansion stack, then the current file. A word that names a macro pushes the
// macro's text (for a call, the text built from its arguments) and the scanner reads
// on through it, so the replacement is scanned, and expanded, again.
//
// Why it ends: every read consumes a byte of the push-back store, of a macro text or
// of a file, and the end of the main file yields -1 (inside a directive line a run of
// newlines, which ends every directive; the two readers that do not stop at a newline,
// block comments and macro arguments, also watch for the end of input there). A text
// is pushed only for a macro that is not being read already, at most 64 deep, and a
// word read up to the end of a text counts as read inside that text, so a chain of
// replacements cannot come back to its start without consuming input. The exception
// is a call whose name came from an argument: it is made even inside the replacement
// of its macro, and its argument list may run on into that replacement (a body that
// closes the call it stands in and opens a new one), so the chain can call the macro
// again and again. Such a chain stacks frames or copies its arguments at each call,
// and ends at the 64 frames or at the runaway bounds below; a painting is found by
// halving, so that the work before a bound is met grows with the texts held, not
// with their square.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv.h"
#include "kiv_seams.h"
#include "paths.h"
#include "system.h"

// The fast paths (a plain byte handed on without the general readers, a run of word
// characters or of text taken at once) give the same results as the general readers
// beneath them; building with KIV_FAST_PATHS=0 leaves them out, so that the tests can
// show that they do.
#ifndef KIV_FAST_PATHS
#define KIV_FAST_PATHS 1
#endif

namespace {

constexpr bool fast_paths = KIV_FAST_PATHS != 0;

constexpr int STACK_SIZE = 64;              // frames of the expansion stack, levels of include
constexpr int WORD_MAX = 127;               // characters a token text keeps
constexpr int EOF_MARK = 4;                 // -1 as it is kept in the push-back store
constexpr int UNCOUNTED_NL = 0x100 | '\n';  // a pushed-back newline that was never counted
constexpr int COMMENT_MARK = 22;            // what a block comment becomes outside ANSI
constexpr int EXPR_DEPTH_MAX = 256;         // operands nested in parentheses or unary operators
constexpr size_t INPUT_CHUNK = 1 << 16;     // bytes read from a file at a time
constexpr int ALLTOK_ASM = 0x100;           // bit of alltok set between #asm and #endasm

// States of if_false. #else turns a group waiting for its branch into a live one and
// back (the ^ IF_WAITING of do_proc_else); after a taken branch it turns IF_DONE into
// IF_DONE ^ IF_WAITING, which is false as well.
constexpr int IF_LIVE = 0;     // the current group is true
constexpr int IF_WAITING = 1;  // false, and no branch of the group taken yet
constexpr int IF_DONE = 2;     // false: a branch of the group was taken already

// Runaway bounds. A macro that calls itself twice, or a header that includes itself
// twice, without a guard, makes a tree of 2^64 expansions or inclusions whose every
// leaf meets a limit; a macro that doubles its argument at each call grows its text
// exponentially. Each alone ends, but not within any time or memory a user has, so
// after this many leaves in one top-level expansion or one chain of inclusions from
// the main file, or past this size of one replacement or of all the replacement and
// argument texts held at once (with the ranges of their paintings), the run ends.
constexpr int RUNAWAY_LEAVES_MAX = 1000;
constexpr size_t EXPANSION_MAX = size_t{64} << 20;
constexpr size_t HELD_TEXT_MAX = size_t{256} << 20;

// Character classes of the scanner. C_PLAIN marks the bytes that chget may hand on
// without a second look: not a line end, not a control byte (nor the NUL that ends a
// macro text or a buffer), not the start of a line splice or of a trigraph.
// C_TEXT marks the plain bytes that pgetc hands on as they are: all but '#' and '/'.
// C_OP_TAIL marks the bytes that can follow the start of an operator inside it.
// C_IN_COMMENT marks the plain bytes that a block comment passes over at once (all
// but '*'), C_IN_LITERAL those that a literal holds as they are (all but the quotes),
// C_VERBATIM the bytes of C_TEXT that may stand in verbatim text (all but the quotes).
// C_IN_BODY marks the bytes that a replacement copies from the macro's body as they are,
// outside a literal: all but NUL, word characters, '#' and the quotes.
// C_LINE_END marks '\n' alone. C_IN_ARG marks the plain bytes that a macro argument
// keeps as they are, without a look at nesting or quotes: all but "(),'" and '"'.
enum : uint16_t {
  C_WORD = 1,
  C_DIGIT = 2,
  C_OCTAL = 4,
  C_HEX = 8,
  C_PLAIN = 16,
  C_TEXT = 32,
  C_OP_TAIL = 64,
  C_IN_COMMENT = 128,
  C_IN_LITERAL = 256,
  C_VERBATIM = 512,
  C_LINE_END = 1024,
  C_IN_ARG = 2048,
  C_IN_BODY = 4096
};

struct char_classes {
  uint16_t of[256];
};

constexpr char_classes make_classes() {
  char_classes t{};
  for (int c = 0; c < 256; ++c) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    bool digit = c >= '0' && c <= '9';
    bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    bool plain = (c >= ' ' || c == '\t') && c != '\\' && c != '?';
    bool op_tail = c == '=' || c == '&' || c == '+' || c == '-' || c == '>' || c == '<' ||
                   c == '|' || c == '.';
    t.of[c] = static_cast<uint16_t>(
        (alpha ? C_WORD : 0) | (digit ? C_DIGIT : 0) | (c >= '0' && c <= '7' ? C_OCTAL : 0) |
        (hex ? C_HEX : 0) | (plain ? C_PLAIN : 0) | (plain && c != '#' && c != '/' ? C_TEXT : 0) |
        (op_tail ? C_OP_TAIL : 0) | (plain && c != '*' ? C_IN_COMMENT : 0) |
        (plain && c != '"' && c != '\'' ? C_IN_LITERAL : 0) |
        (plain && c != '#' && c != '/' && c != '"' && c != '\'' ? C_VERBATIM : 0) |
        (c == '\n' ? C_LINE_END : 0) |
        (plain && c != '(' && c != ')' && c != ',' && c != '\'' && c != '"' ? C_IN_ARG : 0) |
        (c != 0 && !alpha && !digit && c != '#' && c != '"' && c != '\'' ? C_IN_BODY : 0));
  }
  return t;
}

constexpr char_classes classes = make_classes();

// What a byte of C_VERBATIM starts in verbatim text, so that take_verbatim_text tells the
// tokens apart with one look; V_STOP for the other bytes.
enum verbatim_kind : uint8_t { V_STOP, V_WORD, V_NUMBER, V_BLANKS, V_OPERATOR, V_OTHER };

struct verbatim_kinds {
  uint8_t of[256];
};

constexpr verbatim_kinds make_verbatim_kinds() {
  verbatim_kinds t{};
  for (int c = 0; c < 256; ++c) {
    unsigned cls = classes.of[c];
    t.of[c] = !(cls & C_VERBATIM)     ? V_STOP
              : cls & C_WORD          ? V_WORD
              : cls & C_DIGIT         ? V_NUMBER
              : c == ' ' || c == '\t' ? V_BLANKS
              : c < 127               ? V_OPERATOR
                                      : V_OTHER;
  }
  return t;
}

constexpr verbatim_kinds verbatim_kind_of = make_verbatim_kinds();

// The nine trigraphs: "??" and a character of trig1 stand for the same place in trig2.
constexpr char trig1[] = "()<>/!'-=";
constexpr char trig2[] = "[]{}\\|^~#";

enum directive_kind {
  D_IFDEF,
  D_IFNDEF,
  D_IF,
  D_ELIF,
  D_ELSE,
  D_ENDIF,
  D_INCLUDE,
  D_DEFINE,
  D_UNDEF,
  D_ERROR,
  D_WARNING,
  D_PRAGMA,
  D_LINE,
  D_ASM,
  D_ENDASM,
  D_UNKNOWN
};

struct directive {
  const char *name;
  directive_kind kind;
};

// In the order of comparison; the first six run inside false groups too.
constexpr directive directives[] = {
    {"ifdef", D_IFDEF}, {"ifndef", D_IFNDEF}, {"if", D_IF},           {"elif", D_ELIF},
    {"else", D_ELSE},   {"endif", D_ENDIF},   {"include", D_INCLUDE}, {"define", D_DEFINE},
    {"undef", D_UNDEF}, {"error", D_ERROR},   {"warning", D_WARNING}, {"pragma", D_PRAGMA},
    {"line", D_LINE},   {"asm", D_ASM},       {"endasm", D_ENDASM},
};

// One parameter of a macro call.
struct macro_arg {
  const char *name;  // the parameter's name, inside the macro's text
  size_t name_len;
  size_t start;                // the argument text: from here in arg_text, NUL-terminated
  size_t len;                  // its length; 0 when the call gave none
  int level;                   // def_count when the argument's first character was stored
  size_t first_paint, paints;  // its entries in arg_paints
};

// From offset `at` of a text on, the names in it have the painting `paint` (see
// Paintings below).
struct paint_range {
  size_t at;
  int paint;
};

// A growing list of paint_range that keeps its room from one use to the next. An entry
// is added at every argument of most calls, so adding one is kept to a store while
// there is room.
class paint_list {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const paint_range *data() const { return items_; }
  const paint_range &operator[](size_t i) const { return items_[i]; }
  void clear() { count_ = 0; }
  void push_back(paint_range range) {
    if (count_ == room_) grow();
    items_[count_++] = range;
  }

 private:
  void grow();
  paint_range *items_ = nullptr;
  size_t count_ = 0, room_ = 0;
};

// A replacement text being built, in a heap block that becomes the expansion frame's
// buffer as it is, without a copy.
struct text_builder {
  char *data;
  size_t len, cap;
};

}  // namespace

// ---- Current input --------------------------------------------------------------
FILE *curfile;
char *c_fname;
unsigned c_fname_serial;
int c_lineno;
char curword[128];
static bool line_open;  // the current file's last text byte before in_mark was not a newline

// ---- Input buffer of the current file: the bytes [in_ptr, in_end) are still to be
// read, and *in_end is always 0, so that the fast path of chget needs no bounds test
// (a 0 is never plain). The text bytes from in_mark up have not been looked at for
// line_open yet: that is done once per buffer, not once per byte.
static const unsigned char empty_input[1] = {0};
static const unsigned char *in_ptr = empty_input;
static const unsigned char *in_end = empty_input;
static const unsigned char *in_mark = empty_input;
static unsigned char *level_buf[STACK_SIZE + 1];  // one buffer per include level, kept for reuse

// ---- Include stack: the files suspended by #include -------------------------------
// A file suspended by #include, with what the current input holds for it.
struct suspended_file {
  FILE *file;
  char *fname;
  int lineno;
  const unsigned char *ptr;  // in_ptr and in_end of the file
  const unsigned char *end;
};
static suspended_file saved_files[STACK_SIZE];
static int fi_count;           // suspended files; 0 while the main file is read
static int include_overflows;  // includes refused for nesting too deeply

// ---- Push-back store: up to four 16-bit slots, the latest lowest; 0 is empty. A slot
// holds a character, EOF_MARK, or UNCOUNTED_NL.
static uint64_t unputc;
static bool input_over;  // the end mark was read: the input has ended once

// ---- Expansion stack ------------------------------------------------------------
// A frame: the reading of one macro text.
struct text_frame {
  const unsigned char *ptr;   // read position in the macro text, or null
  char *start;                // heap text to free when it is used up, or null
  macro_def *ref;             // record whose in_use ends with the text, or null
  size_t held;                // where this frame's part of `held` begins
  size_t size;                // bytes of start's text and its ranges
  size_t cap;                 // bytes allocated for start
  int paint;                  // the painting of the text being read
  const paint_range *ranges;  // a call's text: where its paintings change
  size_t nranges;
};
// A frame suspended by the one above it, with the push-back store it had.
struct suspended_text {
  text_frame frame;
  uint64_t unputc;
};
static text_frame cur_text;  // the frame being read
static size_t text_held;  // bytes of the replacement texts on the stack, ranges included
// &cur_text.ptr while a macro text is read, else &in_ptr: where plain bytes are taken from.
static const unsigned char **read_src = &in_ptr;
static int def_count;            // suspended frames
static int recursion_overflows;  // words left unreplaced because the stack was full
static suspended_text saved_texts[STACK_SIZE];

// Records kept in use after their text ended inside a word: the word counts as read
// inside that text, so its macro stays in use while the word is looked up and, if the
// word is replaced, until the replacement is read. Each frame owns the slice from its
// text_frame::held up; a word scan owns the slice from hold_base up.
static std::vector<macro_def *> held;
static bool word_scan;  // a word is being read: popped records go to `held`
static size_t hold_base;

// ---- Line reader ----------------------------------------------------------------
static int in_preproc;        // 1 while a directive line is processed
static int last_char = '\n';  // the last character pgetc passed on
// if_false && !in_preproc: the line reader drops the text it reads. Kept apart for the
// fast path of pgetc; if_false changes only while a directive runs, so this is set
// when one starts and when it ends.
static bool dropping_text;

// ---- Tokenizer ------------------------------------------------------------------
static int quoted_str;     // the quote of the literal gettok is inside, or 0
static int dont_subst;     // nonzero: words are not replaced
static size_t word_len;    // the length of the last word scanned
static bool copy_pending;  // a TK_COPY met while looking for a string to join
bool split_literals;
static char copy_text[128];  // its text

// ---- Conditional compilation ------------------------------------------------------
static int if_count;       // open tracked groups
static int if_false;       // IF_LIVE, IF_WAITING, or IF_DONE (^ IF_WAITING after #else)
static int if_has_else;    // the innermost tracked group has seen its #else
static int if_hidden;      // groups opened inside a false group
static uint32_t if_stack;  // if_has_else of the enclosing tracked groups, innermost in bit 0

// ---- Constant expressions -----------------------------------------------------------
static int curtok;        // the token after the last one consumed
static bool expr_failed;  // an error ended the expression: every level returns
static int expr_depth;    // operands being evaluated inside one another

// ---- Scratch kept from one use to the next, so that its room is allocated once ------
static std::vector<macro_arg> call_args;  // the arguments of a macro call
static std::vector<char> arg_text;        // their texts, one after the other
static paint_list arg_paints;             // where their paintings change, in arg_text
static paint_list new_ranges;             // the same for the replacement being built
static size_t ranges_at;                  // where insert_substrings put them after it
static size_t replacement_cap;            // and the room of the block it built
static std::string new_text;              // the text of a #define being read
static std::string dropped_call;          // what a call that is not made had read
static int call_paint;                    // the painting where a call's name was read

static inline int pgetc();
static int do_preproc();
static bool gen_substrings(macro_def *def, int blank);

// ============================== Diagnostics =========================================

// The messages of the described dialects point at the current position.
void cerror(const char *text) {
  report_error(current_pos(), text);
}

void cwarn(const char *text) {
  report_warning(current_pos(), text);
}

void cfatal(const char *text) {
  report_fatal(current_pos(), text);
}

// ============================== Memory ==============================================

void *xmalloc(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p) cfatal("Preprocessor out of memory");
  return p;
}

void paint_list::grow() {
  size_t room = room_ ? room_ * 2 : 64;
  void *p = realloc(items_, room * sizeof(paint_range));
  if (!p) cfatal("Preprocessor out of memory");
  items_ = static_cast<paint_range *>(p);
  room_ = room;
}

// Room for `more` further bytes in b.
static void reserve_text(text_builder &b, size_t more) {
  if (b.cap - b.len >= more) return;
  size_t cap = b.cap * 2 > b.len + more ? b.cap * 2 : b.len + more;
  void *p = realloc(b.data, cap);
  if (!p) cfatal("Preprocessor out of memory");
  b.data = static_cast<char *>(p);
  b.cap = cap;
}

static inline void put_char(text_builder &b, char c) {
  if (b.len == b.cap) reserve_text(b, 1);
  b.data[b.len++] = c;
}

static inline void put_text(text_builder &b, const char *text, size_t len) {
  if (b.cap - b.len < len) reserve_text(b, len);
  copy_bytes(b.data + b.len, text, len);
  b.len += len;
}

macro_def *make_macro(const char *text, size_t len, int arg_count, int variadic) {
  void *block = xmalloc(sizeof(macro_def) + len + 1);
  char *body = static_cast<char *>(block) + sizeof(macro_def);
  memcpy(body, text, len);
  body[len] = '\0';
  return new (block) macro_def{nullptr, arg_count, MACRO_FREE, variadic, body, len, nullptr};
}

static void free_macro(macro_def *def) {
  free(def->steps);
  free(def);
}

// A record taken out of the table: freed now, or when the reading of its text ends.
void discard_macro(macro_def *def) {
  if (def->in_use)
    def->in_use = MACRO_RETIRED;
  else
    free_macro(def);
}

static void release_macro(macro_def *def) {
  if (def->in_use == MACRO_RETIRED)
    free_macro(def);
  else
    def->in_use = MACRO_FREE;
}

// Inline: most words hold no record, and then there is nothing to do.
static inline void release_held(size_t from) {
  if (held.size() == from) return;
  for (size_t i = from; i < held.size(); ++i) release_macro(held[i]);
  held.resize(from);
}

// ============================== Character source ====================================

static void unchget(int ch) {
  if (ch == 0) return;
  unsigned slot = ch == -1 ? EOF_MARK : static_cast<unsigned>(ch) & 0xFF;
  if (slot == 0) return;
  if (unputc >> 48) {
    cerror("Internal character pushback stack overflow");
    return;
  }
  // Once the end of input has been delivered, a newline it supplies again stands for
  // no line end: pushing it back must not move the count below the line just read.
  if (slot == '\n' && input_over && (unputc & 0xFFFF) == EOF_MARK)
    slot = UNCOUNTED_NL;
  else if (slot == '\n')
    --c_lineno;
  unputc = (unputc << 16) | slot;
}

// The next read will be the end of input (or, in a directive line, its newlines).
static bool input_ended() {
  return (unputc & 0xFFFF) == EOF_MARK;
}

static int take_pushback() {
  unsigned top = static_cast<unsigned>(unputc & 0xFFFF);
  if (top == EOF_MARK) input_over = true;
  if (top == EOF_MARK && in_preproc) return '\n';
  unputc >>= 16;
  if (top == EOF_MARK) return -1;
  if (top == UNCOUNTED_NL) return '\n';
  if (top == '\n') ++c_lineno;
  return static_cast<int>(top);
}

// ---- Paintings: which function-like macros the text being read came out of. A call
// of F paints the text of its body with the painting of its name and F; the
// arguments keep the paintings of the places they were read from, so a call of F
// that was in an argument is still made, as it would have been before the
// substitution. A painting is a chain of names, interned so that equal chains are
// one number; 0 is the empty chain.
struct paint_link {
  const macro_def *def;  // the innermost macro painted
  std::string name;      // its name, which tells a record made at a freed one's place
  int outer;             // the chain of the others
};
static std::vector<paint_link> paint_links(1);
// outer and the record added, mixed -> the chain last made of them. A record freed
// and another made at its place, or two keys that mix alike, are told apart by the
// name. The last chains made are also kept in a small cache in front of the index.
static std::unordered_map<uint64_t, int> paint_index;
constexpr size_t PAINT_CACHE = 256;
static int paint_cache[PAINT_CACHE];

static bool paint_is(int id, int outer, const macro_def *def) {
  const paint_link &link = paint_links[static_cast<size_t>(id)];
  return id && link.def == def && link.outer == outer && link.name == def->name;
}

// Paintings are read only from the texts on the expansion stack, the arguments being
// collected and the replacement being built. Outside every text none is held, and past
// this many chains they are all dropped there, so that their number does not grow with
// the input (a macro defined again gets a new record, and chains of it anew).
constexpr size_t PAINTS_KEPT = 1024;

static void forget_paintings() {
  paint_links.resize(1);
  paint_index.clear();
  for (int &id : paint_cache) id = 0;
}

// The painting `outer` with the macro def added.
static int add_paint(int outer, const macro_def *def) {
  uint64_t key = static_cast<uint64_t>(outer) * 0x9E3779B97F4A7C15u ^
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(def));
  int &cached = paint_cache[(key ^ key >> 29) % PAINT_CACHE];
  if (paint_is(cached, outer, def)) return cached;
  int &slot = paint_index[key];
  if (!paint_is(slot, outer, def)) {
    slot = static_cast<int>(paint_links.size());
    paint_links.push_back({def, def->name, outer});
  }
  cached = slot;
  return slot;
}

// The painting of the text being read, `back` bytes before the read position. A
// text pushed for an object-like macro keeps the painting of the place of its name.
static int paint_here(size_t back) {
  if (!cur_text.ptr) return 0;
  if (!cur_text.nranges) return cur_text.paint;
  size_t at =
      static_cast<size_t>(cur_text.ptr - reinterpret_cast<const unsigned char *>(cur_text.start));
  at = at > back ? at - back : 0;
  // The ranges are in the order of the text: the last one that starts at or before
  // `at` holds, found by halving, since a text can hold one range per word.
  size_t lo = 0, hi = cur_text.nranges;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cur_text.ranges[mid].at <= at)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo ? cur_text.ranges[lo - 1].paint : cur_text.paint;
}

// The characters in the push-back store. A token's look ahead pushes back what it read
// past the token's end, where a fast path leaves the same bytes in place: the painting
// where the token ended is that many bytes before the read position.
static size_t pushed_back() {
  size_t n = 0;
  for (uint64_t u = unputc; u; u >>= 16) ++n;
  return n;
}

static bool is_painted(int paint, const macro_def *def) {
  for (; paint; paint = paint_links[static_cast<size_t>(paint)].outer) {
    const paint_link &link = paint_links[static_cast<size_t>(paint)];
    if (link.def == def && link.name == def->name) return true;
  }
  return false;
}

// def is in use where it is not replaced. An object-like macro is while its text is
// read or a word holds it; a function-like one where the text read is painted
// with it.
static bool macro_in_use(const macro_def *def) {
  if (def->arg_count < 0 || def->in_use == MACRO_FREE) return def->in_use != MACRO_FREE;
  int paint = paint_here(pushed_back());
  return paint && is_painted(paint, def);
}

// The buffer of the last replacement read to its end, kept for the next one to be built
// in, unless it is larger than most are: a block freed and allocated again at each call
// costs more than the call's other bookkeeping.
constexpr size_t SPARE_MAX = 4096;
static char *spare_text;
static size_t spare_cap;

static void keep_spare(char *buffer, size_t cap) {
  // An object-like macro's frame reads the record's own text and has no buffer.
  if (!buffer) return;
  if (fast_paths && cap <= SPARE_MAX && cap > spare_cap) {
    free(spare_text);
    spare_text = buffer;
    spare_cap = cap;
  } else {
    free(buffer);
  }
}

// `size` is the length of `buffer`, counted in text_held while the frame lives; `paint`
// is the painting of the text.
static void push_frame(const char *text, char *buffer, size_t size, macro_def *ref,
                       size_t held_from, int paint) {
  saved_texts[def_count] = {cur_text, unputc};
  text_held += size;
  ++def_count;
  unputc = 0;
  const auto *from = reinterpret_cast<const unsigned char *>(text);
  cur_text = {from, buffer, ref, held_from, size, 0, paint, nullptr, 0};
  read_src = &cur_text.ptr;
}

// A function-like macro can be read in several frames at once (a call made in an
// argument of a call of it): true when a frame below the top one reads def.
static bool read_below(const macro_def *def) {
  for (int i = 0; i < def_count; ++i)
    if (saved_texts[i].frame.ref == def) return true;
  return false;
}

static void pop_frame() {
  keep_spare(cur_text.start, cur_text.cap);
  text_held -= cur_text.size;
  // The text of a call ends with the blank that #define appends, never inside a
  // word, so its record is not held; it is released when no other frame reads it.
  bool call = cur_text.start != nullptr;
  if (cur_text.ref && call && !read_below(cur_text.ref)) release_macro(cur_text.ref);
  if (word_scan) {
    if (cur_text.ref && !call) held.push_back(cur_text.ref);
    hold_base = cur_text.held;
  } else {
    if (cur_text.ref && !call) release_macro(cur_text.ref);
    release_held(cur_text.held);
  }
  --def_count;
  cur_text = saved_texts[def_count].frame;
  unputc = saved_texts[def_count].unputc;
  read_src = cur_text.ptr ? &cur_text.ptr : &in_ptr;
}

// line_open after the bytes from in_mark up to in_ptr: the last of them that is text
// (control bytes are dropped unseen) tells whether a line is open.
static void note_line_end() {
  for (const unsigned char *p = in_ptr; p > in_mark;) {
    unsigned char c = *--p;
    if (c >= ' ' || c == '\t' || c == '\n') {
      line_open = c != '\n';
      break;
    }
  }
  in_mark = in_ptr;
}

// Refills the buffer of the current file; false at its end (a read error counts as
// the end). A file that has ended is not read again.
static bool refill_input() {
  note_line_end();
  unsigned char *&buf = level_buf[fi_count];
  if (!buf) buf = static_cast<unsigned char *>(xmalloc(INPUT_CHUNK + 1));
  size_t n = feof(curfile) || ferror(curfile) ? 0 : fread(buf, 1, INPUT_CHUNK, curfile);
  buf[n] = 0;
  in_ptr = in_mark = buf;
  in_end = buf + n;
  return n != 0;
}

// End of the current file: a missing last line end is supplied first, as a newline read
// from the file; then an included file returns to its includer, and the main file
// leaves the end-of-input mark. Both deliver a newline that is not counted.
static int end_of_file() {
  if (line_open) {
    line_open = false;
    ++c_lineno;
    return '\n';
  }
  if (fi_count > 0) {
    fclose(curfile);
    --fi_count;
    const suspended_file &includer = saved_files[fi_count];
    curfile = includer.file;
    free(c_fname);
    c_fname = includer.fname;
    ++c_fname_serial;
    c_lineno = includer.lineno;
    in_ptr = includer.ptr;
    in_end = includer.end;
    // What the includer read before the #include is behind us: its line had ended.
    in_mark = in_ptr;
    return '\n';
  }
  unchget(-1);
  return '\n';
}

// A line end read from the current file's buffer is a line of the file.
static inline int take_file_line_end() {
  ++in_ptr;
  ++c_lineno;
  return '\n';
}

static int chget_raw() {
  for (;;) {
    if (unputc) return take_pushback();
    if (cur_text.ptr) {
      unsigned char ch = *cur_text.ptr;
      if (ch) {
        ++cur_text.ptr;
        return ch;
      }
      pop_frame();
      continue;
    }
    if (in_ptr == in_end && !refill_input()) return end_of_file();
    unsigned char c = *in_ptr;
    if (c == '\n') return take_file_line_end();
    ++in_ptr;
    if (c >= ' ' || c == '\t') return c;
    // Other control bytes of a file are not text.
  }
}

// ??x with x in trig1: push back its replacement and have the caller read on.
static int read_trigraph() {
  int d = chget_raw();
  if (d != '?') {
    unchget(d);
    return '?';
  }
  int e = chget_raw();
  const char *t = e > 0 ? strchr(trig1, e) : nullptr;
  if (t) {
    unchget(trig2[t - trig1]);
    return 0;
  }
  unchget(e);
  unchget('?');
  return '?';
}

// chget for the bytes that are not plain, and for whatever is pending in the store.
static int chget_slow() {
  for (;;) {
    int c = chget_raw();
    if (c == '\\') {
      int d = chget_raw();
      if (d == '\n') continue;
      unchget(d);
      return c;
    }
    if (c == '?' && dialect == DIALECT_ANSI) {
      c = read_trigraph();
      if (c == 0) continue;
    }
    return c;
  }
}

// Where the next byte comes from when nothing is pushed back: the macro text on top
// of the expansion stack, else the buffer of the current file.
static inline const unsigned char *&read_pos() {
  return *read_src;
}

// The macro texts read to their end are left, as chget_raw leaves them before it reads
// on, so that a look at the next byte can find it in place instead of reading it and
// pushing it back. Nothing may look at the expansion stack between this and the read
// that would have left them.
static inline void leave_ended_texts() {
  while (!unputc && cur_text.ptr && !*cur_text.ptr) pop_frame();
}

// Most characters are plain bytes of the macro text or file being read while nothing
// is pushed back: they take a load, a table test and an increment. A line end of the
// file, the next most common, is taken here as chget_raw takes it.
static inline int chget() {
  if (fast_paths && !unputc) {
    const unsigned char *&p = read_pos();
    unsigned char c = *p;
    if (classes.of[c] & C_PLAIN) {
      ++p;
      return c;
    }
    if (c == '\n' && read_src == &in_ptr) return take_file_line_end();
  }
  return chget_slow();
}

// Reading a run of bytes that chget would hand on one by one and that the reader
// drops or keeps alike: the plain bytes of class `cls` of the text being read while
// nothing is pushed back, and with `lines` the file's line ends too, counted as chget
// counts them. Returns where the run ends; the caller moves read_pos() there.
static inline const unsigned char *run_end(unsigned cls, bool lines) {
  const unsigned char *p = read_pos();
  if (!fast_paths || unputc) return p;
  bool file = lines && read_src == &in_ptr;
  for (;; ++p) {
    unsigned char c = *p;
    if (classes.of[c] & cls) continue;
    if (c != '\n' || !file) return p;
    ++c_lineno;
  }
}

// ============================== Line reader =========================================

// last_char tells whether a '#' starts a directive: blanks at the start of a line
// leave it at the line end.
static inline int next_last_char(int last, int c) {
  return last == '\n' && (c == ' ' || c == '\t') ? last : c;
}

static inline void note_last_char(int c) {
  last_char = next_last_char(last_char, c);
}

// next_last_char applied to each byte of [from, to), a run without line ends: once a
// byte other than a blank has been noted, every later one is noted as well.
static int last_char_after(int last, const unsigned char *from, const unsigned char *to) {
  for (const unsigned char *p = from; p < to; ++p)
    if (*p != ' ' && *p != '\t') return to[-1];
  return from < to ? next_last_char(last, to[-1]) : last;
}

static int skip_block_comment() {
  for (;;) {
    read_pos() = run_end(C_IN_COMMENT, true);
    int c = chget();
    if (c == -1 || (c == '\n' && input_ended())) return -1;
    while (c == '*') {
      c = chget();
      if (c == '/') return dialect == DIALECT_ANSI ? ' ' : COMMENT_MARK;
      if (c == -1 || (c == '\n' && input_ended())) return -1;
    }
  }
}

// The text of a false group is dropped up to what may start a directive or a comment;
// last_char follows it as pgetc_slow would have set it.
static void drop_false_text() {
  const unsigned char *&src = read_pos();
  const unsigned char *from = src;
  const unsigned char *p = run_end(C_TEXT, true);
  // run_end counted the run's line ends; last_char follows the bytes after the last one.
  const unsigned char *line = from;
  int last = last_char;
  if (p > from) {
    if (const void *nl = memrchr(from, '\n', static_cast<size_t>(p - from))) {
      line = static_cast<const unsigned char *>(nl) + 1;
      last = '\n';
    }
  }
  src = p;
  last_char = last_char_after(last, line, p);
}

static int pgetc_slow() {
  for (;;) {
    int c = chget();
    if (c == -1) return -1;
    if (!in_preproc && last_char == '\n' && c == '#') {
      in_preproc = 1;
      dropping_text = false;
      int result = do_preproc();
      in_preproc = 0;
      dropping_text = if_false != IF_LIVE;
      if (!if_false && result) {
        last_char = '\n';
        return result;
      }
      continue;
    }
    note_last_char(c);
    if (c == '/') {
      int d = chget();
      if (d == '/') {
        do {
          read_pos() = run_end(C_PLAIN, false);
          c = chget();
        } while (c != '\n' && c != -1);
        if (c == '\n') last_char = '\n';
        return c;
      }
      if (d == '*') return skip_block_comment();
      unchget(d);
    }
    if (!if_false || in_preproc) return c;
    drop_false_text();
  }
}

// Most characters of a true group are plain bytes that are neither '#' nor '/' and
// that nothing is pushed back in front of: they are passed on at once. peek_text gives
// such a byte without taking it, or 0.
static inline int peek_text() {
  if (!fast_paths || unputc || dropping_text) return 0;
  unsigned char c = *read_pos();
  return classes.of[c] & C_TEXT ? c : 0;
}

static inline int pgetc() {
  if (int c = peek_text()) {
    ++read_pos();
    note_last_char(c);
    return c;
  }
  return pgetc_slow();
}

static bool is_line_end(int c) {
  return c == '\n' || c == -1;
}

// The rest of a directive line, newline included, unless `last` already ended it.
// The bytes that pgetc would hand on at once are passed over in one step.
static void skip_line(int last) {
  while (!is_line_end(last)) {
    if (peek_text()) {
      const unsigned char *&src = read_pos();
      const unsigned char *from = src;
      src = run_end(C_TEXT, false);
      last_char = last_char_after(last_char, from, src);
    }
    last = pgetc();
  }
}

static void do_proc_tail() {
  bool looked = false;
  for (int c = pgetc(); !is_line_end(c); c = pgetc()) {
    if (c > ' ' && !looked) {
      looked = true;
      if (!if_false) cwarn("Unexpected text following preprocessor command");
    }
  }
}

// Appends the rest of the line to curword; the newline is left to be read again.
static int do_proc_copy_hashline() {
  size_t n = strlen(curword);
  int c;
  while (!is_line_end(c = pgetc()))
    if (n < sizeof curword) curword[n++] = static_cast<char>(c);
  if (n == sizeof curword) {
    cerror("Preprocessor directive too long");
    n = sizeof curword - 1;
  }
  curword[n] = '\0';
  if (c == '\n') unchget(c);
  return TK_COPY;
}

// ============================== Tokenizer ===========================================

static unsigned class_of(int c) {
  return c < 0 ? 0 : classes.of[c & 0xFF];
}

// The next character inside a word or number: a comment marker there is skipped once.
static int next_token_char() {
  int c = chget();
  if (c == COMMENT_MARK) c = chget();
  return c;
}

// A character looked at before it is known whether it belongs to the token. A plain
// byte of the text being read is left in place until it is taken, which is the same
// as reading it and pushing it back; any other character is read, and pushed back
// when it is given back.
struct lookahead {
  int c;
  bool left_in_place;  // c is still at read_pos(): taking it moves past it
};

// The next character; inside a word or number (in_token) a comment marker is skipped.
static inline lookahead peek_char(bool in_token) {
  if (fast_paths) {
    leave_ended_texts();
    unsigned char c = *read_pos();
    if (!unputc && (classes.of[c] & C_PLAIN)) return {c, true};
  }
  return {in_token ? next_token_char() : chget(), false};
}

static inline void take(lookahead l) {
  if (l.left_in_place) ++read_pos();
}

static inline void give_back(lookahead l) {
  if (!l.left_in_place) unchget(l.c);
}

static void append_char(size_t &n, int c) {
  if (n < WORD_MAX) curword[n++] = static_cast<char>(c);
}

// A function-like macro is called only when '(' follows, after spaces and tabs. A
// call that is not made leaves its name in curword as an ordinary word.
static int call_macro(macro_def *def) {
  int c, blank = 0;
  if (def_count == 0 && paint_links.size() > PAINTS_KEPT) forget_paintings();
  call_paint = paint_here(pushed_back());
  while ((c = chget()) == ' ' || c == '\t') blank = c;
  if (c == '(') return gen_substrings(def, blank) ? 0 : TK_WORD;
  unchget(c);
  unchget(blank);
  return TK_WORD;
}

// The macro that take_verbatim_text stopped in front of, found while the table had
// seen table_changes `found_changes`: the word that gettok reads next is most often its
// name, and then needs no second look up.
static macro_def *found_def;
static unsigned found_changes;
static size_t found_len;  // the length of its name

// The record of the word in curword, or null. The word is hashed only here, after the
// cheaper tests: most words name no macro, and most that do were found already.
static macro_def *look_up_word() {
  if (dont_subst) return nullptr;
  if (macro_def *def = found_def) {
    found_def = nullptr;
    if (found_changes == table_changes && found_len == word_len &&
        memcmp(def->name, curword, word_len) == 0)
      return def;
  }
  return may_be_key(0, curword, word_len) ? static_cast<macro_def *>(read_entry(0, curword))
                                          : nullptr;
}

// The word in curword: TK_WORD, or 0 when its replacement was pushed and the scan
// starts again.
static int replace_word() {
  macro_def *def = look_up_word();
  if (!def || macro_in_use(def)) {
    release_held(hold_base);
    return TK_WORD;
  }
  // A replacement made outside every other starts a new count of overflows.
  if (def_count == 0) recursion_overflows = 0;
  if (def->arg_count < 0 && def->text[0] && def_count < STACK_SIZE) {
    // The records held by this word stay in use until the replacement is read.
    push_frame(def->text, nullptr, 0, def, hold_base, paint_here(pushed_back()));
    def->in_use = MACRO_IN_USE;
    return 0;
  }
  release_held(hold_base);
  if (def_count >= STACK_SIZE) {
    cwarn("Preprocessor recursion overflow");
    if (++recursion_overflows >= RUNAWAY_LEAVES_MAX)
      cfatal("Preprocessor recursion overflow repeated too often; the expansion does not end");
    return TK_WORD;
  }
  // A call is made or not; an empty replacement is read at once.
  return def->arg_count >= 0 ? call_macro(def) : 0;
}

// The word of n characters read into curword, looked up and replaced as replace_word does.
static int end_word(size_t n) {
  curword[n] = '\0';
  word_len = n;
  return replace_word();
}

static int scan_word(int c) {
  size_t n = 0;
  hold_base = held.size();
  word_scan = true;
  append_char(n, c);
  for (;;) {
    // While nothing is pushed back, the word's characters are taken straight from the
    // text being read, and a plain byte after them is left in place: reading it and
    // pushing it back would come to the same.
    if (fast_paths && !unputc) {
      const unsigned char *&src = read_pos();
      const unsigned char *p = src;
      while (classes.of[*p] & (C_WORD | C_DIGIT)) append_char(n, *p++);
      src = p;
      if (classes.of[*p] & C_PLAIN) break;
      if (!*p && cur_text.ptr) {
        // The text ends inside the word or after it: the word reads on below it.
        leave_ended_texts();
        continue;
      }
    }
    c = next_token_char();
    if (!(class_of(c) & (C_WORD | C_DIGIT))) {
      unchget(c);
      break;
    }
    append_char(n, c);
  }
  word_scan = false;
  return end_word(n);
}

enum number_state { N_END, N_ZERO, N_OCTAL, N_HEX, N_DECIMAL, N_FRACTION, N_EXP_SIGN, N_EXP };

// The state after accepting c, or N_END when c ends the number.
static number_state step_number(number_state state, int c) {
  unsigned cls = class_of(c);
  switch (state) {
    case N_ZERO:
      if (cls & C_OCTAL) return N_OCTAL;
      return c == 'x' || c == 'X' ? N_HEX : N_END;
    case N_OCTAL:
      return cls & C_OCTAL ? N_OCTAL : N_END;
    case N_HEX:
      return cls & C_HEX ? N_HEX : N_END;
    case N_DECIMAL:
      if (cls & C_DIGIT) return N_DECIMAL;
      if (c == '.') return N_FRACTION;
      return c == 'e' || c == 'E' ? N_EXP_SIGN : N_END;
    case N_FRACTION:
      if (cls & C_DIGIT) return N_FRACTION;
      return c == 'e' || c == 'E' ? N_EXP_SIGN : N_END;
    case N_EXP_SIGN:
      if (c == '+' || c == '-') return N_EXP_SIGN;
      return step_number(N_EXP, c);
    case N_EXP:
      return cls & C_DIGIT ? N_EXP : N_END;
    case N_END:
      break;
  }
  return N_END;
}

static int scan_number(int c) {
  size_t n = 0;
  number_state state = c == '0' ? N_ZERO : N_DECIMAL;
  append_char(n, c);
  lookahead next_c = peek_char(true);
  for (number_state next; (next = step_number(state, next_c.c)) != N_END; state = next) {
    append_char(n, next_c.c);
    take(next_c);
    next_c = peek_char(true);
  }
  if (state >= N_FRACTION) {
    curword[n] = '\0';
    give_back(next_c);
    return TK_FLT;
  }
  if (next_c.c == 'u' || next_c.c == 'U') {
    append_char(n, next_c.c);
    take(next_c);
    next_c = peek_char(false);
  }
  if (next_c.c == 'l' || next_c.c == 'L') {
    append_char(n, next_c.c);
    take(next_c);
  } else {
    give_back(next_c);
  }
  curword[n] = '\0';
  return TK_NUM;
}

// A character constant in a directive line, quotes and escapes as written.
static int scan_char_constant() {
  size_t n = 0;
  append_char(n, '\'');
  for (int c = chget(); c != -1; c = chget()) {
    append_char(n, c);
    if (c == '\'' || c == '\n') break;
    if (c == '\\') {
      c = chget();
      if (c == -1) break;
      append_char(n, c);
    }
  }
  curword[n] = '\0';
  return TK_QUOT;
}

static bool is_octal(int c) {
  return class_of(c) & C_OCTAL;
}
static bool is_hex(int c) {
  return class_of(c) & C_HEX;
}

// Appends up to `count` more characters that pass `test`; the first other is pushed back.
static void append_digits(size_t &n, int count, bool (*test)(int)) {
  for (int i = 0; i < count; ++i) {
    int c = chget();
    if (!test(c)) {
      unchget(c);
      return;
    }
    append_char(n, c);
  }
}

// An escape sequence after a backslash: one TK_STR.
static int scan_escape() {
  size_t n = 0;
  append_char(n, '\\');
  int c = chget();
  if (is_octal(c)) {
    append_char(n, c);
    append_digits(n, 2, is_octal);
  } else if (c == 'x' || c == 'X') {
    append_char(n, c);
    append_digits(n, 2, is_hex);
  } else if (c == '?') {
    curword[0] = '?';
  } else if (is_line_end(c)) {
    unchget(c);
  } else {
    append_char(n, c);
  }
  curword[n] = '\0';
  return TK_STR;
}

// A single character, grown into the longest operator whose prefixes are operators.
// Only the bytes of C_OP_TAIL appear after the first byte of an operator, so the table
// is asked about no other.
static int scan_operator(int c) {
  int code = c;
  unsigned n = 1;
  curword[0] = static_cast<char>(c);
  for (;;) {
    lookahead d = peek_char(false);
    if ((class_of(d.c) & C_OP_TAIL) && n < 3) {
      curword[n] = static_cast<char>(d.c);
      if (const token_trans *op = is_ctok(curword, n + 1)) {
        code = op->token;
        ++n;
        take(d);
        continue;
      }
    }
    give_back(d);
    break;
  }
  curword[n] = '\0';
  return code;
}

static int get_onetok(int skip_space) {
  for (;;) {
    // The blanks go straight to curword: a directive run on the way empties it, so
    // blanks in front of a directive do not reach the line after it.
    size_t nblanks = 0;
    int c = pgetc();
    while (c == ' ' || c == '\t') {
      if (!skip_space) append_char(nblanks, c);
      // The blanks that follow in the text are taken as pgetc would take them.
      for (;;) {
        if (fast_paths) leave_ended_texts();
        int b = peek_text();
        if (b != ' ' && b != '\t') break;
        ++read_pos();
        note_last_char(b);
        if (!skip_space) append_char(nblanks, b);
      }
      // A plain byte after the blanks stays where it is for the next token.
      int d = nblanks ? peek_text() : 0;
      if (d && d != ' ' && d != '\t') {
        curword[nblanks] = '\0';
        return TK_WSPACE;
      }
      c = pgetc();
    }
    if (c > 255) return c;
    if (nblanks) {
      unchget(c);
      curword[nblanks] = '\0';
      return TK_WSPACE;
    }
    curword[0] = '\0';
    if (is_line_end(c)) return c;
    if (c < ' ') continue;
    unsigned cls = class_of(c);
    if (cls & C_WORD) {
      int t = scan_word(c);
      if (t) return t;
      continue;
    }
    if (cls & C_DIGIT) return scan_number(c);
    if (c == '\'' && in_preproc) return scan_char_constant();
    if (c == '\\') return scan_escape();
    if (c <= '~') return scan_operator(c);
    return c;
  }
}

static int gettok_nosub() {
  ++dont_subst;
  int t = get_onetok(1);
  --dont_subst;
  return t;
}

// After a closing double quote in ANSI: blanks, newlines and comments up to another
// string are skipped, and the two strings join. True when they join.
static bool join_next_string() {
  int c;
  do c = pgetc();
  while (c <= ' ' && c != -1);
  if (c == '"') return true;
  if (c > 255) {
    copy_pending = true;
    memcpy(copy_text, curword, sizeof copy_text);
  } else {
    unchget(c);
  }
  return false;
}

// A run of the bytes a literal holds as they are, taken at once as one TK_STR of at
// most WORD_MAX characters: the same text as that many pieces of one character.
static bool take_literal_run() {
  if (!fast_paths || split_literals || unputc) return false;
  const unsigned char *&src = read_pos();
  const unsigned char *p = src, *stop = src + WORD_MAX;
  while (p < stop && (classes.of[*p] & C_IN_LITERAL)) ++p;
  if (p == src) return false;
  size_t n = static_cast<size_t>(p - src);
  copy_bytes(curword, reinterpret_cast<const char *>(src), n);
  curword[n] = '\0';
  src = p;
  return true;
}

// One piece of an open literal, or 0 when two strings joined and reading goes on.
static int read_literal_piece() {
  if (take_literal_run()) return TK_STR;
  int c = chget();
  if (c == -1) {
    curword[0] = '\0';
    return -1;
  }
  curword[0] = static_cast<char>(c);
  curword[1] = '\0';
  if (c == quoted_str) {
    if (c == '"' && dialect == DIALECT_ANSI) {
      if (join_next_string()) return 0;
      strcpy(curword, "\"");
    }
    quoted_str = 0;
    return c;
  }
  if (c == '\n') {
    quoted_str = 0;
    unchget(c);
    curword[0] = '\0';
    return c;
  }
  if (c == '\\') {
    unchget(c);
    return get_onetok(0);
  }
  return TK_STR;
}

// ---- Verbatim text: what the text writer may copy without tokens ----------------------
//
// While blanks are tokens (alltok), the text writer writes every token as its text
// reads, so a stretch of the input that is made of blanks, operators and other plain
// bytes, numbers, and words that name no macro (nor __FILE__ or __LINE__) comes out as
// it stands. Such a stretch of one line is handed over whole. The reader of each of
// its tokens looks at the byte after the token before the writer sees the token; that
// byte must be one that the look leaves as it was: a plain byte, which stays where it
// is (after blanks not '#' or '/', which the line reader would act on), or a line end
// of the file, which is counted and pushed back uncounted. A line end of a macro text
// is not: it is counted only once it has been pushed back. Then reading the stretch token by token
// would consume exactly its bytes, and leave the reader and the line count as this does.

// The end of the number at p as scan_number reads it, or null when the number is
// longer than curword holds.
static const unsigned char *verbatim_number_end(const unsigned char *p) {
  const unsigned char *start = p;
  // Most numbers are decimal digits that start with no 0 and go on into no fraction or
  // exponent: their state stays N_DECIMAL to the end.
  if (*p != '0') {
    const unsigned char *q = p + 1;
    while (classes.of[*q] & C_DIGIT) ++q;
    if (*q != '.' && *q != 'e' && *q != 'E') {
      if (*q == 'u' || *q == 'U') ++q;
      if (*q == 'l' || *q == 'L') ++q;
      return q - start > WORD_MAX ? nullptr : q;
    }
  }
  number_state state = *p == '0' ? N_ZERO : N_DECIMAL;
  for (number_state next; (next = step_number(state, *++p)) != N_END; state = next) {
  }
  if (state < N_FRACTION) {
    if (*p == 'u' || *p == 'U') ++p;
    if (*p == 'l' || *p == 'L') ++p;
  }
  return p - start > WORD_MAX ? nullptr : p;
}

// The end of the word at p when it is written as it stands, else null: it names a
// macro that would be replaced, is __FILE__ or __LINE__, or is longer than curword
// holds.
static const unsigned char *verbatim_word_end(const unsigned char *p) {
  const unsigned char *start = p;
  while (classes.of[*p] & (C_WORD | C_DIGIT)) ++p;
  size_t n = static_cast<size_t>(p - start);
  if (n > WORD_MAX) return nullptr;
  const char *word = reinterpret_cast<const char *>(start);
  // Of the keywords only __FILE__ and __LINE__ are written otherwise than they read.
  if (n == 8 && word[0] == '_')
    if (const token_trans *key = is_ckey(word, static_cast<unsigned>(n)))
      if (key->token == TK_FILE || key->token == TK_LINE) return nullptr;
  if (dont_subst || !may_be_key(0, word, n)) return p;
  uint32_t hash = 0;
  for (size_t i = 0; i < n; ++i) {
    curword[i] = static_cast<char>(start[i]);
    hash = hash_step(hash, start[i]);
  }
  curword[n] = '\0';
  macro_def *def = static_cast<macro_def *>(read_entry_hashed(hash, 0, curword));
  if (!def) return p;
  // Whether a macro is in use depends on where it is read: scan_word asks after the
  // word, with the plain byte that follows it still in place.
  const unsigned char *&src = read_pos(), *at = src;
  src = p;
  bool in_use = macro_in_use(def);
  src = at;
  if (in_use) return p;
  found_def = def;
  found_changes = table_changes;
  found_len = n;
  return nullptr;
}

// The word in curword as gettok returns it: a keyword's token, else TK_WORD.
static int word_token() {
  if (const token_trans *key = is_ckey(curword, static_cast<unsigned>(word_len))) return key->token;
  return TK_WORD;
}

// The last stretch ended at a byte that a stretch cannot start with, neither a line end
// nor the end of a text, nor a macro's name, and gettok has not read on since: the next
// call would stop at once at the same byte, with nothing changed.
static bool verbatim_stuck;
// A word that take_verbatim_text read as gettok reads it and that was not replaced:
// the next gettok returns it.
static bool word_taken;
// The last stretch ended in front of the name of found_def, and gettok has not read on
// since: the next call replaces it at once.
static bool verbatim_at_macro;

// The macro's name at p, the read position, read and replaced as gettok reads and
// replaces it (pgetc takes its first character, scan_word the rest), where `last` is
// last_char in front of it; false when it is not replaced, and gettok returns it next.
static bool replace_verbatim_word(const unsigned char *p, int last) {
  unsigned char c = *p;
  last_char = last;
  note_last_char(c);
  int t;
  if (!unputc && (classes.of[p[found_len]] & C_PLAIN)) {
    // The name ends in front of a plain byte, where scan_word would stop as well: it
    // is taken whole, as scan_word would have read it.
    read_pos() = p + found_len;
    copy_bytes(curword, reinterpret_cast<const char *>(p), found_len);
    hold_base = held.size();
    t = end_word(found_len);
  } else {
    read_pos() = p + 1;
    curword[0] = '\0';
    t = scan_word(c);
  }
  if (!t) return true;
  word_taken = true;
  return false;
}

size_t take_verbatim_text(const char **text) {
  if (verbatim_stuck) {
    verbatim_stuck = false;
    return 0;
  }
  for (;;) {
    if (!fast_paths || dropping_text || quoted_str || copy_pending || word_taken) return 0;
    if (verbatim_at_macro) {
      verbatim_at_macro = false;
      if (!replace_verbatim_word(read_pos(), last_char)) return 0;
      continue;
    }
    int last = last_char;
    // A line end pushed back alone, as a token's look ahead leaves one, is read as
    // gettok would read it, and so are the line ends after it below.
    if (unputc == '\n') {
      unputc = 0;
      ++c_lineno;
      last = last_char = '\n';
    }
    leave_ended_texts();
    if (unputc) return 0;
    const unsigned char *&src = read_pos();
    const unsigned char *p = src;
    bool file = read_src == &in_ptr;
    // Line ends of the file in front of the stretch are read as gettok reads them: they
    // are no tokens of the text writer.
    if (file)
      for (; *p == '\n'; ++p) {
        ++c_lineno;
        last = '\n';
      }
    const unsigned char *start = p;
    const unsigned char *ops = nullptr;  // where the operator characters at the end begin
    // What may follow a token, and what may follow blanks.
    unsigned after_token = C_PLAIN | (file ? C_LINE_END : 0);
    unsigned after_blanks = C_TEXT | (file ? C_LINE_END : 0);
    // A token that cannot be written as it stands leaves end null; found_def is set
    // when that token names a macro to replace.
    found_def = nullptr;
    for (;;) {
      unsigned kind = verbatim_kind_of.of[*p];
      if (kind == V_STOP) break;
      const unsigned char *end = p + 1;
      unsigned after = after_token;
      switch (kind) {
        case V_WORD:
          end = verbatim_word_end(p);
          ops = nullptr;
          break;
        case V_NUMBER:
          end = verbatim_number_end(p);
          ops = nullptr;
          break;
        case V_BLANKS:
          while (*end == ' ' || *end == '\t') ++end;  // one token, however many
          if (end - p > WORD_MAX) end = nullptr;      // which curword cuts short
          after = after_blanks;
          ops = nullptr;
          break;
        case V_OPERATOR:
          if (!ops) ops = p;
          break;
        default:
          ops = nullptr;  // a byte that is no C character is a token alone
      }
      if (!end || !(classes.of[*end] & after)) break;
      p = end;
    }
    // The stretch ends where a token ends: an operator may go on into a byte of
    // C_OP_TAIL, so then it ends in front of the operator characters instead.
    if (ops && (classes.of[*p] & C_OP_TAIL)) p = ops;
    // A macro's name first is replaced here, and the stretch starts again where that
    // leaves the reader.
    if (p == start && found_def) {
      if (!replace_verbatim_word(p, last)) return 0;
      continue;
    }
    src = p;
    last_char = last_char_after(last, start, p);
    *text = reinterpret_cast<const char *>(start);
    verbatim_at_macro = found_def != nullptr;
    verbatim_stuck = p != start && *p && *p != '\n' && !found_def;
    return static_cast<size_t>(p - start);
  }
}

int gettok() {
  verbatim_stuck = verbatim_at_macro = false;
  if (word_taken) {
    word_taken = false;
    return word_token();
  }
  for (;;) {
    if (copy_pending) {
      copy_pending = false;
      memcpy(curword, copy_text, sizeof curword);
      return TK_COPY;
    }
    if (quoted_str) {
      int t = read_literal_piece();
      if (t) return t;
      continue;
    }
    int t = get_onetok(alltok ? 0 : 1);
    if (t == '"' || t == '\'') {
      quoted_str = t;
      return t;
    }
    if (t == TK_WORD) return word_token();
    if (t != '\n') return t;
  }
}

// ============================== Constant expressions ================================

// Arithmetic on 32-bit values wraps: it is done on unsigned values and mapped back.
static int to_int(uint32_t u) {
  return u <= INT32_MAX ? static_cast<int>(u) : -static_cast<int>(~u) - 1;
}

static int infix_precedence(int tok) {
  switch (tok) {
    case '*':
    case '/':
    case '%':
      return 10;
    case '+':
    case '-':
      return 9;
    case TK_LEFT_OP:
    case TK_RIGHT_OP:
      return 8;
    case '<':
    case '>':
    case TK_LE_OP:
    case TK_GE_OP:
      return 7;
    case TK_EQ_OP:
    case TK_NE_OP:
      return 6;
    case '&':
      return 5;
    case '^':
      return 4;
    case '|':
      return 3;
    case TK_AND_OP:
      return 2;
    case TK_OR_OP:
      return 1;
    default:
      return 0;
  }
}

static int divide(int v, int r, bool remainder) {
  if (r == 0) return v;
  if (r == -1) return remainder ? 0 : to_int(0u - static_cast<uint32_t>(v));
  return remainder ? v % r : v / r;
}

static int shift_right(int v, int count) {
  return v >= 0 ? v >> count : ~(~v >> count);
}

static int apply_infix(int op, int v, int r) {
  uint32_t a = static_cast<uint32_t>(v), b = static_cast<uint32_t>(r);
  switch (op) {
    case '*':
      return to_int(a * b);
    case '/':
      return divide(v, r, false);
    case '%':
      return divide(v, r, true);
    case '+':
      return to_int(a + b);
    case '-':
      return to_int(a - b);
    case TK_LEFT_OP:
      return to_int(a << (b & 31));
    case TK_RIGHT_OP:
      return shift_right(v, static_cast<int>(b & 31));
    case '<':
      return v < r;
    case '>':
      return v > r;
    case TK_LE_OP:
      return v <= r;
    case TK_GE_OP:
      return v >= r;
    case TK_EQ_OP:
      return v == r;
    case TK_NE_OP:
      return v != r;
    case '&':
      return v & r;
    case '^':
      return v ^ r;
    case '|':
      return v | r;
    case TK_AND_OP:
      return v && r;
    default:  // TK_OR_OP
      return v || r;
  }
}

// The value of a character constant as an unsigned byte: its first character, or the
// C value of the escape there. An escape that C does not name stands for its letter.
static int char_constant_value(const char *text) {
  static constexpr char letters[] = "abfnrtv";
  static constexpr unsigned char values[] = {7, 8, 12, 10, 13, 9, 11};
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text) + 1;
  unsigned v = p[0];
  if (v == '\\') {
    unsigned e = p[1];
    const char *letter = e ? strchr(letters, static_cast<int>(e)) : nullptr;
    if (is_octal(static_cast<int>(e))) {
      v = 0;
      for (int i = 1; i <= 3 && is_octal(p[i]); ++i) v = v * 8 + (p[i] - '0');
    } else if ((e == 'x' || e == 'X') && is_hex(p[2])) {
      v = 0;
      for (int i = 2; is_hex(p[i]); ++i)
        v = (v << 4 | (classes.of[p[i]] & C_DIGIT ? p[i] - '0' : (p[i] | 0x20) - 'a' + 10)) & 0xFF;
    } else if (letter) {
      v = values[letter - letters];
    } else {
      v = e;
    }
  }
  return static_cast<int>(v & 0xFF);
}

static void fail_expression(const char *message) {
  cerror(message);
  expr_failed = true;
}

static void next_token() {
  curtok = get_onetok(1);
}

// `defined NAME` or `defined ( NAME )`, names read without replacement.
static int read_defined() {
  int t = gettok_nosub();
  bool paren = t == '(';
  if (paren) {
    t = gettok_nosub();
    if (t != TK_WORD) {
      curtok = t;
      fail_expression("'defined' keyword requires argument");
      return 0;
    }
  }
  if (t == '\n') {
    curtok = t;
    return 0;
  }
  int v = read_entry(0, curword) != nullptr;
  if (paren) {
    t = gettok_nosub();
    if (t != ')') {
      curtok = t;
      fail_expression("'defined' keyword requires closing ')'");
      return v;
    }
  }
  next_token();
  return v;
}

// What an operand or an expression waits for while the one inside it is evaluated.
enum expr_step_kind {
  E_OPERAND,  // an operand: counted in expr_depth until its value is known
  E_NOT,      // `!` in front of it
  E_COMPL,    // `~` in front of it
  E_NEGATE,   // an odd number of `-` signs in front of its primary
  E_PAREN,    // `(` in front: its `)` is due
  E_INFIX     // an expression of a precedence level: its left value and operator
};

struct expr_step {
  expr_step_kind kind;
  int level;  // E_INFIX: the precedence level of the expression
  int value;  // E_INFIX: the value so far
  int op;     // E_INFIX: the operator whose right operand is awaited, or 0 for none
};

// The pending steps, innermost last, kept from one expression to the next.
static std::vector<expr_step> expr_steps;

// Starts an expression of precedence above `level`: reads its first token.
static void open_expression(int level) {
  next_token();
  expr_steps.push_back({E_INFIX, level, 0, 0});
}

// Reads the start of an operand up to its primary. Returns true with the value in v
// when the operand is a primary known at once; false when it opened an expression in
// parentheses, whose value comes later.
static bool open_operand(int &v) {
  for (;;) {
    if (expr_depth >= EXPR_DEPTH_MAX) {
      if (!expr_failed) fail_expression("Expression nested too deeply");
      v = 0;
      return true;
    }
    ++expr_depth;
    expr_steps.push_back({E_OPERAND, 0, 0, 0});
    if (curtok != '!' && curtok != '~') break;
    expr_steps.push_back({curtok == '!' ? E_NOT : E_COMPL, 0, 0, 0});
    next_token();
  }
  bool negate = false;
  while (curtok == '+' || curtok == '-') {
    if (curtok == '-') negate = !negate;
    next_token();
  }
  if (negate) expr_steps.push_back({E_NEGATE, 0, 0, 0});
  v = 0;
  switch (curtok) {
    case TK_NUM:
      v = to_int(static_cast<uint32_t>(strtoull(curword, nullptr, 0)));
      next_token();
      return true;
    case TK_QUOT:
      v = char_constant_value(curword);
      next_token();
      return true;
    case TK_WORD:
      if (strcmp(curword, "defined") == 0) {
        v = read_defined();
        return true;
      }
      next_token();
      return true;
    case '(':
      expr_steps.push_back({E_PAREN, 0, 0, 0});
      open_expression(0);
      return false;
    default:
      return true;
  }
}

// A whole expression. Operands and precedence levels nest as in a descent through
// the grammar, but the pending steps wait on expr_steps instead of the call stack,
// so deep nesting costs memory that grows with it, not stack.
static int get_expression() {
  expr_steps.clear();
  open_expression(0);
  int v;
  for (;;) {
    if (!open_operand(v)) continue;
    // The value v is known: hand it outwards until a step needs another operand.
    for (;;) {
      if (expr_steps.empty()) return v;
      expr_step &step = expr_steps.back();
      if (step.kind == E_INFIX) {
        v = step.op ? apply_infix(step.op, step.value, v) : v;
        int prec = infix_precedence(curtok);
        if (!expr_failed && prec > step.level) {
          step.value = v;
          step.op = curtok;
          open_expression(prec);
          break;
        }
      } else if (step.kind == E_OPERAND) {
        --expr_depth;
      } else if (step.kind == E_NOT) {
        v = v == 0;
      } else if (step.kind == E_COMPL) {
        v = ~v;
      } else if (step.kind == E_NEGATE) {
        v = to_int(0u - static_cast<uint32_t>(v));
      } else if (!expr_failed) {  // E_PAREN
        if (curtok == ')')
          next_token();
        else
          fail_expression("Expected ')'");
      }
      expr_steps.pop_back();
    }
  }
}

static int get_if_expression() {
  expr_failed = false;
  expr_depth = 0;
  int v = get_expression();
  if (curtok != '\n') do_proc_tail();
  return v;
}

#ifdef KIV_NO_MAIN
// The unit tests' entry points: the state they reset is what a run sets up once.
void read_text_as_input(const char *text, size_t len) {
  if (curfile) fclose(curfile);
  curfile = tmpfile();
  if (!curfile || fwrite(text, 1, len, curfile) != len || fseek(curfile, 0, SEEK_SET) != 0)
    cfatal("Cannot open input file");
  static char name[] = "input.c";
  c_fname = name;
  ++c_fname_serial;
  c_lineno = 1;
  line_open = false;
  in_ptr = in_end = in_mark = empty_input;
  unputc = 0;
  input_over = false;
  last_char = '\n';
  in_preproc = 0;
  if_count = if_false = if_has_else = if_hidden = 0;
  if_stack = 0;
  dropping_text = false;
  quoted_str = 0;
  copy_pending = false;
  verbatim_stuck = word_taken = verbatim_at_macro = false;
}

// As pgetc runs a directive line.
int evaluate_if_line() {
  in_preproc = 1;
  dropping_text = false;
  int v = get_if_expression();
  in_preproc = 0;
  dropping_text = if_false != IF_LIVE;
  return v;
}
#endif

// ============================== Conditional compilation =============================

static void do_proc_if(int kind) {
  bool opens = kind != D_ELIF;
  if (if_false && if_hidden) {
    if (opens) ++if_hidden;
    do_proc_tail();
    return;
  }
  if (!opens) {
    if (if_count == 0) {
      cerror("#elif without matching #if");
      if_has_else = 0;
    } else {
      if (if_has_else) cerror("#elif following #else for one #if");
      if (!if_has_else && if_false == IF_WAITING) {
        if_false = IF_LIVE;
      } else {
        if_false = IF_DONE;
        skip_line(0);
        return;
      }
    }
  }
  if (if_false) {
    if (opens) ++if_hidden;
    do_proc_tail();
    return;
  }
  if (opens) {
    ++if_count;
    if_stack = (if_stack << 1) | static_cast<uint32_t>(if_has_else);
    if_has_else = 0;
  }
  if (kind == D_IF || kind == D_ELIF) {
    if_false = get_if_expression() == 0 ? IF_WAITING : IF_LIVE;
    return;
  }
  int t = gettok_nosub();
  if (t != TK_WORD) {
    cerror("Bad #if command");
    if_false = IF_LIVE;
    skip_line(t);
    return;
  }
  char name[sizeof curword];
  memcpy(name, curword, sizeof name);
  do_proc_tail();
  bool defined = read_entry(0, name) != nullptr;
  if_false = defined == (kind == D_IFDEF) ? IF_LIVE : IF_WAITING;
}

static void do_proc_else() {
  if (!if_hidden) {
    if (if_count == 0)
      cerror("#else without matching #if");
    else
      if_false ^= IF_WAITING;
    if (if_has_else) cerror("Multiple #else's for one #if");
    if_has_else = 1;
  }
  do_proc_tail();
}

static void do_proc_endif() {
  if (if_hidden) {
    --if_hidden;
  } else if (if_count == 0) {
    cerror("Unmatched #endif");
  } else {
    --if_count;
    if_false = IF_LIVE;
    if_has_else = static_cast<int>(if_stack & 1);
    if_stack >>= 1;
  }
  do_proc_tail();
}

// ============================== Include files =======================================

// Opens name along the search list: for the quoted form first in the includer's
// directory, then in the -I directories in slot order. On success c_fname is a heap copy
// of the path that opened and c_lineno is 1.
static FILE *open_include(const char *name, const char *mode, int quoted) {
  std::string path;
  FILE *f = nullptr;
  if (quoted) {
    set_joined_path(path, {c_fname, dir_part_len(c_fname)}, name);
    f = open_source(path.c_str(), mode);
  }
  for (const char *dir : include_paths) {
    if (f) break;
    if (!dir) continue;
    // An empty directory adds no separator: the name is tried as it stands.
    set_joined_path(path, dir, name);
    f = open_source(path.c_str(), mode);
  }
  if (!f) return nullptr;
  c_fname = static_cast<char *>(xmalloc(path.size() + 1));
  memcpy(c_fname, path.c_str(), path.size() + 1);
  ++c_fname_serial;
  c_lineno = 1;
  return f;
}

// Suspends the current file, which was `includer` at line `includer_line` before f was
// opened as c_fname, on the include stack, and reads f from its start.
static void push_include(FILE *f, char *includer, int includer_line) {
  // The includer's text up to here has been looked at: its line has ended.
  note_line_end();
  saved_files[fi_count] = {curfile, includer, includer_line, in_ptr, in_end};
  ++fi_count;
  curfile = f;
  line_open = false;
  in_ptr = in_end = in_mark = empty_input;
}

static void bad_include(int last) {
  cerror("Bad #include command");
  skip_line(last);
}

static void do_proc_include() {
  int t = get_onetok(1);
  if (t != '<' && t != '"') {
    bad_include(t);
    return;
  }
  int terminator = t == '<' ? '>' : '"';
  size_t n = 0;
  for (;;) {
    if (n >= WORD_MAX) {
      bad_include(0);
      return;
    }
    int c = pgetc();
    if (is_line_end(c)) {
      bad_include(c);
      return;
    }
    if (c == terminator) break;
    curword[n++] = static_cast<char>(c);
  }
  curword[n] = '\0';
  char name[sizeof curword];
  memcpy(name, curword, sizeof name);
  int c;
  do c = pgetc();
  while (c == ' ' || c == '\t');
  unchget(c);
  do_proc_tail();
  // An #include of the main file starts a new chain of inclusions.
  if (fi_count == 0) include_overflows = 0;
  if (fi_count >= STACK_SIZE) {
    cerror("Include files nested too deeply");
    if (++include_overflows >= RUNAWAY_LEAVES_MAX)
      cfatal("Include files nested too deeply too often; the inclusion does not end");
    return;
  }
  char *includer = c_fname;
  int includer_line = c_lineno;
  FILE *f = open_include(name, "r", terminator == '"');
  if (!f) {
    cerror("Cannot open include file");
    return;
  }
  push_include(f, includer, includer_line);
}

// -include files: each is found as a quoted include whose search starts in the working
// directory instead of the includer's, as C compilers do it; then they are stacked last
// first on top of the input, so that the first named is read first and the input's
// first line comes after the last of them.
void enter_forced_includes() {
  struct opened {
    FILE *file;
    char *name;
  };
  static char no_directory[] = "";  // an includer name without a directory part
  std::vector<opened> files;
  char *input = c_fname;
  int input_line = c_lineno;
  for (const std::string &name : kiv_forced_includes) {
    c_fname = no_directory;
    FILE *f = open_include(name.c_str(), "r", 1);
    char *found = c_fname;
    c_fname = input;
    ++c_fname_serial;
    c_lineno = input_line;
    if (!f) {
      cerror("Cannot open include file");
      continue;
    }
    files.push_back({f, found});
  }
  for (size_t k = files.size(); k-- > 0;) {
    if (fi_count >= STACK_SIZE) {
      cerror("Include files nested too deeply");
      fclose(files[k].file);
      free(files[k].name);
      continue;
    }
    char *includer = c_fname;
    int includer_line = c_lineno;
    c_fname = files[k].name;
    ++c_fname_serial;
    c_lineno = 1;
    push_include(files[k].file, includer, includer_line);
  }
}

// ============================== #define and #undef ==================================

// A literal in a body is kept whole, comment starters included; its quote is stored.
// Returns the character after it, read with pgetc.
static int copy_body_literal(int quote, std::string &text) {
  for (;;) {
    int c = chget();
    if (c == -1) return c;
    if (c == '\n') {
      unchget(c);
      return pgetc();
    }
    text += static_cast<char>(c);
    if (c == quote) return pgetc();
    if (c == '\\') {
      c = chget();
      if (is_line_end(c)) {
        unchget(c);
        return pgetc();
      }
      text += static_cast<char>(c);
    }
  }
}

static void read_body(int c, std::string &text) {
  while (!is_line_end(c)) {
    text += static_cast<char>(c);
    if (c == '"' || c == '\'') {
      c = copy_body_literal(c, text);
      continue;
    }
    // The bytes that pgetc would hand on at once, quotes aside, are taken in one step.
    if (peek_text()) {
      const unsigned char *&src = read_pos();
      const unsigned char *from = src;
      src = run_end(C_VERBATIM, false);
      text.append(reinterpret_cast<const char *>(from), static_cast<size_t>(src - from));
      last_char = last_char_after(last_char, from, src);
    }
    c = pgetc();
  }
}

// #define's parameter list comes from the tokenizer, without replacement.
static int next_param_token(void *, const char **word, size_t *len) {
  int t = gettok_nosub();
  *word = curword;
  *len = strlen(curword);
  return t;
}

static void do_proc_define() {
  int t = gettok_nosub();
  if (t != TK_WORD) {
    cerror("Bad #define command");
    skip_line(t);
    return;
  }
  char name[sizeof curword];
  memcpy(name, curword, sizeof name);
  macro_def *old = static_cast<macro_def *>(read_entry(0, name));
  if (old) {
    set_entry(0, name, nullptr);
    if (old->in_use) {
      cwarn("macro redefined while it was in use!?");
      discard_macro(old);
      old = nullptr;
    }
  }
  new_text.clear();
  int arg_count = -1, variadic = 0;
  int c = pgetc();
  if (c == '(') {
    arg_count = 0;
    int bad = 0;
    if (!read_params(next_param_token, nullptr, new_text, arg_count, variadic, bad)) {
      cerror("Bad #define command");
      skip_line(bad);
      if (old) old->name = set_entry(0, name, old);
      return;
    }
    c = pgetc();
  }
  while (c == ' ' || c == '\t') c = pgetc();
  size_t body_start = new_text.size();
  read_body(c, new_text);
  if (new_text.size() > body_start) new_text += ' ';
  macro_def *def = make_macro(new_text.c_str(), new_text.size(), arg_count, variadic);
  def->name = set_entry(0, name, def);
  if (old) {
    if (strcmp(old->text, def->text) != 0) cwarn("#define redefined macro");
    free_macro(old);
  }
}

static void do_proc_undef() {
  int t = gettok_nosub();
  if (t != TK_WORD) {
    cerror("Bad #undef command");
    skip_line(t);
    return;
  }
  if (macro_def *def = static_cast<macro_def *>(read_entry(0, curword))) {
    set_entry(0, curword, nullptr);
    if (def->in_use) cwarn("macro undefined while it was in use!?");
    discard_macro(def);
  }
  do_proc_tail();
}

// ============================== Directive dispatch ==================================

static directive_kind find_directive(const char *word) {
  for (const directive &d : directives)
    if (d.name[0] == word[0] && strcmp(d.name, word) == 0) return d.kind;
  return D_UNKNOWN;
}

// #error and #warning: the directive and the rest of its line make the message.
static void report_message_line(bool error) {
  strcpy(curword, error ? "#error" : "#warning");
  do_proc_copy_hashline();
  pgetc();
  if (error)
    cerror(curword);
  else
    cwarn(curword);
}

static int run_directive(directive_kind kind) {
  switch (kind) {
    case D_IFDEF:
    case D_IFNDEF:
    case D_IF:
    case D_ELIF:
      do_proc_if(kind);
      return 0;
    case D_ELSE:
      do_proc_else();
      return 0;
    case D_ENDIF:
      do_proc_endif();
      return 0;
    default:
      break;
  }
  if (if_false) {
    skip_line(0);
    return 0;
  }
  switch (kind) {
    case D_INCLUDE:
      do_proc_include();
      return 0;
    case D_DEFINE:
      do_proc_define();
      return 0;
    case D_UNDEF:
      do_proc_undef();
      return 0;
    case D_ERROR:
    case D_WARNING:
      report_message_line(kind == D_ERROR);
      return 0;
    case D_PRAGMA:
    case D_LINE:
      do_proc_copy_hashline();
      pgetc();
      return 0;
    case D_ASM:
      alltok |= ALLTOK_ASM;
      return do_proc_copy_hashline();
    case D_ENDASM:
      alltok &= ~ALLTOK_ASM;
      return do_proc_copy_hashline();
    default:
      cerror("Unknown preprocessor directive");
      skip_line(0);
      return 0;
  }
}

static int do_preproc() {
  int result = 0;
  if (get_onetok(1) == TK_WORD) result = run_directive(find_directive(curword));
  if (result == 0) curword[0] = '\0';
  return result;
}

// ============================== Macro calls =========================================

// Bytes of the arguments being collected or put in, with the ranges of their paintings
// and of the replacement being built: a text of one-letter words from alternating
// places holds a range per word, several times the bytes of its text.
static size_t call_bytes() {
  return arg_text.size() + (arg_paints.size() + new_ranges.size()) * sizeof(paint_range);
}

// A replacement of `len` bytes is too large alone, or with the texts held already.
static void check_text_size(size_t len) {
  if (len > EXPANSION_MAX || text_held + call_bytes() + len > HELD_TEXT_MAX)
    cfatal("Macro expansion too large");
}

static bool is_word_char(unsigned char c) {
  return classes.of[c] & (C_WORD | C_DIGIT);
}

// One character c inside a string or character literal opened by `quote`: a
// backslash escapes the next character, the unescaped quote closes the literal.
static void step_in_literal(int &quote, bool &escaped, int c) {
  if (escaped)
    escaped = false;
  else if (c == quote)
    quote = 0;
  else if (c == '\\')
    escaped = true;
}

// Reads byte *p of a macro body: steps the state of a literal when the dialect's
// bodies have literals, and tells whether a word starts there outside literals, with
// its length in len.
static inline bool body_word_at(const char *p, bool literals, int &literal, bool &escaped,
                                size_t &len) {
  unsigned char c = static_cast<unsigned char>(*p);
  if (literals) {
    if (literal) {
      step_in_literal(literal, escaped, c);
    } else if (c == '"' || c == '\'') {
      literal = c;
    }
  }
  if (literal || !is_word_char(c)) return false;
  len = 1;
  while (is_word_char(static_cast<unsigned char>(p[len]))) ++len;
  return true;
}

// The white space on either side of `##`: blanks, tabs and line ends.
static bool is_paste_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

static void trim_blanks(text_builder &b) {
  while (b.len && is_paste_blank(b.data[b.len - 1])) --b.len;
}

static const char *arg_value(const macro_arg &arg) {
  return arg.len ? &arg_text[arg.start] : "";
}

// #x: the argument spelt as a string literal. Each run of white space between its
// tokens becomes one blank and none is kept at either end; inside its string and
// character literals every '"' and '\\' is escaped. A literal still open at a line
// end ends there, as the tokenizer ends it, and a backslash outside literals that
// would escape the closing quote is doubled, so the result is always one whole
// literal. An argument that began inside another expansion and is just the name of
// an object-like macro is replaced by that macro's text first.
static void stringize(const macro_arg &arg, text_builder &out) {
  const char *src = arg_value(arg);
  if (arg.level != 0) {
    macro_def *def = static_cast<macro_def *>(read_entry(0, src));
    if (def && def->arg_count == -1) src = def->text;
  }
  put_char(out, '"');
  int quote = 0;
  bool escaped = false, blank = false, any = false;
  size_t loose_backslashes = 0;  // backslashes outside literals at the end of the text
  for (; *src; ++src) {
    char c = *src;
    if (c == '\n' || (!quote && (c == ' ' || c == '\t'))) {
      quote = 0;
      escaped = false;
      blank = any;
      continue;
    }
    if (blank) {
      put_char(out, ' ');
      blank = false;
      loose_backslashes = 0;
    }
    any = true;
    if (quote) {
      step_in_literal(quote, escaped, c);
      if (c == '"' || c == '\\') put_char(out, '\\');
    } else if (c == '"' || c == '\'') {
      quote = c;
      if (c == '"') put_char(out, '\\');
    }
    loose_backslashes = !quote && c == '\\' ? loose_backslashes + 1 : 0;
    put_char(out, c);
  }
  if (loose_backslashes % 2) put_char(out, '\\');
  put_char(out, '"');
}

static const macro_arg *find_param(const char *word, size_t len, int arg_count) {
  for (int i = 0; i < arg_count; ++i) {
    const macro_arg &arg = call_args[static_cast<size_t>(i)];
    if (arg.name_len == len && memcmp(arg.name, word, len) == 0) return &arg;
  }
  return nullptr;
}

// The body from p on is blanks and then ##.
static bool pastes_next(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p[0] == '#' && p[1] == '#';
}

// An argument's text in the replacement. An operand of ## (`own`) is part of the
// macro's own text and takes its painting; any other argument keeps the paintings it
// was read with, and the body's comes back after it. The token after `##` (`pasted`)
// is pasted on whatever blanks its argument starts with.
static void put_arg(text_builder &out, const macro_arg &arg, bool own, bool pasted, int paint) {
  const char *value = arg_value(arg);
  size_t skip = 0;
  while (pasted && is_paste_blank(value[skip])) ++skip;
  check_text_size(out.len + arg.len - skip);
  if (!own && arg.paints) {
    for (size_t k = arg.first_paint; k < arg.first_paint + arg.paints; ++k)
      new_ranges.push_back({out.len + arg_paints[k].at - arg.start, arg_paints[k].paint});
    new_ranges.push_back({out.len + arg.len, paint});
  }
  put_text(out, value + skip, arg.len - skip);
}

// The body read byte by byte at a call: `#` and `##` applied, the arguments put in.
static void put_body(text_builder &out, const char *body, int arg_count, int paint) {
  bool operators = dialect != DIALECT_KR, literals = dialect == DIALECT_ANSI;
  int literal = 0;
  bool escaped = false, pending_hash = false, pasting = false;
  const char *p = body;
  while (*p) {
    unsigned char c = static_cast<unsigned char>(*p);
    size_t len;
    if (body_word_at(p, literals, literal, escaped, len)) {
      const macro_arg *arg = find_param(p, len, arg_count);
      if (arg && pending_hash) {
        stringize(*arg, out);
        check_text_size(out.len);
      } else if (arg) {
        put_arg(out, *arg, pasting || (operators && pastes_next(p + len)), pasting, paint);
      } else {
        if (pending_hash) cerror("'#' operator should be followed by a macro argument name");
        put_text(out, p, len);
      }
      pending_hash = pasting = false;
      p += len;
      continue;
    }
    if (c == '#' && operators && p[1] == '#') {
      trim_blanks(out);
      pasting = true;
      p += 2;
      while (*p == ' ' || *p == '\t') ++p;
      if (!*p) {
        cerror("'##' operator at end of macro");
        p = body + strlen(body) - 1;
      }
      continue;
    }
    if (c == '#' && operators) {
      pending_hash = true;
      ++p;
      continue;
    }
    if (pending_hash) {
      pending_hash = false;
      cerror("'#' operator should be followed by a macro argument name");
    }
    pasting = false;
    // The bytes of C_IN_BODY after it are copied as this one is, at once.
    const char *end = p + 1;
    if (fast_paths && !literal)
      while (classes.of[static_cast<unsigned char>(*end)] & C_IN_BODY) ++end;
    put_text(out, p, static_cast<size_t>(end - p));
    p = end;
  }
}

// ---- Replacement steps: what put_body does with a macro's body, worked out at the
// first call and kept with the record, so that a later call puts the pieces together
// without reading the body again. A body whose reading reports an error has the one
// step S_GENERAL: it is read by put_body at each call, which reports it each time.
enum step_kind : int {
  S_END,
  S_COPY,        // the len bytes of the body at `at`
  S_ARG,         // argument `arg`, with its paintings
  S_OWN_ARG,     // argument `arg` in front of ##, painted as the body
  S_PASTED_ARG,  // argument `arg` after ##, its leading blanks dropped
  S_STRINGIZE,   // #arg
  S_TRIM,        // ##: the blanks at the end of the text so far dropped
  S_GENERAL
};

struct body_step {
  step_kind kind;
  int arg;
  size_t at, len;
};

static std::vector<body_step> new_steps;  // the steps being worked out

static void add_copy_step(size_t at, size_t len) {
  if (!new_steps.empty()) {
    body_step &last = new_steps.back();
    if (last.kind == S_COPY && last.at + last.len == at) {
      last.len += len;
      return;
    }
  }
  new_steps.push_back({S_COPY, 0, at, len});
}

// The steps of put_body for this body and call_args' parameter names, in a block of
// their own that the record frees.
static body_step *make_steps(const char *body, int arg_count) {
  new_steps.clear();
  bool operators = dialect != DIALECT_KR, literals = dialect == DIALECT_ANSI;
  int literal = 0;
  bool escaped = false, pending_hash = false, pasting = false, general = false;
  const char *p = body;
  while (*p && !general) {
    unsigned char c = static_cast<unsigned char>(*p);
    size_t len;
    if (body_word_at(p, literals, literal, escaped, len)) {
      const macro_arg *arg = find_param(p, len, arg_count);
      int index = arg ? static_cast<int>(arg - call_args.data()) : 0;
      if (arg && pending_hash) {
        new_steps.push_back({S_STRINGIZE, index, 0, 0});
      } else if (arg) {
        step_kind kind = pasting                             ? S_PASTED_ARG
                         : operators && pastes_next(p + len) ? S_OWN_ARG
                                                             : S_ARG;
        new_steps.push_back({kind, index, 0, 0});
      } else if (pending_hash) {
        general = true;
      } else {
        add_copy_step(static_cast<size_t>(p - body), len);
      }
      pending_hash = pasting = false;
      p += len;
      continue;
    }
    if (c == '#' && operators && p[1] == '#') {
      new_steps.push_back({S_TRIM, 0, 0, 0});
      pasting = true;
      p += 2;
      while (*p == ' ' || *p == '\t') ++p;
      if (!*p) general = true;
      continue;
    }
    if (c == '#' && operators) {
      pending_hash = true;
      ++p;
      continue;
    }
    if (pending_hash) general = true;
    pasting = false;
    add_copy_step(static_cast<size_t>(p - body), 1);
    ++p;
  }
  if (general) new_steps.assign(1, {S_GENERAL, 0, 0, 0});
  new_steps.push_back({S_END, 0, 0, 0});
  size_t size = new_steps.size() * sizeof(body_step);
  auto *steps = static_cast<body_step *>(xmalloc(size));
  memcpy(steps, new_steps.data(), size);
  return steps;
}

static void put_steps(text_builder &out, const body_step *step, const char *body, int paint) {
  for (;; ++step) {
    switch (step->kind) {
      case S_COPY:
        put_text(out, body + step->at, step->len);
        break;
      case S_ARG:
      case S_OWN_ARG:
      case S_PASTED_ARG:
        put_arg(out, call_args[static_cast<size_t>(step->arg)], step->kind != S_ARG,
                step->kind == S_PASTED_ARG, paint);
        break;
      case S_STRINGIZE:
        stringize(call_args[static_cast<size_t>(step->arg)], out);
        check_text_size(out.len);
        break;
      case S_TRIM:
        trim_blanks(out);
        break;
      case S_END:
      case S_GENERAL:
        return;
    }
  }
}

// The replacement text of a call, with `#` and `##` applied, the body painted with
// `paint`; `length` gets its length. Where the paintings of the arguments differ,
// new_ranges gets them, each at its offset in the text. `steps` are the body's steps,
// or null when it is read byte by byte.
static char *insert_substrings(const char *body, size_t body_len, int arg_count, int paint,
                               const body_step *steps, size_t &length) {
  // Room for the body and every argument once, and for the ranges of paintings
  // that follow the text when the arguments have any: most expansions need no more.
  text_builder out{nullptr, 0, 0};
  size_t ranges_room =
      arg_paints.empty()
          ? 0
          : (arg_paints.size() + static_cast<size_t>(arg_count) + 1) * 2 * sizeof(paint_range) +
                alignof(paint_range);
  size_t room = body_len + arg_text.size() + 1 + ranges_room;
  if (spare_text && spare_cap >= room) {
    out = {spare_text, 0, spare_cap};
    spare_text = nullptr;
    spare_cap = 0;
  }
  reserve_text(out, room);
  if (steps)
    put_steps(out, steps, body, paint);
  else
    put_body(out, body, arg_count, paint);
  length = out.len;
  put_char(out, '\0');
  // The ranges follow the text in its buffer, which the frame frees with it.
  if (!new_ranges.empty()) {
    while (out.len % alignof(paint_range)) put_char(out, '\0');
    ranges_at = out.len;
    put_text(out, reinterpret_cast<const char *>(new_ranges.data()),
             new_ranges.size() * sizeof(paint_range));
  }
  replacement_cap = out.cap;
  return out.data;
}

// Ends the argument whose text began at `start` in arg_text.
static void close_arg(macro_arg &arg, size_t start) {
  arg.start = start;
  arg.len = arg_text.size() - start;
  arg_text.push_back('\0');
}

// Reads the arguments of a call up to its ')' into call_args; returns how many were
// given, and in `cut_off` whether the end of input came first. Comments and directives
// mean nothing here; quotes and parentheses are tracked. The texts go one after the
// other into arg_text: a comma past the last parameter belongs to the last argument.
// Every character read is also appended to `seen_text` when it is given.
static int collect_args(int arg_count, bool &cut_off, std::string *seen_text) {
  int depth = 0, quote = 0, index = 0, paint = -1;
  bool escaped = false, seen = false, after_word = false;
  cut_off = false;
  arg_text.clear();
  arg_paints.clear();
  new_ranges.clear();
  size_t room = HELD_TEXT_MAX - text_held;  // what the arguments may take
  size_t start = 0;                         // where the text of argument `index` begins
  for (;;) {
    if (fast_paths && !quote && !unputc) {
      // A run of bytes of C_IN_ARG is taken at once, as the steps below take each.
      const unsigned char *&src = read_pos(), *from = src, *end = src;
      while (classes.of[*end] & C_IN_ARG) ++end;
      if (end != from) {
        if (seen_text) seen_text->append(reinterpret_cast<const char *>(from), end - from);
        seen = true;
        if (arg_count > 0) {
          macro_arg &arg =
              call_args[static_cast<size_t>(index < arg_count ? index : arg_count - 1)];
          if (arg_text.size() == start) {
            arg.level = def_count;
            paint = -1;
            after_word = false;
          }
          // A text without ranges has one painting throughout: the first word start
          // of the run is the only one that can note a change.
          int uniform = !cur_text.ptr ? 0 : !cur_text.nranges ? cur_text.paint : -1;
          for (const unsigned char *q = uniform >= 0 && uniform == paint ? end : from; q < end;
               ++q) {
            bool in_word = is_word_char(*q);
            if (in_word && !after_word) {
              src = q + 1;  // where chget would have left the reader
              int here = paint_here(1);
              if (here != paint) {
                paint = here;
                if (!arg.paints) arg.first_paint = arg_paints.size();
                ++arg.paints;
                arg_paints.push_back({arg_text.size() + static_cast<size_t>(q - from), paint});
              }
              if (uniform >= 0) break;
            }
            after_word = in_word;
          }
          after_word = is_word_char(end[-1]);
          arg_text.insert(arg_text.end(), reinterpret_cast<const char *>(from),
                          reinterpret_cast<const char *>(end));
          if (call_bytes() > room) cfatal("Macro expansion too large");
        }
        src = end;
      }
    }
    int c = chget();
    if (c == -1 || (c == '\n' && in_preproc && input_ended())) {
      cut_off = true;
      break;
    }
    if (seen_text) *seen_text += static_cast<char>(c);
    if (quote) {
      step_in_literal(quote, escaped, c);
    } else if (c == '(') {
      ++depth;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',' && depth == 0) {
      if (++index < arg_count) {
        close_arg(call_args[static_cast<size_t>(index - 1)], start);
        start = arg_text.size();
        continue;
      }
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    }
    seen = true;
    if (arg_count == 0) continue;
    if (arg_text.size() == start) {
      call_args[static_cast<size_t>(index < arg_count ? index : arg_count - 1)].level = def_count;
      paint = -1;
      after_word = false;
    }
    // Where an argument's painting changes at the start of a word, the new one is
    // noted, so that its names are read back painted as where they came from. The
    // painting of other characters does not matter.
    bool in_word = is_word_char(static_cast<unsigned char>(c));
    if (in_word && !after_word) {
      int here = paint_here(1);
      if (here != paint) {
        paint = here;
        macro_arg &arg = call_args[static_cast<size_t>(index < arg_count ? index : arg_count - 1)];
        if (!arg.paints) arg.first_paint = arg_paints.size();
        ++arg.paints;
        arg_paints.push_back({arg_text.size(), paint});
      }
    }
    after_word = in_word;
    arg_text.push_back(static_cast<char>(c));
    if (call_bytes() > room) cfatal("Macro expansion too large");
  }
  if (arg_count > 0)
    close_arg(call_args[static_cast<size_t>(index < arg_count ? index : arg_count - 1)], start);
  return index + (index > 0 || seen ? 1 : 0);
}

// curword, the name of a call that is not made, followed by what the call read: the
// blank in front of its '(', the '(' and dropped_call, whose last line ends are the
// ones the end of input supplies and stand for no text.
static void keep_dropped_call(int blank) {
  size_t n = word_len;
  if (blank) append_char(n, blank);
  append_char(n, '(');
  size_t len = dropped_call.size();
  while (len && dropped_call[len - 1] == '\n') --len;
  for (size_t i = 0; i < len; ++i) append_char(n, static_cast<unsigned char>(dropped_call[i]));
  curword[n] = '\0';
  word_len = n;
}

// Expands a call of def whose '(' has been read, after the blank `blank` (or 0) that
// followed the name; false when the call is not made. Like an object-like macro, def
// stays in use while its replacement is read, so it is not called again from inside it.
static bool gen_substrings(macro_def *def, int blank) {
  const char *text = def->text;
  int arg_count = def->arg_count, variadic = def->variadic;
  if (call_args.size() < static_cast<size_t>(arg_count))
    call_args.resize(static_cast<size_t>(arg_count));
  const char *body = text;
  for (int i = 0; i < arg_count; ++i) {
    macro_arg &arg = call_args[static_cast<size_t>(i)];
    arg.name = body;
    while (*body && *body != ',') ++body;
    arg.name_len = static_cast<size_t>(body - arg.name);
    if (*body) ++body;
    arg.start = arg.len = 0;
    arg.level = 0;
    arg.paints = 0;
  }
  // The end of input can be read again and again; a call in text expanded after it
  // that is cut off by it once more would be expanded for ever. Such a call is not
  // made: what it read joins its name as one word, which is not looked up again.
  bool after_end = input_over, cut_off;
  dropped_call.clear();
  int given = collect_args(arg_count, cut_off, after_end ? &dropped_call : nullptr);
  if (after_end && cut_off) {
    cerror("Macro call cut off again by the end of the input");
    keep_dropped_call(blank);
    return false;
  }
  if (arg_count == 0 && given != 0)
    cerror("Arguments given to macro without them.");
  else if (!variadic && given != arg_count)
    cwarn("Incorrect number of macro arguments");
  size_t length;
  int paint = add_paint(call_paint, def);
  if (fast_paths && !def->steps) def->steps = make_steps(body, arg_count);
  const body_step *steps = fast_paths && def->steps->kind != S_GENERAL ? def->steps : nullptr;
  char *replacement = insert_substrings(body, def->text_len - static_cast<size_t>(body - text),
                                        arg_count, paint, steps, length);
  check_text_size(length);
  push_frame(replacement, replacement, length + new_ranges.size() * sizeof(paint_range), def,
             held.size(), paint);
  cur_text.cap = replacement_cap;
  cur_text.nranges = new_ranges.size();
  if (cur_text.nranges)
    cur_text.ranges = reinterpret_cast<const paint_range *>(replacement + ranges_at);
  def->in_use = MACRO_IN_USE;
  return true;
}
