#include "platform/sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::children_of_this_process;
using testing::FakeAnswer;
using testing::FakeInput;
using testing::FakeToolbox;
using testing::live_members_of_group;

// Bounds every run here, so that a fault shows as a failure, not a hang.
constexpr auto TEST_BOUND = 10s;

Command shell(std::string script, Stdio in, Stdio out, Stdio err) {
  return Command{.argv = {"sh", "-c", std::move(script)}, .env = {}, .in = in, .out = out, .err = err};
}

// `command` with `input` for its input pipe.
Command fed(Command command, std::string_view input) {
  command.input = as_bytes(input);
  return command;
}

FinishOptions capture_all(Deadline deadline = Deadline::after(TEST_BOUND)) {
  return FinishOptions{.stdout_limit = SIZE_MAX, .stderr_limit = SIZE_MAX, .deadline = deadline};
}

FinishedChild run(const Command& command, const FinishOptions& options) {
  Result<Child> child = spawn_child(command);
  EXPECT_TRUE(child) << child.error().log_form();
  if (!child) return {};
  Result<FinishedChild> finished = finish_child(*child, options);
  EXPECT_TRUE(finished) << finished.error().log_form();
  return finished ? std::move(*finished) : FinishedChild{};
}

std::string text(const CapturedStream& stream) { return std::string(as_text(stream.kept)); }

// Waits until child `pid`, a `sleep`, sleeps.
// NOTE: a start returns as soon as the child's exec has replaced its memory,
// a moment before the kernel closes its close-on-exec descriptors, and the
// program's loader then opens libraries of its own for a while. Its state
// tells, not its system call: under an emulator the child is the machine's
// own sleep, whose call numbers are not this test's.
void wait_until_sleeping(pid_t pid) {
  const auto bound = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const std::string stat = testing::read_file(str_cat("/proc/", pid, "/stat"));
    const size_t name_end = stat.rfind(") ");
    const size_t name_start = stat.find(" (") + 2;
    if (name_end != std::string::npos && stat.substr(name_start, name_end - name_start) == "sleep" &&
        stat.compare(name_end + 2, 1, "S") == 0) {
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), bound) << "not sleeping: " << stat;
    std::this_thread::sleep_for(1ms);
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  // As in the service: a write to a closed pipe fails instead of killing us.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{}) << "a child was left"; }
};

// Each argument reaches the program as it is: no shell splits or expands it.
TEST_F(ProcessTest, ArgumentsArriveUnchanged) {
  const FinishedChild done = run({.argv = {"printf", "[%s]", "a b", "$HOME;|&`x`'\"", "", "*"},
                                  .env = {},
                                  .in = Stdio::Null,
                                  .out = Stdio::Pipe,
                                  .err = Stdio::Inherit},
                                 capture_all());
  EXPECT_TRUE(done.status.success()) << describe(done.status);
  EXPECT_EQ(text(done.out), "[a b][$HOME;|&`x`'\"][][*]");
}

