// The notifier's work: watch the session's clipboard with `wl-paste --watch
// echo` (quorvel's own on GNOME, which follows the shell extension's
// SelectionChanged: wayland/session_tools.hpp), and for each burst of changes list the offered types and send one
// notification (see protocol/notification.hpp) on a short connection of its
// own. A host that does not answer is said once, and again when it is back.
#pragma once

#include "guest/notify/options.hpp"
#include "platform/base/error.hpp"

namespace quorvel::notify {

// Runs until SIGTERM or SIGINT (then succeeds) or until the clipboard can
// no longer be watched (the session's compositor went away). Fails with
// "start wl-paste --watch" or "the clipboard watch ended" and the like.
[[nodiscard]] Status run_notifier(const Options& options);

}  // namespace quorvel::notify
