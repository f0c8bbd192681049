// The reader and the lexer of the ISO dialect.
//
// The reader turns each file into logical lines (trigraphs when the standard asks for
// them, backslash-newline splices) and lexes them into preprocessing tokens; a block
// comment becomes white space, and one that runs over lines pulls the next line in.
// Tokens are values: kind, spelling, flags (white space before, first on its line,
// "paste with the next", "painted"), and the line and column they stand for.
#include <climits>

#include "internal.h"

namespace iso {

bool trigraphs_on;

std::string spell(const Tok &t) {
  return std::string(t.text, t.len);
}

std::vector<Src *> &srcs = *new std::vector<Src *>;  // include stack; back() is being read
Src *src;

// Where the first token of the line last begun outside a call's arguments stands: gcc
// goes back to it after a _Pragma.
int head_line, head_col;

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
[[gnu::always_inline]] static inline size_t next_in_block(Src &s, size_t &next, char c) {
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

// The end of the physical line that starts at the read position: its newline, or a
// carriage return that no newline follows (a line end, as gcc reads one); null when the
// block holds neither.
[[gnu::always_inline]] static inline const char *find_line_end(Src &s) {
  const char *start = s.buf + s.buf_pos;
  const char *nl = static_cast<const char *>(memchr(start, '\n', s.buf_len - s.buf_pos));
  size_t cr = next_in_block(s, s.next_cr, '\r');
  size_t lim = nl ? static_cast<size_t>(nl - s.buf) : s.buf_len;
  if (cr + 1 < lim || (!nl && cr + 1 == s.buf_len && s.eof)) return s.buf + cr;
  return nl;
}

// Takes the physical line [start, start + n) of the block, whose line end is at
// start + n, and goes past its line end.
static inline void take_physical(Src &s, const char *start, size_t n, bool in_pieces) {
  size_t keep = n;
  if (keep && start[keep - 1] == '\r') {
    --keep;
    s.cut = true;
  }
  if (trigraphs_on) {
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
static bool read_physical_slow(Src &s) {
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
[[gnu::noinline]] static bool read_odd_physical(Src &s) {
  const char *start = s.buf + s.buf_pos;
  const char *end = find_line_end(s);
  s.line_has_nul |= next_in_block(s, s.next_nul, '\0') < static_cast<size_t>(end - s.buf);
  take_physical(s, start, static_cast<size_t>(end - start), false);
  return true;
}

// Appends one physical line (without its newline) to s.line; false at the end of the file.
static inline bool read_physical(Src &s) {
  if (!s.buf) return false;
  const char *start = s.buf + s.buf_pos;
  const char *nl = static_cast<const char *>(memchr(start, '\n', s.buf_len - s.buf_pos));
  if (!nl) return read_physical_slow(s);
  if (odd_before(s, static_cast<size_t>(nl - s.buf))) return read_odd_physical(s);
  take_physical(s, start, static_cast<size_t>(nl - start), false);
  return true;
}

// Offset of the first "ab" at or after `from` in `line`, or npos.
static size_t find_pair(const Line &line, size_t from, char a, char b) {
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
static void replace_trigraphs(Line &text, size_t from) {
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
static bool append_logical(Src &s) {
  size_t from = s.line.size();
  s.cut = false;
  if (!read_physical(s)) return false;
  s.starts.emplace_back(from, s.phys_line);
  for (;;) {
    if (trigraphs_on && s.line_has_query) {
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
      iso_pedwarn("backslash-newline at end of file");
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

// ============================== The lexer ============================================

bool in_directive;  // a directive line is being read: its end is K_EOL
static bool lex_quiet;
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
static const PunctIndex &punct_index = *new PunctIndex;

static size_t match_punct(const char *p, size_t n, Punct &code, const char *&text) {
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
static bool unicode_literals() {
  return cur_std->version >= 201112 || (!cur_std->trigraphs && cur_std->version >= 199901);
}
bool raw_strings() {
  return !cur_std->trigraphs && cur_std->version >= 199901;
}

// Length of the encoding prefix at p (L, and u, U, u8 where they are prefixes), or 0.
static size_t encoding_prefix(const char *p, const char *end) {
  if (*p == 'L') return 1;
  if ((*p != 'u' && *p != 'U') || !unicode_literals()) return 0;
  return *p == 'u' && p + 1 < end && p[1] == '8' ? 2 : 1;
}

// Length of a string or character prefix at p followed by a quote, 0 for the quote
// itself, or SIZE_MAX when p does not start a literal.
static size_t literal_prefix(const char *p, const char *end) {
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
static void warn_at(const Src &s, size_t at, const char *msg) {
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

// Makes the token of text [b, b+n) of the line, with its position.
[[gnu::always_inline]] static inline Tok make_tok(Src &s, Kind kind, size_t b, size_t n, bool white,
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

// A string or character literal at p, whose quote is at p + pre (a prefix before it).
static Tok lex_literal(Src &s, const char *p, const char *end, size_t pre, bool white) {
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
    iso_pedwarn(msg);
    cur_line_override = 0;
  }
  s.pos = s.line.size();
  return make_tok(s, K_OTHER, b, s.pos - b, white);
}

// The offset of the quote of a raw string's prefix at p ([L|u|U|u8]R"), or 0.
static size_t raw_prefix(const char *p, const char *end) {
  size_t n = encoding_prefix(p, end);
  return end - p > static_cast<ptrdiff_t>(n + 1) && p[n] == 'R' && p[n + 1] == '"' ? n + 1 : 0;
}

// What a raw string's delimiter may hold: the basic characters but blanks, '(', ')'
// and '\'.
static bool is_delimiter_char(unsigned char c) {
  return isalnum(c) || (c && strchr("_{}[]#<>%:;.?*+-/^&|~!=,\"'", c));
}

static void raw_error(const Src &s, size_t at, const std::string &msg) {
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
static Tok lex_raw(Src &s, const char *p, const char *end, size_t quote, bool white) {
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
static inline Tok lex_ident(Src &s, const char *line, const char *p, const char *end, bool white) {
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
static Tok lex_number(Src &s, const char *line, const char *p, const char *end, bool white) {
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
static Tok lex_punct(Src &s, const char *p, const char *end, bool white) {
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

}  // namespace iso
