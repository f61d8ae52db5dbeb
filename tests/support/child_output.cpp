/*
 * Bounds the tests' dealings with helper processes: output is polled for before it is read,
 * against one fixed deadline, and a script is asked to end by repeated SIGTERM before it is
 * reaped.
 */
#include "tests/support/child_output.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <span>

#include "platform/base/deadline.hpp"
#include "platform/sys/eintr.hpp"
#include "platform/sys/fd_io.hpp"

namespace quorvel::testing {

Result<std::string> read_first_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(TIMED_OUT);
    pollfd ready{fd, POLLIN, 0};
    if (retry_on_eintr([&] { return ::poll(&ready, 1, static_cast<int>(left.count())); }) < 0) {
      return fail(Error::last_os_error());
    }
    if (ready.revents == 0) continue;
    // One byte at a time, so what follows the line break stays in the pipe.
    char c;
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, &c, 1); });
    if (n < 0) return fail(Error::last_os_error());
    if (n == 0) return fail("the process ended before it printed a line");
    if (c == '\n') return line;
    line += c;
  }
}

void stop_helper_script(Child& script, int tries) {
  if (!script.pid.owned()) return;
  for (int sent = 0; sent < tries; ++sent) {
    ::kill(script.pid.get(), SIGTERM);
    pollfd ended{.fd = script.pid.pidfd().value(), .events = POLLIN, .revents = 0};
    // A pidfd turns readable when its process ends, which cuts the half second short.
    Result<int> ready = poll_until(std::span(&ended, 1), Deadline::after(std::chrono::milliseconds(500)));
    if (!ready || *ready > 0) break;
  }
  static_cast<void>(script.pid.reap());
}

}  // namespace quorvel::testing
