// The id of the running process, as log records and request numbers use it.
//
//   const pid_t pid = process_id();
#pragma once

#include <sys/types.h>

namespace quorvel {

// getpid(2), which cannot fail.
[[nodiscard]] pid_t process_id();

}  // namespace quorvel
