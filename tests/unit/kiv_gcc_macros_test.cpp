// The compiler's predefined macros as kivcpp learns them: the sets learned when kiv was
// configured equal what the compiler prints now, composed for a command line of several
// options; any other set is asked of the compiler once and kept in the user's cache
// (here a fake compiler, a script that counts its runs); the ISO dialect defines a
// learned list in place of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gcc_macros.h"
#include "gcc_macros_seams.h"
#include "iso.h"
#include "output.h"

namespace {

using Macros = std::vector<PredefinedMacro>;

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// name=value lines, one a macro, in order.
std::string show(const Macros &macros) {
  std::string text;
  for (const auto &m : macros) text += m.name + "=" + m.value + "\n";
  return text;
}

// The macros as the compiler prints them, through the shell (the flags here need no
// quoting).
std::string compiler_says(const std::string &compiler, const std::vector<std::string> &flags) {
  std::string command = compiler + " -dM -E -nostdinc -x c /dev/null";
  for (const auto &f : flags) command += " " + f;
  FILE *p = popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (p) pclose(p);
  return text;
}

std::string as_dm(const Macros &macros) {
  std::string text;
  for (const auto &m : macros) text += "#define " + m.name + " " + m.value + "\n";
  return text;
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

TEST(ConfiguredMacros, EqualWhatTheCompilerPrintsNowAloneAndComposed) {
  std::string cc = configured_macros_compiler();
  if (cc.empty()) GTEST_SKIP() << "no C compiler answered when kiv was configured";
  std::vector<std::string> lines;
  // Each option alone, and the last of a family winning as it does for gcc.
  for (const char *line : {"",
                           "-ansi",
                           "-std=c89",
                           "-std=iso9899:199409",
                           "-std=c9x",
                           "-std=c1x",
                           "-std=c18",
                           "-std=iso9899:2018",
                           "-std=c2x",
                           "-std=gnu89",
                           "-std=gnu9x",
                           "-std=gnu1x",
                           "-std=gnu18",
                           "-std=gnu2x",
                           "-O",
                           "-O1",
                           "-O3",
                           "-O4",
                           "-Og",
                           "-Os",
                           "-O0",
                           "-fPIE",
                           "-fno-PIC",
                           "-fno-pic",
                           "-fno-PIE",
                           "-O2 -O0",
                           "-Ofast -O2",
                           "-O0 -Os",
                           "-std=gnu99 -ansi",
                           "-ansi -std=gnu99",
                           "-fPIC -fpic",
                           "-fpic -fPIC",
                           "-fpie -fPIC",
                           "-fPIC -fpie",
                           "-pthread -pthread"})
    lines.push_back(line);
  // The families crossed.
  for (const char *standard :
       {"", "-std=c90", "-std=c99", "-std=c11", "-std=c17", "-std=gnu90", "-std=gnu11", "-ansi"})
    for (const char *level : {"", "-O2", "-Os", "-Ofast"})
      for (const char *pic : {"", "-fpic", "-fPIC", "-fpie", "-fno-pie"})
        for (const char *thread : {"", "-pthread"})
          lines.push_back(std::string(standard) + " " + level + " " + pic + " " + thread);
  for (const auto &line : lines) {
    std::vector<std::string> flags = words(line);
    Macros got;
    ASSERT_TRUE(compose_configured_macros(flags, got)) << "not composed: " << line;
    std::string want = compiler_says(cc, flags);
    ASSERT_FALSE(want.empty()) << line;
    // gcc writes "#define NAME " for an empty value, as as_dm does.
    EXPECT_EQ(as_dm(got), want) << "flags: " << line;
  }
}

TEST(ConfiguredMacros, ComposeOnlyTheOptionsLearned) {
  Macros got;
  for (const char *line : {"-march=native", "-O2 -mavx2", "-fno-pic -fPIC", "-fpic -fno-pie",
                           "-std=c99 -funsigned-char", "-undef", "-std=c3000", "-O01"})
    EXPECT_FALSE(compose_configured_macros(words(line), got)) << line;
}

// A fake compiler in a scratch directory, named by KIV_CC, and a cache there.
class LearnedAtRunTime : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/kiv_macros_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    for (const char *name : {"KIV_CC", "HOME", "XDG_CACHE_HOME", "PATH"}) {
      const char *v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    compiler_ = dir_ + "/fake cc";
    cache_ = dir_ + "/cache";
    write_compiler("printf '#define A 1\\n#define F(x) (x + 1)\\n#define E \\n'\n");
    setenv("KIV_CC", compiler_.c_str(), 1);
    setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    unsetenv("HOME");
  }
  void TearDown() override {
    for (auto &s : saved_) {
      if (s.second)
        setenv(s.first.c_str(), s.second->c_str(), 1);
      else
        unsetenv(s.first.c_str());
    }
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  // The script records each run (its arguments one a line) and then does `body`.
  void write_compiler(const std::string &body) {
    std::string script =
        "#!/bin/sh\n{ echo run; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" + dir_ +
        "/runs'\n" + body;
    write_text(compiler_, script);
    chmod(compiler_.c_str(), 0755);
  }
  int runs() {
    std::istringstream in(read_text(dir_ + "/runs"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line == "run";
    return n;
  }
  std::vector<std::string> cache_files() {
    std::string listing = dir_ + "/listing";
    std::string command = "ls -A '" + cache_ + "/kiv' > '" + listing + "' 2>/dev/null";
    if (system(command.c_str()) != 0) return {};
    return words(read_text(listing));
  }
  Macros learn(const std::vector<std::string> &flags, bool ok = true) {
    Macros out;
    std::string error;
    EXPECT_EQ(learn_predefined_macros(flags, out, error), ok) << error;
    error_ = error;
    return out;
  }

  std::string dir_, compiler_, cache_, error_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LearnedAtRunTime, AskedOnceThenTakenFromTheCache) {
  const std::string want = "A=1\nF(x)=(x + 1)\nE=\n";
  EXPECT_EQ(show(learn({"-O2", "-march=x"})), want);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(show(learn({"-O2", "-march=x"})), want);
  EXPECT_EQ(runs(), 1);
  // The cache is private to the user, and holds one file an answer.
  struct stat st;
  ASSERT_EQ(stat((cache_ + "/kiv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(cache_files().size(), 1u);
  // Another set of flags, or the same in another order, is another answer.
  learn({"-march=x", "-O2"});
  EXPECT_EQ(runs(), 2);
  learn({});
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(cache_files().size(), 3u);
  learn({"-march=x", "-O2"});
  learn({});
  EXPECT_EQ(runs(), 3);
}

TEST_F(LearnedAtRunTime, AnotherCompilerIsAskedForTheOptionsConfiguredToo) {
  EXPECT_EQ(show(learn({"-O2", "-fPIC"})), "A=1\nF(x)=(x + 1)\nE=\n");
  EXPECT_EQ(show(learn({})), "A=1\nF(x)=(x + 1)\nE=\n");
  EXPECT_EQ(runs(), 2);
}

TEST_F(LearnedAtRunTime, ACompilerNamedWithoutADirectoryIsFoundInThePath) {
  std::string named = dir_ + "/bin/kiv-fake-cc";
  mkdir((dir_ + "/bin").c_str(), 0755);
  ASSERT_EQ(rename(compiler_.c_str(), named.c_str()), 0);
  const char *path = getenv("PATH");
  setenv("PATH", ("/nonexistent::" + dir_ + "/bin:" + (path ? path : "")).c_str(), 1);
  setenv("KIV_CC", "kiv-fake-cc", 1);
  EXPECT_EQ(show(learn({"-m32"})), "A=1\nF(x)=(x + 1)\nE=\n");
  EXPECT_EQ(runs(), 1);
  setenv("KIV_CC", "kiv-missing-cc", 1);
  learn({}, false);
  EXPECT_EQ(error_, "cannot run 'kiv-missing-cc': No such file or directory");
}

TEST_F(LearnedAtRunTime, AChangedCompilerIsAskedAgain) {
  learn({"-m32"});
  EXPECT_EQ(runs(), 1);
  write_compiler("printf '#define B 2\\n'\n");
  EXPECT_EQ(show(learn({"-m32"})), "B=2\n");
  EXPECT_EQ(runs(), 2);
}

TEST_F(LearnedAtRunTime, ACorruptOrForeignCacheFileIsIgnoredAndRewritten) {
  const std::string want = "A=1\nF(x)=(x + 1)\nE=\n";
  learn({"-m32"});
  ASSERT_EQ(cache_files().size(), 1u);
  std::string file = cache_ + "/kiv/" + cache_files()[0];
  const std::string good = read_text(file);
  const std::string key = good.substr(0, good.find("#define"));
  // Answers for another compiler and for other flags, under this file's name.
  auto replaced = [&good](const std::string &from, const std::string &to) {
    std::string text = good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::string other_compiler =
      replaced(std::to_string(compiler_.size()) + ":" + compiler_ + "\n", "9:/bin/true\n");
  const std::string other_flags = replaced("4:-m32\n", "4:-m64\n");
  for (const std::string &bad :
       {std::string("garbage\n"), std::string(), key + "#define A 1\n#define F(x",
        key + "#define A 1\nnot a definition\n", other_compiler, other_flags}) {
    int before = runs();
    write_text(file, bad);
    EXPECT_EQ(show(learn({"-m32"})), want) << bad;
    EXPECT_EQ(runs(), before + 1) << bad;
    EXPECT_EQ(read_text(file), good) << bad;
  }
}

TEST_F(LearnedAtRunTime, FlagsReachTheCompilerAsTheyStand) {
  std::vector<std::string> flags = {"-DX=a b", "-f;echo hi", "$(touch pwned)", "*", "", "'\"\\"};
  learn(flags);
  std::string want = "run\n-dM\n-E\n-nostdinc\n-x\nc\n/dev/null\n";
  for (const auto &f : flags) want += f + "\n";
  EXPECT_EQ(read_text(dir_ + "/runs"), want);
  struct stat st;
  EXPECT_NE(stat((dir_ + "/pwned").c_str(), &st), 0);
  EXPECT_NE(stat("pwned", &st), 0);
}

TEST_F(LearnedAtRunTime, ACompilerThatFailsIsAnErrorAndNothingIsKept) {
  write_compiler("echo \"cc: error: unrecognized command-line option '$7'\" >&2\nexit 1\n");
  learn({"-fbogus"}, false);
  EXPECT_EQ(error_, "'" + compiler_ +
                        "' failed (exit status 1) to tell its predefined macros: cc: error: "
                        "unrecognized command-line option '-fbogus'");
  learn({"-fbogus"}, false);
  EXPECT_EQ(runs(), 2);
  EXPECT_TRUE(cache_files().empty());

  write_compiler("kill -9 $$\n");
  learn({}, false);
  EXPECT_EQ(error_,
            "'" + compiler_ + "' was killed by signal 9 while telling its predefined macros");

  write_compiler("echo hello\n");
  learn({}, false);
  EXPECT_EQ(error_, "'" + compiler_ + "' gave no list of predefined macros for -dM");
  EXPECT_TRUE(cache_files().empty());

  setenv("KIV_CC", (dir_ + "/missing").c_str(), 1);
  learn({}, false);
  EXPECT_EQ(error_, "cannot run '" + dir_ + "/missing': No such file or directory");
}

TEST_F(LearnedAtRunTime, TheCacheGoesByXdgThenHomeElseThereIsNone) {
  unsetenv("XDG_CACHE_HOME");
  learn({"-m32"});
  learn({"-m32"});
  EXPECT_EQ(runs(), 2);

  std::string home = dir_ + "/home";
  mkdir(home.c_str(), 0755);
  setenv("HOME", home.c_str(), 1);
  learn({"-m32"});
  learn({"-m32"});
  EXPECT_EQ(runs(), 3);
  struct stat st;
  ASSERT_EQ(stat((home + "/.cache/kiv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A relative XDG_CACHE_HOME is not a place for it.
  setenv("XDG_CACHE_HOME", "relative", 1);
  learn({"-m32"});
  EXPECT_EQ(runs(), 3);
  EXPECT_NE(stat("relative", &st), 0);
}

TEST_F(LearnedAtRunTime, TheConfiguredCompilerRunsOnlyForOptionsNotLearned) {
  std::string cc = configured_macros_compiler();
  if (cc.empty()) GTEST_SKIP() << "no C compiler answered when kiv was configured";
  // Not named, named, and named through a link of another name.
  std::string link = dir_ + "/my-cc";
  ASSERT_EQ(symlink(cc.c_str(), link.c_str()), 0);
  for (const std::string &name : {std::string(), cc, link}) {
    if (!name.empty())
      setenv("KIV_CC", name.c_str(), 1);
    else
      unsetenv("KIV_CC");
    std::vector<std::string> flags = {"-std=c99", "-O2", "-fPIC", "-pthread"};
    Macros composed;
    ASSERT_TRUE(compose_configured_macros(flags, composed));
    EXPECT_EQ(show(learn(flags)), show(composed));
    EXPECT_TRUE(cache_files().empty());
  }
  EXPECT_EQ(as_dm(learn({"-O2", "-mavx2"})), compiler_says(cc, {"-O2", "-mavx2"}));
  EXPECT_EQ(cache_files().size(), 1u);
  EXPECT_EQ(runs(), 0);
}

// Runs the ISO dialect on `text` (under -P when `p_flag`) in a child process (its state
// is the process's), with the learned list `predefined` or the dialect's own, under
// `standard` when it is not empty; its output. The input's name is `path`.
std::string preprocess(const std::string &text, const Macros *predefined, bool p_flag = true,
                       const std::string &standard = "", std::string *path = nullptr) {
  char name[] = "/tmp/kiv_iso_in_XXXXXX.c";
  int fd = mkstemps(name, 2);
  EXPECT_GE(fd, 0);
  close(fd);
  write_text(name, text);
  if (path) *path = name;
  std::string out_path = std::string(name) + ".out";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    FILE *in = fopen(name, "rb");
    if (!in || (!standard.empty() && !iso_select(standard.c_str()))) _exit(2);
    open_output(out_path.c_str());
    iso_run({in, name, 0, p_flag ? 1 : 0, true, nullptr, 0, nullptr, predefined, false});
    close_output(true);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out = read_text(out_path);
  unlink(out_path.c_str());
  if (!path) unlink(name);
  return out;
}

TEST(LearnedMacrosInTheDialect, ReplaceItsOwnAndKeepItsBuiltins) {
  const std::string text =
      "A F(2) [E]\n"
      "__STDC__ __STDC_VERSION__ __x86_64__ __CHAR_BIT__\n"
      "__FILE__ __LINE__ __COUNTER__ __COUNTER__\n"
      "#if __has_include(<stddef.h>) && defined __STDC__\n"
      "ok\n"
      "#endif\n"
      "#undef A\n"
      "A\n";
  Macros learned = {{"A", "1"}, {"F(x)", "(x + 1)"}, {"E", ""}, {"__STDC__", "2"}};
  std::string path;
  std::string out = preprocess(text, &learned, true, "", &path);
  EXPECT_EQ(out,
            "1 (2 + 1) []\n"
            "2 __STDC_VERSION__ __x86_64__ __CHAR_BIT__\n"
            "\"" +
                path +
                "\" 3 0 1\n"
                "ok\n"
                "A\n");
  unlink(path.c_str());
  Macros none;
  EXPECT_EQ(preprocess("__STDC__ __STDC_HOSTED__ __LINE__\n", &none),
            "__STDC__ __STDC_HOSTED__ 1\n");
  EXPECT_EQ(preprocess("__STDC__ __STDC_VERSION__ __CHAR_BIT__ A\n", nullptr), "1 201710L 8 A\n");
}

// The whole output, line markers and all, as the compiler writes it with the macros it
// predefines: those of the C library's stdc-predef.h come from the header, a system
// header read only when the implementation is hosted, and those of the compiler are of
// no header. (The cache is the fixture's.) The
// dialect writes as gcc does, so another compiler's -E is no measure.
TEST_F(LearnedAtRunTime, InTheDialectGiveWhatTheCompilerWrites) {
  std::string cc = configured_macros_compiler();
  if (cc.empty()) GTEST_SKIP() << "no C compiler answered when kiv was configured";
  unsetenv("KIV_CC");
  std::string identity = compiler_says(cc, {});
  if (identity.find("#define __GNUC__ ") == std::string::npos ||
      identity.find("#define __clang__ ") != std::string::npos)
    GTEST_SKIP() << cc << " is not gcc";
  const std::string text =
      "#include <stddef.h>\n"
      "__STDC_HOSTED__ x\n"
      "__GCC_IEC_559 __OPTIMIZE__ __PIC__ __STDC_VERSION__ __STRICT_ANSI__\n"
      "#ifdef _STDC_PREDEF_H\n"
      "predef\n"
      "#endif\n"
      "y __STDC_IEC_559__ __STDC_ISO_10646__\n"
      "z\n";
  for (const char *line :
       {"", "-O2 -fPIC", "-std=c99", "-Ofast -std=c11", "-march=x86-64-v3", "-ffreestanding"}) {
    std::vector<std::string> flags = words(line);
    Macros learned;
    std::string error, standard, path;
    ASSERT_TRUE(learn_predefined_macros(flags, learned, error)) << error;
    for (const auto &f : flags)
      if (f.compare(0, 5, "-std=") == 0) standard = f;
    std::string got = preprocess(text, &learned, false, standard, &path);
    std::string command = cc + " -E " + line + " " + path;
    FILE *p = popen(command.c_str(), "r");
    std::string want;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) want.append(buf, n);
    if (p) pclose(p);
    unlink(path.c_str());
    EXPECT_EQ(got, want) << "flags: " << line;
  }
}

}  // namespace
