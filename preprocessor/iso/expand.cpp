// Macro expansion: the stack of tokens pushed back in front of the input, the bound on
// what expansions hold, the collection and expansion of arguments, # and ##, and the
// replacement of a name by its expansion.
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
#include <climits>

#include "internal.h"

namespace iso {

TokStack pend;
static int expand_depth;

// Bytes of the token lists that the expansions in progress hold, counted where lists
// grow by a token or by a list; with the pending tokens and the line arena, what
// EXPANSION_HELD_MAX bounds.
size_t lists_held;

[[noreturn, gnu::cold, gnu::noinline]] void refuse_expansion() {
  iso_fatal("Macro expansion too large");
}

static Tok arg_end_marker() {
  Tok t = eof_tok(K_EOF);
  t.sub = 1;
  return t;
}

void push_back(const Tok &t) {
  pend.push_back(t);
}

static void push_tokens(const std::vector<Tok> &v) {
  Tok *d = pend.extend(v.size());
  for (size_t i = v.size(); i-- > 0;) *d++ = v[i];
}

// The next token with macros expanded, for arguments and #if lines (no directives).
Tok next_expanded() {
  for (;;) {
    Tok t = next_raw();
    if (t.kind == K_IDENT && !(t.flags & F_NOEXPAND) && t.sym->macro && expand_macro(t)) continue;
    return t;
  }
}

// Token lists are taken from here and given back, so that expansions seldom allocate.
static std::vector<std::vector<Tok>> &list_pool = *new std::vector<std::vector<Tok>>;

static std::vector<Tok> take_list() {
  if (list_pool.empty()) return {};
  std::vector<Tok> v = std::move(list_pool.back());
  list_pool.pop_back();
  return v;
}

static void give_list(std::vector<Tok> &v) {
  v.clear();
  if (v.capacity() && v.capacity() <= (1 << 14) && list_pool.size() < 256)
    list_pool.push_back(std::move(v));
}

// The same for the lists of a call's arguments and for the flags of which of them are
// expanded: one of each per call that is being expanded.
using ArgLists = std::vector<std::vector<Tok>>;
static std::vector<ArgLists> &args_pool = *new std::vector<ArgLists>;
static std::vector<std::vector<uint8_t>> &flags_pool = *new std::vector<std::vector<uint8_t>>;

static ArgLists take_args() {
  if (args_pool.empty()) return {};
  ArgLists v = std::move(args_pool.back());
  args_pool.pop_back();
  return v;
}

static void give_args(ArgLists &v) {
  for (auto &a : v) give_list(a);
  v.clear();
  if (v.capacity() && args_pool.size() < 64) args_pool.push_back(std::move(v));
}

static std::vector<uint8_t> take_flags(size_t n) {
  std::vector<uint8_t> v;
  if (!flags_pool.empty()) {
    v = std::move(flags_pool.back());
    flags_pool.pop_back();
  }
  v.assign(n, 0);
  return v;
}

static void give_flags(std::vector<uint8_t> &v) {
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
static bool next_is_paren(Tok &paren) {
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
static bool collect_args(const Macro &m, std::vector<std::vector<Tok>> &args, Tok &rparen) {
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
static Tok stringize(const std::vector<Tok> &arg, size_t from, size_t to) {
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
  return text_token(K_STRING, s, Tok{});
}

// Glues two tokens (the ## operator); false when they do not make one token.
static bool paste(const Tok &lhs, const Tok &rhs, Tok &result) {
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
static bool may_expand(const std::vector<Tok> &v) {
  for (const Tok &t : v)
    if (t.kind == K_IDENT && t.sym->macro && !(t.flags & F_NOEXPAND)) return true;
  return false;
}
#endif

static const std::vector<Tok> &expanded_arg(CallArgs &ca, int i) {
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
static Tok *last_real(std::vector<Tok> &buf, size_t floor) {
  for (size_t i = buf.size(); i-- > floor;)
    if (buf[i].kind != K_PAD) return &buf[i];
  return nullptr;
}

static bool va_opt_present(const Macro &m, CallArgs &ca) {
  int last = static_cast<int>(m.params.size()) - 1;
  if (last < 0 || last >= static_cast<int>(ca.raw->size())) return false;
  for (const Tok &t : expanded_arg(ca, last))
    if (t.kind != K_PAD) return true;
  return false;
}

// gcc expands the argument of every parameter that is no operand of # or ##, in the order
// they stand, before it substitutes: also one that only a __VA_OPT__ left out uses, as
// __COUNTER__ shows. Without __VA_OPT__, substitution meets them in that order itself.
static void expand_used_args(const Macro &m, CallArgs &ca) {
  for (size_t i = 0; i < m.body.size(); ++i) {
    const Tok &s = m.body[i];
    if (s.kind == K_PARAM && !(s.flags & (F_STRINGIFY | F_PASTE)) &&
        !(i > 0 && (m.body[i - 1].flags & F_PASTE)))
      expanded_arg(ca, s.param);
  }
}

// Substitutes the arguments into body[from, to) (6.10.3.1), leaving ## to be done.
// Returns whether the region ends in a placemarker (an empty operand of ##).
static bool substitute(const Macro &m, CallArgs &ca, size_t from, size_t to, std::vector<Tok> &buf,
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
static std::vector<Tok> paste_all(std::vector<Tok> &buf) {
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

// Pushes an expansion in front of the input: a padding for the name, the tokens, and the
// end that enables the macro again (next_raw); the macro is disabled meanwhile.
static void push_expansion(const Tok &name, Macro *m, const std::vector<Tok> &tokens) {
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

}  // namespace iso
