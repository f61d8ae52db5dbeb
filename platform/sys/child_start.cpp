#include "platform/sys/child_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/child_start_plan.hpp"
#include "platform/sys/eintr.hpp"
#include "platform/sys/scheduling.hpp"

namespace quorvel {
namespace child_start_detail {
namespace {

// The kernel's sigset_t: one bit per signal.
constexpr long KERNEL_SIGSET_SIZE = _NSIG / 8;
// Read by the kernel as its own struct sigaction, which on every
// architecture is smaller than glibc's: all zeros is SIG_DFL, no flags and an
// empty mask, whatever the kernel's layout.
const struct sigaction DEFAULT_ACTION = {};
const sigset_t NO_SIGNALS = {};

// 32-bit arm and x86 have calls with 16-bit ids under the plain names.
#if defined(SYS_setresuid32)
constexpr long SETGROUPS = SYS_setgroups32;
constexpr long SETRESGID = SYS_setresgid32;
constexpr long SETRESUID = SYS_setresuid32;
#else
constexpr long SETGROUPS = SYS_setgroups;
constexpr long SETRESGID = SYS_setresgid;
constexpr long SETRESUID = SYS_setresuid;
#endif

[[noreturn]] QUORVEL_CHILD_CODE void fail_in_child(ChildPlan* plan, const char* call, long error) {
  plan->error = static_cast<int>(-error);
  plan->failed_call = call;
  child_syscall(SYS_exit, 127);
  __builtin_unreachable();
}

QUORVEL_CHILD_CODE long set_default_action(int signal) {
#if defined(__sparc__)
  // sparc's rt_sigaction takes a restorer before the set's size.
  return child_syscall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&DEFAULT_ACTION), 0, 0, KERNEL_SIGSET_SIZE);
#else
  return child_syscall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&DEFAULT_ACTION), 0, KERNEL_SIGSET_SIZE);
#endif
}

}  // namespace