// The search follows execvp: each PATH entry in order, an empty entry for
// the current folder, a name with a '/' taken as a path; ENOENT when found
// nowhere, EACCES when only a file that may not be run was found, ENOEXEC
// for a file of no executable format (not handed to a shell), and no
// process left behind by a failed start.
TEST_F(ProcessTest, SearchPathFollowsExecvp) {
  testing::TempDir folder;
  const std::filesystem::path bin = folder.path / "bin";
  const std::filesystem::path locked = folder.path / "locked";
  for (const auto& dir : {bin, locked}) std::filesystem::create_directory(dir);
  const auto add = [](const std::filesystem::path& path, std::string_view text, std::filesystem::perms mode) {
    testing::write_file(path, text);
    std::filesystem::permissions(path, mode);
  };
  const auto exec = std::filesystem::perms(0755);
  add(bin / "tool", "#!/bin/sh\nprintf bin\n", exec);
  add(locked / "tool", "#!/bin/sh\nprintf locked\n", std::filesystem::perms(0644));
  add(locked / "only-locked", "#!/bin/sh\n", std::filesystem::perms(0644));
  add(bin / "no-format", "printf script\n", exec);
  const std::string path_before = ::getenv("PATH");
  const std::string missing = (folder.path / "missing").string();
  const struct {
    std::string path, program;
    std::optional<int> error;  // else the program ran and printed `out`
    std::string out;
  } cases[] = {
      {str_cat(missing, ":", bin.string()), "tool", std::nullopt, "bin"},
      {str_cat(locked.string(), ":", bin.string()), "tool", std::nullopt, "bin"},
      {str_cat(missing, ":", locked.string()), "only-locked", EACCES, ""},
      {str_cat(missing, ":", bin.string()), "quorvel-no-such-program", ENOENT, ""},
      {bin.string(), "no-format", ENOEXEC, ""},
      {bin.string(), "", ENOENT, ""},
      {missing, (bin / "tool").string(), std::nullopt, "bin"},
      {str_cat(missing, "::"), "tool", ENOENT, ""},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    Result<Child> child =
        spawn_child({.argv = {c.program}, .env = {}, .in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Inherit});
    ::setenv("PATH", path_before.c_str(), 1);
    if (c.error) {
      ASSERT_FALSE(child) << c.program;
      EXPECT_TRUE(child.error().is_os(*c.error)) << c.program << ": " << child.error().debug_form();
      EXPECT_EQ(child.error().syscall, "execve");
      EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{}) << c.program;
      continue;
    }
    ASSERT_TRUE(child) << c.program << ": " << child.error().log_form();
    Result<FinishedChild> done = finish_child(*child, capture_all());
    ASSERT_TRUE(done);
    EXPECT_EQ(text(done->out), c.out) << c.program;
  }
}

// The program starts with an empty signal mask, SIGPIPE at its default, no
// handler and a process group of its own, whatever the calling thread
// blocks; and the calling thread's own mask is the same afterwards.
TEST_F(ProcessTest, ChildStartsWithCleanSignalsAndOwnGroup) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGTERM);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  ::signal(SIGUSR1, [](int) {});
  sigset_t mask_before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

  Result<Child> child = spawn_child(shell("exec sleep 30", Stdio::Null, Stdio::Null, Stdio::Inherit));
  sigset_t mask_after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  ::signal(SIGUSR1, SIG_DFL);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(child) << child.error().log_form();
  wait_until_sleeping(child->pid.get());

  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(sigismember(&mask_after, signal), sigismember(&mask_before, signal)) << "signal " << signal;
  }
  std::map<std::string, std::string> status;
  std::istringstream lines(testing::read_file(str_cat("/proc/", child->pid.get(), "/status")));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos) status[line.substr(0, colon)] = line.substr(std::min(line.size(), colon + 2));
  }
  EXPECT_EQ(status["SigBlk"], "0000000000000000");
  EXPECT_EQ(status["SigIgn"], "0000000000000000");
  EXPECT_EQ(status["SigCgt"], "0000000000000000");
  EXPECT_EQ(::getpgid(child->pid.get()), child->pid.get());
}

// The program may run on the CPUs of the thread that started it, although
// the child starts on that thread's CPU alone; the thread keeps its CPUs.
TEST_F(ProcessTest, ChildRunsOnTheThreadsCpus) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  // Two CPUs where there are: a set that is neither one CPU nor all of them.
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (size_t i = cpus.size() > 2 ? 1 : 0; i < std::min<size_t>(cpus.size(), 3); ++i) CPU_SET(cpus[i], &chosen);
  std::thread([&] {
    ASSERT_EQ(::sched_setaffinity(0, sizeof chosen, &chosen), 0);
    Result<Child> child = spawn_child(shell("exec sleep 30", Stdio::Null, Stdio::Null, Stdio::Inherit));
    ASSERT_TRUE(child) << child.error().log_form();
    wait_until_sleeping(child->pid.get());
    cpu_set_t of_thread;
    ASSERT_EQ(::sched_getaffinity(0, sizeof of_thread, &of_thread), 0);
    EXPECT_TRUE(CPU_EQUAL(&of_thread, &chosen));
    cpu_set_t of_child;
    ASSERT_EQ(::sched_getaffinity(child->pid.get(), sizeof of_child, &of_child), 0);
    EXPECT_TRUE(CPU_EQUAL(&of_child, &chosen)) << "the child may run on " << CPU_COUNT(&of_child) << " CPUs";
  }).join();
}

