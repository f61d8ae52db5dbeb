// A /run of a test process's own, where the service's code finds
// /run/tesmer as the session bridge keeps it, without reaching the machine's:
//
//   int main(...) { enter_private_run(); ... }        // tests/support/private_run_main.cpp
//   point_session_link(uid, "/run/user/UID/wayland-0");  // in a test
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/error.hpp"

namespace quorvel::testing {

// Moves this process (before it starts any thread) into a mount namespace
// of its own with a fresh tmpfs on /run. Fails with the OS error of the step
// that failed (it needs root).
[[nodiscard]] Status enter_private_run();

// Makes /run/tesmer a folder of root's whose wayland-0 links to `target`
// and is owned by `uid`, as the bridge leaves it (uid 0: a link that names
// no user). Aborts when it cannot.
void point_session_link(uid_t uid, const std::string& target = "/run/user/UID/wayland-0");

}  // namespace quorvel::testing
