#include "tests/support/child_output.hpp"

#include <poll.h>
#include <unistd.h>

#include "platform/sys/eintr.hpp"

namespace quorvel::testing {

Result<std::string> read_first_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(TIMED_OUT);
    pollfd ready{fd, POLLIN, 0};
    if (retry_on_eintr([&] { return ::poll(&ready, 1, static_cast<int>(left.count())); }) < 0) {
      return fail(Error::last_os_error());
    }
    if (ready.revents == 0) continue;
    char c;
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, &c, 1); });
    if (n < 0) return fail(Error::last_os_error());
    if (n == 0) return fail("the process ended before it printed a line");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace quorvel::testing
