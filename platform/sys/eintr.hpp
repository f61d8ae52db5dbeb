// The loop that repeats a system call interrupted by a signal (EINTR), for
// calls that are safe to repeat as they are.
#pragma once

#include <cerrno>

namespace quorvel {

// Calls `call` until it does not fail with EINTR; returns its last result.
template <typename Call>
auto retry_on_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace quorvel
