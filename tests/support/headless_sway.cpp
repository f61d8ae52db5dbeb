#include "tests/support/headless_sway.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "tests/support/child_output.hpp"

namespace quorvel::testing {
namespace {

constexpr std::chrono::seconds START_TIMEOUT{30};
constexpr std::chrono::milliseconds STOP_RETRY{500};
constexpr int STOP_TRIES = 20;

// SIGTERM makes the script stop sway and clean up before it exits; a SIGKILL
// would leave sway running. NOTE: dash can miss a trapped signal that comes
// just before its `wait` blocks (a test then hung in this reap), so the
// signal is sent again until the script ends.
void stop(Child& script) {
  if (!script.pid.owned()) return;
  for (int sent = 0; sent < STOP_TRIES; ++sent) {
    ::kill(script.pid.get(), SIGTERM);
    pollfd ended{.fd = script.pid.pidfd(), .events = POLLIN, .revents = 0};
    Result<int> ready = poll_until(std::span(&ended, 1), Deadline::after(STOP_RETRY));
    if (!ready || *ready > 0) break;
  }
  static_cast<void>(script.pid.reap());
}

}  // namespace

Result<HeadlessSway> HeadlessSway::start(const SwayOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  std::vector<EnvVar> env;
  if (options.uid) env.push_back({"QUORVEL_SWAY_UID", str_cat(*options.uid)});
  if (!options.runtime_dir.empty()) env.push_back({"QUORVEL_SWAY_RUNTIME_DIR", options.runtime_dir});
  const char* kind = options.compositor == Compositor::Kwin     ? "kwin"
                     : options.compositor == Compositor::Weston ? "weston"
                                                                : "sway";
  const Command command{
      .argv = {"/bin/sh", str_cat(QUORVEL_TEST_SUPPORT_DIR, "/headless-compositor.sh"), kind},
      .env = std::move(env),
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Inherit,
  };
  Child script = QV_TRY_CONTEXT(spawn_child(command), "start headless-sway.sh");
  Result<std::string> display = read_first_line(script.stdout_pipe.get(), deadline);
  if (!display && display.error().outermost() == TIMED_OUT) {
    display = fail(str_cat(kind, " did not listen within ", START_TIMEOUT.count(), " seconds"));
  }
  if (!display) {
    stop(script);
    return fail(std::move(display).error().context(str_cat("start headless ", kind)));
  }
  return HeadlessSway(std::move(script), std::move(*display));
}

HeadlessSway::~HeadlessSway() { stop(script_); }

}  // namespace quorvel::testing
