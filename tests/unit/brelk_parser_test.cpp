// Token streams of the script parser: type and text of every token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brelk_private.h"

using brelk::internal::get_token;
using brelk::internal::init_parser;
using brelk::internal::Parser;

namespace {

// Short names for the parser's own token values, so that a table row reads like the token stream
// it describes. TOKEN_END gets none because rows stop before it.
constexpr int STR = brelk::internal::TOKEN_STRING;
constexpr int LIT = brelk::internal::TOKEN_LITERAL;
constexpr int CMD = brelk::internal::TOKEN_COMMAND;
constexpr int VAR = brelk::internal::TOKEN_VAR;
constexpr int SEP = brelk::internal::TOKEN_SEP;
constexpr int EOL = brelk::internal::TOKEN_EOL;

// The end-of-command token at the end of the text keeps the old positions, so its
// text means nothing; ANY_TEXT skips the comparison.
const char *const ANY_TEXT = nullptr;

// One expected token. The text is compared by content, except that a null pointer (ANY_TEXT)
// leaves only the type to be checked.
struct Token {
  int type;
  const char *text;
};

// One row of the table below: a script and the stream it must produce. The name doubles as the
// test's suffix and as its printed form.
struct StreamCase {
  const char *name;
  const char *script;
  std::vector<Token> tokens;  // everything before the first TOKEN_END
};

// tokenEnd points at the last character, not past it, hence the + 1. An empty token ends one
// before its start and gives length 0. Call this only after get_token has produced a token:
// init_parser leaves both pointers null, which would count as length 1.
std::string token_text(const Parser &p) {
  ptrdiff_t length = p.tokenEnd - p.tokenStart + 1;
  return std::string(p.tokenStart, length > 0 ? static_cast<size_t>(length) : 0);
}

// The array is indexed by the token value, so its names must stand in numeric order with END last.
// A value outside that range becomes "?" rather than an out-of-bounds read.
const char *type_name(int type) {
  constexpr const char *names[] = {"STRING", "LITERAL", "COMMAND", "VAR", "SEP", "EOL", "END"};
  return type >= 0 && type <= brelk::internal::TOKEN_END ? names[type] : "?";
}

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const StreamCase &c, std::ostream *os) {
  *os << c.name;
}

// The fixture holds no state; it only ties the parameter type to the suite.
class TokenStream : public testing::TestWithParam<StreamCase> {};

TEST_P(TokenStream, MatchesExpectedTokens) {
  const StreamCase &c = GetParam();
  Parser p;
  init_parser(&p, c.script);
  for (size_t i = 0; i < c.tokens.size(); ++i) {
    get_token(&p);
    // A wrong type ends the case at once, since every later token would be compared with the wrong
    // entry. Making one side a std::string compares the names by content, not by address.
    ASSERT_EQ(type_name(p.tokenType), std::string(type_name(c.tokens[i].type)))
        << "token " << i << " of \"" << c.script << "\"";
    // The null check has to come first, because comparing a std::string with a null pointer is
    // undefined.
    if (c.tokens[i].text != ANY_TEXT) {
      EXPECT_EQ(token_text(p), c.tokens[i].text) << "token " << i << " of \"" << c.script << "\"";
    }
  }
  // One more read must give END, so a parser that yields surplus tokens fails too. For a row with
  // no tokens this is the first read.
  get_token(&p);
  EXPECT_STREQ(type_name(p.tokenType), "END") << "after the last token of \"" << c.script << "\"";
}

