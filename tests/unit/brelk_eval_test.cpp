// brelkEval and the interpreter operations, driven through the API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brelk_private.h"
#include "brelk_test_thread.h"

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

// An interpreter with the built-in commands, freed after each test, so the
// leak checker sees whatever brelkFreeInterp leaves behind.
class Eval : public testing::Test {
 protected:
  void SetUp() override {
    brelkInitInterp(&interp);
    brelkRegisterCoreCommands(&interp);
    recorded_words.clear();
    recorded_data = nullptr;
  }

  void TearDown() override { brelkFreeInterp(&interp); }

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
  // Some cases nest deeply.
  run_on_thread(LARGE_STACK, [&] {
    EXPECT_EQ(brelkEval(&interp, c.script), c.code) << c.script;
    EXPECT_STREQ(interp.result, c.result) << c.script;
  });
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

// Past a few variables a frame finds them through an index; the list keeps
// every variable once, newest first, and a call's frame leaves nothing behind.
TEST_F(Eval, ManyVariablesKeepTheirList) {
  constexpr int COUNT = 1000;
  for (int i = 0; i < COUNT; ++i) {
    std::string name = "v" + std::to_string(i);
    ASSERT_EQ(brelkSetVar(&interp, name.c_str(), std::to_string(i).c_str()), BRELK_OK);
  }
  brelkSetVar(&interp, "v7", "seven");
  int count = 0;
  for (brelkVar *v = interp.callFrame->vars; v != nullptr; v = v->next, ++count) {
    ASSERT_EQ(std::string(v->name), "v" + std::to_string(COUNT - 1 - count));
  }
  EXPECT_EQ(count, COUNT);
  EXPECT_EQ(var("v7"), "seven");
  EXPECT_EQ(var("v999"), "999");
  EXPECT_EQ(var("v1000"), "<unset>");
  EXPECT_EQ(var("v"), "<unset>");
  const char *locals =
      "proc f {n} {set i 0; while {< $i $n} {set w$i $i; set i [+ $i 1]}; + $w0 $w99}";
  EXPECT_EQ(brelkEval(&interp, locals), BRELK_OK);
  EXPECT_EQ(brelkEval(&interp, "f 100"), BRELK_OK);
  EXPECT_STREQ(interp.result, "99");
  EXPECT_EQ(brelkEval(&interp, "f 50"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "No such variable 'w99'");
  EXPECT_EQ(var("w0"), "<unset>");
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
  EXPECT_EQ(brelk::internal::eval_depth(&interp), 0);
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
  run_on_thread(LARGE_STACK, [&] { EXPECT_EQ(brelkEval(&interp, "nest"), BRELK_ERROR); });
  EXPECT_STREQ(interp.result, "Too many nested evaluations (infinite recursion?)");
  // The outermost evaluation and the one of every call but the last succeed in starting.
  EXPECT_EQ(nest_calls, brelk::internal::MAX_EVAL_DEPTH);
  EXPECT_EQ(brelk::internal::eval_depth(&interp), 0);
}

// Compiled texts are found by content: a buffer that is evaluated again with
// other content must give the new content's outcome.
TEST_F(Eval, ReusedBufferIsEvaluatedAnew) {
  char text[] = "set a 1";
  EXPECT_EQ(brelkEval(&interp, text), BRELK_OK);
  EXPECT_STREQ(interp.result, "1");
  text[6] = '2';
  EXPECT_EQ(brelkEval(&interp, text), BRELK_OK);
  EXPECT_STREQ(interp.result, "2");
  std::strcpy(text, "set b");
  EXPECT_EQ(brelkEval(&interp, text), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "Wrong number of args for set");
}

// More distinct texts than any table has slots, each evaluated twice in two
// orders: texts that share a slot or a hash still give their own results.
TEST_F(Eval, ManyDistinctTextsKeepTheirOwnResults) {
  constexpr int COUNT = 5000;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < COUNT; ++i) {
      int n = pass == 0 ? i : COUNT - 1 - i;
      std::string text = "set a " + std::to_string(n);
      ASSERT_EQ(brelkEval(&interp, text.c_str()), BRELK_OK);
      ASSERT_EQ(std::string(interp.result), std::to_string(n)) << text;
    }
  }
}

// Evaluates many long distinct texts, more than the compiled forms kept at
// any time, so that the texts running around the call are dropped from the
// cache while they run.
int churn_texts(brelkInterp *interp, int, char **, void *) {
  std::string comment = "# " + std::string(32 * 1024, 'c') + "\n";
  for (int i = 0; i < 1000; ++i) {
    std::string text = comment + "set churned " + std::to_string(i);
    int code = brelkEval(interp, text.c_str());
    if (code != BRELK_OK) return code;
  }
  return BRELK_OK;
}

