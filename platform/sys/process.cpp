#include "platform/sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#include "platform/base/str_cat.hpp"
#include "platform/sys/child_start.hpp"
#include "platform/sys/eintr.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/open_file.hpp"

extern char** environ;

namespace quorvel {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return fail(Error::from_syscall("pipe2"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::from_syscall("fcntl"));
  return {};
}

// The process's one descriptor of /dev/null, which every child that reads
// or writes nothing gets: opened at the first need and kept (close-on-exec),
// as opening it costs each start a path lookup and a file.
Result<int> null_device() {
  static std::atomic<int> kept{-1};
  if (const int fd = kept.load(std::memory_order_acquire); fd >= 0) return fd;
  UniqueFd opened = QV_TRY(open_file("/dev/null", O_RDWR));
  int expected = -1;
  // A thread that opened it at the same time keeps its own, and this one's closes.
  if (kept.compare_exchange_strong(expected, opened.get(), std::memory_order_acq_rel)) return opened.release();
  return expected;
}

// Where the child's descriptor `target` comes from, as `mode` asks: nothing
// for Inherit, the process's /dev/null for Null, a new pipe for Pipe, of
// which the service keeps `parent_end`. `child_end` stays open until the
// child runs.
Result<int> wire_stream(int target, Stdio mode, UniqueFd& parent_end, UniqueFd& child_end) {
  switch (mode) {
    case Stdio::Inherit: return -1;
    case Stdio::Null: return null_device();
    case Stdio::Pipe: {
      Pipe pipe = QV_TRY(make_pipe());
      const bool is_input = target == STDIN_FILENO;
      parent_end = std::move(is_input ? pipe.write_end : pipe.read_end);
      child_end = std::move(is_input ? pipe.read_end : pipe.write_end);
      return child_end.get();
    }
  }
  return -1;
}

// Puts as much of `input` into the new input pipe `pipe` as it holds, and
// closes the pipe once all of it is in; returns what is left to write.
// The pipe does not block from here on, as nobody reads it yet.
// NOTE: a failed write leaves all of it to finish_child, which meets the
// error again and reports it.
Result<std::span<const std::byte>> prefill(UniqueFd& pipe, std::span<const std::byte> input) {
  if (input.empty()) return input;
  widen_pipe_for(pipe.get(), input.size());
  QV_TRY(set_nonblocking(pipe.get()));
  const size_t written = write_some(pipe.get(), input).value_or(0);
  if (written == input.size()) pipe.reset();
  return input.subspan(written);
}

// A child's environment: the service's own with `overrides` put in place of
// any variables of the same names, or `overrides` alone, and the pointers
// that execve takes. The service's own, unchanged, is not copied.
class ChildEnvironment {
 public:
  ChildEnvironment(const std::vector<EnvVar>& overrides, EnvBase base) {
    if (base == EnvBase::Inherited && overrides.empty()) {
      envp_ = environ;
      return;
    }
    char** const inherited = base == EnvBase::Inherited ? environ : nullptr;
    size_t count = overrides.size();
    for (char** entry = inherited; entry != nullptr && *entry != nullptr; ++entry) ++count;
    texts_.reserve(count);
    for (char** entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      const std::string_view name = variable.substr(0, variable.find('='));
      const bool replaced = std::ranges::any_of(overrides, [&](const EnvVar& o) { return o.name == name; });
      if (!replaced) texts_.emplace_back(variable);
    }
    for (const EnvVar& o : overrides) texts_.push_back(str_cat(o.name, "=", o.value));
    pointers_ = c_strings(texts_);
    envp_ = pointers_.data();
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  [[nodiscard]] char* const* envp() const { return envp_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_
  char* const* envp_ = nullptr;
};

// One captured stream: its pipe, what has been read from it so far, and how
// much of that to keep.
struct Capture {
  UniqueFd& pipe;
  CapturedStream& into;
  size_t limit;
  Bytes* storage;  // taken over at the first bytes, when not null
};

// Reads what one ready pipe holds, keeping at most `capture.limit` bytes in all.
Status drain_some(Capture capture) {
  Bytes& kept = capture.into.kept;
  const bool takes_storage = kept.capacity() == 0 && capture.storage != nullptr;
  if (takes_storage) {
    kept = std::move(*capture.storage);
    kept.clear();
  }
  Result<size_t> n = read_some_kept(capture.pipe.get(), kept, capture.limit);
  // The storage is taken over only by a child that writes.
  if (takes_storage && n.value_or(0) == 0) *capture.storage = std::move(kept);
  const size_t read = QV_TRY(std::move(n));
  if (read == 0) {
    capture.pipe.reset();
    return {};
  }
  capture.into.total_size += read;
  return {};
}

// Feeds the input and drains both outputs until every pipe is closed, the
// input fails, or the deadline passes.
Status pump_pipes(Child& child, const FinishOptions& options, FinishedChild& run) {
  std::span<const std::byte> input = child.input_left;
  if (input.empty()) child.stdin_pipe.reset();
  const std::array<Capture, 2> captures = {
      Capture{child.stdout_pipe, run.out, options.stdout_limit, options.stdout_storage},
      Capture{child.stderr_pipe, run.err, options.stderr_limit, nullptr}};
  while (child.stdin_pipe || child.stdout_pipe || child.stderr_pipe) {
    if (options.deadline.passed()) {
      run.timed_out = true;
      return {};
    }
    // Closed pipes have fd -1, which poll skips.
    std::array<pollfd, 3> fds = {pollfd{child.stdin_pipe.get(), POLLOUT, 0}, pollfd{child.stdout_pipe.get(), POLLIN, 0},
                                 pollfd{child.stderr_pipe.get(), POLLIN, 0}};
    if (QV_TRY(poll_until(fds, options.deadline)) == 0) continue;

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
      if (fds[i + 1].revents == 0) continue;
      // With no writer left a read never blocks, so what the pipe still
      // holds is read to its end without another poll.
      const bool ended = (fds[i + 1].revents & POLLHUP) != 0;
      do QV_TRY(drain_some(captures[i]));
      while (ended && captures[i].pipe);
    }
  }
  return {};
}

// Reaps the child, or kills and reaps it once the deadline passes.
Result<WaitStatus> wait_until(ChildPid& pid, Deadline deadline, bool& timed_out) {
  if (deadline.is_never()) return pid.reap();
  // A child whose output has ended has mostly exited too.
  if (std::optional<WaitStatus> ended = QV_TRY(pid.try_reap())) return *ended;
  std::array<pollfd, 1> fds = {pollfd{QV_TRY(pid.pidfd()), POLLIN, 0}};
  while (QV_TRY(poll_until(fds, deadline)) == 0) {
    if (deadline.passed()) {
      timed_out = true;
      return pid.kill_and_reap();
    }
  }
  return pid.reap();
}

}  // namespace

void widen_pipe_for(int fd, size_t bytes) {
  constexpr size_t NEW_PIPE_SIZE = 64 * 1024;
  constexpr size_t LARGEST = 1024 * 1024;  // /proc/sys/fs/pipe-max-size unless raised
  // Pipe sizes are powers of two: the largest one below `bytes`, which is
  // more than a new pipe's only above twice its size.
  if (bytes <= 2 * NEW_PIPE_SIZE) return;
  const size_t size = std::min(std::bit_floor(bytes - 1), LARGEST);
  // NOTE: a failure (EPERM past the user's pipe allowance) only costs speed.
  static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size)));
}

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
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

