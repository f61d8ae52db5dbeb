// Opens a URL in a user's session: runs the opener, `xdg-open` found on the
// bridge's search path, as the session's user with the session's
// environment, detached from the bridge so it outlives it:
//
//   QV_TRY(open_url_in_session(session, "wayland-0", "https://example.org"));
#pragma once

#include <string>
#include <string_view>

#include "guest/session_bridge/logind.hpp"
#include "platform/error.hpp"

namespace quorvel::bridge {

inline constexpr const char* OPENER = "xdg-open";

// Whether `url` begins with a scheme ("https:", "mailto:"): only such a URL
// is handed to the opener, so it can never be read as one of its options.
[[nodiscard]] bool has_url_scheme(std::string_view url);

// Starts the opener with `url` as its only argument, no shell in between.
// Fails when the URL has no scheme, the opener is not on the search path, or
// it could not be started as the user (the OS error of the step that failed).
// Returns once the opener runs; it is not waited for.
[[nodiscard]] Status open_url_in_session(const Session& session, const std::string& wayland_socket,
                                         std::string_view url);

}  // namespace quorvel::bridge
