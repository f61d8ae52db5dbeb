// /run/tesmer, where the service's clipboard tools look for the compositor:
// a root-owned folder holding "wayland-0" as a link to the Wayland socket of
// the active session, in that user's runtime folder /run/user/UID.
#pragma once

#include <optional>
#include <string>

#include "platform/error.hpp"

namespace quorvel::bridge {

inline constexpr const char* RUNTIME_LINK_DIR = "/run/tesmer";

// The user's runtime folder: "/run/user/UID".
[[nodiscard]] std::string user_runtime_dir(uint32_t uid);

// The name of the compositor's socket in `runtime_dir`: the lowest-numbered
// socket among "wayland-0" to "wayland-31", or "wayland-0" while there is
// none (a compositor that starts later takes that name first).
[[nodiscard]] std::string choose_wayland_socket(const std::string& runtime_dir);

// Makes `dir` a root-owned folder (mode 0755) whose "wayland-0" links to
// `target`, or holds no link when `target` is nothing. The link is replaced
// at once, never missing in between. Returns whether anything changed.
[[nodiscard]] Result<bool> point_runtime_link(const std::string& dir, const std::optional<std::string>& target);

}  // namespace quorvel::bridge
