// The contract between quorvel's GNOME Shell extension and the programs that
// reach GNOME's clipboard through it, where the compositor offers no
// data-control protocol: quorvel's GNOME wl-copy and wl-paste, quorvel-notify
// and quorvel-peer sync. The extension owns the name on the session bus of
// the user whose shell it runs in, and serves the shell's CLIPBOARD selection.
//
//   SetContent(s mime, ay data)   the selection becomes `data`, offered as `mime`
//   GetContent(s mime) -> ay      the selection's content of `mime`
//   ListTypes() -> as             the types the selection offers, [] when empty
//   signal SelectionChanged(as)   the selection changed; its types, as ListTypes
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvel {

inline constexpr const char* SHELL_CLIPBOARD_NAME = "org.halvorn.ShellClipboard";
inline constexpr const char* SHELL_CLIPBOARD_PATH = "/org/halvorn/ShellClipboard";
inline constexpr const char* SHELL_CLIPBOARD_INTERFACE = "org.halvorn.ShellClipboardInterface";
inline constexpr const char* SHELL_CLIPBOARD_SET_CONTENT = "SetContent";
inline constexpr const char* SHELL_CLIPBOARD_GET_CONTENT = "GetContent";
inline constexpr const char* SHELL_CLIPBOARD_LIST_TYPES = "ListTypes";
inline constexpr const char* SHELL_CLIPBOARD_SELECTION_CHANGED = "SelectionChanged";

// The error names a method may reply with.
// Locked: the screen shield is up; nothing is given out or taken in.
inline constexpr const char* SHELL_CLIPBOARD_ERROR_LOCKED = "org.halvorn.ShellClipboard.Error.Locked";
// NoContent: the selection is empty or offers no content of that type.
inline constexpr const char* SHELL_CLIPBOARD_ERROR_NO_CONTENT = "org.halvorn.ShellClipboard.Error.NoContent";
// TooLarge: the content, given or found, is over SHELL_CLIPBOARD_MAX_BYTES.
inline constexpr const char* SHELL_CLIPBOARD_ERROR_TOO_LARGE = "org.halvorn.ShellClipboard.Error.TooLarge";
// TimedOut: the selection's owner did not hand its content over in time.
inline constexpr const char* SHELL_CLIPBOARD_ERROR_TIMED_OUT = "org.halvorn.ShellClipboard.Error.TimedOut";
// AccessDenied: the caller is not the shell's own user.
inline constexpr const char* SHELL_CLIPBOARD_ERROR_ACCESS_DENIED = "org.halvorn.ShellClipboard.Error.AccessDenied";
// Failed: anything else; the message says what.
inline constexpr const char* SHELL_CLIPBOARD_ERROR_FAILED = "org.halvorn.ShellClipboard.Error.Failed";

// As the frame's data limit: content over it is neither taken nor given.
inline constexpr size_t SHELL_CLIPBOARD_MAX_BYTES = 1048576;
// The extension cancels a read of the selection's owner after this long; a
// caller's own call timeout is longer, and shorter than the service's bound
// on a clipboard tool (5 s).
inline constexpr std::chrono::milliseconds SHELL_CLIPBOARD_TRANSFER_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds SHELL_CLIPBOARD_CALL_TIMEOUT{4000};

// The extension's UUID, the name of its folder under
// /usr/share/gnome-shell/extensions: the ES module that GNOME Shell 45 and
// later load. GNOME Shell 43 and 44 load the older format, which cannot
// share a folder with it (a folder's name is its UUID), so it is a second
// folder, with shell versions of its own; both serve the same interface.
inline constexpr const char* SHELL_CLIPBOARD_EXTENSION_UUID = "quorvel-clipboard@halvorn.org";
inline constexpr const char* SHELL_CLIPBOARD_LEGACY_EXTENSION_UUID = "quorvel-clipboard-legacy@halvorn.org";

}  // namespace quorvel
