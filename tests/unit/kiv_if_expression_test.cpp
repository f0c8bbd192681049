// The #if evaluator of the described dialects on one line made the main input: its
// value, its diagnostics, and that it consumes exactly its line.
#include <gtest/gtest.h>

#include <string>

#include "kiv.h"
#include "kiv_seams.h"

namespace {

struct if_case {
  const char *line;
  int value;
  const char *messages;  // what stderr gets, "" for nothing
};

// An error at the line's newline is reported after the line was counted.
constexpr char expected_paren[] = "input.c:2: error: Expected ')'\n";
constexpr char unexpected_text[] =
    "input.c:1: warning: Unexpected text following preprocessor command\n";

constexpr if_case if_cases[] = {
    // Precedence and associativity.
    {"1 + 2 * 3 * 4", 25, ""},
    {"2 * 3 + 4 * 5 == 26", 1, ""},
    {"1 - 2 - 3", -4, ""},
    {"(1 + 2) * 3", 9, ""},
    {"1 || 2 && 3 && 0", 1, ""},
    {"1 | 6 ^ 3 & 5", 7, ""},
    {"1 << 2 + 1", 8, ""},
    {"3 > 2 == 1", 1, ""},
    {"0 != 0 < 1", 1, ""},
    {"4 >= 4 && 3 <= 2 || 5", 1, ""},
    // Division truncates toward zero; by zero it gives the left operand.
    {"-7 / 2", -3, ""},
    {"-7 % 2", -1, ""},
    {"10 / 0", 10, ""},
    {"7 % 0 == 7", 1, ""},
    {"(-2147483647 - 1) / -1", INT32_MIN, ""},
    {"(-2147483647 - 1) % -1", 0, ""},
    // Signed 32-bit values that wrap.
    {"-1 < 0", 1, ""},
    {"0xFFFFFFFF", -1, ""},
    {"0xFFFFFFFF == -1", 1, ""},
    {"0x100000005", 5, ""},
    {"99999999999999999999", -1, ""},
    {"2147483647 + 1", INT32_MIN, ""},
    {"65536 * 65536", 0, ""},
    {"1 << 33", 2, ""},
    {"-8 >> 1", -4, ""},
    {"-1 >> 31", -1, ""},
    {"017 + 0x1f + 10UL", 56, ""},
    // Unary operators.
    {"!-1", 0, ""},
    {"!0 + ~0", 0, ""},
    {"- - 1", 1, ""},
    {"-!1", 0, unexpected_text},
    {"+ ~1", 0, unexpected_text},
    // Character constants.
    {"'a' == 97", 1, ""},
    {"'\\n'", 10, ""},
    {"'\\101'", 65, ""},
    {"'\\377'", 255, ""},
    {"'\\x41'", 65, ""},
    {"'\\a'", 7, ""},
    {"'\\q'", 'q', ""},
    {"'\\''", '\'', ""},
    {"'ab'", 'a', ""},
    // Names: FOO is defined as 2, BAR is not.
    {"defined FOO", 1, ""},
    {"defined(FOO)", 1, ""},
    {"defined ( FOO ) + 1", 2, ""},
    {"FOO", 2, ""},
    {"FOO * FOO", 4, ""},
    {"defined BAR", 0, ""},
    {"BAR + 1", 1, ""},
    {"defined 3", 0, ""},
    {"defined", 0, ""},
    {"int", 0, ""},
    // What ends an expression.
    {"", 0, ""},
    {"1 2", 1, ""},
    {"1 2 3", 1, unexpected_text},
    {"1 ? 0 : 0", 1, unexpected_text},
    {"1.5", 0, ""},
    {"1 +", 1, ""},
    // Errors.
    {"(1", 1, expected_paren},
    {"(1 2) + 3", 1,
     "input.c:1: error: Expected ')'\n"
     "input.c:1: warning: Unexpected text following preprocessor command\n"},
    {"((2)", 2, expected_paren},
    {"defined(", 0, "input.c:2: error: 'defined' keyword requires argument\n"},
    {"defined(3)", 0,
     "input.c:1: error: 'defined' keyword requires argument\n"
     "input.c:1: warning: Unexpected text following preprocessor command\n"},
    {"defined(FOO", 1, "input.c:2: error: 'defined' keyword requires closing ')'\n"},
    {"defined(FOO + 1", 1,
     "input.c:1: error: 'defined' keyword requires closing ')'\n"
     "input.c:1: warning: Unexpected text following preprocessor command\n"},
};

class IfExpression : public testing::TestWithParam<if_case> {
 protected:
  static void SetUpTestSuite() {
    char definition[] = "FOO=2";
    define_macro(definition);
  }
  static void TearDownTestSuite() { undefine_macro("FOO"); }
};

// The value of line, with the diagnostics, and the words of the line after it.
TEST_P(IfExpression, EvaluatesTheLineAndConsumesIt) {
  const if_case &c = GetParam();
  std::string text = std::string(c.line) + "\nafter line\n";
  alltok = 0;
  dialect = 0;
  read_text_as_input(text.data(), text.size());
  testing::internal::CaptureStderr();
  int value = evaluate_if_line();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.line;
  EXPECT_EQ(value, c.value) << c.line;
  std::string rest;
  for (int t, count = 0; (t = gettok()) != -1 && count < 100; ++count) rest += curword;
  EXPECT_EQ(rest, "afterline") << c.line;
}

INSTANTIATE_TEST_SUITE_P(Cases, IfExpression, testing::ValuesIn(if_cases),
                         [](const testing::TestParamInfo<if_case> &info) {
                           return "case" + std::to_string(info.index);
                         });

// Operands nest in parentheses and unary operators up to a bound, past which the
// expression fails with a message instead of exhausting memory or stack.
TEST(IfExpressionDepth, FailsPastTheNestingBound) {
  struct depth_case {
    int depth;
    int value;
    const char *messages;
  };
  const depth_case cases[] = {
      {255, 1, ""},
      {256, 0,
       "input.c:1: error: Expression nested too deeply\n"
       "input.c:1: warning: Unexpected text following preprocessor command\n"},
      {100000, 0,
       "input.c:1: error: Expression nested too deeply\n"
       "input.c:1: warning: Unexpected text following preprocessor command\n"},
  };
  for (const depth_case &c : cases) {
    std::string text = std::string(c.depth, '(') + "1" + std::string(c.depth, ')') + "\n";
    alltok = 0;
    read_text_as_input(text.data(), text.size());
    testing::internal::CaptureStderr();
    int value = evaluate_if_line();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.depth;
    EXPECT_EQ(value, c.value) << c.depth;
    EXPECT_EQ(gettok(), -1) << c.depth;
  }
}

}  // namespace
