// `quorvel-peer sync`: keeps the host's Wayland clipboard and the clipboard
// of every guest given the same, until SIGTERM or SIGINT. One process
// serves them all: a host copy goes to each guest, a guest's copy to the
// host (and so on to the others); what each guest's sync decides is in
// guest_sync.hpp. Messages go to standard error, one line each, prefixed
// "quorvel-peer sync: " (and the guest's endpoint when there are several).
// In a GNOME session the clipboard tools are quorvel's own (it changes PATH
// to find them: call it before any thread starts).
#pragma once

#include "peer/sync_options.hpp"
#include "platform/base/error.hpp"

namespace quorvel::peer {

// Runs until stopped, and succeeds after a signal. Fails when it cannot
// start ("block signals", "listen for notifications on ...", "start
// wl-paste --watch") or when the host clipboard can no longer be watched
// ("the host clipboard watch (wl-paste --watch) ended").
[[nodiscard]] Status run_sync(const SyncOptions& options);

}  // namespace quorvel::peer
