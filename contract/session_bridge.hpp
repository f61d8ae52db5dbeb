// The contract between the service and the session bridge, written once for
// both: the bus names, object paths, interfaces and members that the bridge
// serves and the service calls through dbus-send, the bridge's error names,
// and the folder where the bridge keeps the link to the session's
// compositor, whose owner is the session's user.
//
//   call_dbus_method(SESSION_MANAGER_NAME, SESSION_MANAGER_PATH,
//                    dbus_method(SESSION_MANAGER_INTERFACE, RETRIEVE_SESSION_STATE), {}, deadline);
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr const char* SESSION_MANAGER_NAME = "org.halvorn.SessionManager";
inline constexpr const char* SESSION_MANAGER_PATH = "/org/halvorn/SessionManager";
inline constexpr const char* SESSION_MANAGER_INTERFACE = "org.halvorn.SessionManagerInterface";
// Both take no argument and reply one string: RetrieveSessionState
// SESSION_STARTED while a session is and SESSION_STOPPED otherwise,
// IsScreenLocked SCREEN_UNLOCKED while its screen is not locked and
// SCREEN_LOCKED otherwise.
inline constexpr const char* RETRIEVE_SESSION_STATE = "RetrieveSessionState";
inline constexpr const char* IS_SCREEN_LOCKED = "IsScreenLocked";
inline constexpr const char* SESSION_STARTED = "started";
inline constexpr const char* SESSION_STOPPED = "stopped";
inline constexpr const char* SCREEN_LOCKED = "true";
inline constexpr const char* SCREEN_UNLOCKED = "false";

inline constexpr const char* URL_HANDLER_NAME = "org.halvorn.UrlHandlerService";
inline constexpr const char* URL_HANDLER_PATH = "/org/halvorn/UrlHandlerService";
inline constexpr const char* URL_HANDLER_INTERFACE = "org.halvorn.UrlHandlerServiceInterface";
// Takes the URL and the uid it was queued for (su); replies nothing. Refused
// with URL_HANDLER_ERROR_OTHER_USER when seat0's active session is another
// user's, so a seat switch between the caller's check and the call never
// opens one user's URL in the next user's session.
inline constexpr const char* OPEN_URL_FOR_USER = "OpenUrlForUser";
// Takes the URL as its one string (s) and opens it in whoever's session is
// active; replies nothing. Kept for a URL handler of another make, which
// may know only this call: the service falls back to it when
// OPEN_URL_FOR_USER is an unknown method.
inline constexpr const char* OPEN_URL = "OpenUrl";
inline constexpr const char* URL_HANDLER_ERROR_NO_SESSION = "org.halvorn.UrlHandlerService.Error.NoUnlockedSession";
inline constexpr const char* URL_HANDLER_ERROR_OTHER_USER = "org.halvorn.UrlHandlerService.Error.OtherUser";
inline constexpr const char* URL_HANDLER_ERROR_FAILED = "org.halvorn.UrlHandlerService.Error.Failed";
inline constexpr const char* DBUS_ERROR_UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";

// The clipboard tools' XDG_RUNTIME_DIR: a folder of root's holding
// SESSION_LINK_NAME, a link to the session's compositor socket owned by the
// session's user; or, where a session manager keeps the folder itself, a
// folder of that user's.
inline constexpr const char* SESSION_RUNTIME_DIR = "/run/tesmer";
inline constexpr const char* SESSION_LINK_NAME = "wayland-0";
// Beside it, where the session's compositor offers no data-control protocol
// (GNOME's, weston): a link of root's to the folder of quorvel's own wl-copy
// and wl-paste (contract/clipboard_tools.hpp), which the
// service then runs through the link in place of wl-clipboard's. Where the
// compositor offers one there is no link, and wl-clipboard's tools run.
inline constexpr const char* SESSION_TOOLS_LINK_NAME = "clipboard-tools";

// "INTERFACE.MEMBER", as dbus-send takes a method.
[[nodiscard]] inline std::string dbus_method(std::string_view interface, std::string_view member) {
  std::string method(interface);
  method += '.';
  method += member;
  return method;
}

}  // namespace quorvel
