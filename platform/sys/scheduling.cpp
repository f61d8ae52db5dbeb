#include "platform/sys/scheduling.hpp"

namespace quorvel {
namespace {

// The calling thread's policy from before it took the batch one.
thread_local std::optional<ChildPolicy> policy_before;

}  // namespace

Status schedule_as_batch() {
  ChildPolicy before{.policy = ::sched_getscheduler(0), .param = {}};
  if (before.policy < 0) return fail(Error::from_syscall("sched_getscheduler"));
  if (::sched_getparam(0, &before.param) != 0) return fail(Error::from_syscall("sched_getparam"));
  // SCHED_BATCH takes priority 0; pid 0 is the calling thread.
  const sched_param param{};
  if (::sched_setscheduler(0, SCHED_BATCH, &param) != 0) return fail(Error::from_syscall("sched_setscheduler"));
  policy_before = before;
  return {};
}

std::optional<ChildPolicy> children_policy() { return policy_before; }

}  // namespace quorvel
