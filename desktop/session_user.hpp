// Whose session the clipboard tools and queued URLs serve, read from a
// source only root can write: the owner of the session bridge's link
// "wayland-0" in the root-owned /run/tesmer, or, where a session manager
// keeps /run/tesmer itself, the owner of that folder.
//
//   const std::optional<Credentials> user = find_session_account();
//   if (!user) ... answer as for a session that is not started
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/credentials.hpp"
#include "platform/sys/os_ids.hpp"

namespace quorvel {

// The session's uid, or nothing when no such user can be found: `dir` is
// missing or no folder (a link to one included), or others than its owner
// may write in it; a folder of root's holds no SESSION_LINK_NAME, or one of
// root's; a folder of a user's holds a SESSION_LINK_NAME of another user's.
[[nodiscard]] std::optional<uid_t> find_session_user(const std::string& dir);

// find_session_user of the clipboard tools' runtime folder, /run/tesmer.
[[nodiscard]] std::optional<uid_t> find_session_user();

// The account of find_session_user(dir): nothing when no user is found or
// the uid has no account, which counts as no session user at all. The
// folder and the link are read again whenever a watch on the folder saw
// anything change in it (at every call where no watch can be made); the
// user database only when they are other files than at the last call, or
// changed (a new session, a new owner).
[[nodiscard]] std::optional<Credentials> find_session_account(const std::string& dir);

// find_session_account of /run/tesmer: the one lookup the tools and queued
// URLs act on.
[[nodiscard]] std::optional<Credentials> find_session_account();

// Whether `dir` holds the bridge's SESSION_TOOLS_LINK_NAME, a link of
// root's, read as find_session_account reads the folder.
[[nodiscard]] bool has_tools_link(const std::string& dir);

// has_tools_link of /run/tesmer.
[[nodiscard]] bool has_tools_link();

}  // namespace quorvel
