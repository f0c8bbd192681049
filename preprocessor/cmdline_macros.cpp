// Macros from the command line (-D and -U) in the described dialects' macro table, and
// the reader of a parameter list that #define shares: the grammar is one, the tokens
// come from #define's tokenizer or from the -D argument.
#include "cmdline_macros.h"

#include <cstring>

#include "kiv.h"

bool read_params(param_token_reader next, void *state, std::string &text, int &arg_count,
                 int &variadic, int &bad) {
  const char *word;
  size_t len;
  int t = next(state, &word, &len);
  if (t == ')') return true;
  for (;;) {
    if (t != TK_WORD) break;
    text.append(word, len);
    text += ',';
    ++arg_count;
    t = next(state, &word, &len);
    if (t == TK_ELLIPSIS) {
      variadic = 1;
      t = next(state, &word, &len);
      if (t == ',') break;
    }
    if (t == ')') return true;
    if (t != ',') break;
    t = next(state, &word, &len);
  }
  bad = t;
  return false;
}

static bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

static const char *skip_blanks(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The tokens of a -D parameter list, with blanks and tabs between them: names (which
// do not start with a digit), the ellipsis, and single characters.
static int scan_param_token(void *state, const char **word, size_t *len) {
  const char *&p = *static_cast<const char **>(state);
  p = skip_blanks(p);
  const char *name = p;
  while (is_name_char(*p)) ++p;
  if (p != name) {
    *word = name;
    *len = static_cast<size_t>(p - name);
    return *name >= '0' && *name <= '9' ? TK_NUM : TK_WORD;
  }
  if (strncmp(p, "...", 3) == 0) {
    p += 3;
    return TK_ELLIPSIS;
  }
  return *p ? static_cast<unsigned char>(*p++) : -1;
}

// NAME(LIST)=VALUE: defined as `#define NAME(LIST) VALUE` would define it.
static void define_function_macro(char *text, char *paren, const char *value) {
  std::string stored;
  int count = 0, variadic = 0;
  *paren = '\0';
  // The list must be followed by nothing.
  const char *p = paren + 1;
  int bad = 0;
  if (!read_params(scan_param_token, &p, stored, count, variadic, bad) || *skip_blanks(p)) {
    cerror("Bad parameter list in -D");
    return;
  }
  value = skip_blanks(value);
  stored += value;
  if (*value) stored += ' ';
  undefine_macro(text);
  macro_def *def = make_macro(stored.c_str(), stored.size(), count, variadic);
  def->name = set_entry(0, text, def);
}

void define_macro(char *text) {
  const char *value = "1";
  if (char *eq = strchr(text, '=')) {
    *eq = '\0';
    value = eq + 1;
  }
  if (char *paren = strchr(text, '(')) {
    define_function_macro(text, paren, value);
    return;
  }
  undefine_macro(text);
  macro_def *def = make_macro(value, strlen(value), -1, 0);
  def->name = set_entry(0, text, def);
}

void undefine_macro(const char *name) {
  macro_def *def = static_cast<macro_def *>(read_entry(0, name));
  if (!def) return;
  set_entry(0, name, nullptr);
  discard_macro(def);
}