// Sends SIGUSR1 to every child of thread `tid` until `stop`, so that some
// arrive while a child is between its start and its exec.
void signal_children_of(pid_t tid, const std::atomic<bool>& stop, std::atomic<int>& sent) {
  const std::string children = str_cat("/proc/", ::getpid(), "/task/", tid, "/children");
  while (!stop.load()) {
    std::istringstream pids(testing::read_file(children));
    for (pid_t pid = 0; pids >> pid;) {
      if (::kill(pid, SIGUSR1) == 0) sent.fetch_add(1);
    }
  }
}

std::atomic<int> handler_runs_elsewhere{0};
pid_t handler_owner = 0;

// Counts the runs of this handler in any process but this one. Only
// async-signal-safe calls: it may run in a child on the start's stack.
void count_foreign_run(int) {
  if (::getpid() != handler_owner) handler_runs_elsewhere.fetch_add(1);
}

// Starts a missing program along a long search path while another thread
// signals each new child: the service's handler never runs in a child
// (the child gets SIGUSR1's default action and dies of it). Returns how
// many children died of the signal before they ran anything.
int start_children_under_fire() {
  handler_owner = ::getpid();
  handler_runs_elsewhere = 0;
  ::signal(SIGUSR1, count_foreign_run);
  std::string long_path;
  for (int i = 0; i < 2000; ++i) long_path += str_cat(i == 0 ? "" : ":", "/quorvel-missing/", i);
  const std::string path_before = ::getenv("PATH");
  ::setenv("PATH", long_path.c_str(), 1);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::jthread sniper(signal_children_of, static_cast<pid_t>(::gettid()), std::cref(stop), std::ref(sent));
  int killed_early = 0;
  for (int i = 0; i < 200 && killed_early < 20; ++i) {
    Result<Child> child =
        spawn_child({.argv = {"quorvel-no-such-program"}, .env = {}, .in = Stdio::Null, .out = Stdio::Null});
    if (child)
      killed_early += child->pid.reap().value().signal() == SIGUSR1;
    else
      EXPECT_TRUE(child.error().is_os(ENOENT)) << child.error().log_form();
  }
  stop = true;
  sniper.join();
  ::setenv("PATH", path_before.c_str(), 1);
  ::signal(SIGUSR1, SIG_DFL);
  return killed_early;
}

TEST_F(ProcessTest, NoHandlerOfOursRunsInAChild) {
  EXPECT_GT(start_children_under_fire(), 0) << "no signal arrived before an exec: the test proves nothing";
  EXPECT_EQ(handler_runs_elsewhere.load(), 0);
}

// Refuses clone3 with ENOSYS, as systemd's RestrictNamespaces= does, then
// starts children; exits 0 when each start kept its guarantees.
[[noreturn]] void start_where_clone3_is_refused() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {.len = std::size(filter), .filter = filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(2);
  }
  if (::syscall(__NR_clone3, nullptr, 0) != -1 || errno != ENOSYS) ::_exit(3);
  ::signal(SIGPIPE, SIG_IGN);
  // A first start before the handler is in place: the start must not rely
  // on what it saw then.
  Result<Child> first = spawn_child(shell("exit 0", Stdio::Null, Stdio::Null, Stdio::Inherit));
  if (!first || !first->pid.reap()) ::_exit(8);
  if (start_children_under_fire() == 0) ::_exit(4);
  if (handler_runs_elsewhere.load() != 0) ::_exit(5);
  // Its output ends before it does: finish_child waits on its pidfd.
  Result<Child> child =
      spawn_child(shell("printf ok; exec >&-; sleep 0.2; exit 7", Stdio::Null, Stdio::Pipe, Stdio::Inherit));
  if (!child) ::_exit(6);
  Result<FinishedChild> done = finish_child(*child, capture_all());
  ::_exit(done && done->status.exit_code() == 7 && !done->timed_out && text(done->out) == "ok" ? 0 : 7);
}

