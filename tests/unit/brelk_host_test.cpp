// What a host gets beyond evaluating: the trace of an error under the name
// it gives the script, the output of puts through a function of its own, the
// global frame and frames of its own, the built-in procedures under the names
// they may take, and the version.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "brelk.h"

namespace {

// An interpreter with the built-in commands, freed after each test.
class Host : public testing::Test {
 protected:
  void SetUp() override {
    brelkInitInterp(&interp);
    brelkRegisterCoreCommands(&interp);
  }
  void TearDown() override { brelkFreeInterp(&interp); }

  brelkInterp interp;
};

// ---------------------------------------------------------------------------
// The error trace

struct TraceCase {
  const char *name;
  const char *scriptName;  // null: none given
  const char *script;
  int code;
  const char *trace;
};

void PrintTo(const TraceCase &c, std::ostream *os) {
  *os << c.name;
}

class ErrorTrace : public Host, public testing::WithParamInterface<TraceCase> {};

TEST_P(ErrorTrace, TellsWhereTheErrorHappened) {
  const TraceCase &c = GetParam();
  if (c.scriptName != nullptr) brelkSetScriptName(&interp, c.scriptName);
  EXPECT_EQ(brelkEval(&interp, c.script), c.code);
  EXPECT_STREQ(brelkGetErrorTrace(&interp), c.trace);
}

const TraceCase TRACE_CASES[] = {
    {"TopLevelCommand", "a.brelk", "set a 1\nnope 2\nset b 2", BRELK_ERROR,
     "a.brelk:2: error in \"nope 2\"\n"},
    {"NoNameGiven", nullptr, "\n\nnope", BRELK_ERROR, "script:3: error in \"nope\"\n"},
    {"NestedInTheTopLevel", "s", "set i 0\nwhile {< $i 3} {\n  set i [+ $i 1]\n  nope\n}",
     BRELK_ERROR, "s:2: error in \"while {< $i 3} {...\"\n  at line 4: \"nope\"\n"},
    {"ThroughProcedures", "s.brelk",
     "# factorial with a mistake\nproc fact {n} {\n  if {<= $n 1} {\n    return [nope]\n  }\n"
     "  * $n [fact [- $n 1]]\n}\nfact 3\n",
     BRELK_ERROR,
     "s.brelk:8: error in \"fact 3\"\n"
     "  in proc \"fact\" line 5: \"fact [- $n 1]\"\n"
     "  in proc \"fact\" line 5: \"fact [- $n 1]\"\n"
     "  in proc \"fact\" line 3: \"nope\"\n"},
    {"NoErrorNoTrace", "a", "set a 1", BRELK_OK, ""},
    {"InASubstitutionOnTheNextLine", "a", "set a [+ 1\\\n [nope]]", BRELK_ERROR,
     "a:1: error in \"set a [+ 1\\...\"\n  at line 2: \"nope\"\n"},
    {"OtherCodesLeaveNone", "a", "break", BRELK_BREAK, ""},
};

INSTANTIATE_TEST_SUITE_P(Scripts, ErrorTrace, testing::ValuesIn(TRACE_CASES),
                         [](const testing::TestParamInfo<TraceCase> &info) {
                           return std::string(info.param.name);
                         });

// Renames the script from inside an evaluation.
int rename_script(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  brelkSetScriptName(interp, argv[1]);
  return BRELK_OK;
}

// The trace shows the name the script had when its evaluation began; a new
// name serves the evaluations after it, and each evaluation from outside
// starts a new trace.
TEST_F(Host, ScriptNameHoldsFromTheStartOfAnEvaluation) {
  ASSERT_EQ(brelkRegisterCommand(&interp, "rename", rename_script, nullptr), BRELK_OK);
  brelkSetScriptName(&interp, "first");
  EXPECT_EQ(brelkEval(&interp, "rename second\nnope"), BRELK_ERROR);
  brelkSetScriptName(&interp, "third");
  EXPECT_STREQ(brelkGetErrorTrace(&interp), "first:2: error in \"nope\"\n");
  EXPECT_EQ(brelkEval(&interp, "nope"), BRELK_ERROR);
  EXPECT_STREQ(brelkGetErrorTrace(&interp), "third:1: error in \"nope\"\n");
  brelkSetScriptName(&interp, nullptr);
  EXPECT_EQ(brelkEval(&interp, "+ 1 2"), BRELK_OK);
  EXPECT_STREQ(brelkGetErrorTrace(&interp), "");
  EXPECT_EQ(brelkEval(&interp, "nope"), BRELK_ERROR);
  EXPECT_STREQ(brelkGetErrorTrace(&interp), "script:1: error in \"nope\"\n");
  EXPECT_STREQ(brelkGetErrorTrace(nullptr), "");
  brelkSetScriptName(nullptr, "x");
}

// ---------------------------------------------------------------------------
// Where puts writes

// The writer's calls, each a string of the bytes it received.
struct Capture {
  std::vector<std::string> calls;
  std::vector<std::string> results;  // interp->result at each call
  const char *failWith = nullptr;    // a message to fail with, or null
  brelkInterp *seen = nullptr;
};

int capture(brelkInterp *interp, const char *bytes, size_t length, void *userData) {
  Capture *out = static_cast<Capture *>(userData);
  out->seen = interp;
  out->calls.emplace_back(bytes, length);
  out->results.emplace_back(interp->result);
  if (out->failWith == nullptr) return BRELK_OK;
  brelkSetResult(interp, out->failWith);
  return BRELK_ERROR;
}

// Each line comes whole, with its newline, in one call; puts leaves the
// result as it was, as it does on standard output.
TEST_F(Host, WriterReceivesEachLine) {
  Capture out;
  brelkSetWriteFunc(&interp, capture, &out);
  std::string lng(1000, 'x');
  EXPECT_EQ(brelkEval(&interp, ("set a 5; puts {}; puts \"a\tb $a\"; puts " + lng).c_str()),
            BRELK_OK);
  EXPECT_STREQ(interp.result, "5");
  ASSERT_EQ(out.calls.size(), 3u);
  EXPECT_EQ(out.calls[0], "\n");
  EXPECT_EQ(out.calls[1], "a\tb 5\n");
  EXPECT_EQ(out.calls[2], lng + "\n");
  EXPECT_EQ(out.seen, &interp);
  // A writer that reads the result finds it as it is, even one that set
  // leaves in the variable it extends.
  EXPECT_EQ(brelkEval(&interp, "set v a; set v \"$v b\"; puts x"), BRELK_OK);
  EXPECT_STREQ(interp.result, "a b");
  EXPECT_EQ(out.results.back(), "a b");
}

// A failing writer fails puts with its message, which stops the script and
// is traced like any error.
TEST_F(Host, FailingWriterFailsPuts) {
  Capture out;
  out.failWith = "disk full";
  brelkSetWriteFunc(&interp, capture, &out);
  brelkSetScriptName(&interp, "w");
  EXPECT_EQ(brelkEval(&interp, "puts one\nputs two"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "disk full");
  EXPECT_EQ(out.calls, std::vector<std::string>{"one\n"});
  EXPECT_STREQ(brelkGetErrorTrace(&interp), "w:1: error in \"puts one\"\n");
}

// A writer that evaluates, and so writes again, while it holds its line.
int echo_twice(brelkInterp *interp, const char *bytes, size_t length, void *userData) {
  std::string *out = static_cast<std::string *>(userData);
  std::string line(bytes, length);
  if (line == "outer\n") {
    int code = brelkEval(interp, "puts inner");
    if (code != BRELK_OK) return code;
    // An error the writer lets pass is no error of the script's.
    if (brelkEval(interp, "nope") != BRELK_ERROR) return BRELK_ERROR;
  }
  *out += line;
  return BRELK_OK;
}

TEST_F(Host, WriterMayEvaluate) {
  std::string out;
  brelkSetWriteFunc(&interp, echo_twice, &out);
  brelkSetScriptName(&interp, "s");
  EXPECT_EQ(brelkEval(&interp, "puts outer\nfails"), BRELK_ERROR);
  EXPECT_EQ(out, "inner\nouter\n");
  EXPECT_STREQ(brelkGetErrorTrace(&interp), "s:2: error in \"fails\"\n");
}

// Null sends the output to standard output again; each interpreter has its own.
TEST_F(Host, NullWriterRestoresStandardOutput) {
  Capture out;
  brelkInterp other;
  brelkInitInterp(&other);
  brelkRegisterCoreCommands(&other);
  brelkSetWriteFunc(&interp, capture, &out);
  testing::internal::CaptureStdout();
  EXPECT_EQ(brelkEval(&interp, "puts captured"), BRELK_OK);
  EXPECT_EQ(brelkEval(&other, "puts other"), BRELK_OK);
  brelkSetWriteFunc(&interp, nullptr, &out);
  EXPECT_EQ(brelkEval(&interp, "puts printed"), BRELK_OK);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "other\nprinted\n");
  EXPECT_EQ(out.calls, std::vector<std::string>{"captured\n"});
  brelkFreeInterp(&other);
  brelkSetWriteFunc(nullptr, capture, &out);
}

// ---------------------------------------------------------------------------
// Frames

std::string value_of(brelkVar *var) {
  return var != nullptr ? var->value : "<unset>";
}

// global NAME [VALUE]: reads or sets a variable of the global frame;
// local NAME: reads one of the current frame.
int global_command(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc == 3) return brelkSetGlobalVar(interp, argv[1], argv[2]);
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  brelkSetResult(interp, value_of(brelkGetGlobalVar(interp, argv[1])).c_str());
  return BRELK_OK;
}

