/*
 * Turns signals into readable events: one function blocks a set of them and opens a descriptor for
 * the same set, the other takes one signal per call off it without waiting.
 */
#include "platform/sys/signal_fd.hpp"

#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>

#include "platform/sys/eintr.hpp"
#include "platform/sys/signals.hpp"

namespace quorvel {

Result<UniqueFd> block_into_signal_fd(std::initializer_list<int> signals) {
  // Blocked first: a signal that arrives unblocked takes its normal disposition instead of staying
  // pending for the descriptor.
  QV_TRY(block_signals(signals));
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return fail(Error::from_syscall("signalfd"));
  return fd;
}

Result<int> read_signal(int signal_fd) {
  signalfd_siginfo info{};
  const ssize_t n = retry_on_eintr([&] { return ::read(signal_fd, &info, sizeof info); });
  // EAGAIN means that nothing is pending; 0 can stand for that because no signal has the number 0.
  if (n < 0 && errno == EAGAIN) return 0;
  if (n != static_cast<ssize_t>(sizeof info)) return fail(Error::from_syscall("read"));
  return static_cast<int>(info.ssi_signo);
}

}  // namespace quorvel
