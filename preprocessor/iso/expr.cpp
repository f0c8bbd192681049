// The #if evaluator: the tokens of an #if line read with defined and the __has_
// operators done (has.cpp answers those), and the value of the expression as gcc
// computes it, in intmax_t and uintmax_t of x86-64.
#include <cinttypes>
#include <climits>

#include "internal.h"

namespace iso {

// ============================== #if expressions ======================================

struct Value {
  // The 64 bits of the value, whatever its type: a signed value is kept in two's complement, so -1
  // is UINT64_MAX. Arithmetic on them wraps without undefined behaviour.
  uint64_t v;
  // Tells how to read the bits: division, right shifts, ordering and the overflow warnings depend
  // on it.
  bool is_unsigned;
};

// A recursive descent parser that computes while it reads: cond calls binary, binary calls unary,
// unary calls primary, and primary calls cond again for parentheses. The list must end in a K_EOL
// token, because peek checks no bounds. An operand parsed with eval false is still checked for
// syntax, but division by zero and overflow in it are not reported.
struct ExprParser {
  std::vector<Tok> toks;
  // Index of the next token. No method steps over the final K_EOL: it is no operator, and primary
  // leaves it in place.
  size_t pos = 0;
  // Once set it stays set: binary and cond take no more operators, and eval_if_tokens returns
  // false whatever the value is.
  bool failed = false;
  // Calls of unary and cond in progress, held against EXPR_DEPTH_MAX. Each return path after the
  // increment has to decrement it.
  int depth = 0;

