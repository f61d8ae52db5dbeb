/*
 * Runs one of three compositors through a shared helper script and keeps the child for as long as
 * the handle lives. The first line the script prints is both the sign that the compositor is ready
 * and the socket path handed to tests. A failed start stops the script before the error is
 * returned.
 */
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
constexpr int STOP_TRIES = 20;

// SIGTERM makes the script stop the compositor and clean up before it exits.
void stop(Child& script) { stop_helper_script(script, STOP_TRIES); }

}  // namespace

Result<HeadlessSway> HeadlessSway::start(const SwayOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  std::vector<EnvVar> env;
  // Tests whether a uid was given, not its value, so uid 0 is passed on as well.
  if (options.uid) env.push_back({"QUORVEL_SWAY_UID", str_cat(*options.uid)});
  if (!options.runtime_dir.empty()) env.push_back({"QUORVEL_SWAY_RUNTIME_DIR", options.runtime_dir});
  // Used both as the script's argument and as the name in the error messages. Anything but Kwin
  // and Weston ends up as sway.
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
  // The printed line is kept unchanged as wayland_display().
  return HeadlessSway(std::move(script), std::move(*display));
}

HeadlessSway::~HeadlessSway() { stop(script_); }

}  // namespace quorvel::testing
