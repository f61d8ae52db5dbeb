#include "platform/child_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/eintr.hpp"

#if !defined(__x86_64__)
#error "the child start is written for x86-64 (its system calls are made directly)"
#endif

namespace quorvel {
namespace {

// The child's stack: the child runs only child_main, which makes system
// calls and nothing else.
constexpr size_t CHILD_STACK_SIZE = 4096;

// The kernel's struct sigaction for rt_sigaction(2) on x86-64.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr long KERNEL_SIGSET_SIZE = sizeof(uint64_t);
constexpr int LAST_SIGNAL = 64;

constexpr uint64_t signal_bit(int signal) { return uint64_t{1} << (signal - 1); }

// Everything the child reads, prepared by the parent in memory that the two
// share; the child writes only `error` and `failed_call`.
struct ChildPlan {
  char* const* argv;
  char* const* envp;
  const char* const* candidates;  // paths to try in order, null-terminated
  int stdio[3];                   // NOTE: a plain array: std::array's operator[] is a call, instrumented, at -O0
  uint64_t to_default;            // signals whose disposition goes back to SIG_DFL
  // Why the child ended before it ran the program: the errno and the call.
  int error;
  const char* failed_call;
  // The CPUs the program may run on, when the child started on fewer.
  const cpu_set_t* affinity = nullptr;
  // Ids to take on before the exec; null keeps the service's.
  const Credentials* as_user = nullptr;
  const gid_t* groups = nullptr;  // as_user's groups, read without a call
  long group_count = 0;
  const char* working_dir = nullptr;
  bool new_session = false;
};

// The child makes its system calls here, not through libc: it shares the
// parent thread's errno, a lazily bound PLT entry would run the dynamic
// linker on this small stack, and sanitizers intercept libc's wrappers.
[[gnu::always_inline]] inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void fail_in_child(ChildPlan* plan,
                                                                                               const char* call,
                                                                                               long error) {
  plan->error = static_cast<int>(-error);
  plan->failed_call = call;
  raw_syscall(SYS_exit, 127);
  __builtin_unreachable();
}

// Runs in the child on the parent's memory, all signals blocked (the
// parent blocked them before the clone). Only system calls: nothing here may
// take a lock, allocate or touch the parent thread's state.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void child_main(ChildPlan* plan) {
  long r = 0;
  for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
    if (((plan->to_default >> (signal - 1)) & 1) == 0) continue;
    const KernelSigaction default_action = {SIG_DFL, 0, nullptr, 0};
    r = raw_syscall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&default_action), 0, KERNEL_SIGSET_SIZE);
    if (r < 0) fail_in_child(plan, "rt_sigaction", r);
  }
  if (plan->new_session) {
    if ((r = raw_syscall(SYS_setsid)) < 0) fail_in_child(plan, "setsid", r);
  } else if ((r = raw_syscall(SYS_setpgid, 0, 0)) < 0) {
    fail_in_child(plan, "setpgid", r);
  }
  // Every descriptor of ours is close-on-exec already; this also covers one
  // that the service inherited without the flag. Where the kernel lacks
  // the call, the service's own flags still hold, so a failure is ignored.
  raw_syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int target = 0; target < 3; ++target) {
    const int source = plan->stdio[target];
    if (source < 0) continue;
    // dup3 refuses a descriptor onto itself; then it only needs to outlive
    // the exec.
    r = source == target ? raw_syscall(SYS_fcntl, target, F_SETFD, 0) : raw_syscall(SYS_dup3, source, target, 0);
    if (r < 0) fail_in_child(plan, "dup3", r);
  }
  // NOTE: this fails only when the CPUs allowed changed since the parent
  // read them; the program then runs on the parent's CPU alone, which
  // costs at most speed, rather than not at all.
  if (plan->affinity != nullptr) {
    raw_syscall(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), reinterpret_cast<long>(plan->affinity));
  }
  // NOTE: raw calls, not glibc's setresuid: glibc's wrappers make every
  // thread of the process change ids too, and this child shares the
  // parent's memory and thread list bookkeeping.
  if (const Credentials* user = plan->as_user; user != nullptr) {
    r = raw_syscall(SYS_setgroups, plan->group_count, reinterpret_cast<long>(plan->groups));
    if (r < 0) fail_in_child(plan, "setgroups", r);
    if ((r = raw_syscall(SYS_setresgid, user->gid, user->gid, user->gid)) < 0) fail_in_child(plan, "setresgid", r);
    if ((r = raw_syscall(SYS_setresuid, user->uid, user->uid, user->uid)) < 0) fail_in_child(plan, "setresuid", r);
  }
  if (plan->working_dir != nullptr) {
    if ((r = raw_syscall(SYS_chdir, reinterpret_cast<long>(plan->working_dir))) < 0) fail_in_child(plan, "chdir", r);
  }
  const uint64_t no_signals = 0;
  r = raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&no_signals), 0, KERNEL_SIGSET_SIZE);
  if (r < 0) fail_in_child(plan, "rt_sigprocmask", r);

  // execvp's rules: go on past a candidate that is missing or not reachable,
  // remember one that was not executable, stop at any other error.
  bool saw_eacces = false;
  long last = -ENOENT;
  for (const char* const* path = plan->candidates; *path != nullptr; ++path) {
    last = raw_syscall(SYS_execve, reinterpret_cast<long>(*path), reinterpret_cast<long>(plan->argv),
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

// Makes the clone system call `number` with the first three arguments; the
// child starts on the stack that the arguments name and runs child_main(plan)
// there. Returns in the parent only: the child's pid, or -errno.
__attribute__((noinline)) long clone_into_child_main(long number, long a, long b, long c, ChildPlan* plan) {
  long result;
  register long r10 asm("r10") = 0;  // legacy clone: no child tid
  register long r8 asm("r8") = 0;    // legacy clone: no tls
  register ChildPlan* r12 asm("r12") = plan;
  register void (*r13)(ChildPlan*) asm("r13") = &child_main;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child, at the top of its own stack (16-byte aligned).
      "xor %%ebp, %%ebp\n\t"
      "mov %%r12, %%rdi\n\t"
      "call *%%r13\n\t"
      "hlt\n"
      "1:"
      : "=a"(result)
      : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r12), "r"(r13)
      : "rcx", "r11", "memory");
  return result;
}