  const Tok &peek() { return toks[pos]; }
  // Only the first error of a line is printed, since the ones after it mostly follow from the
  // first.
  void fail(const std::string &msg) {
    if (!failed) iso_error(msg);
    failed = true;
  }
  // Steps over the token only when it is p, so a caller can try one operator after another.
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

// gcc says that a negative operand of a comparison turns into a large unsigned one only
// under -Wall; without it, silence.
bool warn_sign_change = false;

static bool is_signed_neg(const Value &v) {
  return !v.is_unsigned && static_cast<int64_t>(v.v) < 0;
}

// Takes the digits that fit the base and treats the rest of the spelling as the suffix, which then
// shows a floating constant, a bad digit, a bad suffix or an unsigned type.
Value ExprParser::parse_number(const Tok &t) {
#if KIV_FAST_PATHS
  // A decimal number of up to 18 digits without a suffix: a signed value that fits.
  if (t.len <= 18 && (t.len == 1 || t.text[0] != '0')) {
    // The largest such number, 999999999999999999, is below INT64_MAX (about 9.2e18), so no
    // overflow check is needed. A leading 0 is kept out because it means another base.
    uint64_t v = 0;
    uint32_t i = 0;
    while (i < t.len && t.text[i] >= '0' && t.text[i] <= '9')
      v = v * 10 + static_cast<uint64_t>(t.text[i++] - '0');
    // Anything else in the token, as the u of 10u, leaves i short of the end, and the full parse
    // below starts afresh.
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
    // The 0 is not skipped: it counts as the first digit, so a plain 0 comes through here as octal
    // 0.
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
    // A digit too large for the base starts the suffix: 089 stops at the 8 and leaves "89", 0b12
    // leaves "2".
    if (d >= base) break;
    // Tested before multiplying, as the product would wrap unseen. In base 10 with v =
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes; for the digit 6 the
    // limit drops to 1844674407370955160 and overflow is set.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) overflow = true;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    any = true;
  }
  std::string suffix = q;
  bool is_float = false;
  // The exponent letter depends on the base: e is a digit in hexadecimal, where p marks the
  // exponent. So 1e3 leaves "e3" and is floating, while 0x1e3 is an integer.
  if (base != 2 && (suffix.find('.') != std::string::npos ||
                    (base == 10 && (suffix.find('e') == 0 || suffix.find('E') == 0)) ||
                    (base == 16 && (suffix.find('p') != std::string::npos ||
                                    suffix.find('P') != std::string::npos))))
    is_float = true;
  if (base == 8 && !is_float) {
    // An octal constant with 8 or 9 in it.
    if (!suffix.empty() && isdigit(static_cast<unsigned char>(suffix[0]))) {
      // A '.' was already found above, so what this adds is the exponent: 09e1 is a floating
      // constant, while 089 is an octal one with the wrong digit 8.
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
    // Dropping the leading 0 makes the message name the x as part of the suffix: 0xg is reported
    // as "xg".
    fail("invalid suffix \"" + s.substr(1) + "\" on integer constant");
    return {0, false};
  }
  // Suffixes: u and l/ll in any order and case (not lL), C23 wb.
  bool u = false;
  // 0 for no length suffix, 1 for l, 2 for ll. It serves to reject a second one; the value does
  // not depend on it, since all integers here have 64 bits.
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
  // A constant too large for any type keeps its low 64 bits and the signedness of its
  // suffix: only one that fits as unsigned is taken as unsigned without a u.
  if (overflow) {
    iso_pedwarn("integer constant is too large for its type");
    return {v, u};
  }
  // A value above INT64_MAX can only be held as unsigned. 9223372036854775808 gets there with a
  // warning, 0x8000000000000000 silently.
  if (!u && v > static_cast<uint64_t>(INT64_MAX)) {
    if (base == 10) iso_pedwarn("integer constant is so large that it is unsigned");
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
  // Values are appended to chars, which is not cleared first. Each round leaves its last value in
  // c for the push at the bottom.
  while (p < end) {
    uint32_t c = static_cast<unsigned char>(*p++);
    // A backslash with nothing after it fails this test and is kept as an ordinary character.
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
            // If the top four bits are in use, the next shift drops them, so the loss has to be
            // noted before it happens.
            if (c >> 28) big = true;
            c = (c << 4) | static_cast<uint32_t>(d);
            ++p;
          }
          // For a width of 8, \x123 gives c = 0x123, which warns here and is cut to 0x23 when it
          // is pushed.
          if (big || (width < 32 && c >> width)) iso_pedwarn("hex escape sequence out of range");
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
            // The last byte is left in c, as the common push at the end of the loop adds it.
            for (int i = 0; i < nb - 1; ++i) chars.push_back(b[i]);
            c = b[nb - 1];
          }
          break;
        }
        default:
          // At most three octal digits belong to the escape: e and up to two more. With a width of
          // 8, \777 is 0x1ff, which warns and is stored as 0xff.
          if (e >= '0' && e <= '7') {
            c = static_cast<uint32_t>(e - '0');
            for (int i = 0; i < 2 && p < end && *p >= '0' && *p <= '7'; ++i, ++p)
              c = (c << 3) | static_cast<uint32_t>(*p - '0');
            if (width < 32 && c >> width) iso_pedwarn("octal escape sequence out of range");
          } else {
            c = static_cast<unsigned char>(e);
            if (e != '\\' && e != '\'' && e != '"' && e != '?')
              iso_pedwarn(std::string("unknown escape sequence: '\\") + e + "'");
          }
      }
    } else if (wide && c >= 0x80) {
      // A UTF-8 sequence in a wide constant is one character.
      int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
      // Removes the length bits of the lead byte before the six bits of each following byte are
      // added: e2 82 ac starts as 2, becomes 0x82, then 0x20ac.
      c &= more == 3 ? 0x07 : more == 2 ? 0x0f : 0x1f;
      for (int i = 0; i < more && p < end; ++i)
        c = (c << 6) | (static_cast<unsigned char>(*p++) & 0x3f);
    }
    // Cuts the value to the width. 32 is handled apart because shifting a 32-bit 1 by 32 is
    // undefined.
    chars.push_back(width < 32 ? c & ((1u << width) - 1) : c);
  }
}