TEST_F(Eval, TextsDroppedWhileRunningFinish) {
  brelkRegisterCommand(&interp, "churn", churn_texts, nullptr);
  const char *script =
      "proc p {n} {churn; set m [+ $n 1]; return $m}\n"
      "set i 0\n"
      "while {< $i 2} {churn; set i [p $i]; set s \"$s$i\"}\n"
      "set s \"$s [p 5]\"";
  brelkSetVar(&interp, "s", "");
  EXPECT_EQ(brelkEval(&interp, script), BRELK_OK);
  EXPECT_STREQ(interp.result, "12 6");
  EXPECT_EQ(var("churned"), "999");
}

// A command that changes s behind the evaluator's back and sets no result.
int clobber_s(brelkInterp *interp, int, char **, void *) {
  brelkSetVar(interp, "s", "changed");
  return BRELK_OK;
}

// The incoming result as a command procedure sees it.
std::string seen_result;

int see_result(brelkInterp *interp, int, char **, void *) {
  seen_result = interp->result;
  return BRELK_OK;
}

// `set v "$v..."` extends v where it lies; what it leaves as the result must
// still be the value at that moment, whatever happens to v afterwards.
TEST_F(Eval, AppendingToVariable) {
  brelkRegisterCommand(&interp, "clobber", clobber_s, nullptr);
  brelkRegisterCommand(&interp, "see", see_result, nullptr);
  EXPECT_EQ(brelkEval(&interp, "set s a; set t T; set s \"$s b$t\"{c}"), BRELK_OK);
  EXPECT_STREQ(interp.result, "a bT{c}");
  EXPECT_EQ(var("s"), "a bT{c}");
  EXPECT_EQ(brelkEval(&interp, "set s x; set s $s$s; set s $s$s"), BRELK_OK);
  EXPECT_STREQ(interp.result, "xxxx");
  EXPECT_EQ(brelkEval(&interp, "set s a; set s \"$s b\"; clobber"), BRELK_OK);
  EXPECT_STREQ(interp.result, "a b");
  EXPECT_EQ(var("s"), "changed");
  EXPECT_EQ(brelkEval(&interp, "set s a; set s \"$s b\"; see; set s c"), BRELK_OK);
  EXPECT_EQ(seen_result, "a b");
  // A failing tail leaves the variable as it was.
  EXPECT_EQ(brelkEval(&interp, "set s a; set s \"$s b$nope\""), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "No such variable 'nope'");
  EXPECT_EQ(var("s"), "a");
  EXPECT_EQ(brelkEval(&interp, "set s \"$s c\"; set t \"$s!\""), BRELK_OK);
  EXPECT_STREQ(interp.result, "a c!");
  // Inside a procedure the result outlives the frame of the variable.
  EXPECT_EQ(brelkEval(&interp, "proc f {v} {set v \"$v y\"}; set r [f x]"), BRELK_OK);
  EXPECT_STREQ(interp.result, "x y");
  // A name that is not set's, and a missing variable, take the ordinary way.
  EXPECT_EQ(brelkEval(&interp, "puts $u \"$u x\""), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "No such variable 'u'");
  EXPECT_EQ(brelkEval(&interp, "set u \"$u x\""), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "No such variable 'u'");
  // Growing a value many times over keeps every piece.
  std::string expected;
  brelkSetVar(&interp, "s", "");
  for (int i = 0; i < 3000; ++i) expected += " w" + std::to_string(i);
  EXPECT_EQ(brelkEval(&interp, "set i 0; while {< $i 3000} {set s \"$s w$i\"; set i [+ $i 1]}"),
            BRELK_OK);
  EXPECT_EQ(var("s"), expected);
}

// Commands that change the result or a variable through the API, behind the
// evaluator's back.
int set_result_zero(brelkInterp *interp, int, char **, void *) {
  brelkSetResult(interp, "0");
  return BRELK_OK;
}

int set_n_to_40(brelkInterp *interp, int, char **, void *) {
  brelkSetVar(interp, "n", "40");
  return BRELK_OK;
}

