// brelkEval and the interpreter operations, driven through the API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brelk.h"

namespace {

// Words received by the recording command of the last call.
std::vector<std::string> recorded_words;
void *recorded_data = nullptr;

int record_words(brelkInterp *, int argc, char **argv, void *privData) {
  recorded_words.assign(argv, argv + argc);
  recorded_data = privData;
  return BRELK_OK;
}

// A command that neither sets a result nor fails.
int do_nothing(brelkInterp *, int, char **, void *) {
  return BRELK_OK;
}

void free_frame_vars(brelkCallFrame *frame) {
  for (brelkVar *var = frame->vars; var != nullptr;) {
    brelkVar *next = var->next;
    free(var->name);
    free(var->value);
    free(var);
    var = next;
  }
}

// An interpreter with the built-in commands; the program never frees one, so the
// fixture does, to keep the leak checker quiet.
class Eval : public testing::Test {
 protected:
  void SetUp() override {
    brelkInitInterp(&interp);
    brelkRegisterCoreCommands(&interp);
    recorded_words.clear();
    recorded_data = nullptr;
  }

  void TearDown() override {
    while (interp.callFrame->parent != nullptr) brelkDropCallFrame(&interp);
    free_frame_vars(interp.callFrame);
    free(interp.callFrame);
    for (brelkCommand *cmd = interp.commands; cmd != nullptr;) {
      brelkCommand *next = cmd->next;
      if (cmd->func == brelkCommandCallProc) {
        brelkProcData *proc = static_cast<brelkProcData *>(cmd->privData);
        free(proc->params);
        free(proc->body);
        free(proc);
      }
      free(cmd->name);
      free(cmd);
      cmd = next;
    }
    free(interp.result);
  }

  std::string var(const char *name) {
    brelkVar *v = brelkGetVar(&interp, name);
    return v != nullptr ? v->value : "<unset>";
  }

