// The macro table (hashvalue, read_entry, set_entry) and the command-line
// definitions on top of it (define_macro, undefine_macro).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kiv.h"

namespace {

// define_macro splits its argument in place, so it gets a modifiable copy.
macro_def *define(const std::string &text) {
  std::string copy = text;
  define_macro(&copy[0]);
  std::string name = text.substr(0, text.find('='));
  return static_cast<macro_def *>(read_entry(0, name.c_str()));
}

int value_a, value_b, value_c;

TEST(HashValue, MatchesTheWorkedExamples) {
  struct example {
    int space;
    const char *word;
    unsigned hash;
  };
  const example examples[] = {
      {0, "abc", 67},
      {0, "A", 65},
      {0, "", 0},
      {1, "", 1},
      {0, "Ba", 65},
      // Past eight characters the shift drops bits above 32; bits 12..15 fold back in.
      {0, "abcdefghij", 190},
      {0, "xyz1234", 237},
      {0, "__FIRST_ARG_IN_AX__", 165},
  };
  for (const example &e : examples)
    EXPECT_EQ(hashvalue(e.space, e.word), e.hash) << e.space << " '" << e.word << "'";
}

TEST(HashValue, TakesBytesAsUnsigned) {
  // 0xC8 as a signed char would set the high bits, which the next step folds back.
  EXPECT_EQ(hashvalue(0, "\xc8"), 200u);
  EXPECT_EQ(hashvalue(0,
                      "\xc8"
                      "a"),
            225u);
}

TEST(SetEntry, EntersReadsAndReplacesInPlace) {
  char *first = set_entry(0, "t_replace", &value_a);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "t_replace");
  EXPECT_EQ(read_entry(0, "t_replace"), &value_a);

  char *second = set_entry(0, "t_replace", &value_b);
  EXPECT_EQ(second, first) << "a replacement keeps the entry";
  EXPECT_EQ(read_entry(0, "t_replace"), &value_b);
}

TEST(SetEntry, DeletesAndEntersAgainAsANewEntry) {
  set_entry(0, "t_delete", &value_a);
  EXPECT_EQ(set_entry(0, "t_delete", nullptr), nullptr);
  EXPECT_EQ(read_entry(0, "t_delete"), nullptr);
  EXPECT_EQ(set_entry(0, "t_delete", nullptr), nullptr) << "nothing left to delete";

  char *again = set_entry(0, "t_delete", &value_c);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again, "t_delete");
  EXPECT_EQ(read_entry(0, "t_delete"), &value_c);
}

TEST(SetEntry, UnknownNamesAreNotFound) {
  EXPECT_EQ(read_entry(0, "t_never_entered"), nullptr);
  EXPECT_EQ(set_entry(0, "t_never_entered", nullptr), nullptr);
  EXPECT_EQ(read_entry(0, ""), nullptr);
}

TEST(SetEntry, NameSpacesAreIndependent) {
  set_entry(0, "t_space", &value_a);
  set_entry(1, "t_space", &value_b);
  EXPECT_EQ(read_entry(0, "t_space"), &value_a);
  EXPECT_EQ(read_entry(1, "t_space"), &value_b);
  set_entry(0, "t_space", nullptr);
  EXPECT_EQ(read_entry(0, "t_space"), nullptr);
  EXPECT_EQ(read_entry(1, "t_space"), &value_b);
}

TEST(SetEntry, NamesInOneBucketAreFoundByTheirOwnName) {
  ASSERT_EQ(hashvalue(0, "A"), hashvalue(0, "Ba"));
  ASSERT_EQ(hashvalue(0, "A"), hashvalue(0, "aaQ"));
  set_entry(0, "A", &value_a);
  set_entry(0, "Ba", &value_b);
  set_entry(0, "aaQ", &value_c);
  EXPECT_EQ(read_entry(0, "A"), &value_a);
  EXPECT_EQ(read_entry(0, "Ba"), &value_b);
  EXPECT_EQ(read_entry(0, "aaQ"), &value_c);

  // Deleting the first, the middle or the last of a chain leaves the others.
  set_entry(0, "Ba", nullptr);
  EXPECT_EQ(read_entry(0, "A"), &value_a);
  EXPECT_EQ(read_entry(0, "aaQ"), &value_c);
  set_entry(0, "aaQ", nullptr);
  EXPECT_EQ(read_entry(0, "A"), &value_a);
  set_entry(0, "A", nullptr);
  EXPECT_EQ(read_entry(0, "A"), nullptr);
}

