// Where quorvel's own wl-copy and wl-paste are installed: the GNOME clients
// of quorvel's GNOME Shell extension, for a desktop whose compositor offers
// no data-control protocol. The programs that run clipboard tools find the
// folder from their own, so that it holds under any prefix: the session
// bridge makes the link SESSION_TOOLS_LINK_NAME to it for the service;
// quorvel-notify and quorvel-peer sync put it first on their own search
// path in a GNOME session.
#pragma once

namespace quorvel {

// From the folder of the guest's programs (libexec/quorvel).
inline constexpr const char* GNOME_TOOLS_FROM_LIBEXEC = "gnome";
// From the folder of the host's and the service's programs (bin).
inline constexpr const char* GNOME_TOOLS_FROM_BIN = QUORVEL_GNOME_TOOLS_FROM_BIN;

}  // namespace quorvel
