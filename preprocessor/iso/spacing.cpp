// The avoid-paste rule: whether two adjacent tokens would read back as different tokens
// without a blank between them. The writer keeps of the token before only what the rule
// asks (paste_side), so the rule can be asked of any pair of tokens.
#include "internal.h"

namespace iso {

// A number spelled only with characters of identifiers (gcc separates only such a
// number from a name before it).
static bool spelled_as_name(const Tok &t) {
  for (uint32_t i = 0; i < t.len; ++i)
    if (!is_ident_char(static_cast<unsigned char>(t.text[i]))) return false;
  return true;
}

// A string or character literal without a prefix.
static bool plain_literal(const Tok &t) {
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

}  // namespace iso