// The prefix fixes width and signedness, decode_chars gives the values, and these become one
// number: the last one for a prefixed constant, all packed together for a plain one with several
// characters.
Value ExprParser::parse_char(const Tok &t) {
  const char *p = t.text, *end = t.text + t.len;
  int width = 8;
  bool is_unsigned = false, wide = false;
  if (*p == 'L') {
    width = 32;
    wide = true;
    ++p;
  } else if (*p == 'u' && p[1] == '8') {
    // This has to be tested before the plain u. The constant u'8' is not mistaken for it, because
    // its second character is the quote.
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
    // With several characters the last one counts: u'ab' has the value of b.
    uint32_t c = chars.back();
    // Only the L prefix gets here as signed, so its 32 bits are sign-extended: L'\xffffffff' is
    // -1.
    if (!is_unsigned)
      return {static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c))), false};
    return {c, true};  // char16_t, char32_t and char8_t are unsigned
  }
  if (chars.size() > 1) {
    if (chars.size() > 4)
      iso_warn("character constant too long for its type");
    else
      iso_warn("multi-character character constant", "multichar");
    uint32_t v = 0;
    // Each character moves the earlier ones up by a byte: 'ab' is 0x6162, or 24930. With more than
    // four, the first ones are shifted out and the last four remain. The result is then
    // sign-extended from 32 bits.
    for (uint32_t c : chars) v = (v << 8) | c;
    return {static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), false};
  }
  // Plain char is signed.
  return {static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(chars[0]))), false};
}

