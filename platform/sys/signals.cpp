/*
 * Changes how signals reach the program: a mask that belongs to the calling thread, and a
 * disposition that the whole process shares.
 */
#include "platform/sys/signals.hpp"

#include <pthread.h>

#include <csignal>

namespace quorvel {

Status block_signals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) sigaddset(&set, signal);
  // NOTE: pthread_sigmask returns its error number and leaves errno alone.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return fail(Error::from_syscall("pthread_sigmask", error));
  }
  return {};
}

Status ignore_signal(int signal) {
  struct sigaction action {};
  // Unlike a handler, SIG_IGN survives exec, so a program started later inherits it unless it is
  // reset.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) < 0) return fail(Error::from_syscall("sigaction"));
  return {};
}

}  // namespace quorvel
