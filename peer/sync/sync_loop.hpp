// `quorvel-peer sync`: keeps the host's Wayland clipboard and the guest's
// the same until SIGTERM or SIGINT. A host selection change goes to the
// guest as a SetClipboard; a notification from the guest's quorvel-notify
// (or, with --poll, the clock) makes it ask the guest with
// GetClipboardRequest and put the answer on the host clipboard. Messages go
// to standard error, one line each, prefixed "quorvel-peer sync: ". In a
// GNOME session the clipboard tools are quorvel's own (it changes PATH to
// find them: call it before any thread starts).
#pragma once

#include "peer/exchange.hpp"
#include "peer/options.hpp"

namespace quorvel::peer {

// Runs until stopped; Success after a signal, Usage when the host clipboard
// cannot be watched or the notification socket cannot be opened (the
// message says why).
[[nodiscard]] Outcome run_sync(const Options& options);

}  // namespace quorvel::peer