int local_command(brelkInterp *interp, int argc, char **argv, void *) {
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  brelkSetResult(interp, value_of(brelkGetVar(interp, argv[1])).c_str());
  return BRELK_OK;
}

TEST_F(Host, CommandsReachTheGlobalFrame) {
  ASSERT_EQ(brelkRegisterCommand(&interp, "global", global_command, nullptr), BRELK_OK);
  ASSERT_EQ(brelkRegisterCommand(&interp, "local", local_command, nullptr), BRELK_OK);
  EXPECT_EQ(
      brelkEval(&interp,
                "set g top; set v outer\n"
                "proc f {v} {global made [global g]; global g new; list [local v] [local g]}\n"
                "proc list {a b} {return $a/$b}\n"
                "f inner"),
      BRELK_OK);
  EXPECT_STREQ(interp.result, "inner/<unset>");
  EXPECT_EQ(value_of(brelkGetVar(&interp, "g")), "new");
  EXPECT_EQ(value_of(brelkGetVar(&interp, "made")), "top");
  EXPECT_EQ(value_of(brelkGetVar(&interp, "v")), "outer");
  EXPECT_EQ(value_of(brelkGetGlobalVar(&interp, "nothing")), "<unset>");
  // Many globals are found through the frame's index, from any frame.
  for (int i = 0; i < 100; ++i) {
    std::string name = "n" + std::to_string(i);
    ASSERT_EQ(brelkSetGlobalVar(&interp, name.c_str(), std::to_string(i * 2).c_str()), BRELK_OK);
  }
  EXPECT_EQ(brelkEval(&interp, "proc h {} {global n77}; h"), BRELK_OK);
  EXPECT_STREQ(interp.result, "154");
  EXPECT_EQ(brelkGetGlobalVar(&interp, nullptr), nullptr);
  EXPECT_EQ(brelkSetGlobalVar(&interp, nullptr, "x"), BRELK_ERROR);
  EXPECT_EQ(brelkSetGlobalVar(nullptr, "x", "x"), BRELK_ERROR);
  EXPECT_EQ(brelkGetGlobalVar(nullptr, "x"), nullptr);
}

