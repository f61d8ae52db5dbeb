#include "platform/sys/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>

namespace quorvel {
namespace {

bool is_blocked(int signal) {
  sigset_t mask;
  EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  return sigismember(&mask, signal) == 1;
}

// Each call adds its signals to the mask and keeps those blocked before.
TEST(SignalsTest, BlockAddsToTheMask) {
  ASSERT_FALSE(is_blocked(SIGUSR1));
  ASSERT_TRUE(block_signals({SIGUSR1}));
  ASSERT_TRUE(block_signals({SIGUSR2, SIGHUP}));
  for (const int signal : {SIGUSR1, SIGUSR2, SIGHUP}) EXPECT_TRUE(is_blocked(signal)) << signal;
  EXPECT_FALSE(is_blocked(SIGTERM));
}

// An ignored signal is dropped when raised; one that cannot be ignored is
// refused, and the error names sigaction.
TEST(SignalsTest, IgnoreDropsTheSignal) {
  ASSERT_TRUE(ignore_signal(SIGUSR1));
  EXPECT_EQ(std::raise(SIGUSR1), 0);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  const Status refused = ignore_signal(SIGKILL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().syscall, "sigaction");
  EXPECT_TRUE(refused.error().is_os(EINVAL));
}

}  // namespace
}  // namespace quorvel
