// Opening files: close-on-exec always, EINTR retried, the failed call named.
//
//   UniqueFd fd = QV_TRY(open_file("/proc/self/cgroup", O_RDONLY));
#pragma once

#include <fcntl.h>

#include <string>

#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

// open(2) of `path` with `flags` and O_CLOEXEC. Fails with the OS error of
// open.
[[nodiscard]] Result<UniqueFd> open_file(const std::string& path, int flags);

}  // namespace quorvel
