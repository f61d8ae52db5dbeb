// The ids of the running process: its pid, as log records and request
// numbers use it, and the uid it runs as.
//
//   const pid_t pid = process_id();
#pragma once

#include <sys/types.h>

namespace quorvel {

// getpid(2), which cannot fail.
[[nodiscard]] pid_t process_id();

// getuid(2), which cannot fail.
[[nodiscard]] uid_t real_uid();

}  // namespace quorvel
