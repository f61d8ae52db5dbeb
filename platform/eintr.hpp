// The one place where interrupted system calls are retried.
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
