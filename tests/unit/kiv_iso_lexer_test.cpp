// The lexer of the ISO dialect on its own: the tokens a text is read as under each
// standard (kind, spelling, white space before, first of a line), and the messages it
// gives about a text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iso/testing.h"

namespace {

struct LexCase {
  const char *standard;
  const char *text;
  const char *tokens;       // as iso::testing::show writes them
  const char *diagnostics;  // null: not looked at
};

void expect_lexed(const std::vector<LexCase> &cases) {
  for (const LexCase &c : cases) {
    SCOPED_TRACE(std::string("-std=") + c.standard + " text: " + c.text);
    iso::testing::Lexed r = iso::testing::lex(c.standard, c.text);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(iso::testing::show(r.tokens), c.tokens);
    if (c.diagnostics) {
      EXPECT_EQ(r.diagnostics, c.diagnostics);
    }
  }
}

TEST(IsoLexer, PunctuatorsAreTheLongestThatMatch) {
  expect_lexed({
      {"c11", "a+=b->c x<<=y>>=z",
       "ident:a punct:+= ident:b punct:-> ident:c ~ident:x punct:<<= "
       "ident:y punct:>>= ident:z",
       ""},
      {"c11", "a+++++b ....x .. ->*",
       "ident:a punct:++ punct:++ punct:+ ident:b ~punct:... "
       "punct:. ident:x ~punct:. punct:. ~punct:-> punct:*",
       ""},
      // Digraphs, %:%: as ##; <:: is <: : in C.
      {"c11", "<: :> <% %> %: %:%: %:% <::",
       "punct:<: ~punct::> ~punct:<% ~punct:%> ~punct:%: ~punct:%:%: ~punct:%: punct:% "
       "~punct:<: punct::",
       ""},
      {"c11", "### #%: a%:%:b", "punct:## punct:# ~punct:# punct:%: ~ident:a punct:%:%: ident:b",
       ""},
  });
}

TEST(IsoLexer, PpNumbersTakeExponentSignsDotsAndLetters) {
  expect_lexed({
      {"c11", "1e+5 1e+EXP 0x1p-3 1.2.3 .5e-x 1..2 .5. ..5",
       "number:1e+5 ~number:1e+EXP ~number:0x1p-3 ~number:1.2.3 ~number:.5e-x ~number:1..2 "
       "~number:.5. ~punct:. number:.5",
       ""},
      // Only e, E, p and P take a sign.
      {"c11", "0x1q-3 1_000u 1+2 1e 1p+2 0x1E+1 x1",
       "number:0x1q punct:- number:3 ~number:1_000u ~number:1 punct:+ number:2 ~number:1e "
       "~number:1p+2 ~number:0x1E+1 ~ident:x1",
       ""},
      // A ' between digits or letters belongs to the number from C23 on.
      {"c2x", "1'000'000 1'a 0x1'f 1'",
       "number:1'000'000 ~number:1'a ~number:0x1'f ~number:1 other:'",
       "in.c:1: warning: missing terminating ' character\n"},
      {"c11", "1'000'", "number:1 char:'000'", ""},
  });
}

TEST(IsoLexer, IdentifiersTakeDollarsAndExtendedCharacters) {
  expect_lexed({
      {"c11", "$x a$b", "ident:$x ~ident:a$b", ""},
      // From C99 on a name's extended characters are named as \U of eight digits.
      {"c11", "\\u00c1bc a\\U0001F600 \xc3\xa9t",
       "ident:\\u00c1bc=\\U000000c1bc ~ident:a\\U0001F600=a\\U0001f600 "
       "~ident:\xc3\xa9t=\\U000000e9t",
       ""},
      // A \u or \U without all its digits is a stray backslash.
      {"c11", "\\u00c \\U0001F60", "other:\\ ident:u00c ~other:\\ ident:U0001F60", ""},
  });
}

TEST(IsoLexer, LiteralPrefixesFollowTheStandard) {
  expect_lexed({
      // Only L before C11 (and gnu99); u8 is no prefix of a character constant before C23.
      {"c89", "u\"a\" U'a' L\"a\" L'a' u8\"a\"",
       "ident:u string:\"a\" ~ident:U char:'a' ~string:L\"a\" ~char:L'a' ~ident:u8 string:\"a\"",
       ""},
      {"c99", "u\"a\" U'a' u8\"a\" L'a'",
       "ident:u string:\"a\" ~ident:U char:'a' ~ident:u8 string:\"a\" ~char:L'a'", ""},
      {"gnu99", "u\"a\" U'a' u8\"a\" u8'a'",
       "string:u\"a\" ~char:U'a' ~string:u8\"a\" ~ident:u8 char:'a'", ""},
      {"c11", "u\"a\" U\"a\" u8\"a\" u'a' U'a' u8'a' u8x U8\"a\"",
       "string:u\"a\" ~string:U\"a\" ~string:u8\"a\" ~char:u'a' ~char:U'a' ~ident:u8 char:'a' "
       "~ident:u8x ~ident:U8 string:\"a\"",
       ""},
      {"c2x", "u8'a' u8\"a\"", "char:u8'a' ~string:u8\"a\"", ""},
      {"c11", "\"a\\\"b\" '\\''", "string:\"a\\\"b\" ~char:'\\''", ""},
  });
}

TEST(IsoLexer, RawStringsOnlyInGnuModesFromGnu99) {
  expect_lexed({
      {"gnu11", "R\"x(a)\"b)x\" LR\"(x)\" u8R\"(y)\" uR\"(z)\" UR\"-(q)-\"",
       "string:R\"x(a)\"b)x\" ~string:LR\"(x)\" ~string:u8R\"(y)\" ~string:uR\"(z)\" "
       "~string:UR\"-(q)-\"",
       ""},
      // A raw string runs on over lines, and keeps its splices.
      {"gnu11", "R\"(a\nb)\" c", "string:R\"(a\nb)\" ~ident:c", ""},
      {"gnu11", "R\"(a\\\nb)\"", "string:R\"(a\\\nb)\"", ""},
      {"c11", "R\"x(a)x\" LR\"(x)\"", "ident:R string:\"x(a)x\" ~ident:LR string:\"(x)\"", ""},
      {"gnu89", "R\"(x)\"", "ident:R string:\"(x)\"", ""},
  });
}

TEST(IsoLexer, BadTextIsKeptWithAMessage) {
  expect_lexed({
      {"c11", "a \\ b \\u00 x", "ident:a ~other:\\ ~ident:b ~other:\\ ident:u00 ~ident:x", ""},
      // An unterminated literal is the rest of its line.
      {"c11", "\"abc\nx 'a\ny", "other:\"abc\nident:x ~other:'a\nident:y",
       "in.c:1: warning: missing terminating \" character\n"
       "in.c:2: warning: missing terminating ' character\n"},
      {"c11", "x /* never closed\n", "ident:x", "in.c:1: error: unterminated comment\n"},
      {"gnu11", "R\"a b(x)a b\" z", "other:R\"a b(x)a b\" ~ident:z",
       "in.c:1: error: invalid character ' ' in raw string delimiter\n"},
  });
}

TEST(IsoLexer, CommentsSplicesAndTrigraphs) {
  expect_lexed({
      // A comment is white space; a block comment may join lines.
      {"c11", "a/**/b a//x\nb a/*x\ny*/b c",
       "ident:a ~ident:b ~ident:a\nident:b ~ident:a ~ident:b ~ident:c", ""},
      {"c11", "ab\\\ncd a\\ \nb", "ident:abcd ~ident:ab",
       "in.c:2: warning: backslash and newline separated by space\n"},
      {"c11", "a\\", "ident:a", "in.c:1: warning: backslash-newline at end of file\n"},
      // Trigraphs are replaced, ??/ before a newline splices, in the strict modes only.
      {"c11", "?\?=define ?\?( ?\?) ?\?< ?\?> ?\?' ?\?! ?\?- x?\?/\ny ??? ??",
       "punct:# ident:define ~punct:[ ~punct:] ~punct:{ ~punct:} ~punct:^ ~punct:| ~punct:~ "
       "~ident:xy ~punct:? punct:? punct:? ~punct:? punct:?",
       ""},
      {"c89", "?\?=x", "punct:# ident:x", ""},
      // gcc also warns that each trigraph is ignored; the message is not looked at here.
      {"gnu11", "?\?=define ?\?( ?\?/\nx",
       "punct:? punct:? punct:= ident:define ~punct:? punct:? punct:( ~punct:? punct:? punct:/\n"
       "ident:x",
       nullptr},
  });
}

}  // namespace
