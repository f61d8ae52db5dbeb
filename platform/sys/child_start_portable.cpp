// The portable start, for an architecture without a clone3 start of its own
// (or a build with QUORVEL_PORTABLE_CHILD_START): glibc's clone with
// CLONE_VM and CLONE_VFORK on a stack of the calling thread, as
// glibc's posix_spawn starts children; the child's system calls go through
// libc's syscall().
// NOTE: not vfork: ThreadSanitizer turns vfork into fork, and a forked child
// could not report why it failed through the memory it shares with the
// parent.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "platform/sys/child_start_plan.hpp"

// glibc's clone under the name that exports it too.
// NOTE: not clone: ThreadSanitizer intercepts that and runs its fork
// bookkeeping in the child, which with CLONE_VM rewrites the parent's.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace quorvel::child_start_detail {
namespace {

// The child's stack.
// NOTE: larger than the clone3 start's: in a program linked without
// -z now (a sanitized build), the dynamic linker binds libc's syscall() at
// the child's first call, on this stack, and saves the vector registers
// there.
constexpr size_t CHILD_STACK_SIZE = 16384;

QUORVEL_CHILD_CODE int run_child_main(void* plan) { child_main(static_cast<ChildPlan*>(plan)); }

}  // namespace

// NOTE: errno is the parent thread's, as the child runs with its thread
// pointer; the parent is suspended meanwhile.
QUORVEL_CHILD_CODE long child_syscall(long number, long a, long b, long c, long d, long e) {
  const long result = ::syscall(number, a, b, c, d, e);
  return result == -1 ? -errno : result;
}

Cloned clone_child(ChildPlan& plan) {
  // NOTE: the parent is suspended until the child has run the program or
  // ended (CLONE_VFORK), so its own stack serves as the child's.
  alignas(16) std::array<std::byte, CHILD_STACK_SIZE> stack;
#if defined(__hppa__)
  void* const stack_start = stack.data();  // hppa's stacks grow up
#else
  void* const stack_start = stack.data() + stack.size();
#endif
  const AllSignalsBlocked blocked;
  plan.reset_every_signal = true;
  constexpr int FLAGS = CLONE_VM | CLONE_VFORK | SIGCHLD;
  const int pid = __clone(run_child_main, stack_start, FLAGS, &plan);
  return {pid < 0 ? -errno : pid, "clone"};
}

}  // namespace quorvel::child_start_detail