// Where clone3 is refused (a seccomp filter, or a kernel before 5.5),
// children still start, with the same guarantees.
TEST(ProcessDeathTest, StartsWhereClone3IsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_where_clone3_is_refused(), ::testing::ExitedWithCode(0), "");
}

// Ignores SIGHUP, as a service started from nohup inherits it, then starts
// a child; exits 0 when the child's SIGHUP is back at its default.
[[noreturn]] void start_with_sighup_ignored() {
  ::signal(SIGHUP, SIG_IGN);
  Result<Child> child = spawn_child(shell("grep ^SigIgn: /proc/self/status", Stdio::Null, Stdio::Pipe, Stdio::Inherit));
  if (!child) ::_exit(2);
  Result<FinishedChild> done = finish_child(*child, capture_all());
  ::_exit(done && text(done->out) == "SigIgn:\t0000000000000000\n" ? 0 : 3);
}

// A signal that the service inherited ignored is not ignored in its children.
TEST(ProcessDeathTest, InheritedIgnoredSignalIsResetInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_with_sighup_ignored(), ::testing::ExitedWithCode(0), "");
}

// The lines of /proc/self/status that say who the shell runs as, where and
// in which session, from inside the child.
constexpr const char* WHO_AM_I =
    "grep -E '^(Uid|Gid|Groups|CapEff):' /proc/self/status; pwd; "
    "read -r stat < /proc/self/stat; set -- ${stat#*) }; echo \"pid=$$ session=$4\"";

// A child started for a user runs with that user's uid, gid and groups in
// full, no capability left, in the directory and session asked for.
TEST_F(ProcessTest, ChildRunsAsTheUserAskedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
  testing::TempDir home;
  ASSERT_EQ(::chown(home.path.c_str(), 1000, 1000), 0);
  Command command = shell(WHO_AM_I, Stdio::Null, Stdio::Pipe, Stdio::Pipe);
  command.as_user = Credentials{.uid = 1000, .gid = 1001, .groups = {1002, 1003}};
  command.working_dir = home.path;
  command.new_session = true;

  Result<Child> child = spawn_child(command);
  ASSERT_TRUE(child) << child.error().log_form();
  const pid_t pid = child->pid.get();
  Result<FinishedChild> done = finish_child(*child, capture_all());
  ASSERT_TRUE(done) << done.error().log_form();
  EXPECT_TRUE(done->status.success()) << text(done->err);
  EXPECT_EQ(text(done->out), str_cat("Uid:\t1000\t1000\t1000\t1000\nGid:\t1001\t1001\t1001\t1001\n",
                                     "Groups:\t1002 1003 \nCapEff:\t0000000000000000\n", home.path.string(), "\n",
                                     "pid=", pid, " session=", pid, "\n"));
}

// Drops to uid 1000, then asks for a child as uid 2000; exits 0 when the
// start fails with EPERM and no child ran.
[[noreturn]] void start_as_another_user_without_rights() {
  if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) ::_exit(2);
  Command command = shell("exit 0", Stdio::Null, Stdio::Null, Stdio::Inherit);
  command.as_user = Credentials{.uid = 2000, .gid = 2000};
  Result<Child> child = spawn_child(command);
  if (child) ::_exit(3);
  ::_exit(child.error().is_os(EPERM) && children_of_this_process().empty() ? 0 : 4);
}

// Without the right to change ids the start fails; the program never runs
// with the service's ids instead.
TEST(ProcessDeathTest, StartAsAnotherUserFailsWithoutTheRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 1000 first";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_as_another_user_without_rights(), ::testing::ExitedWithCode(0), "");
}

