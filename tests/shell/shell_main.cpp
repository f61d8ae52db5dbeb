// main() of the tests on headless GNOME Shell. Everything a test starts
// shares one mount namespace of this process's own with a fresh /run, so the
// users' /run/user/UID and the bridge's /run/tesmer never reach the
// machine; and this process is a child subreaper, so what the session leaves
// running comes back to it to be reaped. No account is made: the desktop's
// uid is known to its programs through nss_wrapper alone.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include "tests/bus/bus_harness.hpp"

int main(int argc, char** argv) {
  if (quorvel::Status entered = quorvel::testing::enter_private_run(); !entered) {
    std::fprintf(stderr, "a private /run for the tests on GNOME Shell (run them as root): %s\n",
                 entered.error().log_form().c_str());
    return 1;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
    std::perror("PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  quorvel::testing::reap_all_children();
  return failed;
}