// Reads one operand. A token that cannot start one is reported and left unread, and the value
// returned with the error is 0. The reference t stays good after pos moves, as the list does not
// change during parsing.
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
    // Starts again at cond, so that ?: and the comma are allowed inside parentheses.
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
    // The token before decides the message: "#if 1 +" lacks a right operand for +, while "#if ("
    // has no expression at all.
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
  // Prefix operators were already taken by unary and ')' was handled above, so this is an operator
  // such as the * of "* 2".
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
  // Walks back from the operator next to the operand: in -!0 the ! gives 1 first, and then the -
  // gives -1.
  for (size_t i = end; i-- > first;) {
    Punct op = toks[i].punct;
    if (op == P_MINUS) {
      // The smallest signed value has no positive counterpart: its negation wraps to itself.
      if (eval && !r.is_unsigned && r.v == (uint64_t{1} << 63))
        iso_pedwarn("integer overflow in preprocessor expression");
      // Subtracting from 0 in unsigned arithmetic is defined for all values, and the type is kept:
      // -1u is UINT64_MAX, unsigned.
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

// A higher number binds tighter. The binary operators start at 1, and -1 for all else, including
// ?, : and the comma, ends the loop in binary.
static int precedence(const Tok &t) {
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
static uint64_t shift_left(uint64_t v, bool is_unsigned, uint64_t n, bool n_negative);
static uint64_t shift_right(uint64_t v, bool is_unsigned, uint64_t n, bool n_negative) {
  // 0 - n turns the two's complement count into its magnitude, so a count of -2 shifts left by 2.
  // The call passes false, so the two functions do not call each other again.
  if (n_negative) return shift_left(v, is_unsigned, 0 - n, false);
  bool neg = !is_unsigned && static_cast<int64_t>(v) < 0;
  // C++ leaves a shift of a 64-bit value by 64 or more undefined, so it must not reach the >>
  // below.
  if (n >= 64) return neg ? UINT64_MAX : 0;
  if (n == 0) return v;
  uint64_t r = v >> n;
  // Fills the n vacated bits with the sign: -8 >> 1 is first 0x7ffffffffffffffc, and with the top
  // bit set it is -4.
  if (neg) r |= ~(UINT64_MAX >> n);
  return r;
}
static uint64_t shift_left(uint64_t v, bool is_unsigned, uint64_t n, bool n_negative) {
  if (n_negative) return shift_right(v, is_unsigned, 0 - n, false);
  if (n >= 64) return 0;
  return v << n;
}

// Precedence climbing: the loop takes operators of at least min_prec and reads each right operand
// with prec + 1. Operators of equal rank thus group to the left: in 10 - 4 - 3 the first right
// operand is only 4, giving 6 and then 3.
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
      // The right operand must still be parsed to get past its tokens, but with eval off, so that
      // 0 && 1/0 is 0 without an error.
      bool short_circuit = p == P_AND_AND ? !l : l;
      Value rhs = binary(prec + 1, eval && !short_circuit);
      bool r = rhs.v != 0;
      lhs = {static_cast<uint64_t>(p == P_AND_AND ? (l && r) : (l || r)), false};
      continue;
    }
    Value rhs = binary(prec + 1, eval);
    // One unsigned operand makes the operation unsigned, as in C: -1 < 0u compares UINT64_MAX with
    // 0 and is false.
    bool u = lhs.is_unsigned || rhs.is_unsigned;
    uint64_t a = lhs.v, b = rhs.v;
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    Value r{0, u};
    switch (p) {
      case P_MULT:
        // The low 64 bits of a product, sum or difference are the same for signed and unsigned, so
        // the unsigned operation serves both. The signed builtins only detect overflow, and their
        // result is dropped.
        r.v = a * b;
        if (eval && !u && sa != 0) {
          int64_t res;
          if (__builtin_mul_overflow(sa, sb, &res))
            iso_pedwarn("integer overflow in preprocessor expression");
        }
        break;
      case P_DIV:
      case P_MOD:
        // Handled before any division is done, also in an operand that is not evaluated: there the
        // value is quietly 0.
        if (b == 0) {
          if (eval) fail("division by zero in #if");
          r.v = 0;
          break;
        }
        if (u) {
          r.v = p == P_DIV ? a / b : a % b;
        } else if (sa == INT64_MIN && sb == -1) {
          // The quotient 2^63 does not fit, and the division itself would be undefined in C++. The
          // quotient wraps to INT64_MIN, and the remainder is 0.
          if (p == P_DIV && eval) iso_pedwarn("integer overflow in preprocessor expression");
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
            iso_pedwarn("integer overflow in preprocessor expression");
        }
        break;
      case P_MINUS:
        r.v = a - b;
        if (eval && !u) {
          int64_t res;
          if (__builtin_sub_overflow(sa, sb, &res))
            iso_pedwarn("integer overflow in preprocessor expression");
        }
        break;
      case P_LSHIFT:
      case P_RSHIFT: {
        // The type is that of the left operand.
        bool n_neg = !rhs.is_unsigned && sb < 0;
        r.is_unsigned = lhs.is_unsigned;
        if (p == P_LSHIFT) {
          r.v = shift_left(a, lhs.is_unsigned, b, n_neg);
          // A left shift overflows when shifting back does not restore the operand: 1 << 63 comes
          // back as -1. From 64 on, only 0 survives.
          if (eval && !lhs.is_unsigned && !n_neg &&
              (b >= 64 ? a != 0 : static_cast<int64_t>(r.v) >> b != sa))
            iso_pedwarn("integer overflow in preprocessor expression");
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
        // Equality depends on the bits alone, so signedness plays no part.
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
    // This must come before lhs is replaced by the result, as it looks at the old left operand.
    // Since u means that at least one side is unsigned, at most one side can be signed and
    // negative.
    if (warn_sign_change &&
        (p == P_LESS || p == P_GREATER || p == P_LESS_EQ || p == P_GREATER_EQ) && u &&
        (is_signed_neg(lhs) || is_signed_neg(rhs)) && eval)
      iso_warn(std::string(is_signed_neg(lhs) ? "the left" : "the right") + " operand of \"" +
               punct_text[p] + "\" changes sign when promoted");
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
    // Both branches are parsed, but only the chosen one is evaluated: 1 ? 2 : 1/0 is 2 without an
    // error.
    Value a = cond(eval && t);
    if (!match(P_COLON)) {
      fail("'?' without following ':'");
      --depth;
      return {0, false};
    }
    Value b = cond(eval && !t);
    --depth;
    bool u = a.is_unsigned || b.is_unsigned;
    // The type comes from both branches, also the one not chosen: 1 ? -1 : 0u is unsigned, and so
    // greater than 0.
    return {t ? a.v : b.v, u};
  }
  if (!failed && match(P_COMMA)) {
    if (eval) iso_pedantic_warn("comma operator in operand of #if");
    Value r = cond(eval);
    --depth;
    return r;
  }
  --depth;
  return c;
}

// The operand of `defined` when the #if line read last is `! defined NAME` or
// `! defined (NAME)` and nothing else: a guard, as gcc sees one.
Sym *if_not_defined;

// Reads the expanded tokens of an #if line into v, with defined and __has_ operators done.
static void read_if_line(std::vector<Tok> &v) {
  if_not_defined = nullptr;
  for (;;) {
    Tok t = next_raw();
    if (t.kind == K_EOL || t.kind == K_EOF) {
      // The end of the input is put back for the next reader; an end of line is used up here.
      if (t.kind == K_EOF) push_back(t);
      break;
    }
    if (t.kind == K_PAD) continue;
    if (t.kind == K_IDENT && t.sym == sym_defined) {
      // Read raw, because defined asks about the name itself: expanding it first would lose the
      // name.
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
        // The answer becomes an end of line, so the parser stops here: "1 || defined 3" ends after
        // the || and is reported as lacking a right operand.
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
          // The token goes back to be read as part of the expression, and clearing the symbol
          // keeps the line from counting as a guard.
          push_back(c);
          n.sym = nullptr;
        }
      }
      if_not_defined = v.size() == 1 && is_punct(v[0], P_NOT) ? n.sym : nullptr;
      v.push_back(r);
      continue;
    }
    // Tested before expand_macro, so that has_operator answers these here. The range test relies
    // on the __has_ builtins standing together in their enumeration.
    if (t.kind == K_IDENT && t.sym->macro && t.sym->macro->builtin >= B_HAS_INCLUDE &&
        t.sym->macro->builtin <= B_HAS_FEATURE) {
      v.push_back(has_operator(t, t.sym->macro->builtin));
      continue;
    }
    // After an expansion the loop reads its tokens from the pending stack, so a defined that comes
    // out of a macro is also handled above. A name that stays unexpanded, such as a function-like
    // one without '(', is kept, and primary counts it as 0.
    if (t.kind == K_IDENT && t.sym->macro && expand_macro(t)) continue;
    v.push_back(t);
    hold_tokens(1);
  }
  // Exactly two tokens mean that nothing followed the answer to defined. More tokens, as in
  // "!defined A && B", make it no guard.
  if (v.size() != 2) if_not_defined = nullptr;
}

// The storage of the tokens of #if lines, kept from one line to the next.
static std::vector<Tok> &if_line_scratch = *new std::vector<Tok>;

static bool eval_if_tokens(ExprParser &ep, Value &v);

bool eval_if_line(uint64_t &value, bool &is_unsigned) {
  HeldMark mark;
  ExprParser ep;
  // Borrows the storage of the last line. The list must come in empty, since read_if_line judges a
  // guard by its size.
  ep.toks.swap(if_line_scratch);
  read_if_line(ep.toks);
  Value v{0, false};
  bool truth = eval_if_tokens(ep, v);
  // Cleared before it is handed back: this keeps the capacity but none of the tokens.
  ep.toks.clear();
  ep.toks.swap(if_line_scratch);
  // Set also after an error, when the returned false is what counts and the value means nothing.
  value = v.v;
  is_unsigned = v.is_unsigned;
  return truth;
}

bool eval_if_line() {
  uint64_t value;
  bool is_unsigned;
  return eval_if_line(value, is_unsigned);
}

// The truth of the tokens of an #if line read into ep, and in v their value.
static bool eval_if_tokens(ExprParser &ep, Value &v) {
  Tok end = eof_tok(K_EOL);
  // Noted before the end marker is added, after which the list is no longer empty.
  bool empty = ep.toks.empty();
  ep.toks.push_back(end);
  if (empty) {
    iso_error("#if with no expression");
    return false;
  }
  v = ep.cond(true);
  // cond stops at the first token it cannot use, so anything but the end here is an error: "1 2"
  // lacks an operator before the 2.
  if (!ep.failed && ep.peek().kind != K_EOL) {
    const Tok &t = ep.peek();
    if (is_punct(t, P_CLOSE_PAREN))
      ep.fail("missing '(' in expression");
    else if (is_punct(t, P_COLON))
      ep.fail("':' without preceding '?'");
    else
      ep.fail("missing binary operator before token \"" + spell(t) + "\"");
  }
  // A line in error counts as false, even if the part that was read had a nonzero value.
  if (ep.failed) return false;
  return v.v != 0;
}

}  // namespace iso
