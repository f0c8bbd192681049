// The #if evaluator of the ISO dialect on its own: the value and signedness of a line's
// expression in 64 bits, and the messages of a bad one. Every value and message is
// gcc -E's for the same line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iso/internal.h"
#include "iso/testing.h"

namespace {

constexpr bool S = false, U = true;  // signed, unsigned

const char *const overflow = "warning: integer overflow in preprocessor expression";
const char *const so_large = "warning: integer constant is so large that it is unsigned";

struct ValueCase {
  const char *standard;
  std::vector<std::string> before;  // directives run first
  const char *expr;
  int64_t value;
  bool is_unsigned;
  std::vector<std::string> diagnostics;  // "warning: ..." as the #if line's
};

struct ErrorCase {
  const char *standard;
  std::vector<std::string> before;
  const char *expr;
  std::vector<std::string> diagnostics;
};

// The messages as written about the #if line (line 1 of in.c).
std::string written(const std::vector<std::string> &diagnostics) {
  std::string s;
  for (const std::string &d : diagnostics) s += "in.c:1: " + d + "\n";
  return s;
}

void expect_values(const std::vector<ValueCase> &cases) {
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(std::string("-std=") + c.standard + " #if " + c.expr);
    iso::testing::IfResult r = iso::testing::eval_if(c.standard, c.expr, c.before);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, static_cast<uint64_t>(c.value));
    EXPECT_EQ(r.is_unsigned, c.is_unsigned);
    EXPECT_EQ(r.diagnostics, written(c.diagnostics));
  }
}

TEST(IsoIf, OperatorsComputeAsGccDoes) {
  expect_values({
      // Precedence, associativity and the unary operators.
      {"c11", {}, "1 + 2 * 3", 7, S, {}},
      {"c11", {}, "(1 + 2) * 3", 9, S, {}},
      {"c11", {}, "10 - 4 - 3", 3, S, {}},
      {"c11", {}, "100 / 10 / 5", 2, S, {}},
      {"c11", {}, "1 << 2 + 1", 8, S, {}},
      {"c11", {}, "1 | 2 ^ 3 & 4", 3, S, {}},
      {"c11", {}, "1 || 0 && 0", 1, S, {}},
      {"c11", {}, "3 > 2 > 1", 0, S, {}},
      {"c11", {}, "2 == 2 == 1", 1, S, {}},
      {"c11", {}, "-7 / 2", -3, S, {}},
      {"c11", {}, "-7 % 2", -1, S, {}},
      {"c11", {}, "!0 + ~0", 0, S, {}},
      {"c11", {}, "- -3", 3, S, {}},
      {"c11", {}, "-+-3", 3, S, {}},
      // An unsigned operand makes the other one unsigned; a comparison is signed.
      {"c11", {}, "-1 + 0u", -1, U, {}},
      {"c11", {}, "0xffffffffffffffff", -1, U, {}},
      {"c11", {}, "18446744073709551615", -1, U, {so_large}},
      {"c11", {}, "0x8000000000000000u + 0x8000000000000000u", 0, U, {}},
      {"c11", {}, "-1 / 2u", 9223372036854775807, U, {}},
      {"c11", {}, "0u - 1 > 0", 1, S, {}},
      // ?: and the comma: both arms converted alike, nesting to the right, an operand not
      // evaluated.
      {"c11", {}, "1 ? -1 : 0u", -1, U, {}},
      {"c11", {}, "1 ? -1 : 0", -1, S, {}},
      {"c11", {}, "0 ? 1 : 2 ? 3 : 4", 3, S, {}},
      {"c11", {}, "1 ? 2 : 1 / 0", 2, S, {}},
      {"c11", {}, "0 ? 1 / 0 : 2", 2, S, {}},
      {"c11", {}, "0 && 1 / 0", 0, S, {}},
      {"c11", {}, "1 || 1 % 0", 1, S, {}},
      {"c11", {}, "0 && (1, 2)", 0, S, {}},
      {"c11", {}, "-1 < 0 ? 5u : 6", 5, U, {}},
      {"gnu17", {}, "0 && (1, 2)", 0, S, {}},
      {"c11", {}, "2 ? 3 : 4 ? 5 : 6", 3, S, {}},
      {"c11", {}, "(1 ? 2 : 3) * 4", 8, S, {}},
      {"c11", {}, "1 ? 2 : 3 * 4", 2, S, {}},
      // Shifts by negative and too large counts, and signed overflow.
      {"c11", {}, "1 << -1", 0, S, {}},
      {"c11", {}, "-16 >> -2", -64, S, {}},
      {"c11", {}, "1 << 63", INT64_MIN, S, {overflow}},
      {"c11", {}, "1 << 64", 0, S, {overflow}},
      {"c11", {}, "-1 >> 64", -1, S, {}},
      {"c11", {}, "1u << 70", 0, U, {}},
      {"c11", {}, "-1 >> 1", -1, S, {}},
      {"c11", {}, "0x7fffffffffffffff + 1", INT64_MIN, S, {overflow}},
      {"c11", {}, "(-0x7fffffffffffffff - 1) / -1", INT64_MIN, S, {overflow}},
      {"c11", {}, "-0x7fffffffffffffff - 2", 9223372036854775807, S, {overflow}},
      {"c11", {}, "0x7fffffffffffffff * 2", -2, S, {overflow}},
      {"c11", {}, "-(-0x7fffffffffffffff - 1)", INT64_MIN, S, {overflow}},
  });
}

