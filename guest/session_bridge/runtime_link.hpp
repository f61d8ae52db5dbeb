// /run/tesmer, where the service's clipboard tools look for the compositor:
// a root-owned folder holding "wayland-0" as a link to the Wayland socket of
// the active session, in that user's runtime folder /run/user/UID. The link
// is owned by that user: the service runs the tools as the link's owner,
// which only root can set in a folder that only root can write. Where that
// compositor offers no data-control protocol, "clipboard-tools" beside it
// leads to quorvel's own wl-copy and wl-paste, which the tools' search path
// takes first.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/sys/os_ids.hpp"

namespace quorvel::bridge {

// The user's runtime folder: "/run/user/UID".
[[nodiscard]] std::string user_runtime_dir(uint32_t uid);

// The lowest-numbered socket among "wayland-0" to "wayland-31" in
// `runtime_dir`; nothing while there is none.
[[nodiscard]] std::optional<std::string> find_wayland_socket(const std::string& runtime_dir);

// The name of the compositor's socket in `runtime_dir`: the one found, or
// "wayland-0" while there is none (a compositor that starts later takes that
// name first).
[[nodiscard]] std::string choose_wayland_socket(const std::string& runtime_dir);

// What the link leads to and whose it is.
struct LinkTarget {
  std::string socket;
  uid_t uid = 0;
  gid_t gid = 0;

  bool operator==(const LinkTarget&) const = default;
};

// Makes `dir` a root-owned folder (mode 0755) whose "wayland-0" links to
// `target.socket`, owned by its uid and gid, or holds no link when `target`
// is nothing. The same user's link is replaced at once; another user's is
// removed first, and none is left when the new one cannot be made, so a
// failure never leaves a link of a user whose session is not active. The
// link is never there with another owner. Returns whether anything changed.
[[nodiscard]] Result<bool> point_runtime_link(const std::string& dir, const std::optional<LinkTarget>& target);

// Makes `dir`'s SESSION_TOOLS_LINK_NAME a link of root's to `folder`, or
// removes it when `folder` is nothing, in the same way. Returns whether
// anything changed.
[[nodiscard]] Result<bool> point_tools_link(const std::string& dir, const std::optional<std::string>& folder);

}  // namespace quorvel::bridge
