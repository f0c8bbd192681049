// The operator and keyword tables must answer exactly: an entry for a word of the
// table, with its code, and nothing for any other input, whatever its bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "token.h"

using namespace std::string_literals;

namespace {

using lookup_fn = const token_trans *(*)(const char *, unsigned);
using word_codes = std::map<std::string, int>;

// The word sets written out independently of the tables under test.
const word_codes operator_words = {
    {"!=", TK_NE_OP},      {"%=", TK_MOD_ASSIGN}, {"&&", TK_AND_OP},       {"&=", TK_AND_ASSIGN},
    {"*=", TK_MUL_ASSIGN}, {"++", TK_INC_OP},     {"+=", TK_ADD_ASSIGN},   {"--", TK_DEC_OP},
    {"-=", TK_SUB_ASSIGN}, {"->", TK_PTR_OP},     {"..", TK_WORD},         {"...", TK_ELLIPSIS},
    {"/=", TK_DIV_ASSIGN}, {"<<", TK_LEFT_OP},    {"<<=", TK_LEFT_ASSIGN}, {"<=", TK_LE_OP},
    {"==", TK_EQ_OP},      {">=", TK_GE_OP},      {">>", TK_RIGHT_OP},     {">>=", TK_RIGHT_ASSIGN},
    {"^=", TK_XOR_ASSIGN}, {"|=", TK_OR_ASSIGN},  {"||", TK_OR_OP},
};

const word_codes keyword_words = {
    {"auto", TK_AUTO},         {"break", TK_BREAK},
    {"case", TK_CASE},         {"char", TK_CHAR},
    {"const", TK_CONST},       {"continue", TK_CONTINUE},
    {"default", TK_DEFAULT},   {"do", TK_DO},
    {"double", TK_DOUBLE},     {"else", TK_ELSE},
    {"enum", TK_ENUM},         {"extern", TK_EXTERN},
    {"float", TK_FLOAT},       {"for", TK_FOR},
    {"goto", TK_GOTO},         {"if", TK_IF},
    {"int", TK_INT},           {"long", TK_LONG},
    {"register", TK_REGISTER}, {"return", TK_RETURN},
    {"short", TK_SHORT},       {"signed", TK_SIGNED},
    {"sizeof", TK_SIZEOF},     {"static", TK_STATIC},
    {"struct", TK_STRUCT},     {"switch", TK_SWITCH},
    {"typedef", TK_TYPEDEF},   {"union", TK_UNION},
    {"unsigned", TK_UNSIGNED}, {"void", TK_VOID},
    {"volatile", TK_VOLATILE}, {"while", TK_WHILE},
    {"__LINE__", TK_LINE},     {"__FILE__", TK_FILE},
};

std::string show_bytes(const std::string &text) {
  std::string shown = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  return shown + "\"";
}

// Looks text up from a heap copy of exactly its length and no terminator, so that a
// read past len trips the address sanitizer.
const token_trans *look_up(lookup_fn lookup, const std::string &text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  return lookup(copy.get(), static_cast<unsigned>(text.size()));
}

// Compares one answer with the word set: "" when right, else what went wrong.
std::string judge_answer(const word_codes &words, const std::string &text,
                         const token_trans *entry) {
  const auto word = words.find(text);
  if (word == words.end()) {
    if (entry == nullptr) return "";
    return show_bytes(text) + " found as " + show_bytes(entry->name);
  }
  if (entry == nullptr) return show_bytes(text) + " not found";
  if (entry->name != text || entry->token != word->second)
    return show_bytes(text) + " found as " + show_bytes(entry->name) + " code " +
           std::to_string(entry->token);
  return "";
}

std::string check_text(lookup_fn lookup, const word_codes &words, const std::string &text) {
  return judge_answer(words, text, look_up(lookup, text));
}

// Collects the wrong answers over many inputs; the first few make the message.
struct mistakes {
  std::vector<std::string> found;

