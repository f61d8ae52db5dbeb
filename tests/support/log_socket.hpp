// System-log sockets of a test's own.
#pragma once

#include <filesystem>

#include "platform/unique_fd.hpp"

namespace quorvel::testing {

// A Unix socket of `type` (SOCK_DGRAM or SOCK_STREAM) bound at `path`; a
// stream socket listens. Closing it leaves the socket file behind, as a dead
// system log does. Aborts when the socket cannot be made.
UniqueFd bind_log_socket(const std::filesystem::path& path, int type);

// Whether `fd` becomes readable within `timeout_ms`.
bool readable_within(int fd, int timeout_ms);

}  // namespace quorvel::testing
