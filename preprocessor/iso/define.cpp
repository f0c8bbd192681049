// #define and the life of definitions: reading parameter lists and bodies (a body of a
// system header may wait unlexed until it is first used), installing and comparing
// definitions, and freeing the definitions and symbols nothing reads any more.
#include <climits>

#include "internal.h"

namespace iso {

static void give_deferred(DeferredBody *d);
PushedMacros &pushed_macros = *new PushedMacros;
// Definitions replaced or removed: kept while an expansion in progress may read them,
// released by release_retired when none is.
std::vector<Macro *> &retired_macros = *new std::vector<Macro *>;

void retire(Sym *name) {
  if (name->macro) retired_macros.push_back(name->macro);
  name->macro = nullptr;
}

// ----- #define ---------------------------------------------------------------------

// Records of released definitions, for new ones.
static std::vector<Macro *> &spare_macros = *new std::vector<Macro *>;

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
static uint32_t sym_epoch;

static void mark_macro(const Macro *m, uint32_t epoch) {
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
static void drop_macro(Macro *m) {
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

static bool same_body(const Macro &a, const Macro &b) {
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
static void keep_body(Macro &m) {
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

static void install_macro(Macro *m) {
  Macro *old = m->name->macro;
  if (old && old->deferred) read_deferred_body(*old);
  if (old && m->deferred) read_deferred_body(*m);
  if (old && (old->builtin || always_warns(m->name) || !same_body(*old, *m)))
    iso_pedwarn("\"" + std::string(m->name->name) + "\" redefined");
  retire(m->name);
  m->name->macro = m;
}

// Reads a parameter list after its '(' (6.10.3): names, a last "..." or "name...";
// false after an error, with the rest of the line consumed.
static bool read_macro_params(Macro &m) {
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
        iso_pedwarn("__VA_ARGS__ can only appear in the expansion of a C99 variadic macro");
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
static std::vector<Sym *> &params_scratch = *new std::vector<Sym *>;
static std::vector<Tok> &body_scratch = *new std::vector<Tok>;

// Reads the body of a definition from the lexer into m.body, from its first token t on:
// parameters marked, # and ## turned into flags. False after an error, with the rest
// of the line consumed.
// While the predefined macros are defined: their bodies are of no header, so that their
// tokens are system code where a system header expands them and user code elsewhere,
// as gcc has its built-in definitions. (Those of -D and -include are user code.)
bool defining_predefined;

static bool read_body(Macro &m, Tok t) {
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
    } else {
      t.sub = SUB_BUILT_IN;
    }
    if (t.kind == K_IDENT) {
      if (t.sym == sym_va_args && !m.variadic)
        iso_pedwarn("__VA_ARGS__ can only appear in the expansion of a C99 variadic macro");
      if (t.sym == sym_va_opt && !m.variadic)
        iso_pedwarn("__VA_OPT__ can only appear in the expansion of a C++20 variadic macro");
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
static bool read_whole_body(Macro &m, const Tok &first) {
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

static void give_deferred(DeferredBody *d) {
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
static bool defer_body(Macro &m) {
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
    // C99 requires the blank; before it, its absence is only unusual.
    if (cur_std->version)
      iso_pedwarn("ISO C99 requires whitespace after the macro name");
    else
      iso_warn("missing whitespace after the macro name");
  }
  if (!read_whole_body(*m, t)) {
    drop_macro(m);
    return;
  }
  install_macro(m);
}

}  // namespace iso