ChildPid::~ChildPid() {
  // Nothing can be reported from here; what matters is that no zombie stays.
  if (owned()) static_cast<void>(kill_and_reap());
}

Result<int> ChildPid::pidfd() {
  if (!pidfd_) {
    // The child is not reaped yet, so its pid still names it.
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd_) return fail(Error::from_syscall("pidfd_open"));
  }
  return pidfd_.get();
}

// waitpid with `options`: nothing when WNOHANG finds the child running.
Result<std::optional<WaitStatus>> ChildPid::wait_for(int options) {
  int raw = 0;
  const pid_t done = retry_on_eintr([&] { return ::waitpid(pid_, &raw, options); });
  if (done == 0) return std::nullopt;
  const int code = errno;
  pid_ = -1;
  pidfd_.reset();
  if (done < 0) return fail(Error::from_syscall("waitpid", code));
  return WaitStatus{raw};
}

Result<WaitStatus> ChildPid::reap() {
  // Without WNOHANG, waitpid returns only once the child has ended.
  std::optional<WaitStatus> status;
  while (!status) status = QV_TRY(wait_for(0));
  return *status;
}

Result<std::optional<WaitStatus>> ChildPid::try_reap() { return wait_for(WNOHANG); }

Result<WaitStatus> ChildPid::kill_and_reap() {
  // The child leads its own group until it reaps, since its pid cannot be
  // reused before that. A child that left the group is killed alone.
  if (::kill(-pid_, SIGKILL) < 0 && (errno != ESRCH || ::kill(pid_, SIGKILL) < 0)) {
    Error error = Error::from_syscall("kill");
    pid_ = -1;
    pidfd_.reset();
    return fail(std::move(error));
  }
  return reap();
}

Result<Child> spawn_child(const Command& command) {
  Child child;
  // The child's ends; closed here once the child holds its own copies.
  std::array<UniqueFd, 3> child_ends;
  const std::array<int, 3> stdio = {
      QV_TRY(wire_stream(STDIN_FILENO, command.in, child.stdin_pipe, child_ends[0])),
      QV_TRY(wire_stream(STDOUT_FILENO, command.out, child.stdout_pipe, child_ends[1])),
      QV_TRY(wire_stream(STDERR_FILENO, command.err, child.stderr_pipe, child_ends[2])),
  };
  if (child.stdin_pipe) child.input_left = QV_TRY(prefill(child.stdin_pipe, command.input));
  const ChildEnvironment env(command.env, command.env_base);
  const pid_t pid = QV_TRY(start_child({
      .argv = command.argv,
      .envp = env.envp(),
      .stdio = stdio,
      .as_user = command.as_user ? &*command.as_user : nullptr,
      .working_dir = command.working_dir.empty() ? nullptr : command.working_dir.c_str(),
      .new_session = command.new_session,
      .dies_with_parent = command.dies_with_parent,
  }));
  child.pid = ChildPid(pid);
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