  void add(const std::string &mistake) {
    if (!mistake.empty()) found.push_back(mistake);
  }
  std::string summary() const {
    std::string text = std::to_string(found.size()) + " wrong answers:";
    for (std::size_t i = 0; i < found.size() && i < 10; ++i) text += "\n  " + found[i];
    return text;
  }
};

// Every proper prefix of every word, which must be found only if it is a word itself.
mistakes check_prefixes(lookup_fn lookup, const word_codes &words) {
  mistakes wrong;
  for (const auto &word : words)
    for (std::size_t n = 0; n < word.first.size(); ++n)
      wrong.add(check_text(lookup, words, word.first.substr(0, n)));
  return wrong;
}

// Every word with one byte replaced by each other byte value: case variants,
// embedded NULs and near misses.
mistakes check_changed_bytes(lookup_fn lookup, const word_codes &words) {
  mistakes wrong;
  for (const auto &word : words)
    for (std::size_t i = 0; i < word.first.size(); ++i)
      for (int c = 0; c < 256; ++c) {
        std::string text = word.first;
        text[i] = static_cast<char>(c);
        wrong.add(check_text(lookup, words, text));
      }
  return wrong;
}

// Every prefix of every word, the whole word included, with one more byte of each
// value, and every word followed by a NUL and filler up to max_len bytes: the
// inputs that share the compared bytes of a word.
mistakes check_extended(lookup_fn lookup, const word_codes &words, std::size_t max_len) {
  mistakes wrong;
  for (const auto &word : words) {
    for (std::size_t n = 0; n <= word.first.size(); ++n)
      for (int c = 0; c < 256; ++c)
        wrong.add(check_text(lookup, words, word.first.substr(0, n) + static_cast<char>(c)));
    for (std::size_t n = word.first.size() + 1; n <= max_len; ++n)
      for (const char filler : {'\0', 'x', '='})
        wrong.add(check_text(lookup, words,
                             word.first + '\0' + std::string(n - word.first.size() - 1, filler)));
  }
  return wrong;
}

// Every string of len bytes over all 256 byte values.
mistakes check_all_strings(lookup_fn lookup, const word_codes &words, unsigned len) {
  mistakes wrong;
  std::size_t hits = 0;
  char text[3] = {};
  const unsigned long count = 1ul << (8 * len);
  for (unsigned long n = 0; n < count; ++n) {
    for (unsigned i = 0; i < len; ++i) text[i] = static_cast<char>(n >> (8 * i));
    const token_trans *entry = lookup(text, len);
    if (entry != nullptr) {
      ++hits;
      wrong.add(judge_answer(words, std::string(text, len), entry));
    }
  }
  // No wrong hit and as many hits as words of this length: every word was found.
  std::size_t expected = 0;
  for (const auto &word : words) expected += word.first.size() == len;
  if (hits != expected)
    wrong.add(std::to_string(hits) + " hits for " + std::to_string(expected) + " words");
  return wrong;
}

// A terminated text of which only the first len bytes are to be looked up.
struct longer_input {
  const char *text;
  unsigned len;
  int code;
};

constexpr int no_entry = -1;

int code_of(const token_trans *entry) {
  return entry == nullptr ? no_entry : entry->token;
}

TEST(OperatorTable, FindsEveryWordWithItsCode) {
  for (const auto &word : operator_words)
    EXPECT_EQ(check_text(is_ctok, operator_words, word.first), "");
}

TEST(OperatorTable, RefusesNonWords) {
  const std::string non_words[] = {
      "",    "=<",  "=>",  "<>",  "##", "<<<",  "....",  ">>>=",  "<<==",  ". .",   "..=",
      "->>", "!==", "&&=", "||=", "**", "<\0"s, "..\0"s, "<<\0"s, ">=\0"s, "\0\0"s, "\0=\0"s,
  };
  for (const std::string &text : non_words)
    EXPECT_EQ(check_text(is_ctok, operator_words, text), "");
  // Single-character operators are never looked up.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(is_ctok(std::string(1, static_cast<char>(c)).c_str(), 1), nullptr) << c;
}

TEST(OperatorTable, ReadsOnlyLenBytes) {
  const longer_input cases[] = {
      {"<<=", 2, TK_LEFT_OP},      {"...", 2, TK_WORD},      {">>=", 2, TK_RIGHT_OP},
      {"->x", 2, TK_PTR_OP},       {"!=", 1, no_entry},      {"<<", 0, no_entry},
      {"<<==", 3, TK_LEFT_ASSIGN}, {"....", 3, TK_ELLIPSIS},
  };
  for (const longer_input &c : cases)
    EXPECT_EQ(code_of(is_ctok(c.text, c.len)), c.code) << c.text << " " << c.len;
}

TEST(OperatorTable, RefusesProperPrefixesThatAreNoWords) {
  const mistakes wrong = check_prefixes(is_ctok, operator_words);
  EXPECT_TRUE(wrong.found.empty()) << wrong.summary();
}

TEST(OperatorTable, AnswersExactlyForEveryTwoAndThreeByteString) {
  for (unsigned len : {2u, 3u}) {
    const mistakes wrong = check_all_strings(is_ctok, operator_words, len);
    EXPECT_TRUE(wrong.found.empty()) << "length " << len << ": " << wrong.summary();
  }
}

TEST(KeywordTable, FindsEveryWordWithItsCode) {
  for (const auto &word : keyword_words)
    EXPECT_EQ(check_text(is_ckey, keyword_words, word.first), "");
}

TEST(KeywordTable, RefusesNonWords) {
  const std::string non_words[] = {
      "",         "i",         "in",      "Int",       "INT",       "While",
      "__line__", "__LINE",    "_LINE__", "__LINE__x", "__FILE___", "defined",
      "define",   "elif",      "ifdef",   "include",   "asm",       "main",
      "doubles",  "unsignedx", "int\0"s,  "do\0"s,     "do\0uble"s, "__FILE_\0"s,
  };
  for (const std::string &text : non_words) EXPECT_EQ(check_text(is_ckey, keyword_words, text), "");
}

TEST(KeywordTable, ReadsOnlyLenBytes) {
  const longer_input cases[] = {
      {"integer", 3, TK_INT},    {"double", 2, TK_DO}, {"__LINE__x", 8, TK_LINE},
      {"unsigned", 5, no_entry}, {"if", 1, no_entry},  {"int", 0, no_entry},
  };
  for (const longer_input &c : cases)
    EXPECT_EQ(code_of(is_ckey(c.text, c.len)), c.code) << c.text << " " << c.len;
}

TEST(KeywordTable, RefusesProperPrefixesThatAreNoWords) {
  const mistakes wrong = check_prefixes(is_ckey, keyword_words);
  EXPECT_TRUE(wrong.found.empty()) << wrong.summary();
}

TEST(KeywordTable, RefusesWordsWithOneByteChanged) {
  const mistakes wrong = check_changed_bytes(is_ckey, keyword_words);
  EXPECT_TRUE(wrong.found.empty()) << wrong.summary();
}

TEST(KeywordTable, RefusesWordsAndPrefixesWithMoreBytes) {
  const mistakes wrong = check_extended(is_ckey, keyword_words, 8);
  EXPECT_TRUE(wrong.found.empty()) << wrong.summary();
}

TEST(KeywordTable, AnswersExactlyForEveryTwoAndThreeByteString) {
  for (unsigned len : {2u, 3u}) {
    const mistakes wrong = check_all_strings(is_ckey, keyword_words, len);
    EXPECT_TRUE(wrong.found.empty()) << "length " << len << ": " << wrong.summary();
  }
}

}  // namespace
