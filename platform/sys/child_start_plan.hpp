// Inside the child start (platform/sys/child_start.hpp): the plan that the parent
// prepares and the child reads, the child's own steps, and what each way of
// starting provides. The build picks one way (platform/CMakeLists.txt): the
// clone3 start where it is written for the architecture
// (child_start_clone3*.cpp), the portable start elsewhere
// (child_start_portable.cpp).
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

// Code that runs in the child: a sanitizer's instrumentation would touch
// the parent thread's state from the child's small stack.
#define QUORVEL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

namespace quorvel::child_start_detail {

// glibc's _NSIG is one more than the last signal.
constexpr int LAST_SIGNAL = _NSIG - 1;
constexpr int SIGNAL_WORDS = (LAST_SIGNAL + 63) / 64;

// Signals as a plain bit set, signal n at bit n - 1; the child reads the
// words itself, as a member call would be instrumented.
struct SignalBits {
  uint64_t words[SIGNAL_WORDS] = {};

  void add(int signal) { words[(signal - 1) / 64] |= uint64_t{1} << ((signal - 1) % 64); }
};

// Everything the child reads, prepared by the parent in memory that the two
// share; the child writes only `error` and `failed_call`.
// NOTE: plain arrays and pointers: a call that reads them (std::array's
// operator[] is one at -O0) would be instrumented in a sanitized build.
struct ChildPlan {
  char* const* argv;
  char* const* envp;
  const char* const* candidates;  // paths to try in order, null-terminated
  int stdio[3];
  SignalBits to_default;  // signals whose disposition goes back to SIG_DFL
  // Every signal goes back to SIG_DFL: a start without CLONE_CLEAR_SIGHAND
  // leaves the parent's handlers in place until the exec.
  bool reset_every_signal = false;
  // Why the child ended before it ran the program: the errno and the call.
  int error = 0;
  const char* failed_call = nullptr;
  // The CPUs the program may run on, when the child started on fewer.
  const cpu_set_t* affinity = nullptr;
  // The scheduling policy the program runs with, when the parent thread's
  // own is not it.
  bool set_policy = false;
  int policy = 0;
  sched_param policy_param = {};
  // Ids to take on before the exec, when change_ids.
  bool change_ids = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  long group_count = 0;
  const char* working_dir = nullptr;
  bool new_session = false;
  bool dies_with_parent = false;
};

// Runs in the child on the parent's memory, with no handler of the parent's
// in place (CLONE_CLEAR_SIGHAND cleared them, or the parent blocked every
// signal before the clone), then runs the program or ends with status 127
// after filling in `error` and `failed_call`.
[[noreturn, gnu::visibility("hidden")]] void child_main(ChildPlan* plan);

// What the start built provides.

// A system call made in the child: its result, or -errno. It takes no lock,
// allocates nothing and is not instrumented by a sanitizer.
[[gnu::visibility("hidden")]] long child_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                                 long e = 0);

struct Cloned {
  long pid;          // or -errno
  const char* call;  // the system call that made (or failed to make) the child
};

// Starts a child that shares this memory and runs child_main(&plan) on a
// stack of this thread, which sleeps until the child has run the program or
// ended.
[[gnu::visibility("hidden")]] Cloned clone_child(ChildPlan& plan);

// While it lives, the calling thread blocks every signal: a start whose
// clone leaves the parent's handlers to the child holds one around it, so
// that none runs in the child before it resets them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked();
  ~AllSignalsBlocked();
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace quorvel::child_start_detail
