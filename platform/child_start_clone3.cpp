// The measured start: clone3 with CLONE_VM, CLONE_VFORK, CLONE_PIDFD and
// CLONE_CLEAR_SIGHAND on a stack of the calling thread, as musl's
// posix_spawn starts children; the legacy clone where clone3 is refused.
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/child_start_clone3.hpp"
#include "platform/child_start_plan.hpp"

namespace quorvel::child_start_detail {
namespace {

// The child's stack: the child runs only child_main, which makes system
// calls and nothing else.
constexpr size_t CHILD_STACK_SIZE = 4096;

// NOTE: a seccomp filter may refuse clone3 with ENOSYS, as systemd's
// RestrictNamespaces= and container runtimes do, and kernels before 5.5
// refuse CLONE_CLEAR_SIGHAND with EINVAL; the start then uses clone.
// Remembered once seen, so later starts do not try clone3 again.
std::atomic<bool> clone3_refused{false};

}  // namespace

Cloned clone_child(ChildPlan& plan, int& pidfd) {
  // NOTE: the parent is suspended until the child has run the program or
  // ended (CLONE_VFORK), so its own stack serves as the child's.
  alignas(16) std::array<std::byte, CHILD_STACK_SIZE> stack;
  const auto stack_base = reinterpret_cast<uintptr_t>(stack.data());
  // Relaxed: a stale value only costs one refused clone3.
  if (!clone3_refused.load(std::memory_order_relaxed)) {
    clone_args args{};
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_CLEAR_SIGHAND;
    args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    args.stack = stack_base;
    args.stack_size = stack.size();
    const long pid = clone_into_child_main(SYS_clone3, reinterpret_cast<long>(&args), CLONE_ARGS_SIZE_VER0, 0, &plan);
    if (pid != -ENOSYS && pid != -EINVAL) return {pid, "clone3"};
    clone3_refused.store(true, std::memory_order_relaxed);
  }
  plan.reset_every_signal = true;
  // The stack's top, as stacks grow down on both architectures.
  const auto stack_top = static_cast<long>(stack_base + stack.size());
  return {clone_into_child_main(SYS_clone, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, stack_top,
                                reinterpret_cast<long>(&pidfd), &plan),
          "clone"};
}

}  // namespace quorvel::child_start_detail
