// main() of the tests on the real bus. Everything a test starts shares one
// mount namespace of this process's own with a fresh /run, so the bridge's
// /run/tesmer and the users' /run/user/UID never reach the machine; and this
// process is a child subreaper, so whatever the chain leaves running (the
// opener, wl-copy's background copy) comes back to it to be reaped. The
// namespace also holds the test account that sessions belong to.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include "tests/bus/bus_harness.hpp"

int main(int argc, char** argv) {
  if (quorvel::Status entered = quorvel::testing::enter_private_run(); !entered) {
    std::fprintf(stderr, "a private /run for the tests on the real bus (run them as root): %s\n",
                 entered.error().log_form().c_str());
    return 1;
  }
  if (!quorvel::testing::add_test_account()) {
    std::perror("an account for the tests in the private namespace");
    return 1;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
    std::perror("PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  // The service and the tools must find the compositor through /run/tesmer.
  ::unsetenv("WAYLAND_DISPLAY");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
