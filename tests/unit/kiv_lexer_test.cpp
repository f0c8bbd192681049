// gettok of the described dialects on a text made the main input: the tokens it
// delivers, each as its code and the text it leaves in curword, for the settings of
// each case (blanks as tokens or not, the dialect).
#include <gtest/gtest.h>

#include <string>

#include "kiv.h"
#include "kiv_seams.h"

// The build without the fast paths defines it as 0, as kiv.cpp reads it.
#ifndef KIV_FAST_PATHS
#define KIV_FAST_PATHS 1
#endif

namespace {

constexpr bool fast_paths = KIV_FAST_PATHS != 0;

// A token as the cases write it: 'c' for a character whose text is itself, NL for a
// newline, otherwise the code's name and the text in brackets.
std::string show_token(int code, const char *word) {
  struct named {
    int code;
    const char *name;
  };
  static constexpr named names[] = {{TK_WSPACE, "SPACE"},
                                    {TK_WORD, "WORD"},
                                    {TK_NUM, "NUM"},
                                    {TK_FLT, "FLT"},
                                    {TK_QUOT, "QUOT"},
                                    {TK_STR, "STR"},
                                    {TK_FILE, "FILE"},
                                    {TK_LINE, "LINE"},
                                    {TK_COPY, "COPY"},
                                    {TK_DEC_OP, "DEC"},
                                    {TK_LEFT_ASSIGN, "LSHIFT="},
                                    {TK_ELLIPSIS, "ELLIPSIS"},
                                    {TK_PTR_OP, "PTR"},
                                    {TK_INT, "INT"},
                                    {TK_EQ_OP, "EQ"}};
  if (code == '\n' && !*word) return "NL";
  if (code > ' ' && code < 127 && word[0] == code && !word[1])
    return std::string("'") + static_cast<char>(code) + "'";
  std::string name = std::to_string(code);
  for (const named &n : names)
    if (n.code == code) name = n.name;
  return name + "[" + word + "]";
}

// The tokens of text, up to the end of input, separated by blanks.
std::string tokens_of(const std::string &text, int blanks, int dialect_of_case, bool split = true) {
  alltok = blanks;
  dialect = dialect_of_case;
  split_literals = split;
  read_text_as_input(text.data(), text.size());
  std::string out;
  // A reader that never ends fails the case instead of hanging it.
  for (int count = 0; count < 1000; ++count) {
    int t = gettok();
    if (t == -1) return out;
    if (!out.empty()) out += ' ';
    out += show_token(t, curword);
  }
  return out + " ...";
}

struct lexer_case {
  const char *name;
  const char *text;
  int blanks;   // alltok
  int dialect;  // 0 default, 2 ANSI
  const char *tokens;
};

constexpr lexer_case lexer_cases[] = {
    {"blanks are a token when asked for", "a  b\n", 1, 0, "WORD[a] SPACE[  ] WORD[b]"},
    {"blanks are skipped otherwise", "a \t b\n", 0, 0, "WORD[a] WORD[b]"},
    {"newlines are never delivered", "a\n\nb\n", 1, 0, "WORD[a] WORD[b]"},
    {"integer constants", "0x1F 017 123 0 0x 10UL 7u\n", 0, 0,
     "NUM[0x1F] NUM[017] NUM[123] NUM[0] NUM[0x] NUM[10UL] NUM[7u]"},
    {"the suffixes are u then l only", "10LU\n", 0, 0, "NUM[10L] WORD[U]"},
    {"floating constants", "1.5 1. 1e5 1.5e-3 1e+-5 2E3\n", 0, 0,
     "FLT[1.5] FLT[1.] FLT[1e5] FLT[1.5e-3] FLT[1e+-5] FLT[2E3]"},
    {"a floating constant takes no suffix", "1.5f\n", 0, 0, "FLT[1.5] WORD[f]"},
    {"after a leading 0 only octal digits or x go on", "08 0.5\n", 0, 0,
     "NUM[0] NUM[8] NUM[0] '.' NUM[5]"},
    {"a second dot ends a fraction", "1.2.3\n", 0, 0, "FLT[1.2] '.' NUM[3]"},
    {"dots", "... .. ....\n", 0, 0, "ELLIPSIS[...] WORD[..] ELLIPSIS[...] '.'"},
    {"the longest operator through its prefixes", "x-->y <<== p->q\n", 0, 0,
     "WORD[x] DEC[--] '>' WORD[y] LSHIFT=[<<=] '=' WORD[p] PTR[->] WORD[q]"},
    {"a dollar sign is a word character", "$a a$1\n", 0, 0, "WORD[$a] WORD[a$1]"},
    {"keywords and the two special words", "int Int __LINE__ __FILE__\n", 0, 0,
     "INT[int] WORD[Int] LINE[__LINE__] FILE[__FILE__]"},
    {"a character literal comes in pieces", "'a'\n", 0, 0, "''' STR[a] '''"},
    {"a string literal with an escaped quote", "\"a\\\"b\"\n", 0, 0,
     "'\"' STR[a] STR[\\\"] STR[b] '\"'"},
    {"octal, hexadecimal and question-mark escapes", "\"\\101\\x41g\\?\"\n", 0, 0,
     "'\"' STR[\\101] STR[\\x41] STR[g] STR[?] '\"'"},
    {"an unterminated literal ends at its line end", "\"ab\nc\n", 0, 0,
     "'\"' STR[a] STR[b] NL WORD[c]"},
    {"strings join in the ANSI dialect", "\"a\" /* */\n \"b\"\n", 1, 2, "'\"' STR[a] STR[b] '\"'"},
    {"strings stay apart outside it", "\"a\" \"b\"\n", 0, 0, "'\"' STR[a] '\"' '\"' STR[b] '\"'"},
    {"a comment is a blank in the ANSI dialect", "a/**/b\n", 1, 2, "WORD[a] SPACE[ ] WORD[b]"},
    {"a comment is nothing outside it", "a/**/b\n", 1, 0, "WORD[a] WORD[b]"},
    {"a stray backslash is an escape", "\\q\n", 0, 0, "STR[\\q]"},
    {"bytes above 126 have no text",
     "a\x80"
     "b\n",
     0, 0, "WORD[a] 128[] WORD[b]"},
    {"an object-like macro is replaced once", "#define X X\nX\n", 1, 0, "WORD[X] SPACE[ ]"},
    {"an empty replacement leaves the blanks around it", "#define E\na E b\n", 1, 0,
     "WORD[a] SPACE[ ] SPACE[ ] WORD[b]"},
    {"a function-like name without a call keeps its last blank", "#define F(x) x\nF   ;\n", 1, 0,
     "WORD[F] SPACE[ ] ';'"},
    {"no call across a line end", "#define H(x) x\nH\n(1)\n", 0, 0, "WORD[H] '(' NUM[1] ')'"},
    {"a call", "#define G(x) <x>\nG(1)\n", 0, 0, "'<' NUM[1] '>'"},
    {"a directive between joined strings runs", "#define A 1\n\"a\"\n#undef A\n\"b\" A\n", 0, 2,
     "'\"' STR[a] STR[b] '\"' WORD[A]"},
};

class Lexer : public testing::TestWithParam<lexer_case> {};

TEST_P(Lexer, DeliversTheTokensOfTheText) {
  const lexer_case &c = GetParam();
  EXPECT_EQ(tokens_of(c.text, c.blanks, c.dialect), c.tokens);
}

INSTANTIATE_TEST_SUITE_P(Cases, Lexer, testing::ValuesIn(lexer_cases),
                         [](const testing::TestParamInfo<lexer_case> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// curword holds 127 characters: a longer run of blanks or a longer word is cut there,
// and the cut text is what the macro lookup sees.
TEST(Lexer, CutsLongTokensAt127Characters) {
  std::string blanks(200, ' ');
  EXPECT_EQ(tokens_of("a" + blanks + "b\n", 1, 0),
            "WORD[a] SPACE[" + std::string(127, ' ') + "] WORD[b]");
  std::string stem(127, 'n');
  EXPECT_EQ(tokens_of(stem + "xyz\n", 0, 0), "WORD[" + stem + "]");
  EXPECT_EQ(tokens_of("#define " + stem + "a 5\n" + stem + "b\n", 0, 0), "NUM[5]");
  EXPECT_EQ(tokens_of("#undef " + stem + "\n", 0, 0), "");
}

// The cases above read literals a character a token (split_literals). Without it, the
// fast path of the release build delivers a run of plain characters as one TK_STR:
// the tokens hold the same text, and an escape is a token of its own either way.
TEST(Lexer, DeliversLiteralTextInRunsUnlessSplit) {
  const std::string text = "\"ab\\ncd\" 'xy'\n";
  const std::string split = "'\"' STR[a] STR[b] STR[\\n] STR[c] STR[d] '\"' ''' STR[x] STR[y] '''";
  EXPECT_EQ(tokens_of(text, 0, 0, true), split);
  std::string runs = tokens_of(text, 0, 0, false);
  if (fast_paths)
    EXPECT_EQ(runs, "'\"' STR[ab] STR[\\n] STR[cd] '\"' ''' STR[xy] '''");
  else
    EXPECT_EQ(runs, split);
}
// A chain of calls, each in the replacement of the one before, stacks a frame per
// call: 64 fit, and the call that would need a 65th is left as it stands, with a
// warning.
TEST(Lexer, StopsACallChainAtTheStackDepth) {
  struct chain_case {
    const char *prefix;
    int length;
    const char *tokens;
    const char *messages;
  };
  const chain_case cases[] = {
      {"A", 64, "NUM[1]", ""},
      {"B", 65, "WORD[B65] '(' NUM[1] ')'",
       "input.c:66: warning: Preprocessor recursion overflow\n"},
  };
  for (const chain_case &c : cases) {
    std::string text, name = c.prefix;
    for (int i = 1; i < c.length; ++i)
      text +=
          "#define " + name + std::to_string(i) + "(x) " + name + std::to_string(i + 1) + "(x)\n";
    text += "#define " + name + std::to_string(c.length) + "(x) x\n" + name + "1(1)\n";
    testing::internal::CaptureStderr();
    std::string tokens = tokens_of(text, 0, 0);
    EXPECT_EQ(tokens, c.tokens) << c.length;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.length;
  }
}

}  // namespace
