// The clipboard tools that quorvel's programs in a user's Wayland session
// run as the user's own children (quorvel-notify in the guest,
// quorvel-peer sync on the host): wl-clipboard's, or on GNOME, whose
// compositor offers no data-control protocol, quorvel's own GNOME wl-copy
// and wl-paste (contract/clipboard_tools.hpp), which take the same command
// lines; and the one watch of the selection that both run.
//
//   prefer_session_tools(GNOME_TOOLS_FROM_BIN);   // before any thread starts
//   Child watch = QV_TRY(start_clipboard_watch());
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sys/process.hpp"

namespace quorvel {

// Whether XDG_CURRENT_DESKTOP, a colon-separated list ("GNOME",
// "ubuntu:GNOME"), names GNOME.
[[nodiscard]] bool is_gnome_desktop(std::string_view current_desktop);

// The search path for the session's tools: `tools_dir` ahead of `path` on
// GNOME; `path` itself elsewhere.
[[nodiscard]] std::string session_tools_path(std::string_view current_desktop, std::string_view path,
                                             std::string_view tools_dir);

// The folder of quorvel's GNOME tools, `from_program` (GNOME_TOOLS_FROM_BIN
// or _FROM_LIBEXEC) away from the folder of this process's own program;
// empty when that cannot be read.
[[nodiscard]] std::string gnome_tools_dir(std::string_view from_program);

// Makes this process's PATH session_tools_path of its own environment and
// gnome_tools_dir(from_program), so that every wl-copy and wl-paste it
// runs reaches the session's clipboard. Changes the environment: call it
// before any thread starts.
void prefer_session_tools(std::string_view from_program);

// `wl-paste --watch echo`: its standard output gets one line each time the
// selection changes (and one at the start while it holds something).
// Fails with "start wl-paste --watch" over the OS error.
[[nodiscard]] Result<Child> start_clipboard_watch();

}  // namespace quorvel
