// Room on the stack for nested evaluations: which stack a frame lies on, the
// floor below which no evaluation goes, and, for the main thread under an
// address-space limit, growing its stack at once to what it may use.

#include "brelk_private.h"

#include <pthread.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace brelk::internal {

// The depth bound alone does not keep the stack safe: how much one level takes
// depends on the compiler and its options (a sanitizer build pads every frame)
// and on the stack the evaluation runs on. So evaluations also check that
// their frame lies above a floor: the lowest address of their stack plus a
// reserve, a quarter of the room below the frame of the evaluation that first
// ran on that stack and at least STACK_RESERVE_MIN. The frame is looked at
// every STACK_CHECK_LEVELS levels, so the reserve holds those levels (a few
// KiB each at most, in a sanitizer build), the command procedures they call
// and what failing cleanly takes.
//
// Which stack a frame lies on is decided by its address, at every look, so
// that a host may switch stacks between evaluations and within one: the
// stack the host stated (brelkSetEvalStack), else the thread's own as
// pthread_getattr_np tells it, else a stack nothing is known of, of which
// UNKNOWN_STACK_ROOM below the frame is assumed. For the main thread,
// pthread_getattr_np reads the stack limit (RLIMIT_STACK), but under an
// address-space limit (RLIMIT_AS) less than that may be mappable, and growing
// the stack past it would end the process with SIGSEGV; so the stack is grown
// at once to what it may use (commit_main_stack), and further down nothing is
// reached. Frame addresses are taken with __builtin_frame_address, which
// stays on the real stack even where a sanitizer keeps locals elsewhere.
constexpr size_t STACK_RESERVE_MIN = 32 * 1024;
constexpr size_t UNKNOWN_STACK_ROOM = 64 * 1024;
constexpr size_t STACK_PAGE = 4096;

// The calling thread's stack and its floor, found at its first evaluation on
// that stack (floor 0 before).
struct ThreadStack {
  bool looked;  // bounds holds what pthread_getattr_np told, or nothing (0, 0)
  StackBounds bounds;
  uintptr_t floor;
};
static thread_local ThreadStack thread_stack;

static bool lies_on(StackBounds stack, uintptr_t here) {
  return here >= stack.low && here < stack.high;
}

// The top of a thread's stack block may hold its thread-local storage, so the
// reserve is taken from what lies below the frame.
static uintptr_t floor_above(uintptr_t low, uintptr_t here) {
  uintptr_t room = here - low;
  return low + (room / 4 > STACK_RESERVE_MIN ? room / 4 : STACK_RESERVE_MIN);
}

static StackBounds find_thread_stack() {
  StackBounds bounds{0, 0};
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void *address;
  size_t size;
  if (pthread_attr_getstack(&attr, &address, &size) == 0) {
    bounds.low = reinterpret_cast<uintptr_t>(address);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attr);
  return bounds;
}

size_t mappable_bytes(size_t limit) {
  size_t low = 0;
  size_t high = limit / STACK_PAGE;
  while (low < high) {
    size_t pages = low + (high - low + 1) / 2;
    void *block = mmap(nullptr, pages * STACK_PAGE, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
      high = pages - 1;
    } else {
      munmap(block, pages * STACK_PAGE);
      low = pages;
    }
  }
  return low * STACK_PAGE;
}

// Grows the stack down to low by using it, a page at a time, so that every
// page is mapped in order below the last.
[[gnu::noinline]] static void grow_stack_to(uintptr_t low) {
  for (;;) {
    volatile char *block = static_cast<volatile char *>(__builtin_alloca(STACK_PAGE / 2));
    block[0] = 0;
    if (reinterpret_cast<uintptr_t>(block) < low + STACK_PAGE) return;
  }
}

// The main thread's stack grows as it is used, and under an address-space
// limit it may not grow as far as its limit says. It is grown now to what
// may be used of it, at most an eighth of the address space left (the rest
// is for the heap, of which a level of nesting, with its step of an error's
// trace, may take several times what it takes of the stack, the more so
// without the fast paths), and the pages grown are given back, the mapping staying: what the
// evaluations reach later then never needs more address space. Returns the
// new low end.
static uintptr_t commit_main_stack(uintptr_t low, uintptr_t here) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return low;
  size_t room = mappable_bytes(static_cast<size_t>(rl.rlim_cur)) / 8;
  uintptr_t top = here & ~uintptr_t{STACK_PAGE - 1};
  if (top - low > room) low = (top - room + STACK_PAGE - 1) & ~uintptr_t{STACK_PAGE - 1};
  grow_stack_to(low);
  // Well below this frame nothing is in use: grow_stack_to has returned.
  uintptr_t unused = top - 2 * STACK_RESERVE_MIN;
  if (unused > low) madvise(reinterpret_cast<void *>(low), unused - low, MADV_DONTNEED);
  return low;
}

static bool is_main_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// Where the frame at here lies, and the floor there.
[[gnu::noinline]] static void locate_stack(brelkInterpState *state, uintptr_t here) {
  if (lies_on(state->stated_stack, here)) {
    state->stack = state->stated_stack;
    state->stack_floor = floor_above(state->stack.low, here);
    return;
  }
  ThreadStack *thread = &thread_stack;
  if (!thread->looked) {
    thread->bounds = find_thread_stack();
    thread->looked = true;
  }
  if (lies_on(thread->bounds, here)) {
    if (thread->floor == 0) {
      if (is_main_thread()) thread->bounds.low = commit_main_stack(thread->bounds.low, here);
      thread->floor = floor_above(thread->bounds.low, here);
    }
    state->stack = thread->bounds;
    state->stack_floor = thread->floor;
    return;
  }
  state->stack = StackBounds{here > UNKNOWN_STACK_ROOM ? here - UNKNOWN_STACK_ROOM : 0, here + 1};
  state->stack_floor = state->stack.low + STACK_RESERVE_MIN;
}

// Kept out of line, so that enter_evaluation stays small.
[[gnu::noinline]] bool stack_has_room(brelkInterp *interp) {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  brelkInterpState *state = interp->state;
  if (!lies_on(state->stack, here)) locate_stack(state, here);
  return here >= state->stack_floor;
}

}  // namespace brelk::internal
