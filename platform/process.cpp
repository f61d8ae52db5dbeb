#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/eintr.hpp"
#include "platform/fd_io.hpp"
#include "platform/str_cat.hpp"

extern char** environ;

namespace quorvel {
namespace {

// Turns the error number that posix_spawn* calls return into a Status.
Status check_returned(int code) {
  if (code != 0) return fail(Error::from_errno(code));
  return {};
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return fail(Error::last_os_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::last_os_error());
  return {};
}

// Waits until one of `fds` is ready or the deadline passes (returns 0).
Result<int> poll_fds(std::span<pollfd> fds, Deadline deadline) {
  const int ready = retry_on_eintr([&] { return ::poll(fds.data(), fds.size(), deadline.poll_timeout()); });
  if (ready < 0) return fail(Error::last_os_error());
  return ready;
}

Result<UniqueFd> open_pidfd(pid_t pid) {
  // NOTE: glibc 2.36's <sys/pidfd.h> lacks C linkage, hence the raw system
  // call. pidfd_open always makes the descriptor close-on-exec.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return fail(Error::last_os_error());
  return pidfd;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnFileActions {
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t actions;
};

struct SpawnAttributes {
  SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attributes;
};

// SIGPIPE back to its default action, since the service ignores it, and no
// signal blocked that a thread of the service happens to block. The child
// leads a process group of its own, so that giving up on it can take its
// helpers too.
Status reset_signals(SpawnAttributes& spawn) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  QV_TRY(check_returned(::posix_spawnattr_setsigdefault(&spawn.attributes, &defaults)));
  QV_TRY(check_returned(::posix_spawnattr_setsigmask(&spawn.attributes, &no_mask)));
  QV_TRY(check_returned(::posix_spawnattr_setpgroup(&spawn.attributes, 0)));
  return check_returned(::posix_spawnattr_setflags(
      &spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
}

// Wires the child's descriptor `target` as `mode` asks. For a pipe, the
// service keeps `parent_end`; `child_end` is dup2'd onto `target` in the
// child and must stay open until the spawn is done.
Status wire_stream(SpawnFileActions& spawn, int target, Stdio mode, UniqueFd& parent_end,
                   UniqueFd& child_end) {
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Null:
      return check_returned(::posix_spawn_file_actions_addopen(
          &spawn.actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
    case Stdio::Pipe: {
      Pipe pipe = QV_TRY(make_pipe());
      const bool is_input = target == STDIN_FILENO;
      parent_end = std::move(is_input ? pipe.write_end : pipe.read_end);
      child_end = std::move(is_input ? pipe.read_end : pipe.write_end);
      return check_returned(::posix_spawn_file_actions_adddup2(&spawn.actions, child_end.get(), target));
    }
  }
  return {};
}

// The service's environment with `overrides` put in place of any variables
// of the same names.
std::vector<std::string> child_environment(const std::vector<EnvVar>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    const bool replaced = std::ranges::any_of(overrides, [&](const EnvVar& o) { return o.name == name; });
    if (!replaced) env.emplace_back(variable);
  }
  for (const EnvVar& o : overrides) env.push_back(str_cat(o.name, "=", o.value));
  return env;
}

// The null-terminated pointer array that exec wants; points into `texts`.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

Result<pid_t> spawnp(const SpawnFileActions& actions, const SpawnAttributes& attributes,
                     std::vector<std::string> argv, std::vector<std::string> env) {
  const std::vector<char*> argv_pointers = c_strings(argv);
  const std::vector<char*> env_pointers = c_strings(env);
  pid_t pid = -1;
  QV_TRY(check_returned(::posix_spawnp(&pid, argv.front().c_str(), &actions.actions, &attributes.attributes,
                                       argv_pointers.data(), env_pointers.data())));
  return pid;
}

// One captured stream: its pipe, what has been read from it so far, and how
// much of that to keep.
struct Capture {
  UniqueFd& pipe;
  CapturedStream& into;
  size_t limit;
};

// Reads what one ready pipe holds, keeping at most `capture.limit` bytes in all.
Status drain_some(Capture capture) {
  std::array<std::byte, 65536> buffer;
  const size_t n = QV_TRY(read_some(capture.pipe.get(), buffer));
  if (n == 0) {
    capture.pipe.reset();
    return {};
  }
  const size_t room = capture.limit - std::min(capture.limit, capture.into.kept.size());
  capture.into.kept.insert(capture.into.kept.end(), buffer.begin(), buffer.begin() + std::min(n, room));
  capture.into.total_size += n;
  return {};
}

// Feeds the input and drains both outputs until every pipe is closed, the
// input fails, or the deadline passes.
Status pump_pipes(Child& child, const FinishOptions& options, FinishedChild& run) {
  std::span<const std::byte> input = options.input;
  if (child.stdin_pipe) {
    if (input.empty()) child.stdin_pipe.reset();
    else QV_TRY(set_nonblocking(child.stdin_pipe.get()));
  }
  const std::array<Capture, 2> captures = {Capture{child.stdout_pipe, run.out, options.stdout_limit},
                                           Capture{child.stderr_pipe, run.err, options.stderr_limit}};
  while (child.stdin_pipe || child.stdout_pipe || child.stderr_pipe) {
    if (options.deadline.passed()) {
      run.timed_out = true;
      return {};
    }
    // Closed pipes have fd -1, which poll skips.
    std::array<pollfd, 3> fds = {pollfd{child.stdin_pipe.get(), POLLOUT, 0},
                                 pollfd{child.stdout_pipe.get(), POLLIN, 0},
                                 pollfd{child.stderr_pipe.get(), POLLIN, 0}};
    if (QV_TRY(poll_fds(fds, options.deadline)) == 0) continue;

    if (fds[0].revents != 0) {
      Result<size_t> written = write_some(child.stdin_pipe.get(), input);
      if (!written && !written.error().is_os(EAGAIN)) {
        run.input_written = fail(std::move(written).error());
        child.stdin_pipe.reset();
        return {};
      }
      input = input.subspan(written.value_or(0));
      if (input.empty()) child.stdin_pipe.reset();
    }
    for (size_t i = 0; i < captures.size(); ++i) {
      if (fds[i + 1].revents != 0) QV_TRY(drain_some(captures[i]));
    }
  }
  return {};
}

// Reaps the child, or kills and reaps it once the deadline passes.
Result<WaitStatus> wait_until(ChildPid& pid, Deadline deadline, bool& timed_out) {
  if (deadline.is_never()) return pid.reap();
  const UniqueFd pidfd = QV_TRY(open_pidfd(pid.get()));
  std::array<pollfd, 1> fds = {pollfd{pidfd.get(), POLLIN, 0}};
  while (QV_TRY(poll_fds(fds, deadline)) == 0) {
    if (deadline.passed()) {
      timed_out = true;
      return pid.kill_and_reap();
    }
  }
  return pid.reap();
}

}  // namespace

bool WaitStatus::success() const { return exit_code() == 0; }

std::optional<int> WaitStatus::exit_code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> WaitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string describe(WaitStatus status) {
  if (const auto code = status.exit_code()) return str_cat("exit status: ", *code);
  const int signal = status.signal().value_or(0);
  if (const char* name = ::sigabbrev_np(signal)) return str_cat("signal: ", signal, " (SIG", name, ")");
  return str_cat("signal: ", signal);
}

ChildPid& ChildPid::operator=(ChildPid&& other) noexcept {
  if (this != &other) {
    if (owned()) static_cast<void>(kill_and_reap());
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildPid::~ChildPid() {
  // Nothing can be reported from here; what matters is that no zombie stays.
  if (owned()) static_cast<void>(kill_and_reap());
}

Result<WaitStatus> ChildPid::reap() {
  int raw = 0;
  const pid_t done = retry_on_eintr([&] { return ::waitpid(pid_, &raw, 0); });
  const int code = errno;
  pid_ = -1;
  if (done < 0) return fail(Error::from_errno(code));
  return WaitStatus{raw};
}

Result<WaitStatus> ChildPid::kill_and_reap() {
  // The child leads its own group until it reaps, since its pid cannot be
  // reused before that. A child that left the group is killed alone.
  if (::kill(-pid_, SIGKILL) < 0 && (errno != ESRCH || ::kill(pid_, SIGKILL) < 0)) {
    Error error = Error::last_os_error();
    pid_ = -1;
    return fail(std::move(error));
  }
  return reap();
}

Result<Child> spawn_child(const Command& command) {
  SpawnFileActions actions;
  SpawnAttributes attributes;
  QV_TRY(reset_signals(attributes));
  Child child;
  // The child's ends; closed here once the child holds its own copies.
  std::array<UniqueFd, 3> child_ends;
  QV_TRY(wire_stream(actions, STDIN_FILENO, command.in, child.stdin_pipe, child_ends[0]));
  QV_TRY(wire_stream(actions, STDOUT_FILENO, command.out, child.stdout_pipe, child_ends[1]));
  QV_TRY(wire_stream(actions, STDERR_FILENO, command.err, child.stderr_pipe, child_ends[2]));
  child.pid = ChildPid(QV_TRY(spawnp(actions, attributes, command.argv, child_environment(command.env))));
  return child;
}

Result<FinishedChild> finish_child(Child& child, const FinishOptions& options) {
  FinishedChild run;
  QV_TRY(pump_pipes(child, options, run));
  if (run.timed_out || !run.input_written) {
    run.status = QV_TRY(child.pid.kill_and_reap());
    return run;
  }
  run.status = QV_TRY(wait_until(child.pid, options.deadline, run.timed_out));
  return run;
}

}  // namespace quorvel
