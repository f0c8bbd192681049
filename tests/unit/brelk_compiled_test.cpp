// Scripts that run again and again (loop bodies, conditions, procedure
// bodies) are run from what their first run learnt: the variable each name
// found, the integer reading of each value, which commands are arithmetic.
// What a host does between two runs must show in the next one all the same:
// variables it sets or makes, frames it pushes, commands of its own under
// the names of the arithmetic, and the result it reads.
#include <gtest/gtest.h>

#include <string>

#include "brelk.h"

namespace {

class Compiled : public testing::Test {
 protected:
  void SetUp() override {
    brelkInitInterp(&interp);
    brelkRegisterCoreCommands(&interp);
  }
  void TearDown() override { brelkFreeInterp(&interp); }

  // The result of evaluating text, which must succeed.
  std::string eval(const char *text) {
    int code = brelkEval(&interp, text);
    EXPECT_EQ(code, BRELK_OK) << interp.result;
    return interp.result;
  }

  brelkInterp interp;
};

// setvar NAME VALUE: brelkSetVar in the current frame.
int setvar_command(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 3) return brelkArityErr(interp, argv[0]);
  return brelkSetVar(interp, argv[1], argv[2]);
}

// inframe VALUE SCRIPT: SCRIPT evaluated in a frame of its own where x is
// VALUE; the result is the script's.
int inframe_command(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 3) return brelkArityErr(interp, argv[0]);
  if (brelkPushCallFrame(interp) != BRELK_OK) return BRELK_ERROR;
  brelkSetVar(interp, "x", argv[1]);
  int code = brelkEval(interp, argv[2]);
  std::string result = interp->result;
  brelkDropCallFrame(interp);
  brelkSetResult(interp, result.c_str());
  return code;
}

// evaltext SCRIPT: brelkEval of SCRIPT where it is called.
int evaltext_command(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  return brelkEval(interp, argv[1]);
}

// seen WORD: "WORD/" and the result as the command found it.
int seen_command(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  std::string text = std::string(argv[1]) + "/" + interp->result;
  brelkSetResult(interp, text.c_str());
  return BRELK_OK;
}

// A value the host sets between two rounds of a loop is read anew, as a text
// and as an integer.
TEST_F(Compiled, HostSetsALocalInARunningLoop) {
  ASSERT_EQ(brelkRegisterCommand(&interp, "setvar", setvar_command, nullptr), BRELK_OK);
  EXPECT_EQ(eval("proc f {} {\n"
                 "  set x 1; set i 0; set r {}\n"
                 "  while {< $i 4} {set r \"$r [+ $x 0]\"; setvar x 0$i$i; set i [+ $i 1]}\n"
                 "  set y $x\n"
                 "  return \"$r $y [+ $y 1] [< $x 34]\"\n"
                 "}\n"
                 "f"),
            " 1 0 11 22 033 34 1");
  // The loop counter itself, set by the host in the middle of the loop.
  EXPECT_EQ(eval("proc g {} {\n"
                 "  set i 0; set n 0\n"
                 "  while {< $i 10} {set n [+ $n 1]; if {== $i 2} {setvar i 8}; set i [+ $i 1]}\n"
                 "  return \"$n $i\"\n"
                 "}\n"
                 "g"),
            "4 10");
}

// A variable the host makes inside a running body is found by the names of
// the body that only now have one to find.
TEST_F(Compiled, HostMakesALocalInARunningLoop) {
  ASSERT_EQ(brelkRegisterCommand(&interp, "setvar", setvar_command, nullptr), BRELK_OK);
  EXPECT_EQ(eval("proc g {} {\n"
                 "  set i 0; set r {}\n"
                 "  while {< $i 4} {\n"
                 "    if {== $i 1} {setvar y 7}\n"
                 "    if {> $i 0} {set r \"$r [+ $y $i]\"; set z $y; set y [+ $z 10]}\n"
                 "    set i [+ $i 1]\n"
                 "  }\n"
                 "  return $r\n"
                 "}\n"
                 "g"),
            " 8 19 30");
}

