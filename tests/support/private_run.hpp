// A /run of a test process's own, where the service's code finds
// /run/tesmer as the session bridge keeps it, without reaching the machine's:
//
//   int main(...) { enter_private_run(); ... }        // tests/support/private_run_main.cpp
//   point_session_link(uid, "/run/user/UID/wayland-0");  // in a test
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"

namespace quorvel::testing {

// Moves this process (before it starts any thread) into a mount namespace
// of its own with a fresh tmpfs on /run holding an empty /run/user. Fails with the OS error of the step
// that failed (it needs root).
[[nodiscard]] Status enter_private_run();

// Whether the link's owner gets an account.
enum class Account : uint8_t { Given, None };

// Makes /run/tesmer a folder of root's whose wayland-0 links to `target`
// and is owned by `uid`, as the bridge leaves it (uid 0: a link that names
// no user), and gives `uid` an account (add_account) unless asked not to,
// as the bridge links only a user's with one. Aborts when it cannot.
void point_session_link(uid_t uid, const std::string& target = "/run/user/UID/wayland-0",
                        Account account = Account::Given);

// Gives `uid` an account and a group of the same number, seen by this
// process alone: copies of /etc/passwd and /etc/group with their lines
// added, bound over them in this mount namespace. Aborts when it cannot.
void add_account(uid_t uid);

}  // namespace quorvel::testing
