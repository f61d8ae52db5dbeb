// The clone3 start's assembly, one file per architecture that has it
// (child_start_clone3_x86_64.cpp, child_start_clone3_aarch64.cpp); each also
// defines child_syscall as the bare system call instruction.
#pragma once

#include "platform/sys/child_start_plan.hpp"

namespace quorvel::child_start_detail {

// Makes the clone system call `number` (clone3 or the legacy clone) with
// the first three arguments; the child starts on the stack that the
// arguments name and runs child_main(plan) there. Returns in the parent
// only: the child's pid, or -errno.
[[gnu::visibility("hidden")]] long clone_into_child_main(long number, long a, long b, long c, ChildPlan* plan);

}  // namespace quorvel::child_start_detail
