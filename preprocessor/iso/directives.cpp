// The directives but #define and #if's expression: conditionals (with the fast pass
// over skipped groups), #line and line markers, #pragma and _Pragma, #undef, #error,
// #warning, #ident, and the dispatcher that reads a directive's name and runs it.
// Conditionals stay here with the dispatcher: skipping a group runs only the
// conditional directives, through the same names.
#include <cerrno>
#include <climits>

#include "internal.h"

namespace iso {

std::vector<Cond> conds;

Sym *sym_defined, *sym_va_args, *sym_va_opt;

// Reads the rest of a directive line, unexpanded.
static std::vector<Tok> rest_of_line() {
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
  iso_pedwarn(std::string("extra tokens at end of #") + directive + " directive");
  skip_line();
}

// The spelling of a token list as gcc prints a directive's text: one blank where the
// source had white space.
static std::string spell_list(const std::vector<Tok> &v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].kind == K_PAD) continue;
    if (i && (v[i].flags & F_WHITE)) s += ' ';
    s.append(v[i].text, v[i].len);
  }
  return s;
}

// ============================== Conditionals ==========================================

// #elifdef and #elifndef are directives from C23 on, and in every GNU mode, as gcc 12
// has them (the strict modes are those with trigraphs).
static int known_directive(int code) {
  if ((code == D_ELIFDEF || code == D_ELIFNDEF) && cur_std->version < 202000 && cur_std->trigraphs)
    return 0;
  return code;
}

