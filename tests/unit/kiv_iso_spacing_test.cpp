// The avoid-paste rule of the ISO dialect's writer on its own: which two tokens, side by
// side at the edge of an expansion, get a blank between them. The pairs are those that
// iso_expansion.cases shows through the program, with gcc -E's output.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "iso/testing.h"

namespace {

using Pairs = std::vector<std::pair<const char *, const char *>>;

void expect_blank(const Pairs &pairs, bool blank) {
  for (const auto &p : pairs) {
    SCOPED_TRACE(std::string(p.first) + "|" + p.second);
    EXPECT_EQ(iso::testing::needs_blank("c11", p.first, p.second), std::optional<bool>(blank));
  }
}

// Two tokens that would read back as one (or as other tokens), or that gcc separates.
TEST(IsoSpacing, PairsThatWouldPasteGetABlank) {
  expect_blank(
      {
          {"+", "+"},   {"-", "="},   {".", "1"},     {"1", "e"},  {"x", "1"},   {"<", ":"},
          {"%:", "%:"}, {"/", "/"},   {"/", "*"},     {"-", "-"},  {"-", ">"},   {">", ">"},
          {">", "="},   {"<", "<"},   {"<", "%"},     {"%", ">"},  {"%", ":"},   {":", ":"},
          {":", ">"},   {"&", "&"},   {"|", "|"},     {"#", "#"},  {"#", "%:"},  {"%:", "#"},
          {".", "."},   {".", "%:"},  {"->", "*"},    {"<=", ">"}, {"<<", "="},  {">>", "="},
          {"!", "="},   {"*", "="},   {"^", "="},     {"=", "="},  {"%", "="},   {"&", "="},
          {"|", "="},   {"1", "x"},   {"1", "1"},     {"1", "."},  {"1", "+"},   {"1", "-"},
          {"1", "'a'"}, {"x", "'a'"}, {"x", "\"s\""}, {"x", "x"},  {"x", "1e3"}, {"\\", "x"},
      },
      true);
}

// Two tokens that read back as themselves without a blank, and those that gcc leaves
// together although they would not: a number not spelled with the characters of names
// after a name, a literal with a prefix after a name or a number.
TEST(IsoSpacing, PairsThatReadBackTheSameGetNone) {
  expect_blank(
      {
          {"==", "="},        {"&&", "&"},   {"++", "+"},  {"x", "L\"s\""}, {"1", "L'a'"},
          {"x", "0x1p-3"},    {"x", ".5"},   {"x", "1.2"}, {"\\", "1"},     {"+", "-"},
          {"-", "+"},         {"*", "/"},    {".", "x"},   {"x", "."},      {"1", "\"s\""},
          {"\")\"", "x"},     {"')'", "x"},  {"x", "("},   {";", ";"},      {"~", "="},
          {"?", "?"},         {"[", "["},    {":", "%"},   {"...", "."},    {"u8\"s\"", "x"},
          {"x", "u8\"s\""},   {"x", "u'a'"}, {"->", "-"},  {">", "<"},      {"'a'", "x"},
          {"\"s\"", "\"s\""},
      },
      false);
}

// The rule is asked only of single tokens, as the standard lexes them.
TEST(IsoSpacing, OnlySingleTokensAreAsked) {
  EXPECT_EQ(iso::testing::needs_blank("c11", "a b", "c"), std::nullopt);
  EXPECT_EQ(iso::testing::needs_blank("c11", "a", ""), std::nullopt);
  EXPECT_EQ(iso::testing::needs_blank("c11", "x", "u8\"s\""), std::optional<bool>(false));
  EXPECT_EQ(iso::testing::needs_blank("c99", "x", "u8\"s\""), std::nullopt);
  EXPECT_EQ(iso::testing::needs_blank("c11", "x", "R\"(a)\""), std::nullopt);
  EXPECT_EQ(iso::testing::needs_blank("gnu11", "1", "R\"(a)\""), std::optional<bool>(false));
  EXPECT_EQ(iso::testing::needs_blank("c12", "+", "+"), std::nullopt);
}

// A raw string is a plain string when no encoding prefix comes before its R: a name
// before it would take the R in, as before any plain literal. With a prefix, or after a
// number, gcc leaves the two together.
TEST(IsoSpacing, RawStringsAfterNamesAndNumbers) {
  const std::vector<std::tuple<const char *, const char *, bool>> cases = {
      {"x", "R\"(a)\"", true},   {"x", "LR\"(a)\"", false}, {"x", "u8R\"(a)\"", false},
      {"x", "uR\"(a)\"", false}, {"1", "R\"(a)\"", false},  {"x", "R\"d(a)d\"", true},
  };
  for (const auto &[a, b, blank] : cases) {
    SCOPED_TRACE(std::string(a) + "|" + b);
    EXPECT_EQ(iso::testing::needs_blank("gnu17", a, b), std::optional<bool>(blank));
  }
}

}  // namespace
