// Whether a user session is started in the guest and its screen unlocked,
// asked afresh of the session manager over the system D-Bus on every call,
// and whose it is. Clipboard requests and URL opening wait for both.
#pragma once

#include <chrono>
#include <optional>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/credentials.hpp"

namespace quorvel {

// The bound on one whole check, both questions together: a stalled bus
// costs each request at most this.
inline constexpr std::chrono::seconds SESSION_QUERY_TIMEOUT{5};

// True when RetrieveSessionState replies "started" on one line (white space
// around it aside). Fails with the D-Bus call's error unchanged, "timed
// out" when dbus-send is still running at `deadline`.
[[nodiscard]] Result<bool> query_session_started(Deadline deadline = Deadline::after(SESSION_QUERY_TIMEOUT));

// True when IsScreenLocked replies "false" on one line; any other reply
// counts as locked. Fails as query_session_started.
[[nodiscard]] Result<bool> query_screen_unlocked(Deadline deadline = Deadline::after(SESSION_QUERY_TIMEOUT));

// Started, then (only if started) unlocked, both asked within the one
// `deadline`. Fails with the first failing call's error; IsScreenLocked is
// not asked when the first question fails.
[[nodiscard]] Result<bool> query_session_unlocked(Deadline deadline = Deadline::after(SESSION_QUERY_TIMEOUT));

// query_session_unlocked with a failure logged at Warn level and counted as
// locked: never fails.
[[nodiscard]] bool is_session_unlocked(Deadline deadline = Deadline::after(SESSION_QUERY_TIMEOUT));

// The user of a session that is started and unlocked, asked after the
// session manager (which may renew /run/tesmer's link as it answers):
// nothing when is_session_unlocked is false or find_session_account names
// nobody (no user, or a uid without an account), which then counts as a
// session that is not started.
[[nodiscard]] std::optional<Credentials> unlocked_session_user(
    Deadline deadline = Deadline::after(SESSION_QUERY_TIMEOUT));

}  // namespace quorvel