// Only system calls: nothing here may take a lock, allocate or touch the
// parent thread's state.
QUORVEL_CHILD_CODE void child_main(ChildPlan* plan) {
  long r = 0;
  for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
    const bool marked = ((plan->to_default.words[(signal - 1) / 64] >> ((signal - 1) % 64)) & 1) != 0;
    // The kernel refuses any change to the two signals that cannot be caught.
    const bool settable = signal != SIGKILL && signal != SIGSTOP;
    if (!marked && !(plan->reset_every_signal && settable)) continue;
    if ((r = set_default_action(signal)) < 0) fail_in_child(plan, "rt_sigaction", r);
  }
  if (plan->new_session) {
    if ((r = child_syscall(SYS_setsid)) < 0) fail_in_child(plan, "setsid", r);
  } else if ((r = child_syscall(SYS_setpgid, 0, 0)) < 0) {
    fail_in_child(plan, "setpgid", r);
  }
  for (int target = 0; target < 3; ++target) {
    const int source = plan->stdio[target];
    if (source < 0) continue;
    // dup3 refuses a descriptor onto itself; then it only needs to outlive
    // the exec.
    r = source == target ? child_syscall(SYS_fcntl, target, F_SETFD, 0) : child_syscall(SYS_dup3, source, target, 0);
    if (r < 0) fail_in_child(plan, "dup3", r);
  }
  // NOTE: closed now, not at the exec: the copy of the table holds the pipe
  // ends of every other request in flight, and a pipe's reader sees its end
  // only once every copy of the writing end is gone. Every descriptor of
  // ours is close-on-exec as well, so where the kernel lacks the call the
  // flags still keep them from the program and a failure is ignored.
  child_syscall(SYS_close_range, 3, ~0U, 0);
  // NOTE: this fails only when the CPUs allowed changed since the parent
  // read them; the program then runs on the parent's CPU alone, which
  // costs at most speed, rather than not at all.
  if (plan->affinity != nullptr) {
    child_syscall(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), reinterpret_cast<long>(plan->affinity));
  }
  // NOTE: best effort, as the parent's own change was: refused, the program
  // only keeps the parent thread's policy.
  if (plan->set_policy) {
    child_syscall(SYS_sched_setscheduler, 0, plan->policy, reinterpret_cast<long>(&plan->policy_param));
  }
  // NOTE: system calls, not glibc's setresuid: glibc's wrappers make every
  // thread of the process change ids too, and this child shares the
  // parent's memory and thread list bookkeeping.
  if (plan->change_ids) {
    if ((r = child_syscall(SETGROUPS, plan->group_count, reinterpret_cast<long>(plan->groups))) < 0) {
      fail_in_child(plan, "setgroups", r);
    }
    if ((r = child_syscall(SETRESGID, plan->gid, plan->gid, plan->gid)) < 0) fail_in_child(plan, "setresgid", r);
    if ((r = child_syscall(SETRESUID, plan->uid, plan->uid, plan->uid)) < 0) fail_in_child(plan, "setresuid", r);
  }
  // NOTE: best effort: a refusal (a system call filter) leaves the program
  // to end by itself, as it would without.
  if (plan->dies_with_parent) child_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (plan->working_dir != nullptr) {
    if ((r = child_syscall(SYS_chdir, reinterpret_cast<long>(plan->working_dir))) < 0) fail_in_child(plan, "chdir", r);
  }
  r = child_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&NO_SIGNALS), 0, KERNEL_SIGSET_SIZE);
  if (r < 0) fail_in_child(plan, "rt_sigprocmask", r);

  // execvp's rules: go on past a candidate that is missing or not reachable,
  // remember one that was not executable, stop at any other error.
  bool saw_eacces = false;
  long last = -ENOENT;
  for (const char* const* path = plan->candidates; *path != nullptr; ++path) {
    last = child_syscall(SYS_execve, reinterpret_cast<long>(*path), reinterpret_cast<long>(plan->argv),
                         reinterpret_cast<long>(plan->envp));
    switch (-last) {
      case EACCES: saw_eacces = true; break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT: break;
      default: fail_in_child(plan, "execve", last);
    }
  }
  fail_in_child(plan, "execve", saw_eacces ? -EACCES : last);
}

AllSignalsBlocked::AllSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

AllSignalsBlocked::~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace child_start_detail

namespace {

using child_start_detail::ChildPlan;
using child_start_detail::LAST_SIGNAL;
using child_start_detail::SignalBits;

// The signals that this process ignores, which every child would otherwise
// inherit through the exec (a service started with SIGHUP ignored). Caught
// ones need no sweep: the start clears them (CLONE_CLEAR_SIGHAND) or the
// child resets every signal.
// NOTE: read once, at the first start, to keep the sweep off every start: a
// signal ignored later would stay ignored in children. The service ignores
// none after its start-up, which is over before it starts any child.
SignalBits signals_ignored() {
  static const SignalBits ignored = [] {
    SignalBits set;
    for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
      struct sigaction action = {};
      if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) set.add(signal);
    }
    return set;
  }();
  return ignored;
}

// Appends `directory`/`program` and a NUL; an empty directory is the
// current one.
void add_candidate(std::string& candidates, std::string_view directory, std::string_view program) {
  candidates += directory;
  if (!directory.empty()) candidates += '/';
  candidates += program;
  candidates += '\0';
}

// Where execvp would look for `program`, in order, as one buffer of
// NUL-terminated paths: the program itself when it names a path, else each
// entry of the service's PATH (glibc's default path when there is none).
std::string search_candidates(std::string_view program) {
  std::string candidates;
  if (program.empty()) return candidates;
  if (program.find('/') != std::string_view::npos) {
    add_candidate(candidates, {}, program);
    return candidates;
  }
  const char* path = ::getenv("PATH");
  const std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  const size_t count = std::ranges::count(directories, ':') + 1;
  candidates.reserve(directories.size() + count * (program.size() + 2));
  for (size_t at = 0;;) {
    const size_t end = std::min(directories.find(':', at), directories.size());
    add_candidate(candidates, directories.substr(at, end - at), program);
    if (end == directories.size()) return candidates;
    at = end + 1;
  }
}