// Integer results, and variables set from them, keep their integer and their
// length beside the text; every change of the text must renew or drop them.
TEST_F(Eval, KnownIntegersAndLengthsFollowTheText) {
  brelkRegisterCommand(&interp, "zero", set_result_zero, nullptr);
  brelkRegisterCommand(&interp, "forty", set_n_to_40, nullptr);
  const struct {
    const char *script;
    const char *result;
  } cases[] = {
      // Extended in place, a value reads as its new text.
      {"set d 3; set v 5; set v \"$v$d\"; + $v 0", "53"},
      {"set v {}; set v \"$v 7\"; + $v 0", "7"},
      {"proc f {x} {set x \"$x$x\"; + $x 0}; f [+ 1 1]", "22"},
      // A word of several parts reads as the joined text.
      {"set a 1; + $a$a 0", "11"},
      {"+ [+ 1 1][+ 2 2] 0", "24"},
      // Texts set through the API.
      {"if {+ 1 1; zero} {set r yes} else {set r no}", "no"},
      {"set n [+ 1 1]; forty; + $n 2", "42"},
      {"set t [+ 10 10]; set t [zero]x", "0x"},
      // The empty result of an empty substitution, after a longer one.
      {"set a [+ 100 1]; set t x[]y", "xy"},
      {"set s ab; set t [set s \"$s$s\"]x", "ababx"},
      // A variable kept from an ended call serves another name, or its own.
      {"proc g {ab} {+ $ab 0}; proc h {a} {+ $a 1}; g 5; h 7; h 8", "9"},
      // Integers written otherwise than a result would be.
      {"set v \" 12x\"; + $v 1", "13"},
      {"proc r {} {return 0012}; + [r] 0", "12"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(brelkEval(&interp, c.script), BRELK_OK) << c.script;
    EXPECT_STREQ(interp.result, c.result) << c.script;
  }
}

// The built-in commands' procedures, called through the API with plain
// strings, do what the same commands do in a script, where the evaluator
// hands them the words it built. Each call follows a script that leaves its
// result as a variable's value, which the call must neither see nor disturb.
TEST(Commands, ProceduresCalledDirectlyAgreeWithScripts) {
  const std::vector<std::vector<std::string>> cases = {
      {"set", "v", "12"},  {"set", "v", ""},
      {"set", "v"},        {"+", "9223372036854775807", "1"},
      {"-", "12abc", "s"}, {"*", "$", "3"},
      {"/", "-7", "2"},    {"/", "7", "0"},
      {"<=", "2", "2"},    {"!=", "1", "01"},
      {"+", "1"},          {"return", "x y"},
      {"return"},          {"return", "a", "b"},
      {"add", "4", "5"},   {"add", "4"},
  };
  const char *before = "proc add {a b} {+ $a $b}; set s ab; set s \"$s$s\"";
  for (const auto &words : cases) {
    std::string script = before;
    script += ";";
    for (const std::string &word : words) script += " {" + word + "}";
    brelkInterp viaScript;
    brelkInitInterp(&viaScript);
    brelkRegisterCoreCommands(&viaScript);
    int scriptCode = brelkEval(&viaScript, script.c_str());

    brelkInterp direct;
    brelkInitInterp(&direct);
    brelkRegisterCoreCommands(&direct);
    ASSERT_EQ(brelkEval(&direct, before), BRELK_OK);
    std::vector<std::string> copies = words;
    std::vector<char *> argv;
    for (std::string &word : copies) argv.push_back(word.data());
    brelkCommand *cmd = brelkGetCommand(&direct, argv[0]);
    ASSERT_NE(cmd, nullptr);
    int directCode = cmd->func(&direct, static_cast<int>(argv.size()), argv.data(), cmd->privData);

    EXPECT_EQ(directCode, scriptCode) << script;
    EXPECT_STREQ(direct.result, viaScript.result) << script;
    for (const char *name : {"v", "s"}) {
      brelkVar *a = brelkGetVar(&viaScript, name);
      brelkVar *b = brelkGetVar(&direct, name);
      ASSERT_EQ(a == nullptr, b == nullptr) << script << " " << name;
      if (a != nullptr) {
        EXPECT_STREQ(b->value, a->value) << script << " " << name;
      }
    }
    brelkFreeInterp(&viaScript);
    brelkFreeInterp(&direct);
  }
}

// More commands than the index has buckets: each is found, and a second
// definition of any of them is refused.
TEST_F(Eval, ManyCommandsAreFound) {
  constexpr int COUNT = 2000;
  for (int i = 0; i < COUNT; ++i) {
    std::string text = "proc p" + std::to_string(i) + " {} {return " + std::to_string(i) + "}";
    ASSERT_EQ(brelkEval(&interp, text.c_str()), BRELK_OK);
  }
  for (int i = 0; i < COUNT; i += 7) {
    std::string name = "p" + std::to_string(i);
    ASSERT_EQ(brelkEval(&interp, name.c_str()), BRELK_OK);
    EXPECT_EQ(std::string(interp.result), std::to_string(i));
    std::string again = "proc " + name + " {} {}";
    EXPECT_EQ(brelkEval(&interp, again.c_str()), BRELK_ERROR);
    EXPECT_EQ(std::string(interp.result), "Command '" + name + "' already defined");
  }
  EXPECT_EQ(brelkEval(&interp, "p2000"), BRELK_ERROR);
  EXPECT_STREQ(interp.result, "No such command 'p2000'");
}

// Commands found once by a compiled text are found anew in another interpreter.
TEST_F(Eval, CompiledTextServesEachInterpreter) {
  const char *text = "f";
  EXPECT_EQ(brelkEval(&interp, "proc f {} {return first}"), BRELK_OK);
  EXPECT_EQ(brelkEval(&interp, text), BRELK_OK);
  EXPECT_STREQ(interp.result, "first");
  brelkInterp other;
  brelkInitInterp(&other);
  EXPECT_EQ(brelkRegisterCommand(&other, "f", see_result, nullptr), BRELK_OK);
  brelkSetResult(&other, "kept");
  seen_result.clear();
  EXPECT_EQ(brelkEval(&other, text), BRELK_OK);
  EXPECT_EQ(seen_result, "");
  EXPECT_EQ(brelkEval(&interp, text), BRELK_OK);
  EXPECT_STREQ(interp.result, "first");
  brelkFreeInterp(&other);
}

}  // namespace
