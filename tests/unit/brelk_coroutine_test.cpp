// Evaluations on a stack the host made itself (a coroutine's, here through
// makecontext on a block of the heap), stated to the interpreter or not: a
// runaway recursion there ends with the nesting error, and evaluations on the
// thread's own stack and on the coroutine's alternate without false errors.
#include <gtest/gtest.h>
#include <ucontext.h>

#include <cstdlib>
#include <string>

#include "brelk.h"

namespace {

constexpr char TOO_DEEP[] = "Too many nested evaluations (infinite recursion?)";

// A coroutine that evaluates one text each time it is resumed.
struct Coroutine {
  ucontext_t host;
  ucontext_t self;
  brelkInterp *interp;
  const char *text;
  int code;
  std::string result;
  bool ended;
};

// The one coroutine of the test running now: makecontext passes only ints.
Coroutine *running;

void coroutine_body() {
  Coroutine *co = running;
  while (!co->ended) {
    co->code = brelkEval(co->interp, co->text);
    co->result = co->interp->result;
    swapcontext(&co->self, &co->host);
  }
  swapcontext(&co->self, &co->host);
}

// A small stack on the heap: a sanitizer build's frames are larger, so it gets more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t COROUTINE_STACK = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t COROUTINE_STACK = 1024 * 1024;
#else
constexpr size_t COROUTINE_STACK = 128 * 1024;
#endif
#else
constexpr size_t COROUTINE_STACK = 128 * 1024;
#endif

struct CoroutineStack {
  void *block = std::malloc(COROUTINE_STACK);
  ~CoroutineStack() { std::free(block); }
};

void start(Coroutine *co, brelkInterp *interp, void *stack) {
  co->interp = interp;
  co->ended = false;
  getcontext(&co->self);
  co->self.uc_stack.ss_sp = stack;
  co->self.uc_stack.ss_size = COROUTINE_STACK;
  co->self.uc_link = nullptr;
  makecontext(&co->self, coroutine_body, 0);
}

int eval_on(Coroutine *co, const char *text) {
  co->text = text;
  running = co;
  swapcontext(&co->host, &co->self);
  return co->code;
}

void finish(Coroutine *co) {
  co->ended = true;
  running = co;
  swapcontext(&co->host, &co->self);
}

constexpr char RECURSE[] = "proc down {n} {if {> $n 0} {down [- $n 1]}; return ok}";

// What the stack tests run, with the coroutine's stack stated or not; text
// nests on the coroutine as deep as the room there allows in every build.
void alternate(bool stated, const char *text) {
  CoroutineStack stack;
  ASSERT_NE(stack.block, nullptr);
  brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  if (stated) brelkSetEvalStack(&interp, stack.block, COROUTINE_STACK);
  ASSERT_EQ(brelkEval(&interp, RECURSE), BRELK_OK);
  ASSERT_EQ(brelkEval(&interp, "proc f {} {f}"), BRELK_OK);
  Coroutine co;
  start(&co, &interp, stack.block);
  // The thread's stack first, then the coroutine's, and back, several times.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(brelkEval(&interp, "down 20"), BRELK_OK) << interp.result;
    EXPECT_STREQ(interp.result, "ok");
    EXPECT_EQ(eval_on(&co, text), BRELK_OK) << co.result;
    EXPECT_EQ(co.result, "ok");
    EXPECT_EQ(eval_on(&co, "f"), BRELK_ERROR);
    EXPECT_EQ(co.result, TOO_DEEP);
    EXPECT_EQ(brelkEval(&interp, "set a [down 20]"), BRELK_OK) << interp.result;
    EXPECT_STREQ(interp.result, "ok");
  }
  finish(&co);
  brelkFreeInterp(&interp);
}

TEST(Coroutine, StatedStackBoundsRecursionAndAlternatesWithTheThreadsStack) {
  alternate(true, "down 20");
}

// Unstated, 64 KiB below the first frame on the coroutine are assumed.
TEST(Coroutine, UnstatedStackBoundsRecursionAndAlternatesWithTheThreadsStack) {
  alternate(false, "down 2");
}

// The coroutine first, then the thread: the floor of one is not taken for the other.
TEST(Coroutine, StatedStackFirstThenTheThreadsStack) {
  CoroutineStack stack;
  ASSERT_NE(stack.block, nullptr);
  brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  brelkSetEvalStack(&interp, stack.block, COROUTINE_STACK);
  ASSERT_EQ(brelkEval(&interp, RECURSE), BRELK_OK);
  Coroutine co;
  start(&co, &interp, stack.block);
  EXPECT_EQ(eval_on(&co, "down 20"), BRELK_OK) << co.result;
  EXPECT_EQ(brelkEval(&interp, "down 200"), BRELK_OK) << interp.result;
  EXPECT_EQ(eval_on(&co, "down 20"), BRELK_OK) << co.result;
  finish(&co);
  // Forgotten, the stack counts as unknown again, and the thread's stays right.
  brelkSetEvalStack(&interp, nullptr, 0);
  EXPECT_EQ(brelkEval(&interp, "down 200"), BRELK_OK) << interp.result;
  brelkFreeInterp(&interp);
}

}  // namespace