// The null-terminated pointer array that the child walks; points into
// `buffer`, a run of NUL-terminated texts.
std::vector<const char*> split_at_nuls(const std::string& buffer) {
  std::vector<const char*> pointers;
  pointers.reserve(std::ranges::count(buffer, '\0') + 1);
  for (size_t at = 0; at < buffer.size(); at = buffer.find('\0', at) + 1) pointers.push_back(buffer.data() + at);
  pointers.push_back(nullptr);
  return pointers;
}

// Starts under way in this process: while another is, the CPUs are busy
// enough that the kernel's own placement of a new child finds one free.
std::atomic<unsigned> starts_in_flight{0};

// Narrows the calling thread to the CPU it runs on, so that a child cloned
// now starts there: the thread sleeps until the child has run the program,
// so that CPU is free, while the kernel would otherwise put the new child on
// an idle CPU elsewhere, which must first be woken. `wide` receives the
// thread's CPUs; false when they could not be read or narrowed.
// NOTE: the end-to-end benchmark shows the gain (bench/README.md): a start
// on a woken CPU took about twice as long. Under load it is the other way
// round: the child then waits on a busy CPU for its parent's, so a start
// is narrowed only while it is the only one.
bool narrow_to_this_cpu(cpu_set_t& wide) {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof wide, &wide) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// Reaps child `pid`, which has ended or been killed: this is brief.
void reap(pid_t pid) {
  int status = 0;
  static_cast<void>(retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }));
}

}  // namespace

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  // NOTE: execve does not write through these pointers.
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

Result<pid_t> start_child(const ChildStart& start) {
  const std::string candidates = search_candidates(start.argv.front());
  const std::vector<const char*> candidate_list = split_at_nuls(candidates);
  const std::vector<char*> argv = c_strings(start.argv);
  ChildPlan plan = {
      .argv = argv.data(),
      .envp = start.envp,
      .candidates = candidate_list.data(),
      .stdio = {start.stdio[0], start.stdio[1], start.stdio[2]},
      .to_default = signals_ignored(),
      .working_dir = start.working_dir,
      .new_session = start.new_session,
      .dies_with_parent = start.dies_with_parent,
  };
  plan.to_default.add(SIGPIPE);
  if (const std::optional<ChildPolicy> policy = children_policy()) {
    plan.set_policy = true;
    plan.policy = policy->policy;
    plan.policy_param = policy->param;
  }
  if (const Credentials* user = start.as_user; user != nullptr) {
    plan.change_ids = true;
    plan.uid = user->uid;
    plan.gid = user->gid;
    plan.groups = user->groups.data();
    plan.group_count = static_cast<long>(user->groups.size());
  }

  // The child gives the program the thread's own CPUs back before the exec.
  cpu_set_t wide;
  const bool alone = starts_in_flight.fetch_add(1, std::memory_order_relaxed) == 0;
  const bool narrowed = alone && narrow_to_this_cpu(wide);
  if (narrowed) plan.affinity = &wide;
  const child_start_detail::Cloned cloned = child_start_detail::clone_child(plan);
  if (narrowed) static_cast<void>(::sched_setaffinity(0, sizeof wide, &wide));
  starts_in_flight.fetch_sub(1, std::memory_order_relaxed);

  if (cloned.pid < 0) return fail(Error::from_syscall(cloned.call, static_cast<int>(-cloned.pid)));
  const auto pid = static_cast<pid_t>(cloned.pid);
  if (plan.error != 0) {
    reap(pid);
    return fail(Error::from_syscall(plan.failed_call, plan.error));
  }
  return pid;
}

}  // namespace quorvel
