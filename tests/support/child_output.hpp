// Reading what a helper process prints on a pipe, without waiting past a
// deadline.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/error.hpp"

namespace quorvel::testing {

// The message of the error read_first_line gives when the deadline passed.
inline constexpr const char* TIMED_OUT = "timed out";

// The first line on `fd`, without its line break. Fails with TIMED_OUT when
// the deadline passes first, or when the writer closes the pipe before a
// line break.
[[nodiscard]] Result<std::string> read_first_line(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::testing