// A frame the host pushes holds the variables of what runs in it, until the
// host drops it.
TEST_F(Host, PushedFrameHoldsItsOwnVariables) {
  brelkCallFrame *global = interp.callFrame;
  ASSERT_EQ(brelkEval(&interp, "set a global"), BRELK_OK);
  ASSERT_EQ(brelkPushCallFrame(&interp), BRELK_OK);
  EXPECT_EQ(interp.callFrame->parent, global);
  EXPECT_EQ(brelkEval(&interp, "set r $a"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "No such variable 'a'");
  EXPECT_EQ(brelkEval(&interp, "set a local; proc f {} {return called}; f"), BRELK_OK);
  EXPECT_STREQ(interp.result, "called");
  EXPECT_EQ(value_of(brelkGetVar(&interp, "a")), "local");
  EXPECT_EQ(value_of(brelkGetGlobalVar(&interp, "a")), "global");
  brelkDropCallFrame(&interp);
  EXPECT_EQ(interp.callFrame, global);
  EXPECT_EQ(value_of(brelkGetVar(&interp, "a")), "global");
  // The global frame stays, and procedures made in the pushed frame too.
  brelkDropCallFrame(&interp);
  EXPECT_EQ(interp.callFrame, global);
  EXPECT_EQ(brelkEval(&interp, "f"), BRELK_OK);
  EXPECT_STREQ(interp.result, "called");
  EXPECT_EQ(brelkPushCallFrame(nullptr), BRELK_ERROR);
}

// drop: drops the current frame if the host pushed it; push: pushes one.
int drop_command(brelkInterp *interp, int, char **, void *) {
  brelkDropCallFrame(interp);
  return BRELK_OK;
}

int push_command(brelkInterp *interp, int, char **, void *) {
  return brelkPushCallFrame(interp);
}

// A procedure call's frame is the call's: dropping it from a command does
// nothing, and a frame a command pushes and leaves ends with the call.
TEST_F(Host, ProcedureFramesStayTheCalls) {
  ASSERT_EQ(brelkRegisterCommand(&interp, "drop", drop_command, nullptr), BRELK_OK);
  ASSERT_EQ(brelkRegisterCommand(&interp, "push", push_command, nullptr), BRELK_OK);
  brelkCallFrame *global = interp.callFrame;
  EXPECT_EQ(brelkEval(&interp, "set x 1; proc f {a} {drop; drop; + $a 1}; f 4"), BRELK_OK);
  EXPECT_STREQ(interp.result, "5");
  EXPECT_EQ(interp.callFrame, global);
  EXPECT_EQ(brelkEval(&interp, "proc g {} {push; push; set y 2}; g; g; set r $x"), BRELK_OK);
  EXPECT_STREQ(interp.result, "1");
  EXPECT_EQ(interp.callFrame, global);
  // A frame pushed beneath a procedure call is not the call's to drop.
  ASSERT_EQ(brelkPushCallFrame(&interp), BRELK_OK);
  brelkCallFrame *pushed = interp.callFrame;
  EXPECT_EQ(brelkEval(&interp, "set z 3; proc h {} {push; drop; drop; return 6}; h; set r $z"),
            BRELK_OK);
  EXPECT_STREQ(interp.result, "3");
  EXPECT_EQ(interp.callFrame, pushed);
  // What was left above it went with the calls; now it is the one to drop.
  brelkDropCallFrame(&interp);
  EXPECT_EQ(interp.callFrame, global);
}

// Past the bound, pushing fails with a message and changes nothing.
TEST_F(Host, PushingHasABound) {
  brelkCallFrame *global = interp.callFrame;
  int pushed = 0;
  while (pushed <= 20000 && brelkPushCallFrame(&interp) == BRELK_OK) ++pushed;
  EXPECT_EQ(pushed, 10000);
  EXPECT_STREQ(interp.result, "Too many call frames");
  brelkCallFrame *innermost = interp.callFrame;
  EXPECT_EQ(brelkPushCallFrame(&interp), BRELK_ERROR);
  EXPECT_EQ(interp.callFrame, innermost);
  EXPECT_EQ(brelkEval(&interp, "set v 1; + $v 1"), BRELK_OK);
  EXPECT_STREQ(interp.result, "2");
  // Dropped, they may be pushed again; half are left for brelkFreeInterp.
  for (int i = 0; i < pushed / 2 + 1; ++i) brelkDropCallFrame(&interp);
  EXPECT_EQ(brelkPushCallFrame(&interp), BRELK_OK);
  brelkCallFrame *frame = interp.callFrame;
  for (int i = 0; i < pushed / 2; ++i) frame = frame->parent;
  EXPECT_EQ(frame, global);
}

// ---------------------------------------------------------------------------
// Built-in procedures under other names

struct NameCase {
  const char *name;
  brelkCommandFunc func;
  const char *script;  // run after registering func as name, beside the built-ins
  int code;
  const char *result;
};

void PrintTo(const NameCase &c, std::ostream *os) {
  *os << c.name << " <- " << c.script;
}

class BuiltinName : public testing::TestWithParam<NameCase> {};

// Registered under its own name (in an interpreter that lacks it) or
// another, a built-in procedure does what the built-in does; those that
// tell their operation by their name are refused under any other.
TEST_P(BuiltinName, KeepsItsMeaningOrIsRefused) {
  const NameCase &c = GetParam();
  brelkInterp interp;
  brelkInitInterp(&interp);
  std::vector<std::string> lines;
  brelkSetWriteFunc(
      &interp,
      [](brelkInterp *, const char *bytes, size_t length, void *data) -> int {
        static_cast<std::vector<std::string> *>(data)->emplace_back(bytes, length);
        return BRELK_OK;
      },
      &lines);
  int registered = brelkRegisterCommand(&interp, c.name, c.func, nullptr);
  if (registered == BRELK_OK) {
    brelkRegisterCoreCommands(&interp);
    EXPECT_EQ(brelkEval(&interp, c.script), c.code);
  } else {
    EXPECT_EQ(registered, c.code);
    EXPECT_EQ(brelkGetCommand(&interp, c.name), nullptr);
  }
  std::string result = interp.result;
  for (const std::string &line : lines) result += "|" + line;
  EXPECT_EQ(result, c.result);
  brelkFreeInterp(&interp);
}

const NameCase NAME_CASES[] = {
    {"+", brelkCommandMath, "+ 1 2", BRELK_OK, "3"},
    {"-", brelkCommandMath, "- 1 2", BRELK_OK, "-1"},
    {"<=", brelkCommandMath, "<= 2 2", BRELK_OK, "1"},
    {"!=", brelkCommandMath, "!= 2 2", BRELK_OK, "0"},
    {"plus", brelkCommandMath, "plus 1 2", BRELK_ERROR,
     "Command 'plus' names no operation of its procedure (+ - * / > >= < <= == !=)"},
    {"=", brelkCommandMath, "= 1 2", BRELK_ERROR,
     "Command '=' names no operation of its procedure (+ - * / > >= < <= == !=)"},
    {"break", brelkCommandRetCodes, "while {== 1 1} {break}; + 1 1", BRELK_OK, "2"},
    {"continue", brelkCommandRetCodes, "continue", BRELK_CONTINUE, ""},
    {"stop", brelkCommandRetCodes, "stop", BRELK_ERROR,
     "Command 'stop' names no operation of its procedure (break continue)"},
    {"assign", brelkCommandSet, "assign a 4; + $a 1", BRELK_OK, "5"},
    {"print", brelkCommandPuts, "print hello", BRELK_OK, "|hello\n"},
    {"when", brelkCommandIf, "when {== 1 2} {set a yes} else {set a no}", BRELK_OK, "no"},
    {"loop", brelkCommandWhile, "set i 0; loop {< $i 3} {set i [+ $i 1]}; + $i 0", BRELK_OK, "3"},
    {"define", brelkCommandProc, "define sq {x} {* $x $x}; sq 6", BRELK_OK, "36"},
    {"give", brelkCommandReturn, "proc f {} {give 8; return 9}; f", BRELK_OK, "8"},
};

INSTANTIATE_TEST_SUITE_P(Registered, BuiltinName, testing::ValuesIn(NAME_CASES),
                         [](const testing::TestParamInfo<NameCase> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c != '\0'; ++c) {
                             char hex[8];
                             snprintf(hex, sizeof hex, "x%02x", static_cast<unsigned char>(*c));
                             name +=
                                 isalnum(static_cast<unsigned char>(*c)) ? std::string(1, *c) : hex;
                           }
                           return name;
                         });

