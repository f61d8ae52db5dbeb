#include "desktop/session_user.hpp"

#include "contract/session_bridge.hpp"
#include "desktop/clipboard_tools.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/file_status.hpp"

namespace quorvel {
namespace {

constexpr uid_t ROOT = 0;

// NOTE: a folder that group or others may write in is refused even when it
// is root's: anyone who may write there can plant the link.
bool only_owner_writes(const FileStatus& folder) { return (folder.permissions & (GROUP_WRITE | OTHERS_WRITE)) == 0; }

}  // namespace

std::optional<uid_t> find_session_user(const std::string& dir) {
  const Result<FileStatus> folder = link_status(dir);
  if (!folder || folder->kind != FileKind::Directory || !only_owner_writes(*folder)) return std::nullopt;
  const Result<FileStatus> link = link_status(str_cat(dir, "/", SESSION_LINK_NAME));
  if (folder->owner != ROOT) {
    // A session manager's own folder: its owner is the user, and nobody
    // else's link may sit in it.
    if (link && link->owner != ROOT && link->owner != folder->owner) return std::nullopt;
    return folder->owner;
  }
  if (!link || link->owner == ROOT) return std::nullopt;
  return link->owner;
}

std::optional<uid_t> find_session_user() { return find_session_user(SESSION_RUNTIME_DIR); }

std::optional<Credentials> find_session_account() {
  const std::optional<uid_t> uid = find_session_user();
  if (!uid) return std::nullopt;
  return credentials_of(*uid);
}

}  // namespace quorvel
