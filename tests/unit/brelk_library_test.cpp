// The interpreter as a host meets it: making, using and freeing several
// interpreters (the leak checker of the sanitizer build sees what is left),
// commands of the host's with their private data, and procedures defined by
// the host rather than by proc.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "brelk.h"

namespace {

int append_word(brelkInterp *interp, int argc, char **argv, void *privData) {
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  *static_cast<std::string *>(privData) += argv[1];
  brelkSetResult(interp, static_cast<std::string *>(privData)->c_str());
  return BRELK_OK;
}

// Evaluates from inside a command: a procedure call that fails with its
// variables bound.
int call_failing(brelkInterp *interp, int, char **, void *) {
  return brelkEval(interp, "proc inner {a b} {set c $a$b; return [nope]}; inner 1 2");
}

// Everything an interpreter can come to hold, in several interpreters at
// once, then freed; the record can be initialised again afterwards.
TEST(Library, FreesEverythingOfSeveralInterpreters) {
  std::string words[3];
  brelkInterp interps[3];
  for (int i = 0; i < 3; ++i) {
    brelkInitInterp(&interps[i]);
    brelkRegisterCoreCommands(&interps[i]);
    ASSERT_EQ(brelkRegisterCommand(&interps[i], "append", append_word, &words[i]), BRELK_OK);
    ASSERT_EQ(brelkRegisterCommand(&interps[i], "fails", call_failing, nullptr), BRELK_OK);
  }
  for (int i = 0; i < 3; ++i) {
    brelkInterp *interp = &interps[i];
    std::string n = std::to_string(i);
    EXPECT_EQ(brelkEval(interp, ("set v " + n + "; append $v; append [+ $v 1]").c_str()), BRELK_OK);
    EXPECT_EQ(brelkEval(interp, "proc f {n} {if {> $n 0} {f [- $n 1]}}; f 50"), BRELK_OK);
    EXPECT_EQ(brelkEval(interp,
                        "set s {}; set i 0; while {< $i 300} {set s \"$s$i\"; "
                        "set i [+ $i 1]}"),
              BRELK_OK);
    for (int k = 0; k < 2000; ++k) {
      // Distinct texts, more than the script cache keeps.
      std::string text = "set t" + std::to_string(k % 7) + " [+ " + std::to_string(k) + " 1]";
      ASSERT_EQ(brelkEval(interp, text.c_str()), BRELK_OK);
    }
    EXPECT_EQ(brelkEval(interp, "proc f {} {}"), BRELK_ERROR);
    EXPECT_EQ(brelkEval(interp, "fails"), BRELK_ERROR);
    brelkSetVar(interp, "host", "value");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(words[i], std::to_string(i) + std::to_string(i + 1));
    EXPECT_STREQ(brelkGetVar(&interps[i], "host")->value, "value");
    EXPECT_STREQ(brelkGetVar(&interps[i], "t6")->value, "1995");
    brelkFreeInterp(&interps[i]);
  }
  brelkInitInterp(&interps[0]);
  brelkRegisterCoreCommands(&interps[0]);
  EXPECT_EQ(brelkEval(&interps[0], "proc f {} {return again}; f"), BRELK_OK);
  EXPECT_STREQ(interps[0].result, "again");
  brelkFreeInterp(&interps[0]);
}

// A host may make procedures of its own: brelkCommandCallProc with a
// brelkProcData it owns, which the interpreter neither keeps nor frees.
TEST(Library, HostDefinedProcedure) {
  char params[] = "a b";
  char body[] = "+ $a $b";
  brelkProcData proc = {params, body};
  brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  ASSERT_EQ(brelkRegisterCommand(&interp, "add", brelkCommandCallProc, &proc), BRELK_OK);
  EXPECT_EQ(brelkEval(&interp, "add 2 [add 3 4]"), BRELK_OK);
  EXPECT_STREQ(interp.result, "9");
  EXPECT_EQ(brelkEval(&interp, "add 1"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "Proc 'add' called with wrong arg num");
  char *argv[] = {const_cast<char *>("add"), const_cast<char *>("5"), const_cast<char *>("6")};
  EXPECT_EQ(brelkCommandCallProc(&interp, 3, argv, &proc), BRELK_OK);
  EXPECT_STREQ(interp.result, "11");
  EXPECT_EQ(interp.callFrame->parent, nullptr);
  brelkFreeInterp(&interp);
}

// A sanitizer reserves more address space than any limit below allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRELK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRELK_SANITIZED 1
#endif
#endif

// Doubles a string under a limit of 512 MiB of address space, until an
// allocation fails.
[[maybe_unused]] void exhaust_memory() {
  struct rlimit limit = {size_t{512} << 20, size_t{512} << 20};
  setrlimit(RLIMIT_AS, &limit);
  brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  brelkEval(&interp, "set s x; while {== 1 1} {set s $s$s}");
}

// Out of memory ends the process with the message on descriptor 2 and
// status 1, wherever the allocation fails.
TEST(LibraryDeathTest, OutOfMemoryEndsTheProcess) {
#ifdef BRELK_SANITIZED
  GTEST_SKIP() << "address space is not limited under a sanitizer";
#else
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(exhaust_memory(), testing::ExitedWithCode(1), "^Out of memory\n$");
#endif
}

}  // namespace

namespace {

// What each function does with null arguments and with a freed record.
TEST(Library, NullArgumentsAndFreedInterpreters) {
  brelkFreeInterp(nullptr);
  brelkInitInterp(nullptr);
  EXPECT_EQ(brelkEval(nullptr, "set a 1"), BRELK_ERROR);
  EXPECT_EQ(brelkGetVar(nullptr, "a"), nullptr);

  brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  EXPECT_EQ(brelkEval(&interp, nullptr), BRELK_OK);
  EXPECT_STREQ(interp.result, "");
  brelkSetResult(&interp, nullptr);
  EXPECT_STREQ(interp.result, "");
  EXPECT_EQ(brelkSetVar(&interp, "v", nullptr), BRELK_OK);
  ASSERT_NE(brelkGetVar(&interp, "v"), nullptr);
  EXPECT_STREQ(brelkGetVar(&interp, "v")->value, "");
  EXPECT_EQ(brelkSetVar(&interp, nullptr, "x"), BRELK_ERROR);
  EXPECT_EQ(brelkGetVar(&interp, nullptr), nullptr);
  EXPECT_EQ(brelkGetCommand(&interp, nullptr), nullptr);
  EXPECT_EQ(brelkRegisterCommand(&interp, "nothing", nullptr, nullptr), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "A command needs a name and a procedure");
  EXPECT_EQ(brelkGetCommand(&interp, "nothing"), nullptr);
  EXPECT_EQ(brelkRegisterCommand(&interp, nullptr, brelkCommandPuts, nullptr), BRELK_ERROR);
  EXPECT_EQ(brelkArityErr(&interp, nullptr), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "Wrong number of args for ");
  EXPECT_EQ(brelkCommandSet(&interp, 0, nullptr, nullptr), BRELK_ERROR);
  char name[] = "f";
  char *argv[] = {name};
  EXPECT_EQ(brelkCommandCallProc(&interp, 1, argv, nullptr), BRELK_ERROR);

  // The global frame is never dropped, so evaluations go on.
  brelkCallFrame *global = interp.callFrame;
  brelkDropCallFrame(&interp);
  EXPECT_EQ(interp.callFrame, global);
  EXPECT_EQ(brelkEval(&interp, "set a 2; + $a 1"), BRELK_OK);
  EXPECT_STREQ(interp.result, "3");

  // Freed, the record is empty, and freeing or using it again does nothing.
  brelkFreeInterp(&interp);
  brelkFreeInterp(&interp);
  EXPECT_EQ(brelkEval(&interp, "set a 1"), BRELK_ERROR);
  EXPECT_EQ(brelkSetVar(&interp, "a", "1"), BRELK_ERROR);
  EXPECT_EQ(brelkGetVar(&interp, "a"), nullptr);
  EXPECT_EQ(brelkRegisterCommand(&interp, "x", brelkCommandPuts, nullptr), BRELK_ERROR);
  brelkDropCallFrame(&interp);
  brelkSetResult(&interp, "x");
  EXPECT_EQ(interp.result, nullptr);
  // And it may be made again.
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  EXPECT_EQ(brelkEval(&interp, "+ 1 2"), BRELK_OK);
  EXPECT_STREQ(interp.result, "3");
  brelkFreeInterp(&interp);
}

}  // namespace
