// Whether a user session is started in the guest and its screen unlocked,
// asked afresh of the session manager over the system D-Bus on every call.
// Clipboard requests and URL opening wait for both.
#pragma once

#include "platform/error.hpp"

namespace quorvel {

// True when RetrieveSessionState replies "started" on one line (white space
// around it aside). Fails with the D-Bus
// call's error unchanged.
[[nodiscard]] Result<bool> query_session_started();

// True when IsScreenLocked replies "false" on one line; any other reply counts as
// locked. Fails with the D-Bus call's error unchanged.
[[nodiscard]] Result<bool> query_screen_unlocked();

// Started, then (only if started) unlocked. Fails with the first failing
// call's error; IsScreenLocked is not asked when the first question fails.
[[nodiscard]] Result<bool> query_session_unlocked();

// query_session_unlocked with a failure logged at Warn level and counted as
// locked: never fails.
[[nodiscard]] bool is_session_unlocked();

}  // namespace quorvel
