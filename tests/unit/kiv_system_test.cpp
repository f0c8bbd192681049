// The system include list and the machine macros found when kiv was configured: a list
// of real directories that holds the C headers, and a set of machine macros that
// describes the machine kiv runs on without claiming to be any compiler.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "system.h"

namespace {

std::map<std::string, std::string> machine_macros() {
  std::map<std::string, std::string> macros;
  for (const MachineMacro *m = kiv_machine_macros; m->name; ++m) {
    EXPECT_NE(m->value, nullptr) << m->name;
    EXPECT_TRUE(macros.emplace(m->name, m->value).second) << "twice: " << m->name;
  }
  return macros;
}

bool file_in_list(const char *name) {
  for (const char *const *dir = kiv_system_include_dirs; *dir; ++dir) {
    struct stat st;
    if (stat((std::string(*dir) + "/" + name).c_str(), &st) == 0) return true;
  }
  return false;
}

TEST(SystemIncludeList, IsAListOfAbsoluteDirectoriesThatHoldsTheCHeaders) {
  int count = 0;
  for (const char *const *dir = kiv_system_include_dirs; *dir; ++dir, ++count) {
    EXPECT_EQ((*dir)[0], '/') << *dir;
    struct stat st;
    if (stat(*dir, &st) == 0) {
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << *dir;
    }
  }
  EXPECT_GE(count, 1);
  EXPECT_TRUE(file_in_list("stdio.h"));   // the C library's
  EXPECT_TRUE(file_in_list("stddef.h"));  // the compiler's or the C library's
}

TEST(MachineMacros, AreReservedObjectLikeNamesWithoutCompilerIdentity) {
  auto macros = machine_macros();
  for (const auto &[name, value] : macros) {
    ASSERT_GE(name.size(), 2u);
    EXPECT_TRUE(name[0] == '_' && (name[1] == '_' || isupper(static_cast<unsigned char>(name[1]))))
        << name;
    for (char c : name) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '_') << name;
    for (const char *prefix : {"__GNUC", "__GCC", "__GXX", "__clang", "__VERSION__", "__STDC"})
      EXPECT_NE(name.rfind(prefix, 0), 0u) << name;
  }
}

// The values describe the machine that built kiv, which is the one it runs on.
TEST(MachineMacros, DescribeThisMachine) {
  auto macros = machine_macros();
  EXPECT_EQ(macros["__CHAR_BIT__"], std::to_string(CHAR_BIT));
  EXPECT_EQ(macros["__SIZEOF_INT__"], std::to_string(sizeof(int)));
  EXPECT_EQ(macros["__SIZEOF_LONG__"], std::to_string(sizeof(long)));
  EXPECT_EQ(macros["__SIZEOF_POINTER__"], std::to_string(sizeof(void *)));
  EXPECT_EQ(macros.count("__INT_MAX__"), 1u);
  EXPECT_EQ(macros.count("__SIZE_TYPE__"), 1u);
  EXPECT_EQ(macros.count("__ORDER_LITTLE_ENDIAN__"), 1u);
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(macros["__x86_64__"], "1");
  EXPECT_EQ(macros["__linux__"], "1");
  EXPECT_EQ(macros["__LP64__"], "1");
  EXPECT_EQ(macros["__BYTE_ORDER__"], "__ORDER_LITTLE_ENDIAN__");
  EXPECT_EQ(macros["__SIZE_TYPE__"], "long unsigned int");
#endif
}

}  // namespace