// Token texts are raw slices of the script: backslashes stay in and the enclosing quotes, braces,
// brackets or dollar sign are left out. A script that stops in mid-command gets a closing EOL, so
// "$" gives LIT, EOL; one whose last token is already an EOL, such as "a\n", goes straight to END.
// A newline directly after a word ends the command, but after a blank it belongs to the separator:
// "a\nb" has an EOL in the middle, "a \nb" a SEP.
const StreamCase STREAM_CASES[] = {
    {"Empty", "", {}},
    {"TwoWords", "puts hi", {{STR, "puts"}, {SEP, " "}, {STR, "hi"}, {EOL, ANY_TEXT}}},
    {"CommentWholeText", "# only a comment", {}},
    {"CommentThenCommand",
     "# a;b\\\nputs x",
     {{EOL, "\n"}, {STR, "puts"}, {SEP, " "}, {STR, "x"}, {EOL, ANY_TEXT}}},
    {"HashInsideWord", "puts #x", {{STR, "puts"}, {SEP, " "}, {STR, "#x"}, {EOL, ANY_TEXT}}},
    {"CommentAfterSemicolon", "a;# note", {{STR, "a"}, {EOL, ";"}}},
    {"HashAfterLeadingBlank", " #x", {{SEP, " "}, {STR, "#x"}, {EOL, ANY_TEXT}}},
    {"IndentedComment",
     "a\n  # c\nb",
     {{STR, "a"}, {EOL, "\n  "}, {EOL, "\n"}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"NewlineEndsCommand", "a\nb", {{STR, "a"}, {EOL, "\n"}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"SemicolonEndsCommand", "a;b", {{STR, "a"}, {EOL, ";"}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"SpaceNewlineContinues", "a \nb", {{STR, "a"}, {SEP, " \n"}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"TabNewlineContinues", "a\t\nb", {{STR, "a"}, {SEP, "\t\n"}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"CrLfContinues", "a\r\nb", {{STR, "a"}, {SEP, "\r\n"}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"EndsFoldTogether",
     "a ;;\n\n  b",
     {{STR, "a"}, {SEP, " "}, {EOL, ";;\n\n  "}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"FinalNewline", "a\n", {{STR, "a"}, {EOL, "\n"}}},
    {"LoneDollar", "$", {{LIT, "$"}, {EOL, ANY_TEXT}}},
    {"DollarBlank", "$ x", {{LIT, "$"}, {SEP, " "}, {STR, "x"}, {EOL, ANY_TEXT}}},
    {"DollarNonName", "$-x", {{LIT, "$"}, {STR, "-x"}, {EOL, ANY_TEXT}}},
    {"VarThenParen", "$a(b)", {{VAR, "a"}, {STR, "(b)"}, {EOL, ANY_TEXT}}},
    {"VarNameChars", "$a_1b", {{VAR, "a_1b"}, {EOL, ANY_TEXT}}},
    {"AdjacentVars", "$a$b", {{VAR, "a"}, {VAR, "b"}, {EOL, ANY_TEXT}}},
    {"VarCommandString", "$a[b]c", {{VAR, "a"}, {CMD, "b"}, {STR, "c"}, {EOL, ANY_TEXT}}},
    {"HighBytesNoName", "$\xc3\xa9", {{LIT, "$"}, {STR, "\xc3\xa9"}, {EOL, ANY_TEXT}}},
    {"HighBytesInWord", "a\xff b", {{STR, "a\xff"}, {SEP, " "}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"NestedBraces", "{a{b}c}", {{LIT, "a{b}c"}, {EOL, ANY_TEXT}}},
    {"EscapedCloseBrace", "{a\\}b}", {{LIT, "a\\}b"}, {EOL, ANY_TEXT}}},
    {"EscapedOpenBrace", "{a\\{b}", {{LIT, "a\\{b"}, {EOL, ANY_TEXT}}},
    {"BracesHideMetaChars", "{[$x] \"#;\n}", {{LIT, "[$x] \"#;\n"}, {EOL, ANY_TEXT}}},
    {"BraceWordsInCommand",
     "a {b c} d",
     {{STR, "a"}, {SEP, " "}, {LIT, "b c"}, {SEP, " "}, {STR, "d"}, {EOL, ANY_TEXT}}},
    {"OpenBraceMidWord", "a{b c}", {{STR, "a{b"}, {SEP, " "}, {STR, "c}"}, {EOL, ANY_TEXT}}},
    {"UnclosedBrace", "{abc", {{LIT, "abc"}, {EOL, ANY_TEXT}}},
    {"UnclosedNestedBrace", "{a{b}", {{LIT, "a{b}"}, {EOL, ANY_TEXT}}},
    {"UnclosedBracket", "[a", {{CMD, "a"}, {EOL, ANY_TEXT}}},
    {"UnclosedQuote", "\"abc", {{STR, "abc"}, {EOL, ANY_TEXT}}},
    {"NestedBrackets", "[a [b] {]} c]", {{CMD, "a [b] {]} c"}, {EOL, ANY_TEXT}}},
    {"BracketInBraceInCommand", "[a {[} b]", {{CMD, "a {[} b"}, {EOL, ANY_TEXT}}},
    {"EscapedBracketInCommand", "[a \\] b]", {{CMD, "a \\] b"}, {EOL, ANY_TEXT}}},
    {"QuoteDoesNotHideBracket", "[puts \"]\"]", {{CMD, "puts \""}, {STR, "\"]"}, {EOL, ANY_TEXT}}},
    {"BraceCountsAtAnyDepth", "[a [b {] c] d", {{CMD, "a [b {] c] d"}, {EOL, ANY_TEXT}}},
    {"EmptyBraces", "{}", {{LIT, ""}, {EOL, ANY_TEXT}}},
    {"EmptyBrackets", "[]", {{CMD, ""}, {EOL, ANY_TEXT}}},
    {"EmptyQuotes", "\"\"", {{STR, ""}, {EOL, ANY_TEXT}}},
    {"QuotedWithVar", "\"a $b c\"", {{STR, "a "}, {VAR, "b"}, {STR, " c"}, {EOL, ANY_TEXT}}},
    {"QuotedWithCommand", "\"a [b] c\"", {{STR, "a "}, {CMD, "b"}, {STR, " c"}, {EOL, ANY_TEXT}}},
    {"QuotedBlanksAndEnds", "\"a;b\nc\td\"", {{STR, "a;b\nc\td"}, {EOL, ANY_TEXT}}},
    {"QuotedBraceIsOrdinary", "\"{a}\"", {{STR, "{a}"}, {EOL, ANY_TEXT}}},
    {"QuoteThenBareText", "\"a\"b", {{STR, "a"}, {STR, "b"}, {EOL, ANY_TEXT}}},
    {"AdjacentLiterals", "{x}{y}", {{LIT, "x"}, {LIT, "y"}, {EOL, ANY_TEXT}}},
    {"LiteralThenQuote", "{x}\"y z\"", {{LIT, "x"}, {STR, "y z"}, {EOL, ANY_TEXT}}},
    {"DollarThenQuote", "$\"a b\"", {{LIT, "$"}, {STR, "a b"}, {EOL, ANY_TEXT}}},
    {"DollarBeforeClosingQuote",
     "\"a$\" b",
     {{STR, "a"}, {LIT, "$"}, {STR, " b"}, {EOL, ANY_TEXT}}},
    {"QuotesMidWord", "x\"y\"", {{STR, "x\"y\""}, {EOL, ANY_TEXT}}},
    {"QuoteMidWordDoesNotQuote",
     "a\"b c\"",
     {{STR, "a\"b"}, {SEP, " "}, {STR, "c\""}, {EOL, ANY_TEXT}}},
    {"EscapedBlank", "a\\ b", {{STR, "a\\ b"}, {EOL, ANY_TEXT}}},
    {"EscapedSemicolon", "a\\;b", {{STR, "a\\;b"}, {EOL, ANY_TEXT}}},
    {"EscapedQuoteInQuotes", "\"a\\\"b\"", {{STR, "a\\\"b"}, {EOL, ANY_TEXT}}},
    {"EscapeHidesDollar", "a\\$b", {{STR, "a\\$b"}, {EOL, ANY_TEXT}}},
    {"TrailingBackslashWord", "a\\", {{STR, "a\\"}, {EOL, ANY_TEXT}}},
    {"TrailingBackslashBrace", "{a\\", {{LIT, "a\\"}, {EOL, ANY_TEXT}}},
    {"TrailingBackslashCommand", "[a\\", {{CMD, "a\\"}, {EOL, ANY_TEXT}}},
    {"ClosersAreOrdinary", "} ]", {{STR, "}"}, {SEP, " "}, {STR, "]"}, {EOL, ANY_TEXT}}},
};

// The lambda replaces GoogleTest's numeric suffixes, giving names such as
// Syntax/TokenStream.MatchesExpectedTokens/Empty. Row names must therefore be unique and made of
// letters, digits and underscores, or registration fails.
INSTANTIATE_TEST_SUITE_P(Syntax, TokenStream, testing::ValuesIn(STREAM_CASES),
                         [](const testing::TestParamInfo<StreamCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(Parser, InitialisesRecord) {
  const char *text = "ab";
  Parser p;
  init_parser(&p, text);
  // Both sides are char pointers, so EXPECT_EQ compares addresses: the parser must refer to the
  // caller's text, not to a copy.
  EXPECT_EQ(p.text, text);
  EXPECT_EQ(p.cursor, text);
  EXPECT_EQ(p.remaining, 2);
  EXPECT_EQ(p.tokenStart, nullptr);
  EXPECT_EQ(p.tokenEnd, nullptr);
  // The parser starts as though a command had just ended. This fits the rows where a leading #
  // opens a comment and an empty script yields no EOL.
  EXPECT_EQ(p.tokenType, brelk::internal::TOKEN_EOL);
  EXPECT_EQ(p.inQuotes, 0);
}

TEST(Parser, EndRepeatsForever) {
  Parser p;
  init_parser(&p, "x");
  // Uses up the word and its closing EOL, so that the next read is the first END.
  for (int i = 0; i < 2; ++i) get_token(&p);
  for (int i = 0; i < 3; ++i) {
    // Reading past the end still returns 0 and changes nothing checked here, so a caller may ask
    // again without harm.
    EXPECT_EQ(get_token(&p), 0);
    EXPECT_EQ(p.tokenType, brelk::internal::TOKEN_END);
    EXPECT_EQ(p.remaining, 0);
  }
}

// Positions point into the caller's text; an empty token ends just before it starts.
TEST(Parser, TokensArePositionsIntoText) {
  const char *text = "ab {}";
  Parser p;
  init_parser(&p, text);
  get_token(&p);
  EXPECT_EQ(p.tokenStart, text);
  EXPECT_EQ(p.tokenEnd, text + 1);
  // Five characters less the two of "ab".
  EXPECT_EQ(p.remaining, 3);
  // Skips the separator at offset 2; the second call reads the braces.
  get_token(&p);
  get_token(&p);
  EXPECT_EQ(p.tokenType, brelk::internal::TOKEN_LITERAL);
  // The opening brace is at offset 3, so the content starts at 4 and, being empty, ends at 3. The
  // cursor has passed the closing brace and stands at 5, the end of the text.
  EXPECT_EQ(p.tokenStart, text + 4);
  EXPECT_EQ(p.tokenEnd, text + 3);
  EXPECT_EQ(p.cursor, text + 5);
  EXPECT_EQ(p.remaining, 0);
}

// The quoted state carries across the tokens of one string and is kept at an
// unclosed end.
TEST(Parser, QuotedStateSpansTokens) {
  Parser p;
  init_parser(&p, "\"a$b c\" \"d");
  get_token(&p);
  // The dollar sign cut the token short, but the string is still open.
  EXPECT_EQ(p.inQuotes, 1);
  get_token(&p);
  EXPECT_EQ(p.tokenType, brelk::internal::TOKEN_VAR);
  EXPECT_EQ(p.inQuotes, 1);
  get_token(&p);
  EXPECT_EQ(token_text(p), " c");
  // The closing quote is consumed together with the text before it, so the state is already
  // cleared when " c" is returned.
  EXPECT_EQ(p.inQuotes, 0);
  get_token(&p);
  EXPECT_EQ(p.tokenType, brelk::internal::TOKEN_SEP);
  get_token(&p);
  EXPECT_EQ(token_text(p), "d");
  // The text ran out before a closing quote, and nothing resets the state.
  EXPECT_EQ(p.inQuotes, 1);
}

}  // namespace
