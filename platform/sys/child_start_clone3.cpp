// The measured start: clone3 with CLONE_VM, CLONE_VFORK and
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

#include "platform/sys/child_start_clone3.hpp"
#include "platform/sys/child_start_plan.hpp"

namespace quorvel::child_start_detail {
namespace {

// The child's stack: the child runs only child_main, which makes system
// calls and nothing else.
constexpr size_t CHILD_STACK_SIZE = 4096;

// The clone call that this system takes, learnt at the first start that
// needed it and kept, so that later starts go straight to it.
// NOTE: a seccomp filter may refuse clone3 with ENOSYS, as systemd's
// RestrictNamespaces= and container runtimes do, and kernels before 5.5
// refuse CLONE_CLEAR_SIGHAND with EINVAL; the legacy clone follows.
enum class CloneCall : uint8_t { Clone3, Clone };
// Relaxed: a stale value only costs one refused call.
std::atomic<CloneCall> clone_call{CloneCall::Clone3};

}  // namespace

Cloned clone_child(ChildPlan& plan) {
  // NOTE: the parent is suspended until the child has run the program or
  // ended (CLONE_VFORK), so its own stack serves as the child's.
  alignas(16) std::array<std::byte, CHILD_STACK_SIZE> stack;
  const auto stack_base = reinterpret_cast<uintptr_t>(stack.data());
  CloneCall call = clone_call.load(std::memory_order_relaxed);
  if (call == CloneCall::Clone3) {
    clone_args args{};
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND;
    args.exit_signal = SIGCHLD;
    args.stack = stack_base;
    args.stack_size = stack.size();
    const long pid = clone_into_child_main(SYS_clone3, reinterpret_cast<long>(&args), CLONE_ARGS_SIZE_VER0, 0, &plan);
    if (pid != -ENOSYS && pid != -EINVAL) return {pid, "clone3"};
    clone_call.store(call = CloneCall::Clone, std::memory_order_relaxed);
  }
  // NOTE: the clone3 start needs no block: the kernel clears the handlers
  // in the child as it makes it.
  const AllSignalsBlocked blocked;
  plan.reset_every_signal = true;
  // The stack's top, as stacks grow down on both architectures.
  const auto stack_top = static_cast<long>(stack_base + stack.size());
  constexpr long FLAGS = CLONE_VM | CLONE_VFORK | SIGCHLD;
  return {clone_into_child_main(SYS_clone, FLAGS, stack_top, 0, &plan), "clone"};
}

}  // namespace quorvel::child_start_detail
