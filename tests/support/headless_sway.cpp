#include "tests/support/headless_sway.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/eintr.hpp"
#include "platform/str_cat.hpp"

namespace quorvel::testing {
namespace {

constexpr std::chrono::seconds START_TIMEOUT{30};

// SIGTERM makes the script stop sway and clean up before it exits; a SIGKILL
// would leave sway running.
void stop(Child& script) {
  if (!script.pid.owned()) return;
  ::kill(script.pid.get(), SIGTERM);
  static_cast<void>(script.pid.reap());
}

// The first line the script prints, without its line break.
Result<std::string> read_first_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(str_cat("sway did not listen within ", START_TIMEOUT.count(), " seconds"));
    pollfd ready{fd, POLLIN, 0};
    if (retry_on_eintr([&] { return ::poll(&ready, 1, static_cast<int>(left.count())); }) < 0) {
      return fail(Error::last_os_error());
    }
    if (ready.revents == 0) continue;
    char c;
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, &c, 1); });
    if (n < 0) return fail(Error::last_os_error());
    if (n == 0) return fail("headless-sway.sh ended before sway listened");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

Result<HeadlessSway> HeadlessSway::start() {
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  const Command command{
      .argv = {"/bin/sh", str_cat(QUORVEL_TEST_SUPPORT_DIR, "/headless-sway.sh")},
      .env = {},
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Inherit,
  };
  Child script = QV_TRY_CONTEXT(spawn_child(command), "start headless-sway.sh");
  Result<std::string> display = read_first_line(script.stdout_pipe.get(), deadline);
  if (!display) {
    stop(script);
    return fail(std::move(display).error().context("start headless sway"));
  }
  return HeadlessSway(std::move(script), std::move(*display));
}

HeadlessSway::~HeadlessSway() { stop(script_); }

}  // namespace quorvel::testing
