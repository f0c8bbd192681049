// The unit tests' way in to the lexer, the #if evaluator and the avoid-paste rule (see
// testing.h): what run.cpp sets up for a whole run, cut down to what these pieces ask
// for, and the diagnostics they write taken from standard error.
#include "testing.h"

#include <unistd.h>

#include "../iso.h"
#include "../system.h"
#include "internal.h"

namespace iso::testing {

// What the pieces look for: the directives' names, the names the reader and #if know,
// the operators of #if, and the system's directories for __has_include.
static void set_up_once() {
  static bool done;
  if (done) return;
  done = true;
  intern_fixed_names();
  const std::pair<const char *, Builtin> operators[] = {
      {"__has_include", B_HAS_INCLUDE},     {"__has_include_next", B_HAS_INCLUDE_NEXT},
      {"__has_attribute", B_HAS_ATTRIBUTE}, {"__has_c_attribute", B_HAS_C_ATTRIBUTE},
      {"__has_builtin", B_HAS_BUILTIN},     {"__has_feature", B_HAS_FEATURE},
  };
  for (const auto &op : operators) {
    Macro *m = new_macro();
    m->name = intern(op.first);
    m->builtin = op.second;
    m->name->macro = m;
  }
  for (const char *const *d = kiv_system_include_dirs; *d; ++d) search_dirs.emplace_back(*d);
  first_system_dir = 0;
}

// Standard error, sent to a file while it lives; taken() is what was written.
class StderrTaken {
 public:
  StderrTaken() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(2);
    if (file_ && saved_ >= 0) dup2(fileno(file_), 2);
  }
  StderrTaken(const StderrTaken &) = delete;
  StderrTaken &operator=(const StderrTaken &) = delete;
  ~StderrTaken() { restore(); }
  std::string taken() {
    restore();
    std::string text;
    if (!file_) return text;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE *file_;
  int saved_;
};

// Selects the standard and does the set-up; false for a name the dialect does not know.
static bool begin(const std::string &standard) {
  if (!iso_select(("-std=" + standard).c_str())) return false;
  trigraphs_on = cur_std->trigraphs;
  set_up_once();
  stack_base = frame_address();
  in_directive = skipping = angled_ok = false;
  return true;
}

// Makes `text` the file being read, as in.c.
static bool open_text(const std::string &text) {
  FILE *f = tmpfile();
  if (!f) return false;
  if (fwrite(text.data(), 1, text.size(), f) != text.size()) {
    fclose(f);
    return false;
  }
  rewind(f);
  push_file(f, "in.c", -1, 0, 0);
  return true;
}

// Leaves the file being read.
static void close_text() {
  Src *done = src;
  fclose(done->f);
  spare_buffers.push_back(done->buf);
  srcs.pop_back();
  src = srcs.empty() ? nullptr : srcs.back();
  delete done;
  pend.n = 0;
  in_directive = false;
}

// Undoes what a call left: the macros it defined, the groups it opened, its texts.
static void end() {
  for (Sym *head : sym_table)
    for (Sym *s = head; s; s = s->next)
      if (s->macro && !s->macro->builtin) retire(s);
  release_retired();
  conds.clear();
  line_arena.reset();
}

static const char *kind_name(Kind k) {
  switch (k) {
    case K_IDENT:
      return "ident";
    case K_NUMBER:
      return "number";
    case K_CHAR:
      return "char";
    case K_STRING:
      return "string";
    case K_HEADER:
      return "header";
    case K_PUNCT:
      return "punct";
    case K_OTHER:
      return "other";
    default:
      return "?";
  }
}

Lexed lex(const std::string &standard, const std::string &text) {
  Lexed out{false, {}, {}};
  if (!begin(standard)) return out;
  bool saved_over_lines = tokens_over_lines;
  StderrTaken err;
  if (open_text(text)) {
    out.ok = true;
    for (Tok t = iso::lex(); t.kind != K_EOF; t = iso::lex()) {
      LexedToken lt{kind_name(t.kind),      spell(t), {}, (t.flags & F_WHITE) != 0,
                    (t.flags & F_BOL) != 0, t.line};
      if (t.kind == K_IDENT && (t.flags & F_SPELLED)) lt.name = t.sym->name;
      out.tokens.push_back(lt);
    }
    close_text();
  }
  end();
  out.diagnostics = err.taken();
  tokens_over_lines = saved_over_lines;
  return out;
}

std::string show(const std::vector<LexedToken> &tokens) {
  std::string s;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const LexedToken &t = tokens[i];
    if (i) s += t.first ? "\n" : " ";
    if (t.white) s += '~';
    s += t.kind + ':' + t.text;
    if (!t.name.empty()) s += '=' + t.name;
  }
  return s;
}

// Runs the directives of the file being read; the rest of its text is skipped.
static void run_directives() {
  for (Tok t = next_raw(); t.kind != K_EOF; t = next_raw()) {
    if (!(t.flags & F_BOL) || !is_punct(t, P_HASH)) continue;
    in_directive = true;
    int line = diag_line();
    run_directive_named(iso::lex(), line);
  }
}

IfResult eval_if(const std::string &standard, const std::string &expr,
                 const std::vector<std::string> &before) {
  IfResult out{false, 0, false, {}};
  if (!begin(standard)) return out;
  std::string text;
  for (const std::string &line : before) text += line + '\n';
  StderrTaken err;
  if (open_text(text)) {
    run_directives();
    close_text();
    // The line as the directive reads it once it has taken "#if".
    if (open_text("#if " + expr + '\n')) {
      Tok hash = iso::lex();
      in_directive = true;
      Tok d = iso::lex();
      if (is_punct(hash, P_HASH) && d.kind == K_IDENT && d.sym->directive == D_IF) {
        eval_if_line(out.value, out.is_unsigned);
        out.ok = true;
      }
      close_text();
    }
  }
  end();
  out.diagnostics = err.taken();
  // An error leaves the group skipped, whatever the value.
  if (out.diagnostics.find(": error: ") != std::string::npos) out.ok = false;
  return out;
}

std::optional<bool> needs_blank(const std::string &standard, const std::string &a,
                                const std::string &b) {
  if (!begin(standard)) return std::nullopt;
  std::optional<bool> blank;
  Tok ta, tb;
  StderrTaken err;
  if (lex_string_token(a, ta) && lex_string_token(b, tb)) blank = would_paste(paste_side(ta), tb);
  err.taken();
  line_arena.reset();
  return blank;
}

}  // namespace iso::testing