// A hundred starts at once from as many threads as there are CPUs, each
// feeding and reading its child: every run is whole and nothing is left.
TEST_F(ProcessTest, ConcurrentStartsStayApart) {
  constexpr int STARTS = 100;
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::latch go(threads);
  std::atomic<int> next{0};
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = next++; i < STARTS; i = next++) {
          const std::string input = str_cat("run ", i);
          Result<Child> child = spawn_child(
              fed({.argv = {"cat"}, .env = {}, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Inherit}, input));
          if (!child) continue;
          Result<FinishedChild> done = finish_child(*child, capture_all());
          if (done && done->status.success() && text(done->out) == input) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), STARTS);
}

// A variable set for the child replaces or adds to the inherited ones there,
// and only there.
TEST_F(ProcessTest, EnvironmentSetOnChildAlone) {
  ::setenv("QV_REPLACED", "parent", 1);
  ::setenv("QV_KEPT", "kept", 1);
  const FinishedChild done = run({.argv = {"sh", "-c", "printf '%s,%s,%s' \"$QV_REPLACED\" \"$QV_ADDED\" \"$QV_KEPT\""},
                                  .env = {{"QV_REPLACED", "child"}, {"QV_ADDED", "added"}},
                                  .in = Stdio::Null,
                                  .out = Stdio::Pipe,
                                  .err = Stdio::Inherit},
                                 capture_all());
  EXPECT_EQ(text(done.out), "child,added,kept");
  EXPECT_STREQ(::getenv("QV_REPLACED"), "parent");
  EXPECT_EQ(::getenv("QV_ADDED"), nullptr);
  ::unsetenv("QV_REPLACED");
  ::unsetenv("QV_KEPT");
}

// Each standard stream goes where it was asked to: the null device, a pipe,
// or the service's own stream.
TEST_F(ProcessTest, StreamsWiredAsChosen) {
  const auto link = [](pid_t pid, int fd) {
    return std::filesystem::read_symlink(str_cat("/proc/", pid, "/fd/", fd)).string();
  };
  const struct {
    Stdio mode;
    std::string expected_in, expected_out;  // prefixes of the link targets
  } cases[] = {
      {Stdio::Null, "/dev/null", "/dev/null"},
      {Stdio::Pipe, "pipe:[", "pipe:["},
      {Stdio::Inherit, link(::getpid(), 0), link(::getpid(), 1)},
  };
  for (const auto& c : cases) {
    Result<Child> child = spawn_child({.argv = {"sleep", "30"}, .in = c.mode, .out = c.mode, .err = c.mode});
    ASSERT_TRUE(child);
    wait_until_sleeping(child->pid.get());
    EXPECT_TRUE(link(child->pid.get(), 0).starts_with(c.expected_in)) << link(child->pid.get(), 0);
    EXPECT_TRUE(link(child->pid.get(), 1).starts_with(c.expected_out)) << link(child->pid.get(), 1);
    // Nothing of ours but the three streams: no pipe end, pidfd or
    // /dev/null descriptor of the start leaks into the program.
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator(str_cat("/proc/", child->pid.get(), "/fd"))) {
      fds.push_back(entry.path().filename().string());
    }
    std::ranges::sort(fds);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(child->stdin_pipe.valid(), c.mode == Stdio::Pipe);
    EXPECT_EQ(child->stdout_pipe.valid(), c.mode == Stdio::Pipe);
    EXPECT_EQ(child->stderr_pipe.valid(), c.mode == Stdio::Pipe);
  }
}