// Called by a host's own command, whose name argv[0] is, the procedures that
// tell their operation by their name refuse a name that is none.
TEST_F(Host, DirectCallsNeedAnOperationsName) {
  char plus[] = "plus", add[] = "+", one[] = "1", two[] = "2", stop[] = "stop", brk[] = "break";
  char *math[] = {plus, one, two};
  EXPECT_EQ(brelkCommandMath(&interp, 3, math, nullptr), BRELK_ERROR);
  EXPECT_STREQ(interp.result,
               "Command 'plus' names no operation of its procedure (+ - * / > >= < <= == !=)");
  math[0] = add;
  EXPECT_EQ(brelkCommandMath(&interp, 3, math, nullptr), BRELK_OK);
  EXPECT_STREQ(interp.result, "3");
  char *codes[] = {stop};
  EXPECT_EQ(brelkCommandRetCodes(&interp, 1, codes, nullptr), BRELK_ERROR);
  EXPECT_STREQ(interp.result,
               "Command 'stop' names no operation of its procedure (break continue)");
  codes[0] = brk;
  EXPECT_EQ(brelkCommandRetCodes(&interp, 1, codes, nullptr), BRELK_BREAK);
}

// ---------------------------------------------------------------------------
// The version

TEST(Version, HeaderLibraryAndBuildAgree) {
  char composed[64];
  snprintf(composed, sizeof composed, "%d.%d.%d", BRELK_VERSION_MAJOR, BRELK_VERSION_MINOR,
           BRELK_VERSION_PATCH);
  EXPECT_STREQ(BRELK_VERSION_STRING, composed);
  EXPECT_STREQ(brelkGetVersion(), BRELK_VERSION_STRING);
  EXPECT_STREQ(BRELK_VERSION_STRING, BRELK_BUILD_VERSION);
}

}  // namespace
