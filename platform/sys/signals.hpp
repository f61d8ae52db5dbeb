// The signal mask and the signal dispositions of the process: signals
// blocked for the calling thread and the threads it starts later, and
// signals ignored.
//
//   QV_TRY(block_signals({SIGCHLD}));  // before any other thread starts
//   QV_TRY(ignore_signal(SIGPIPE));    // a write to a closed pipe then fails with EPIPE
#pragma once

#include <initializer_list>

#include "platform/base/error.hpp"

namespace quorvel {

// pthread_sigmask(2) with SIG_BLOCK: adds `signals` to the calling thread's
// mask. Fails with the OS error of pthread_sigmask.
[[nodiscard]] Status block_signals(std::initializer_list<int> signals);

// sigaction(2) with SIG_IGN for `signal`. Fails with the OS error of
// sigaction (EINVAL for SIGKILL and SIGSTOP).
[[nodiscard]] Status ignore_signal(int signal);

}  // namespace quorvel