// The same compiled text read in the procedure's frame and in frames the host
// pushes (which reuse the blocks of the frames dropped before them) finds each
// frame's own variable.
TEST_F(Compiled, NamesFollowTheCurrentFrame) {
  ASSERT_EQ(brelkRegisterCommand(&interp, "inframe", inframe_command, nullptr), BRELK_OK);
  ASSERT_EQ(brelkRegisterCommand(&interp, "evaltext", evaltext_command, nullptr), BRELK_OK);
  EXPECT_EQ(eval("proc h {} {\n"
                 "  set x 1000; set i 0; set r {}\n"
                 "  while {< $i 3} {\n"
                 "    set r \"$r [inframe $i {+ $x 100}] [evaltext {+ $x 100}]\"\n"
                 "    set r \"$r [inframe 5$i {set y $x}] [evaltext {set y $x}]\"\n"
                 "    set i [+ $i 1]\n"
                 "  }\n"
                 "  return $r\n"
                 "}\n"
                 "h"),
            " 100 1100 50 1000 101 1100 51 1000 102 1100 52 1000");
  // A name without a variable in the pushed frame fails there, however often
  // the text found one elsewhere.
  EXPECT_EQ(brelkEval(&interp,
                      "proc k {} {set x 1; set y 2; evaltext {+ $y 0}; "
                      "inframe 3 {+ $y 0}}; k"),
            BRELK_ERROR);
  EXPECT_STREQ(interp.result, "No such variable 'y'");
}

// A host's command sees the result the words of its command left, a [...]
// included, whatever computed it.
TEST_F(Compiled, HostSeesTheResultOfTheLastSubstitution) {
  ASSERT_EQ(brelkRegisterCommand(&interp, "seen", seen_command, nullptr), BRELK_OK);
  EXPECT_EQ(eval("proc s {} {\n"
                 "  set i 0; set r {}\n"
                 "  while {< $i 3} {set r \"$r [seen [+ $i 5]] [seen [* [+ $i 1] 2]x]\"; "
                 "set i [+ $i 1]}\n"
                 "  return $r\n"
                 "}\n"
                 "s"),
            " 5/5 2x/2 6/6 4x/4 7/7 6x/6");
}

// Commands of the host under the names of the arithmetic, in an interpreter
// without the built-in ones, are called each time.
int join_command(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 3) return brelkArityErr(interp, argv[0]);
  std::string text = std::string(argv[1]) + "." + argv[2];
  brelkSetResult(interp, text.c_str());
  return BRELK_OK;
}

int shorter_command(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 3) return brelkArityErr(interp, argv[0]);
  brelkSetResult(interp, std::string(argv[1]).size() < std::stoul(argv[2]) ? "1" : "0");
  return BRELK_OK;
}

TEST(CompiledWithoutCore, HostArithmeticIsCalled) {
  brelkInterp interp;
  brelkInitInterp(&interp);
  ASSERT_EQ(brelkRegisterCommand(&interp, "set", brelkCommandSet, nullptr), BRELK_OK);
  ASSERT_EQ(brelkRegisterCommand(&interp, "while", brelkCommandWhile, nullptr), BRELK_OK);
  ASSERT_EQ(brelkRegisterCommand(&interp, "if", brelkCommandIf, nullptr), BRELK_OK);
  ASSERT_EQ(brelkRegisterCommand(&interp, "proc", brelkCommandProc, nullptr), BRELK_OK);
  ASSERT_EQ(brelkRegisterCommand(&interp, "+", join_command, nullptr), BRELK_OK);
  ASSERT_EQ(brelkRegisterCommand(&interp, "<", shorter_command, nullptr), BRELK_OK);
  EXPECT_EQ(brelkEval(&interp,
                      "proc f {s} {while {< $s 9} {set s [+ $s y]; if {< $s 5} {set s [+ $s z]}}; "
                      "+ $s 1}\n"
                      "f x"),
            BRELK_OK);
  EXPECT_STREQ(interp.result, "x.y.z.y.y.1");
  brelkFreeInterp(&interp);
}

}  // namespace