// The signals whose disposition is not the default in this process: those
// ignored, which every child would otherwise inherit (a service started with
// SIGHUP ignored), and those caught, which the legacy clone cannot clear.
// NOTE: read once, at the first start, to keep the sweep off every start: a
// disposition changed later would not be reset. The service changes none
// after its start-up, which is over before it starts any child.
uint64_t signals_not_at_default() {
  static const uint64_t changed = [] {
    uint64_t set = 0;
    for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
      KernelSigaction action{};
      if (::syscall(SYS_rt_sigaction, signal, nullptr, &action, KERNEL_SIGSET_SIZE) != 0) continue;
      if (action.handler != SIG_DFL) set |= signal_bit(signal);
    }
    return set;
  }();
  return changed;
}

// NOTE: a seccomp filter may refuse clone3 with ENOSYS, as systemd's
// RestrictNamespaces= and container runtimes do, and kernels before 5.5
// refuse CLONE_CLEAR_SIGHAND with EINVAL; the start then uses clone.
// Remembered once seen, so later starts do not try clone3 again.
std::atomic<bool> clone3_refused{false};

// The child's pid and pidfd, or -errno.
long clone_child(ChildPlan& plan, std::span<std::byte> stack, int& pidfd) {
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
    if (pid != -ENOSYS && pid != -EINVAL) return pid;
    clone3_refused.store(true, std::memory_order_relaxed);
  }
  return clone_into_child_main(SYS_clone, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                               static_cast<long>(stack_base + stack.size()), reinterpret_cast<long>(&pidfd), &plan);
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
  for (size_t at = 0; at < buffer.size(); at = buffer.find('\0', at) + 1) pointers.push_back(buffer.data() + at);
  pointers.push_back(nullptr);
  return pointers;
}

// The null-terminated pointer array that execve wants; points into `texts`.
// NOTE: execve does not write through these pointers.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Narrows the calling thread to the CPU it runs on, so that a child cloned
// now starts there: the thread sleeps until the child has run the program,
// so that CPU is free, while the kernel would otherwise put the new child on
// an idle CPU elsewhere, which must first be woken. `wide` receives the
// thread's CPUs; false when they could not be read or narrowed.
// NOTE: the end-to-end benchmark shows the gain (bench/README.md): a start
// on a woken CPU took about twice as long.
bool narrow_to_this_cpu(cpu_set_t& wide) {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof wide, &wide) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace

Result<StartedChild> start_child(const ChildStart& start) {
  const std::string candidates = search_candidates(start.argv.front());
  const std::vector<const char*> candidate_list = split_at_nuls(candidates);
  const std::vector<char*> argv = c_strings(start.argv);
  const std::vector<char*> envp = c_strings(start.env);
  ChildPlan plan = {
      .argv = argv.data(),
      .envp = envp.data(),
      .candidates = candidate_list.data(),
      .stdio = {start.stdio[0], start.stdio[1], start.stdio[2]},
      .to_default = signal_bit(SIGPIPE) | signals_not_at_default(),
      .error = 0,
      .failed_call = nullptr,
      .as_user = start.as_user,
      .groups = start.as_user != nullptr ? start.as_user->groups.data() : nullptr,
      .group_count = start.as_user != nullptr ? static_cast<long>(start.as_user->groups.size()) : 0,
      .working_dir = start.working_dir,
      .new_session = start.new_session,
  };
  // NOTE: the parent is suspended until the child has run the program or
  // ended (CLONE_VFORK), so its own stack serves as the child's.
  alignas(16) std::array<std::byte, CHILD_STACK_SIZE> stack;
  int pidfd = -1;

  // Every signal blocked, so none reaches the child before its dispositions
  // are reset; the thread's own mask comes back at once.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  // The child gives the program the thread's own CPUs back before the exec.
  cpu_set_t wide;
  const bool narrowed = narrow_to_this_cpu(wide);
  if (narrowed) plan.affinity = &wide;
  const long pid = clone_child(plan, stack, pidfd);
  if (narrowed) static_cast<void>(::sched_setaffinity(0, sizeof wide, &wide));
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  if (pid < 0) {
    const bool legacy = clone3_refused.load(std::memory_order_relaxed);
    return fail(Error::from_syscall(legacy ? "clone" : "clone3", static_cast<int>(-pid)));
  }
  UniqueFd owned_pidfd(pidfd);
  if (plan.error != 0) {
    int status = 0;
    // The child has ended (the parent resumes only then): this is brief.
    static_cast<void>(retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(pid), &status, 0); }));
    return fail(Error::from_syscall(plan.failed_call, plan.error));
  }
  return StartedChild{static_cast<pid_t>(pid), std::move(owned_pidfd)};
}

}  // namespace quorvel
