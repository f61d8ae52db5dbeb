#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "platform/str_cat.hpp"
#include "tests/support/fake_tools.hpp"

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

FinishOptions capture_all(std::span<const std::byte> input = {}, Deadline deadline = Deadline::after(TEST_BOUND)) {
  return FinishOptions{.input = input, .stdout_limit = SIZE_MAX, .stderr_limit = SIZE_MAX, .deadline = deadline};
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

class ProcessTest : public ::testing::Test {
 protected:
  // As in the service: a write to a closed pipe fails instead of killing us.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{}) << "a child was left"; }
};

// Each argument reaches the program as it is: no shell splits or expands it.
TEST_F(ProcessTest, ArgumentsArriveUnchanged) {
  const FinishedChild done = run(
      {.argv = {"printf", "[%s]", "a b", "$HOME;|&`x`'\"", "", "*"}, .env = {}, .in = Stdio::Null,
       .out = Stdio::Pipe, .err = Stdio::Inherit},
      capture_all());
  EXPECT_TRUE(done.status.success()) << describe(done.status);
  EXPECT_EQ(text(done.out), "[a b][$HOME;|&`x`'\"][][*]");
}

// A program missing from the search path fails to start with ENOENT.
TEST_F(ProcessTest, MissingProgramFailsToStart) {
  Result<Child> child = spawn_child({.argv = {"quorvel-no-such-program"}, .env = {}, .in = Stdio::Pipe,
                                     .out = Stdio::Pipe, .err = Stdio::Pipe});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().is_os(ENOENT)) << child.error().log_form();
}

// A variable set for the child replaces or adds to the inherited ones there,
// and only there.
TEST_F(ProcessTest, EnvironmentSetOnChildAlone) {
  ::setenv("QV_REPLACED", "parent", 1);
  ::setenv("QV_KEPT", "kept", 1);
  const FinishedChild done = run(
      {.argv = {"sh", "-c", "printf '%s,%s,%s' \"$QV_REPLACED\" \"$QV_ADDED\" \"$QV_KEPT\""},
       .env = {{"QV_REPLACED", "child"}, {"QV_ADDED", "added"}}, .in = Stdio::Null, .out = Stdio::Pipe,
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
    // posix_spawnp returns once the program runs, with its streams in place.
    Result<Child> child = spawn_child({.argv = {"sleep", "30"}, .in = c.mode, .out = c.mode, .err = c.mode});
    ASSERT_TRUE(child);
    EXPECT_TRUE(link(child->pid.get(), 0).starts_with(c.expected_in)) << link(child->pid.get(), 0);
    EXPECT_TRUE(link(child->pid.get(), 1).starts_with(c.expected_out)) << link(child->pid.get(), 1);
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
      run({.argv = {"cat"}, .env = {}, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Inherit},
          capture_all(as_bytes(input)));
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
  const FinishedChild done =
      run(shell("seq 1 200000; printf 'abcdef' >&2", Stdio::Null, Stdio::Pipe, Stdio::Pipe),
          {.input = {}, .stdout_limit = 10, .stderr_limit = 3, .deadline = Deadline::after(TEST_BOUND)});
  EXPECT_TRUE(done.status.success()) << describe(done.status);
  EXPECT_EQ(text(done.out), "1\n2\n3\n4\n5\n");
  EXPECT_EQ(done.out.total_size, 1288895u);  // bytes of `seq 1 200000`
  EXPECT_EQ(text(done.err), "abc");
  EXPECT_EQ(done.err.total_size, 6u);
}

// Empty input closes the child's stdin at once, so it sees end of file.
TEST_F(ProcessTest, EmptyInputClosesStdin) {
  const FinishedChild done =
      run({.argv = {"wc", "-c"}, .env = {}, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Inherit},
          capture_all());
  EXPECT_EQ(text(done.out), "0\n");
}

// Whether the child hangs while we write, while we read or after both, the
// deadline kills and reaps it (TearDown checks that nothing is left).
TEST_F(ProcessTest, DeadlineKillsAndReaps) {
  const std::string input(1 << 20, 'x');
  const struct {
    std::string_view phase;
    Command command;
  } cases[] = {
      {"writing", shell("exec sleep 30", Stdio::Pipe, Stdio::Null, Stdio::Inherit)},
      {"reading", shell("exec sleep 30", Stdio::Null, Stdio::Pipe, Stdio::Pipe)},
      {"waiting", shell("exec >&- 2>&-; exec sleep 30", Stdio::Null, Stdio::Pipe, Stdio::Pipe)},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const FinishedChild done = run(c.command, capture_all(as_bytes(input), Deadline::after(200ms)));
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
      run(shell("exec 0<&-; exec sleep 30", Stdio::Pipe, Stdio::Null, Stdio::Inherit), capture_all(as_bytes(input)));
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
  const std::string input = "ping";
  Result<FinishedChild> done = finish_child(*first, capture_all(as_bytes(input), Deadline::after(5s)));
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
  const auto bound = std::chrono::steady_clock::now() + 5s;
  while (tools.helper_pid(name) == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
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
    const Command command = {.argv = {"tool"}, .env = {}, .in = c.in, .out = Stdio::Pipe, .err = Stdio::Pipe};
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
      Result<FinishedChild> done = finish_child(*child, capture_all(as_bytes(input), Deadline::after(300ms)));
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

}  // namespace
}  // namespace quorvel