// Input is written while output is read: a child that echoes more than a
// pipe holds does not deadlock against us.
TEST_F(ProcessTest, InputAndOutputFlowTogether) {
  std::string input(1 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  const FinishedChild done =
      run(fed({.argv = {"cat"}, .env = {}, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Inherit}, input),
          capture_all());
  EXPECT_FALSE(done.timed_out);
  EXPECT_TRUE(done.input_written);
  EXPECT_TRUE(done.status.success()) << describe(done.status);
  EXPECT_EQ(text(done.out), input);
}

// A child that fills stderr before it writes stdout is not stalled by us
// waiting on stdout.
TEST_F(ProcessTest, StderrDoesNotStallStdout) {
  const FinishedChild done =
      run(shell("head -c 300000 /dev/zero >&2; printf done", Stdio::Null, Stdio::Pipe, Stdio::Pipe), capture_all());
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(text(done.out), "done");
  EXPECT_EQ(done.err.total_size, 300000u);
}

// Only the first `limit` bytes of each stream are kept; the rest is drained
// (the child is not blocked) and counted.
TEST_F(ProcessTest, CaptureKeepsAtMostTheLimit) {
  const FinishedChild done = run(shell("seq 1 200000; printf 'abcdef' >&2", Stdio::Null, Stdio::Pipe, Stdio::Pipe),
                                 {.stdout_limit = 10, .stderr_limit = 3, .deadline = Deadline::after(TEST_BOUND)});
  EXPECT_TRUE(done.status.success()) << describe(done.status);
  EXPECT_EQ(text(done.out), "1\n2\n3\n4\n5\n");
  EXPECT_EQ(done.out.total_size, 1288895u);  // bytes of `seq 1 200000`
  EXPECT_EQ(text(done.err), "abc");
  EXPECT_EQ(done.err.total_size, 6u);
  // The bytes dropped pass through no more room than one read's.
  EXPECT_LE(done.out.kept.capacity(), 10u + 64 * 1024);
}

// A buffer handed in for stdout holds the output of a child that writes,
// in the buffer's own storage, and stays with the caller when the child
// writes nothing.
TEST_F(ProcessTest, StdoutStorageIsTakenOnlyByAChildThatWrites) {
  Bytes storage;
  storage.reserve(1 << 20);
  const std::byte* const block = storage.data();
  FinishOptions options = capture_all();
  options.stdout_storage = &storage;
  const FinishedChild silent = run(shell("true", Stdio::Null, Stdio::Pipe, Stdio::Pipe), options);
  EXPECT_TRUE(silent.out.kept.empty());
  EXPECT_EQ(storage.data(), block);
  const FinishedChild writes = run(shell("printf abc", Stdio::Null, Stdio::Pipe, Stdio::Pipe), options);
  EXPECT_EQ(text(writes.out), "abc");
  EXPECT_EQ(writes.out.kept.data(), block);
}

// A pipe widens for a large input, up to 1 MiB, but always holds less than
// the input (so a reader that closes early still fails the write), and it
// never narrows.
TEST_F(ProcessTest, PipeWidensForLargeInput) {
  const struct {
    size_t bytes;
    int expected_size;
  } cases[] = {{10, 65536},      {65536, 65536},    {131072, 65536},          {131073, 131072},
               {700000, 524288}, {1 << 20, 524288}, {(1 << 20) + 1, 1048576}, {8 << 20, 1048576}};
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd read_end(fds[0]);
    const UniqueFd write_end(fds[1]);
    widen_pipe_for(write_end.get(), c.bytes);
    EXPECT_EQ(::fcntl(write_end.get(), F_GETPIPE_SZ), c.expected_size) << c.bytes;
  }
}

// An input that the new pipe holds is in it, with its end, before the child
// starts; of a larger one the pipe's fill is, and finish_child writes the
// rest. No input leaves the pipe to the caller until finish_child closes it.
TEST_F(ProcessTest, InputGoesInBeforeTheStart) {
  const std::string large(1 << 20, 'x');
  const struct {
    std::string_view input;
    bool pipe_left_open;
  } cases[] = {{"", true}, {"small", false}, {large, true}};
  for (const auto& c : cases) {
    Result<Child> child = spawn_child(
        fed({.argv = {"wc", "-c"}, .env = {}, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Inherit}, c.input));
    ASSERT_TRUE(child) << child.error().log_form();
    EXPECT_EQ(child->stdin_pipe.valid(), c.pipe_left_open) << c.input.size();
    EXPECT_EQ(child->input_left.empty(), c.input.size() < large.size()) << c.input.size();
    Result<FinishedChild> done = finish_child(*child, capture_all());
    ASSERT_TRUE(done) << done.error().log_form();
    EXPECT_TRUE(done->input_written);
    EXPECT_EQ(text(done->out), str_cat(c.input.size(), "\n"));
  }
}

