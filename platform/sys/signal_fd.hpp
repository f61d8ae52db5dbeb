// Signals read as events from a descriptor, so that a loop that polls its
// sockets and pipes also sees SIGTERM: the signals are blocked for the
// calling thread (children get an empty mask back when they start) and
// arrive on a close-on-exec signalfd instead.
//
//   UniqueFd signals = QV_TRY(block_into_signal_fd({SIGTERM, SIGINT}));
//   ... poll it with the rest; when readable:
//   int signal = QV_TRY(read_signal(signals.get()));
#pragma once

#include <initializer_list>

#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

// Blocks `signals` for the calling thread (call it before any other thread
// starts, so that they all inherit the mask) and returns a non-blocking
// signalfd for them. Fails with the OS error of pthread_sigmask or signalfd.
[[nodiscard]] Result<UniqueFd> block_into_signal_fd(std::initializer_list<int> signals);

// The number of the next pending signal; 0 when none is pending. Fails with
// the OS error of read.
[[nodiscard]] Result<int> read_signal(int signal_fd);

}  // namespace quorvel
