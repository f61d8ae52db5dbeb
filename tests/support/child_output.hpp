// Helper processes of the tests: reading what one prints on a pipe without
// waiting past a deadline, and stopping a helper script.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/error.hpp"
#include "platform/sys/process.hpp"

namespace quorvel::testing {

// The message of the error read_first_line gives when the deadline passed.
inline constexpr const char* TIMED_OUT = "timed out";

// The first line on `fd`, without its line break. Fails with TIMED_OUT when
// the deadline passes first, or when the writer closes the pipe before a
// line break.
[[nodiscard]] Result<std::string> read_first_line(int fd, std::chrono::steady_clock::time_point deadline);

// Sends SIGTERM until `script` ends, at most `tries` times half a second
// apart, then reaps it. A script that cleans up on SIGTERM (a compositor's)
// must not be killed outright. NOTE: dash can miss a trapped signal that
// comes just before its `wait` blocks, hence the repeats.
void stop_helper_script(Child& script, int tries);

}  // namespace quorvel::testing
