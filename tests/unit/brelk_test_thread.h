// Runs a piece of a test on a thread with a stack of a given size, for the
// tests that nest evaluations as deep as the interpreter allows (a sanitizer
// build needs more than the main thread's stack for that) or that try the
// stack guard on small stacks.
#ifndef BRELK_TEST_THREAD_H
#define BRELK_TEST_THREAD_H

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

// Enough for the deepest nesting in any build.
constexpr size_t LARGE_STACK = size_t{512} << 20;

template <typename Body>
void run_on_thread(size_t stackSize, Body body) {
  struct Call {
    static void *start(void *arg) {
      (*static_cast<Body *>(arg))();
      return nullptr;
    }
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackSize), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, Call::start, &body), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

#endif
