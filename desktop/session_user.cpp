#include "desktop/session_user.hpp"

#include <mutex>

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

// The files that named the session's user: the folder and its link, if any.
struct SessionSource {
  FileIdentity folder;
  std::optional<FileIdentity> link;
  bool operator==(const SessionSource&) const = default;
};

struct SessionLink {
  uid_t uid;
  SessionSource source;
};

std::optional<SessionLink> read_session_link(const std::string& dir) {
  const Result<FileStatus> folder = link_status(dir);
  if (!folder || folder->kind != FileKind::Directory || !only_owner_writes(*folder)) return std::nullopt;
  const Result<FileStatus> link = link_status(str_cat(dir, "/", SESSION_LINK_NAME));
  const SessionSource source{folder->identity, link ? std::optional(link->identity) : std::nullopt};
  if (folder->owner != ROOT) {
    // A session manager's own folder: its owner is the user, and nobody
    // else's link may sit in it.
    if (link && link->owner != ROOT && link->owner != folder->owner) return std::nullopt;
    return SessionLink{folder->owner, source};
  }
  if (!link || link->owner == ROOT) return std::nullopt;
  return SessionLink{link->owner, source};
}

// The account last looked up, with the files that named its user. Reading
// the user database costs far more than the two lstats (NSS may read
// /etc/passwd and /etc/group and ask systemd's userdb), so it is read again
// only when another link, folder or owner names the user: a new session.
class AccountCache {
 public:
  std::optional<Credentials> account_of(const SessionLink& link) {
    {
      const std::lock_guard lock(mutex_);
      if (cached_ && cached_->source == link.source && cached_->uid == link.uid) return cached_->account;
    }
    std::optional<Credentials> account = credentials_of(link.uid);
    const std::lock_guard lock(mutex_);
    cached_ = Entry{link.uid, link.source, account};
    return account;
  }

 private:
  struct Entry {
    uid_t uid;
    SessionSource source;
    std::optional<Credentials> account;  // nothing: the uid has no account
  };

  std::mutex mutex_;  // guards cached_
  std::optional<Entry> cached_;
};

}  // namespace

std::optional<uid_t> find_session_user(const std::string& dir) {
  const std::optional<SessionLink> link = read_session_link(dir);
  if (!link) return std::nullopt;
  return link->uid;
}

std::optional<uid_t> find_session_user() { return find_session_user(SESSION_RUNTIME_DIR); }

std::optional<Credentials> find_session_account(const std::string& dir) {
  static AccountCache cache;
  const std::optional<SessionLink> link = read_session_link(dir);
  if (!link) return std::nullopt;
  return cache.account_of(*link);
}

std::optional<Credentials> find_session_account() { return find_session_account(SESSION_RUNTIME_DIR); }

}  // namespace quorvel