TEST(IsoIf, OperandsNumbersCharactersDefinedAndHasInclude) {
  expect_values({
      // Numbers: bases, suffixes, C23's digit separators.
      {"c11", {}, "0b101", 5, S, {}},
      {"c11", {}, "10ULL", 10, U, {}},
      {"c2x", {}, "1'000", 1000, S, {}},
      // Character constants: plain char is signed, char16_t, char32_t and u8 unsigned,
      // several characters make one value.
      {"c11", {}, "'a'", 97, S, {}},
      {"c11", {}, "'\\n'", 10, S, {}},
      {"c11", {}, "'\\0' == 0 && '\\a' == 7", 1, S, {}},
      {"c11", {}, "'\\377'", -1, S, {}},
      {"c11", {}, "'\\xff' == -1", 1, S, {}},
      {"c11", {}, "L'\\xffffffff'", -1, S, {}},
      {"c11", {}, "u'\\xffff'", 65535, U, {}},
      {"c11", {}, "U'\\xffffffff'", 4294967295, U, {}},
      {"c2x", {}, "u8'a'", 97, U, {}},
      {"c11", {}, "'ab'", 24930, S, {"warning: multi-character character constant"}},
      {"c11", {}, "'abcde'", 1650680933, S, {"warning: character constant too long for its type"}},
      // defined with and without parentheses, also where a macro's expansion makes it; a
      // name that is no macro is 0.
      {"c11", {"#define X"}, "defined X", 1, S, {}},
      {"c11", {"#define X"}, "defined(X)", 1, S, {}},
      {"c11", {"#define X"}, "defined Y", 0, S, {}},
      {"c11", {"#define X", "#undef X"}, "defined ( X )", 0, S, {}},
      {"c11", {}, "!defined X", 1, S, {}},
      {"c11", {"#define X 0"}, "defined(X) + defined X", 2, S, {}},
      {"c11", {"#define X 2"}, "defined X && X == 2", 1, S, {}},
      {"c11", {"#define X defined(Y)", "#define Y"}, "X", 1, S, {}},
      {"c11", {}, "X + 1", 1, S, {}},
      // __has_include looks the header up.
      {"c11", {}, "__has_include(<stddef.h>)", 1, S, {}},
      {"c11", {}, "__has_include_next(<stddef.h>)", 1, S, {}},
      {"c11", {}, "__has_include(<no/such.h>)", 0, S, {}},
      {"c11", {}, "__has_include(\"no-such-header.h\")", 0, S, {}},
  });
}

TEST(IsoIf, BadLinesGiveGccsMessage) {
  const std::vector<ErrorCase> cases = {
      {"c11",
       {},
       "__has_include(<stddef.h>",
       {"error: missing ')' after \"__has_include\" operand"}},
      {"c11", {}, "''", {"error: empty character constant"}},
      {"c11", {}, "(1", {"error: missing ')' in expression"}},
      {"c11", {}, "1)", {"error: missing '(' in expression"}},
      {"c11", {}, "((1) + 2", {"error: missing ')' in expression"}},
      {"c11", {}, "1 +", {"error: operator '+' has no right operand"}},
      {"c11", {}, "* 2", {"error: operator '*' has no left operand"}},
      {"c11", {}, "", {"error: #if with no expression"}},
      {"c11", {}, "1 2", {"error: missing binary operator before token \"2\""}},
      {"c11", {}, "1 ? 2", {"error: '?' without following ':'"}},
      {"c11", {}, "( )", {"error: missing expression between '(' and ')'"}},
      {"c11", {}, "1.0", {"error: floating constant in preprocessor expression"}},
      {"c11", {}, "\"a\"", {"error: token \"\"a\"\" is not valid in preprocessor expressions"}},
      {"c11", {}, "0x", {"error: invalid suffix \"x\" on integer constant"}},
      {"c11", {}, "08", {"error: invalid digit \"8\" in octal constant"}},
      {"c11", {}, "0x1p3", {"error: floating constant in preprocessor expression"}},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(std::string("-std=") + c.standard + " #if " + c.expr);
    iso::testing::IfResult r = iso::testing::eval_if(c.standard, c.expr, c.before);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.diagnostics, written(c.diagnostics));
  }
}

// What one line defines is gone for the next, and the lines before run in order.
TEST(IsoIf, DefinitionsLastOneLine) {
  EXPECT_EQ(iso::testing::eval_if("c11", "A", {"#define A 3"}).value, 3u);
  EXPECT_EQ(iso::testing::eval_if("c11", "A", {}).value, 0u);
  EXPECT_EQ(iso::testing::eval_if("c11", "A", {"#define A 1", "#undef A", "#define A 4"}).value,
            4u);
  EXPECT_FALSE(iso::testing::eval_if("c12", "1").ok);
}

}  // namespace

namespace {

// Without -Wall gcc says nothing when a comparison turns a negative operand into a large
// unsigned one; with it, it names the operand that changes.
TEST(IsoIf, SignChangeIsWarnedOnlyUnderWall) {
  const char *const left = "warning: the left operand of \">\" changes sign when promoted";
  const char *const right = "warning: the right operand of \"<=\" changes sign when promoted";
  expect_values({
      {"c11", {}, "-1 > 1u", 1, S, {}},
      {"c11", {}, "1u <= -1", 1, S, {}},
  });
  iso::warn_sign_change = true;
  expect_values({
      {"c11", {}, "-1 > 1u", 1, S, {left}},
      {"c11", {}, "1u <= -1", 1, S, {right}},
      {"c11", {}, "-1 == 1u", 0, S, {}},
      {"c11", {}, "0 && -1 > 1u", 0, S, {}},
  });
  iso::warn_sign_change = false;
}

}  // namespace