// Whether the child hangs while we write, while we read or after both, the
// deadline kills and reaps it (TearDown checks that nothing is left).
TEST_F(ProcessTest, DeadlineKillsAndReaps) {
  const std::string input(1 << 20, 'x');
  const struct {
    std::string_view phase;
    Command command;
  } cases[] = {
      {"writing", fed(shell("exec sleep 30", Stdio::Pipe, Stdio::Null, Stdio::Inherit), input)},
      {"reading", shell("exec sleep 30", Stdio::Null, Stdio::Pipe, Stdio::Pipe)},
      {"waiting", shell("exec >&- 2>&-; exec sleep 30", Stdio::Null, Stdio::Pipe, Stdio::Pipe)},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const FinishedChild done = run(c.command, capture_all(Deadline::after(200ms)));
    EXPECT_TRUE(done.timed_out) << c.phase;
    EXPECT_EQ(done.status.signal(), SIGKILL) << c.phase << ": " << describe(done.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.phase;
  }
}

// A child that closes its input early makes the write fail with EPIPE (not a
// SIGPIPE for us); it is then killed and reaped rather than waited for.
TEST_F(ProcessTest, InputWriteFailureKillsTheChild) {
  const std::string input(1 << 20, 'x');
  const FinishedChild done =
      run(fed(shell("exec 0<&-; exec sleep 30", Stdio::Pipe, Stdio::Null, Stdio::Inherit), input), capture_all());
  ASSERT_FALSE(done.input_written);
  EXPECT_TRUE(done.input_written.error().is_os(EPIPE)) << done.input_written.error().log_form();
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.status.signal(), SIGKILL) << describe(done.status);
}

// The child gets SIGPIPE's default action back although we ignore it, and
// the wait status names how each child ended.
TEST_F(ProcessTest, WaitStatusAndSignalDefaults) {
  const struct {
    std::string script;
    std::optional<int> exit_code, signal;
    std::string_view rendering;
  } cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"kill -PIPE $$", std::nullopt, SIGPIPE, "signal: 13 (SIGPIPE)"},
      {"kill -KILL $$", std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    const FinishedChild done = run(shell(c.script, Stdio::Null, Stdio::Null, Stdio::Inherit), capture_all());
    EXPECT_EQ(done.status.exit_code(), c.exit_code) << c.script;
    EXPECT_EQ(done.status.signal(), c.signal) << c.script;
    EXPECT_EQ(done.status.success(), c.exit_code == 0) << c.script;
    EXPECT_EQ(describe(done.status), c.rendering);
  }
}

// Our pipe ends are close-on-exec: a second child does not inherit the
// first one's input pipe, so the first still sees end of file when we close it.
TEST_F(ProcessTest, PipesAreNotInheritedByOtherChildren) {
  Result<Child> first =
      spawn_child({.argv = {"cat"}, .env = {}, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Inherit});
  ASSERT_TRUE(first);
  Result<Child> second = spawn_child(shell("exec sleep 30", Stdio::Null, Stdio::Null, Stdio::Inherit));
  ASSERT_TRUE(second);
  ASSERT_TRUE(write_all(first->stdin_pipe.get(), as_bytes(std::string_view("ping"))));
  first->stdin_pipe.reset();
  Result<FinishedChild> done = finish_child(*first, capture_all(Deadline::after(5s)));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(text(done->out), "ping");
}

