// Where quorvel's own wl-copy and wl-paste are installed: the GNOME clients
// of quorvel's GNOME Shell extension, for a desktop whose compositor offers
// no data-control protocol. The programs that run clipboard tools put this
// folder first on the tools' search path there: the session bridge through
// the link SESSION_TOOLS_LINK_NAME for the service, quorvel-notify and
// quorvel-peer sync in a GNOME session for their own.
#pragma once

namespace quorvel {

inline constexpr const char* GNOME_TOOLS_DIR = QUORVEL_GNOME_TOOLS_DIR;

}  // namespace quorvel
