// Interpreters on threads: several at once share nothing, and the nesting
// bound follows the stack of whichever thread evaluates.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "brelk_private.h"
#include "brelk_test_thread.h"

// Under ThreadSanitizer a deep C++ call stack costs memory out of proportion:
// each time a thread's history moves on to a new block it records the whole
// call stack again, so a recursion as deep as a large stack allows takes
// gigabytes. This build keeps its recursions to small stacks; the tests of
// large stacks run in every other build, where nothing but the threads differs.
#if defined(__SANITIZE_THREAD__)
#define BRELK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRELK_TSAN 1
#endif
#endif

namespace {

#ifdef BRELK_TSAN
constexpr bool UNDER_TSAN = true;
#else
constexpr bool UNDER_TSAN = false;
#endif

constexpr char MSG_TOO_DEEP[] = "Too many nested evaluations (infinite recursion?)";

// The host's command of each interpreter adds to its own private total.
int add_to_total(brelkInterp *interp, int argc, char **argv, void *privData) {
  if (argc != 2) return brelkArityErr(interp, argv[0]);
  *static_cast<long *>(privData) += atol(argv[1]);
  return BRELK_OK;
}

// What one thread does with an interpreter of its own: procedures, loops,
// long values and many distinct texts (which fill and empty the script
// cache), all of whose outcomes depend on the thread's number.
struct Worker {
  int id;
  std::atomic<int> *ready;
  int threads;
  std::string failure;
  long total = 0;

  void check(const std::string &script, int code, const std::string &result, brelkInterp *interp) {
    int got = brelkEval(interp, script.c_str());
    if (got != code || result != interp->result) {
      failure = script + " gave [" + std::to_string(got) + "] " + interp->result;
    }
  }

  void run() {
    brelkInterp interp;
    brelkInitInterp(&interp);
    brelkRegisterCoreCommands(&interp);
    brelkRegisterCommand(&interp, "add", add_to_total, &total);
    // All threads evaluate at the same time.
    ready->fetch_add(1);
    while (ready->load() < threads) {
    }
    std::string n = std::to_string(id);
    check("proc fib {n} {if {< $n 2} {return $n}; + [fib [- $n 1]] [fib [- $n 2]]}", BRELK_OK, "",
          &interp);
    check("fib " + std::to_string(10 + id % 5), BRELK_OK,
          std::to_string(std::vector<int>{55, 89, 144, 233, 377}[id % 5]), &interp);
    check("set i 0; set s {}; while {< $i 200} {set s \"$s " + n + "\"; set i [+ $i 1]}; + $i 0",
          BRELK_OK, "200", &interp);
    for (int k = 0; k < 300 && failure.empty(); ++k) {
      std::string name = "p" + n + "_" + std::to_string(k);
      check("proc " + name + " {x} {add $x; + $x " + std::to_string(k) + "}; " + name + " " + n,
            BRELK_OK, std::to_string(id + k), &interp);
    }
    check("nope" + n, BRELK_ERROR, "No such command 'nope" + n + "'", &interp);
    check("proc f {} {f}; f", BRELK_ERROR, MSG_TOO_DEEP, &interp);
    brelkVar *s = brelkGetVar(&interp, "s");
    if (failure.empty() && (s == nullptr || strlen(s->value) != 200 * (n.size() + 1))) {
      failure = "s has the wrong length";
    }
    brelkFreeInterp(&interp);
  }
};

TEST(Threads, InterpretersRunAtOnceIndependently) {
  constexpr int THREADS = 6;
  std::atomic<int> ready{0};
  std::vector<Worker> workers;
  for (int id = 0; id < THREADS; ++id) workers.push_back(Worker{id, &ready, THREADS, "", 0});
  std::vector<pthread_t> threads(THREADS);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Each runaway recursion then ends at its own thread's stack floor.
  pthread_attr_setstacksize(&attr, UNDER_TSAN ? 512u << 10 : 64u << 20);
  for (int id = 0; id < THREADS; ++id) {
    ASSERT_EQ(pthread_create(
                  &threads[id], &attr,
                  [](void *w) -> void * {
                    static_cast<Worker *>(w)->run();
                    return nullptr;
                  },
                  &workers[id]),
              0);
  }
  pthread_attr_destroy(&attr);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  for (const Worker &w : workers) {
    EXPECT_EQ(w.failure, "") << "thread " << w.id;
    long expected = 0;
    for (int k = 0; k < 300; ++k) expected += w.id;
    EXPECT_EQ(w.total, expected) << "thread " << w.id;
  }
}

// Evaluates itself once more at every level, counting the levels reached.
int nest_again(brelkInterp *interp, int, char **argv, void *privData) {
  ++*static_cast<int *>(privData);
  return brelkEval(interp, argv[0]);
}

struct Runaway {
  int code;
  std::string result;
  int levels;  // of the host's own recursion through nest
  int after;   // code of a plain evaluation afterwards
};

// A runaway recursion through procedures and one through a host command,
// then an ordinary evaluation, all on the calling thread.
Runaway recurse_without_end() {
  brelkInterp interp;
  brelkInitInterp(&interp);
  brelkRegisterCoreCommands(&interp);
  Runaway outcome;
  outcome.levels = 0;
  brelkRegisterCommand(&interp, "nest", nest_again, &outcome.levels);
  outcome.code = brelkEval(&interp, "proc f {} {f}; f");
  outcome.result = interp.result;
  int nested = brelkEval(&interp, "nest");
  if (nested != BRELK_ERROR || outcome.result != interp.result) outcome.code = nested;
  outcome.after = brelkEval(&interp, "set a [+ 1 2]");
  brelkFreeInterp(&interp);
  return outcome;
}

// Whatever stack a host's thread has, a runaway recursion ends with the
// nesting error. On a stack too small for the guard's reserve every
// evaluation fails so; on the others the interpreter stays usable.
TEST(Threads, RunawayRecursionFailsOnEveryStackSize) {
  for (size_t kib : {32, 48, 64, 128, 256, 1024, 8192}) {
    if (UNDER_TSAN && kib > 256) break;
    Runaway outcome{};
    run_on_thread(kib * 1024, [&] { outcome = recurse_without_end(); });
    EXPECT_EQ(outcome.code, BRELK_ERROR) << kib << " KiB";
    EXPECT_EQ(outcome.result, MSG_TOO_DEEP) << kib << " KiB";
    if (kib < 64) continue;
    EXPECT_EQ(outcome.after, BRELK_OK) << kib << " KiB";
    EXPECT_GT(outcome.levels, 0) << kib << " KiB";
  }
}

// A stack large enough for the bound lets the full depth be reached.
TEST(Threads, LargeStackReachesTheFullDepth) {
  if (UNDER_TSAN) GTEST_SKIP() << "the full depth is reached in the builds without ThreadSanitizer";
  Runaway outcome{};
  run_on_thread(LARGE_STACK, [&] { outcome = recurse_without_end(); });
  EXPECT_EQ(outcome.result, MSG_TOO_DEEP);
  EXPECT_EQ(outcome.levels, brelk::internal::MAX_EVAL_DEPTH);
}

}  // namespace
