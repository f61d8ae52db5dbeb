// Whether a descriptor is a terminal, for output that a terminal would act
// on (control characters) and a pipe or file takes as it is.
//
//   if (is_terminal(fd)) ... escape what would move the cursor
#pragma once

namespace quorvel {

// isatty(3) of `fd`. False also when `fd` is no open descriptor: whatever
// the reason, it is then no terminal to protect.
[[nodiscard]] bool is_terminal(int fd);

}  // namespace quorvel
