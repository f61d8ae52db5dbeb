// The calling thread's scheduling policy.
//
//   QV_TRY(schedule_as_batch());  // on each worker thread, at its start
#pragma once

#include <sched.h>

#include <optional>

#include "platform/base/error.hpp"

namespace quorvel {

// sched_setscheduler(2) of the calling thread to SCHED_BATCH: a wake-up of
// the thread no longer preempts the task running on its CPU, so a child it
// waits for runs on to its end instead of handing the CPU back at each
// write and close. The thread still gets its fair share. Its children get
// its policy from before (start_child asks children_policy). Fails with the
// OS error of sched_setscheduler (EPERM under a system call filter that
// refuses it).
[[nodiscard]] Status schedule_as_batch();

// The policy that a child of the calling thread takes before its exec: the
// thread's own from before schedule_as_batch, or nothing when the thread
// never changed it (the child then keeps what it inherits).
struct ChildPolicy {
  int policy;
  sched_param param;
};
[[nodiscard]] std::optional<ChildPolicy> children_policy();

}  // namespace quorvel