TEST(SetEntry, KeepsEveryNameFindableAsTheTableGrows) {
  // Far more names than the 256 buckets the table starts with, in two name spaces.
  constexpr int count = 100000;
  static int values[count];
  auto name = [](int i) { return "t_grow_" + std::to_string(i); };
  for (int i = 0; i < count; ++i) {
    char *stored = set_entry(i % 2, name(i).c_str(), &values[i]);
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(read_entry(i % 2, name(i).c_str()), &values[i]) << i;
  }
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(read_entry(i % 2, name(i).c_str()), &values[i]) << i;
    ASSERT_EQ(read_entry(1 - i % 2, name(i).c_str()), nullptr) << i;
  }
  // A lookup with the hash the scanner computes finds the same entries.
  for (int i = 0; i < count; i += 997) {
    uint32_t h = static_cast<uint32_t>(i % 2);
    for (char c : name(i)) h = hash_step(h, static_cast<unsigned char>(c));
    EXPECT_EQ(read_entry_hashed(h, i % 2, name(i).c_str()), &values[i]) << i;
  }
  // The hash value of a name is still the one of a 256-bucket table.
  EXPECT_EQ(hashvalue(0, "abc"), 67u);
  EXPECT_EQ(hashvalue(0, "__FIRST_ARG_IN_AX__"), 165u);
  for (int i = 0; i < count; i += 2) set_entry(i % 2, name(i).c_str(), nullptr);
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(read_entry(i % 2, name(i).c_str()), i % 2 ? &values[i] : nullptr) << i;
  for (int i = 1; i < count; i += 2) set_entry(1, name(i).c_str(), nullptr);
}

TEST(DefineMacro, SplitsAtTheFirstEquals) {
  struct example {
    const char *arg;
    const char *name;
    const char *text;
  };
  const example examples[] = {
      {"D_plain", "D_plain", "1"},
      {"D_empty=", "D_empty", ""},
      {"D_two=a=b", "D_two", "a=b"},
      {"D_blank=a b", "D_blank", "a b"},
      {"=1", "", "1"},
  };
  for (const example &e : examples) {
    std::string copy = e.arg;
    define_macro(&copy[0]);
    EXPECT_STREQ(copy.c_str(), e.name) << "the '=' is overwritten in place";
    auto *def = static_cast<macro_def *>(read_entry(0, e.name));
    ASSERT_NE(def, nullptr) << e.arg;
    EXPECT_STREQ(def->text, e.text) << e.arg;
    EXPECT_STREQ(def->name, e.name) << e.arg;
    EXPECT_EQ(def->arg_count, -1);
    EXPECT_EQ(def->in_use, 0);
    EXPECT_EQ(def->variadic, 0);
  }
}

TEST(DefineMacro, ALaterDefinitionReplacesTheEarlierOne) {
  define("D_again=1");
  macro_def *def = define("D_again=2");
  ASSERT_NE(def, nullptr);
  EXPECT_STREQ(def->text, "2");
  EXPECT_STREQ(def->name, "D_again");
}

TEST(UndefineMacro, RemovesANameAndIgnoresUnknownOnes) {
  define("U_gone=1");
  undefine_macro("U_gone");
  EXPECT_EQ(read_entry(0, "U_gone"), nullptr);
  undefine_macro("U_never_defined");
  EXPECT_EQ(read_entry(0, "U_never_defined"), nullptr);
}

TEST(UndefineMacro, LeavesARecordInUseAlive) {
  macro_def *def = define("U_busy=text");
  ASSERT_NE(def, nullptr);
  def->in_use = MACRO_IN_USE;
  undefine_macro("U_busy");
  EXPECT_EQ(read_entry(0, "U_busy"), nullptr);
  // Still readable (the sanitizer build would report a freed record) and marked so
  // that the reader of its text frees it.
  EXPECT_STREQ(def->text, "text");
  EXPECT_EQ(def->in_use, MACRO_RETIRED);
  free(def);
}

}  // namespace
