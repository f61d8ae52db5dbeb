/*
 * Runs programs for the sync tests in two ways. A background program gets a reader thread that
 * appends its standard error to a shared string under a mutex and signals a condition variable, on
 * which the waiting test thread rechecks its count. The clipboard helpers instead run one tool to
 * its end under a five-second deadline.
 */
#include "tests/sync/sync_harness.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "platform/base/bytes.hpp"

namespace quorvel::testing {
namespace {

// The tools find their own helpers (wl-copy runs cat) here; the tests'
// own search path may be a fake toolbox.
const EnvVar TOOL_PATH{"PATH", "/usr/bin:/bin"};

size_t count_of(std::string_view text, std::string_view fragment) {
  size_t count = 0;
  // Resumes one byte after the last match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(fragment); at != std::string_view::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

}  // namespace

BackgroundProgram::BackgroundProgram(std::vector<std::string> argv, std::vector<EnvVar> env) {
  if (std::ranges::none_of(env, [](const EnvVar& var) { return var.name == "PATH"; })) env.push_back(TOOL_PATH);
  child_ = spawn_child({.argv = std::move(argv), .env = std::move(env), .err = Stdio::Pipe}).value();
  // Started last, because the thread reads from child_ at once.
  reader_ = std::jthread([this](std::stop_token stop) { collect(stop); });
}

// Assigning an empty jthread requests a stop and joins, so the reader has ended before the pipe,
// mutex and text it uses are destroyed.
BackgroundProgram::~BackgroundProgram() {
  if (child_.pid.owned()) (void)child_.pid.kill_and_reap();
  reader_ = {};
}

// NOTE: a child of the program may hold the pipe after the program ended;
// the stop token, not the pipe's end, ends the reading then.
void BackgroundProgram::collect(const std::stop_token& stop) {
  char buffer[4096];
  while (!stop.stop_requested()) {
    pollfd p{child_.stderr_pipe.get(), POLLIN, 0};
    // A timeout or a failed poll leads back to the stop check, so a stop request is noticed within
    // about 50 ms even when the pipe stays silent.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(child_.stderr_pipe.get(), buffer, sizeof buffer);
    if (n <= 0) return;  // every writer has gone
    std::lock_guard lock(mutex_);
    err_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

bool BackgroundProgram::wait_for_stderr(std::string_view text, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts over all the text since the start, so lines that came before this call count too. To
  // await a new line, ask for one more than stderr_count() gave.
  return changed_.wait_for(lock, timeout, [&] { return count_of(err_, text) >= count; });
}

size_t BackgroundProgram::stderr_count(std::string_view text) {
  std::lock_guard lock(mutex_);
  return count_of(err_, text);
}

std::string BackgroundProgram::stderr_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::optional<int> BackgroundProgram::stop(int signal, std::chrono::milliseconds timeout) {
  kill(pid(), signal);
  // A pidfd turns readable when the process ends, which allows a wait with a timeout before
  // reaping. After a timeout the child is left unreaped, for the destructor to kill.
  pollfd exited{child_.pid.pidfd().value(), POLLIN, 0};
  if (poll(&exited, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  const Result<WaitStatus> status = child_.pid.reap();
  if (!status) return std::nullopt;
  return status->exit_code();
}

std::optional<std::string> wl_paste(const std::string& display, std::string_view mime) {
  // Without --no-newline wl-paste may add a line end, and comparisons with the copied text would
  // fail.
  Child child = spawn_child({.argv = {"/usr/bin/wl-paste", "--no-newline", "--type", std::string(mime)},
                             .env = {{"WAYLAND_DISPLAY", display}, TOOL_PATH},
                             .out = Stdio::Pipe,
                             .err = Stdio::Null})
                    .value();
  // The 4 MiB limit leaves room for the oversize host copy of 1048577 bytes that a test reads back
  // whole.
  const FinishedChild run =
      finish_child(child, {.stdout_limit = 4 * 1024 * 1024, .deadline = Deadline::after(std::chrono::seconds(5))})
          .value();
  if (!run.status.success()) return std::nullopt;
  return std::string(as_text(run.out.kept));
}

// wl-copy leaves a process behind to serve the data, so success means that the command itself
// ended well, not that anyone has pasted yet.
bool wl_copy(const std::string& display, std::string_view data, std::string_view mime) {
  Child child = spawn_child({.argv = {"/usr/bin/wl-copy", "--type", std::string(mime)},
                             .env = {{"WAYLAND_DISPLAY", display}, TOOL_PATH},
                             .in = Stdio::Pipe,
                             .input = as_bytes(data)})
                    .value();
  const FinishedChild run = finish_child(child, {.deadline = Deadline::after(std::chrono::seconds(5))}).value();
  return run.status.success();
}

}  // namespace quorvel::testing