// Whether the process group `group` has no live member left within a
// short bound (SIGKILL takes effect when the process next runs).
bool group_ends(pid_t group) {
  const auto bound = std::chrono::steady_clock::now() + 5s;
  while (!live_members_of_group(group).empty()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether the fake tool `name` has recorded its helper's pid within a bound.
pid_t wait_for_helper(const FakeToolbox& tools, std::string_view name) {
  static_cast<void>(testing::eventually([&] { return tools.helper_pid(name) != 0; }, 5s, 5ms));
  return tools.helper_pid(name);
}

// On every path that gives up on a child (its deadline, a failed input, its
// owner going away), its whole process group goes with it: a helper that
// the tool started and that holds its output pipe is not left behind, and
// does not hold the run past the deadline.
TEST_F(ProcessTest, GivingUpKillsTheToolsHelpers) {
  const std::string input(1 << 20, 'x');
  const struct {
    std::string_view path;
    FakeAnswer answer;
    Stdio in;
  } cases[] = {
      {"deadline", {.hang = true, .helper = true}, Stdio::Null},
      {"input failure", {.hang = true, .input = FakeInput::CloseEarly, .helper = true}, Stdio::Pipe},
      {"dropped", {.hang = true, .helper = true}, Stdio::Null},
  };
  for (const auto& c : cases) {
    FakeToolbox tools;
    tools.add("tool", c.answer);
    const Command command =
        fed({.argv = {"tool"}, .env = {}, .in = c.in, .out = Stdio::Pipe, .err = Stdio::Pipe}, input);
    Result<Child> child = spawn_child(command);
    ASSERT_TRUE(child) << child.error().log_form();
    const pid_t group = child->pid.get();
    const pid_t helper = wait_for_helper(tools, "tool");
    ASSERT_GT(helper, 0) << c.path;
    EXPECT_EQ(::getpgid(helper), group) << c.path;
    const auto started = std::chrono::steady_clock::now();
    if (c.path == "dropped") {
      *child = Child{};
    } else {
      Result<FinishedChild> done = finish_child(*child, capture_all(Deadline::after(300ms)));
      ASSERT_TRUE(done) << done.error().log_form();
      EXPECT_EQ(done->timed_out, c.path == "deadline") << c.path;
      EXPECT_EQ(done->input_written.has_value(), c.path != "input failure") << c.path;
      EXPECT_EQ(done->status.signal(), SIGKILL) << c.path << ": " << describe(done->status);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.path;
    }
    // NOTE: the orphaned helper may stay a zombie of init for a while, so
    // kill(helper, 0) alone would not tell.
    EXPECT_TRUE(group_ends(group)) << c.path << ": " << live_members_of_group(group).size() << " left";
  }
}

// A tool that exits by itself keeps its group: the background server of a
// wl-copy lives on after the tool has been reaped.
TEST_F(ProcessTest, NormalExitKeepsTheToolsHelpers) {
  FakeToolbox tools;
  tools.add("tool", {.helper = true});
  pid_t group = 0;
  {
    Result<Child> child =
        spawn_child({.argv = {"tool"}, .env = {}, .in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
    ASSERT_TRUE(child) << child.error().log_form();
    group = child->pid.get();
    Result<FinishedChild> done = finish_child(*child, capture_all());
    ASSERT_TRUE(done) << done.error().log_form();
    EXPECT_TRUE(done->status.success()) << describe(done->status);
  }
  const pid_t helper = tools.helper_pid("tool");
  ASSERT_GT(helper, 0);
  EXPECT_EQ(live_members_of_group(group), std::vector<pid_t>{helper});
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  EXPECT_TRUE(group_ends(group));
}

// A child that is dropped unfinished is killed and reaped, not left behind.
TEST_F(ProcessTest, DroppedChildIsKilledAndReaped) {
  {
    Result<Child> child = spawn_child(shell("exec sleep 30", Stdio::Pipe, Stdio::Pipe, Stdio::Pipe));
    ASSERT_TRUE(child);
    EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{child->pid.get()});
  }
}

// A child that dies with its parent is killed when the thread that started
// it ends (the service, which its unit alone ends); one that does not
// outlives that thread.
TEST_F(ProcessTest, DiesWithParentEndsWithTheStartingThread) {
  for (const bool dies : {true, false}) {
    std::optional<Child> child;
    std::thread([&] { child = spawn_child({.argv = {"/bin/sleep", "600"}, .dies_with_parent = dies}).value(); }).join();
    pollfd ended{.fd = child->pid.pidfd().value(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&ended, 1, dies ? 10'000 : 300), dies ? 1 : 0) << "dies_with_parent = " << dies;
    const Result<WaitStatus> status = child->pid.kill_and_reap();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
  }
}

}  // namespace
}  // namespace quorvel