// Whether a skipped line can be passed over unlexed: it cannot start a directive,
// a comment or a literal.
static bool plain_line(const Line &line) {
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
static bool bytewise_skip() {
  return cur_std->version < 202000;
}

// The first byte in [p, end) that may open a comment or a literal ('/', '"', '\''), or
// end; eight bytes at a time while they hold none of them.
static const char *find_stop(const char *p, const char *end) {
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
static void skip_rest_of_line(Src &s) {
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
static int conditional_code(const char *p, size_t n) {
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
static const char *skip_space(const char *p, const char *end) {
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
static bool rest_ends_on_line(const char *p, const char *end) {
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
static void pass_skipped_lines(Src &s, int &depth) {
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
    if (trigraphs_on && find_two(p, end, '?', '?')) return;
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
static int scan_skipped_line(Src &s) {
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
static void skip_skipped_line() {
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
static void open_guard_group(Sym *macro) {
  Src &s = *src;
  if (conds.size() == s.cond_base) {
    s.open_guard = s.guard_valid && !s.guard ? macro : nullptr;
    if (s.open_guard) macro->pinned = true;
  }
  s.guard_valid = false;
}

// The #endif of the outermost group with a controlling macro: the file may be guarded by
// it, as long as nothing but null directives follows.
static void close_guard_group() {
  Src &s = *src;
  if (conds.size() == s.cond_base + 1 && s.open_guard) {
    s.guard_valid = true;
    s.guard = s.open_guard;
  }
}

// Skips a false group: reads lines, running only the conditional directives, until the
// #elif, #else or #endif that ends it.
static void skip_group() {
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

static void push_cond(bool value, const char *directive, int line) {
  conds.push_back({line, value, false, directive});
  if (!value) {
    in_directive = false;
    skip_group();
  }
}

static void do_ifdef(bool want_defined, const char *directive) {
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

static void do_else_group(int code) {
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
static bool parse_line_number(const Tok &t, long &n, bool &wrapped) {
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
static void literal_body(const Tok &t, const char *&p, const char *&end) {
  p = t.text;
  while (*p != '"') ++p;
  ++p;
  end = t.text + t.len - 1;
}

// The text of a string literal with only its backslashes undone (the operands of pragmas).
static std::string unquote(const Tok &t) {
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
static std::string line_file_name(const Tok &t) {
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
static bool return_by_marker(const char *&name) {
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
  if (!same_file_name(name, to)) return false;
  if (!src->entered.empty()) src->entered.pop_back();
  return true;
}

static void do_line(bool gnu_form, const Tok &first) {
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
  if (!gnu_form && wrapped) iso_pedwarn("line number out of range");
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
    if (i < v.size()) iso_pedwarn("extra tokens at end of ## directive");
  } else if (i < v.size()) {
    iso_pedwarn("extra tokens at end of #line directive");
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

static void do_pragma_tokens(std::vector<Tok> v, int line, const Tok *op);

static void pragma_line_change(const Tok &first) {
  Tok t = first;
  do_line_change(t, src->sysp);
}

// Whether gcc's count of lines stays on the line being read: at the newline that ends
// the file, unless phases 1 and 2 took bytes out of that line. The marker after
// #pragma GCC system_header names the line the count is on.
static bool count_stays(Src &s) {
  if (!s.buf || s.cut || s.buf_pos < s.buf_len) return false;
  s.line.detach();
  return !fill_buffer(s);
}

static bool pragma_is(const std::vector<Tok> &v, size_t i, const char *word) {
  return i < v.size() && v[i].kind == K_IDENT && strcmp(v[i].sym->name, word) == 0;
}

// #pragma message and #pragma redefine_extname: gcc expands their operands and writes
// them as tokens of their own line.
static void write_expanded_pragma(std::vector<Tok> &v, int line, const Tok *op) {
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
  out_bytes(v[0].text, v[0].len);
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
static void do_pragma_tokens(std::vector<Tok> v, int line, const Tok *op) {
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

static void do_pragma_directive(int line) {
  std::vector<Tok> v = rest_of_line();
  if (!v.empty()) v[0].flags = static_cast<uint8_t>(v[0].flags & ~F_WHITE);
  do_pragma_tokens(v, line, nullptr);
}

// The next token of a _Pragma operator. An end (of the input, of an argument being
// expanded, of a directive) is no part of it and stays to be read by what it ends: taken,
// an argument's expansion would read on past its end for ever. Directive lines on the way
// are run, as while the arguments of a call are collected.
static Tok pragma_operand() {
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

// ============================== Directive dispatch ====================================

void do_undef() {
  Tok n = lex();
  if (name_is_reserved(n, "undef")) {
    if (n.kind != K_EOL) skip_line();
    return;
  }
  if (n.sym->macro && (n.sym->macro->builtin || always_warns(n.sym)))
    iso_warn("undefining \"" + spell(n) + "\"", "builtin-macro-redefined");
  retire(n.sym);
  check_eol("undef");
}

static void do_diagnostic_directive(bool error, const char *name) {
  std::vector<Tok> v = rest_of_line();
  if (!v.empty()) v[0].flags = static_cast<uint8_t>(v[0].flags & ~F_WHITE);
  std::string msg = std::string("#") + name;
  std::string text = spell_list(v);
  if (!text.empty()) msg += " " + text;
  if (error)
    iso_error(msg);
  else
    iso_warn(msg, "cpp");
}

static void do_ident(const char *name) {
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
static void note_guard(const Tok &d) {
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
static bool lex_directive_name(Tok &d) {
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

// The directives that are GCC's own, which -pedantic warns of.
static bool is_gcc_extension(int code) {
  switch (code) {
    case D_INCLUDE_NEXT:
    case D_IMPORT:
    case D_WARNING:
    case D_IDENT:
    case D_SCCS:
    case D_ASSERT:
    case D_UNASSERT:
      return true;
    default:
      return false;
  }
}

void run_directive_named(const Tok &d, int line) {
  if (d.kind == K_EOL) {
    in_directive = false;
    return;
  }
  int code = d.kind == K_IDENT ? known_directive(d.sym->directive) : 0;
  // -pedantic: an extension is a pedwarn, which stands in for #import's deprecation.
  bool pedantic_extension = pedantic_extensions && (d.kind == K_NUMBER || is_gcc_extension(code));
  if (pedantic_extension)
    iso_pedwarn(d.kind == K_NUMBER ? std::string("style of line directive is a GCC extension")
                                   : "#" + spell(d) + " is a GCC extension");
  if (d.kind == K_NUMBER) {
    do_line(true, d);
    in_directive = false;
    return;
  }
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
      if (!pedantic_extension) iso_warn("#import is a deprecated GCC extension", "deprecated");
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

}  // namespace iso
