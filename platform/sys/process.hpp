// Child processes: started from an argument list (no shell, see
// child_start.hpp), fed their input, drained of their output and reaped, all within
// an optional deadline. A child is reaped on every path, so none is left as
// a zombie:
//
//   Child child = QV_TRY(spawn_child({.argv = ..., .in = Stdio::Pipe, .input = data}));
//   FinishedChild run = QV_TRY(finish_child(child, {.stdout_limit = 4096, ...}));
//   if (run.timed_out || !run.status.success()) ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/credentials.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

// Where one standard stream of the child goes.
enum class Stdio : uint8_t {
  Inherit,  // the service's own stream
  Null,     // the null device
  Pipe,     // a pipe to the service
};

// A variable set on the child alone, replacing any inherited value.
struct EnvVar {
  std::string name;
  std::string value;
};

// Where a child's environment starts from.
enum class EnvBase : uint8_t {
  Inherited,  // the service's own, with the command's variables put in place
  Empty,      // nothing: the command's variables are the whole environment
};

// The search path given to a child whose environment starts empty. The
// program itself is still found through the service's own search path.
inline constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

struct Command {
  // Not empty: argv[0] is the program, found through the service's search
  // path.
  std::vector<std::string> argv = {};
  std::vector<EnvVar> env = {};
  EnvBase env_base = EnvBase::Inherited;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Inherit;
  // What the child reads, with in = Stdio::Pipe. As much as the new pipe
  // holds is put in before the child starts, and a pipe that took all of
  // it is closed then: a child with a small input finds it whole, with its
  // end, as it starts, and does not wait for the service to write.
  // finish_child writes the rest. Not owned: it must outlive finish_child.
  std::span<const std::byte> input = {};
  // Whom the child runs as (groups, gid and uid changed before the exec);
  // nothing: the service's own ids.
  std::optional<Credentials> as_user = std::nullopt;
  // The child's working directory; empty: the service's own.
  std::string working_dir = {};
  // A session of its own instead of only a process group of its own.
  bool new_session = false;
  // Killed when the thread that started it ends (the service stopping),
  // where the service leaves that to nobody else. What the program forks
  // (wl-copy's selection server) is not.
  bool dies_with_parent = false;
};

// How a reaped child ended, as waitpid reported it.
struct WaitStatus {
  int raw = 0;

  [[nodiscard]] bool success() const;
  // The exit status when the child exited, nothing when a signal ended it.
  [[nodiscard]] std::optional<int> exit_code() const;
  // The signal that ended the child, nothing when it exited.
  [[nodiscard]] std::optional<int> signal() const;
};

// "exit status: 1" or "signal: 9 (SIGKILL)".
[[nodiscard]] std::string describe(WaitStatus status);

// Owns the pid of a child that has not been reaped yet. The child leads a
// process group of its own. Destroying it kills that whole group (SIGKILL),
// the child's helpers with it, and reaps the child; reap() waits for it
// instead and leaves the group alone.
class ChildPid {
 public:
  ChildPid() = default;
  explicit ChildPid(pid_t pid) : pid_(pid) {}
  ChildPid(ChildPid&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
  ChildPid& operator=(ChildPid&& other) noexcept;
  ChildPid(const ChildPid&) = delete;
  ChildPid& operator=(const ChildPid&) = delete;
  ~ChildPid();

  [[nodiscard]] pid_t get() const { return pid_; }
  // A descriptor (close-on-exec) that is readable once the child has
  // exited, opened at the first call and kept until the child is reaped.
  // NOTE: not made with the child: most children have ended by the time
  // anyone waits for them, and each pidfd costs its start an inode.
  // Fails with the OS error of pidfd_open.
  [[nodiscard]] Result<int> pidfd();
  [[nodiscard]] bool owned() const { return pid_ > 0; }
  // These three give the pid up even when they fail with the OS error of
  // kill or waitpid: a pid that may have been reaped elsewhere must never
  // be signalled later.
  // Blocks until the child exits and reaps it.
  [[nodiscard]] Result<WaitStatus> reap();
  // Reaps the child if it has exited; nothing while it runs.
  [[nodiscard]] Result<std::optional<WaitStatus>> try_reap();
  // Sends SIGKILL to the child's process group, then reaps the child.
  [[nodiscard]] Result<WaitStatus> kill_and_reap();

 private:
  Result<std::optional<WaitStatus>> wait_for(int options);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

// A started child and the service's ends of its pipes (each valid only when
// that stream is Stdio::Pipe). Every end is close-on-exec.
struct Child {
  ChildPid pid;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  // What of the command's input finish_child still has to write.
  std::span<const std::byte> input_left;
};

// Starts `command`. The child gets every signal's default action back
// (SIGPIPE, which the service ignores, and any ignored signal it inherited),
// an empty signal mask, a process group of its own and no descriptors but
// 0 to 2. Fails with the OS error of open, pipe2, fcntl or start_child
// (ENOENT when the program is not found, EPERM when the ids cannot be
// changed).
[[nodiscard]] Result<Child> spawn_child(const Command& command);

// Widens the pipe `fd` for a writer of `bytes`: to the largest size that
// still holds less than `bytes`, at most 1 MiB (what any process may ask
// for by default), when that is more than a new pipe's 64 KiB. The writer
// then waits for the reader a few times instead of at every 64 KiB, and
// still cannot finish without one: a child that closes its input unread
// makes the write fail as before. Best effort: where the system refuses,
// the pipe keeps its size.
void widen_pipe_for(int fd, size_t bytes);

struct FinishOptions {
  // Bytes kept of each captured stream; the rest is read and only counted.
  size_t stdout_limit = 0;
  size_t stderr_limit = 0;
  // When to give up on the child, counted from before its spawn by callers
  // that bound the whole run.
  Deadline deadline = Deadline::never();
  // A buffer whose storage the captured stdout takes over, emptied, once
  // the child writes; null: a buffer of its own. The caller that keeps
  // buffers from one run to the next hands one in here.
  Bytes* stdout_storage = nullptr;
};

// One captured output stream, cut to the output limit.
struct CapturedStream {
  Bytes kept = {};
  // Bytes the child wrote in all: more than kept.size() when it was cut.
  size_t total_size = 0;
};

struct FinishedChild {
  WaitStatus status = {};
  // The deadline passed first: the child was killed with SIGKILL.
  bool timed_out = false;
  // Why the input could not be written in full (the child was killed then).
  Status input_written = {};
  CapturedStream out = {};
  CapturedStream err = {};
};

// Writes the rest of the input, reads stdout and stderr to their ends (all
// three together, so no pipe stalls another), then reaps the child. When the
// deadline passes or the input cannot be written (EPIPE when the child
// closed its input early: the service ignores SIGPIPE), kills its process
// group and reaps it; a helper that still holds a pipe then does not hold
// the run past the deadline.
// Fails with the OS error of poll, read or waitpid; the child is then killed
// and reaped when `child` goes away.
[[nodiscard]] Result<FinishedChild> finish_child(Child& child, const FinishOptions& options);

}  // namespace quorvel