  brelkInterp interp;
};

struct EvalCase {
  const char *name;
  const char *script;
  int code;
  const char *result;
};

void PrintTo(const EvalCase &c, std::ostream *os) {
  *os << c.name;
}

class EvalScript : public Eval, public testing::WithParamInterface<EvalCase> {};

TEST_P(EvalScript, GivesCodeAndResult) {
  const EvalCase &c = GetParam();
  EXPECT_EQ(brelkEval(&interp, c.script), c.code) << c.script;
  EXPECT_STREQ(interp.result, c.result) << c.script;
}

const EvalCase EVAL_CASES[] = {
    {"EmptyText", "", BRELK_OK, ""},
    {"OnlyBlanksCommentsAndEnds", "\n# note\n;;\n\t", BRELK_OK, ""},
    {"JoinsVarIntoWord", "set a 1; set b x$a", BRELK_OK, "x1"},
    {"SubstitutionBeforeLaterVar", "set a 1; set c [set a 2]$a", BRELK_OK, "22"},
    {"QuotedWordWithSubstitutions", "set a 1; set b \"<$a [+ $a 1]>\"", BRELK_OK, "<1 2>"},
    {"BracesSuppressSubstitution", "set b {$a [x]}", BRELK_OK, "$a [x]"},
    {"BackslashesReachCommand", "set b a\\nb\\$c", BRELK_OK, "a\\nb\\$c"},
    {"EmptyCommandName", "\"\" x", BRELK_ERROR, "No such command ''"},
    {"UndefinedVariable", "$nope", BRELK_ERROR, "No such variable 'nope'"},
    {"UndefinedVariableInWord", "set a x$nope", BRELK_ERROR, "No such variable 'nope'"},
    {"UndefinedCommandNested", "set a [nope 1]", BRELK_ERROR, "No such command 'nope'"},
    {"LoneDollarIsWord", "$", BRELK_ERROR, "No such command '$'"},
    {"StopsAtFailingCommand", "set a 1; nope; set a 2", BRELK_ERROR, "No such command 'nope'"},
    {"BreakPassesUp", "set a 1; break; set a 2", BRELK_BREAK, "1"},
    {"ContinuePassesUp", "continue", BRELK_CONTINUE, ""},
    {"ReturnPassesUp", "return 7", BRELK_RETURN, "7"},
    {"ReturnInSubstitution", "set a [return 4]", BRELK_RETURN, "4"},
    {"BreakInSubstitution", "set a [set b 3; break]", BRELK_BREAK, "3"},
    {"CommandsRunAsTheirEndIsReached", "set a 1\nset b $a\n", BRELK_OK, "1"},
    {"ProcCannotSeeGlobals", "set g 1; proc f {} {set x $g}; f", BRELK_ERROR,
     "No such variable 'g'"},
    {"RecursionThroughFrames",
     "proc fact {n} {if {<= $n 1} {return 1}; * $n [fact [- $n 1]]}; fact 5", BRELK_OK, "120"},
    {"Recursion1000Deep",
     "proc down {n} {if {> $n 0} {return [down [- $n 1]]}; return bottom}; down 1000", BRELK_OK,
     "bottom"},
    {"RecursionInLoop1000Deep",
     "proc d {n} {while {> $n 0} {if {== 1 1} {return [+ 1 [d [- $n 1]]]}}; return 0}; d 1000",
     BRELK_OK, "1000"},
};

INSTANTIATE_TEST_SUITE_P(Scripts, EvalScript, testing::ValuesIn(EVAL_CASES),
                         [](const testing::TestParamInfo<EvalCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(Eval, InitialisesInterpreter) {
  EXPECT_EQ(interp.level, 0);
  ASSERT_NE(interp.callFrame, nullptr);
  EXPECT_EQ(interp.callFrame->parent, nullptr);
  EXPECT_EQ(interp.callFrame->vars, nullptr);
  EXPECT_STREQ(interp.result, "");
}

TEST_F(Eval, RegistersCoreCommandsInOrder) {
  const char *names[] = {"return", "proc", "continue", "break", "while", "if", "puts", "set", "!=",
                         "==",     "<=",   "<",        ">=",    ">",     "/",  "*",    "-",   "+"};
  brelkCommand *cmd = interp.commands;
  for (const char *name : names) {
    ASSERT_NE(cmd, nullptr);
    EXPECT_STREQ(cmd->name, name);
    EXPECT_EQ(cmd->privData, nullptr);
    cmd = cmd->next;
  }
  EXPECT_EQ(cmd, nullptr);
}

// Words are the concatenation of every token between separators, substituted.
TEST_F(Eval, AssemblesWords) {
  brelkRegisterCommand(&interp, "rec", record_words, nullptr);
  brelkSetVar(&interp, "v", "1");
  EXPECT_EQ(brelkEval(&interp, "r[set x ec] a$v[set x y]{z} \"q $v r\" {} {a b}\"c\" \\x"),
            BRELK_OK);
  std::vector<std::string> expected = {"rec", "a1y{z}", "q 1 r", "", "a bc", "\\x"};
  EXPECT_EQ(recorded_words, expected);
}

TEST_F(Eval, PassesPrivateDataAndNameAsWritten) {
  int first = 0;
  int second = 0;
  brelkRegisterCommand(&interp, "one", record_words, &first);
  brelkRegisterCommand(&interp, "two", record_words, &second);
  brelkEval(&interp, "set n two; $n x");
  EXPECT_EQ(recorded_data, &second);
  EXPECT_EQ(recorded_words, (std::vector<std::string>{"two", "x"}));
}

TEST_F(Eval, ResultPersistsAcrossCommandsWithoutOne) {
  brelkRegisterCommand(&interp, "noop", do_nothing, nullptr);
  EXPECT_EQ(brelkEval(&interp, "set a 5; noop"), BRELK_OK);
  EXPECT_STREQ(interp.result, "5");
  // Each evaluation starts by emptying the result.
  EXPECT_EQ(brelkEval(&interp, "noop"), BRELK_OK);
  EXPECT_STREQ(interp.result, "");
}

TEST_F(Eval, ChangesBeforeErrorStay) {
  EXPECT_EQ(brelkEval(&interp, "set a 1; proc p {} {}; nope; set a 2"), BRELK_ERROR);
  EXPECT_EQ(var("a"), "1");
  EXPECT_NE(brelkGetCommand(&interp, "p"), nullptr);
}

TEST_F(Eval, RegisteringTwiceKeepsFirst) {
  EXPECT_EQ(brelkRegisterCommand(&interp, "rec", record_words, nullptr), BRELK_OK);
  EXPECT_EQ(brelkRegisterCommand(&interp, "rec", do_nothing, nullptr), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "Command 'rec' already defined");
  EXPECT_EQ(brelkGetCommand(&interp, "rec")->func, record_words);
  brelkEval(&interp, "rec a");
  EXPECT_EQ(recorded_words.size(), 2u);
}

TEST_F(Eval, LongNameMessageIsCut) {
  std::string name(2000, 'x');
  EXPECT_EQ(brelkEval(&interp, name.c_str()), BRELK_ERROR);
  std::string expected = "No such command '" + name;
  expected.resize(1023);
  EXPECT_EQ(std::string(interp.result), expected);
  EXPECT_EQ(brelkArityErr(&interp, name.c_str()), BRELK_ERROR);
  EXPECT_EQ(std::strlen(interp.result), 1023u);
}

TEST_F(Eval, VariablesLiveInCurrentFrame) {
  EXPECT_EQ(brelkSetVar(&interp, "a", "1"), BRELK_OK);
  brelkSetVar(&interp, "a", "2");
  EXPECT_EQ(var("a"), "2");
  EXPECT_EQ(interp.callFrame->vars->next, nullptr);
  EXPECT_EQ(brelkGetVar(&interp, "A"), nullptr);
  EXPECT_EQ(brelkEval(&interp, "proc f {} {set a 3; set y 1}; f"), BRELK_OK);
  EXPECT_EQ(var("a"), "2");
  EXPECT_EQ(var("y"), "<unset>");
  EXPECT_EQ(interp.callFrame->parent, nullptr);
}

TEST_F(Eval, SetResultCopiesText) {
  char text[] = "abc";
  brelkSetResult(&interp, text);
  text[0] = 'x';
  EXPECT_STREQ(interp.result, "abc");
  brelkSetResult(&interp, interp.result);
  EXPECT_STREQ(interp.result, "abc");
}

TEST_F(Eval, FailingCallDropsItsFrame) {
  brelkEval(&interp, "proc f {a b} {nope}");
  EXPECT_EQ(brelkEval(&interp, "f 1"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "Proc 'f' called with wrong arg num");
  EXPECT_EQ(interp.callFrame->parent, nullptr);
  EXPECT_EQ(brelkEval(&interp, "f 1 2"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "No such command 'nope'");
  EXPECT_EQ(interp.callFrame->parent, nullptr);
  EXPECT_EQ(var("a"), "<unset>");
}

// A runaway recursion fails cleanly and leaves the interpreter usable.
TEST_F(Eval, RunawayRecursionFails) {
  EXPECT_EQ(brelkEval(&interp, "proc f {} {f}; f"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "Too many nested evaluations (infinite recursion?)");
  EXPECT_EQ(interp.callFrame->parent, nullptr);
  EXPECT_EQ(interp.evalDepth, 0);
  EXPECT_EQ(brelkEval(&interp, "set a [f]"), BRELK_ERROR);
  EXPECT_EQ(brelkEval(&interp, "set a 1"), BRELK_OK);
  EXPECT_STREQ(interp.result, "1");
}

// Evaluates itself once more at every level, counting the levels reached.
int nest_calls = 0;

int nest_again(brelkInterp *interp, int, char **argv, void *) {
  ++nest_calls;
  return brelkEval(interp, argv[0]);
}

TEST_F(Eval, NestingBoundIsExact) {
  brelkRegisterCommand(&interp, "nest", nest_again, nullptr);
  nest_calls = 0;
  EXPECT_EQ(brelkEval(&interp, "nest"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "Too many nested evaluations (infinite recursion?)");
  // The outermost evaluation and the one of every call but the last succeed in starting.
  EXPECT_EQ(nest_calls, BRELK_MAX_EVAL_DEPTH);
  EXPECT_EQ(interp.evalDepth, 0);
}

}  // namespace
