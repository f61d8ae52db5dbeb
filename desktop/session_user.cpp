#include "desktop/session_user.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "contract/session_bridge.hpp"
#include "desktop/clipboard_tools.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/file_status.hpp"
#include "platform/sys/folder_watch.hpp"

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

// What lstat says of a session folder and of the two links the bridge
// keeps in it; nothing for what could not be read (missing, mostly).
struct FolderLook {
  std::optional<FileStatus> folder;
  std::optional<FileStatus> session_link;
  std::optional<FileStatus> tools_link;
};

std::optional<FileStatus> status_at(const std::string& path) {
  Result<FileStatus> status = link_status(path);
  if (!status) return std::nullopt;
  return *status;
}

FolderLook look_at(const std::string& dir) {
  return {.folder = status_at(dir),
          .session_link = status_at(str_cat(dir, "/", SESSION_LINK_NAME)),
          .tools_link = status_at(str_cat(dir, "/", SESSION_TOOLS_LINK_NAME))};
}

// The folder as last looked at, looked at again only when its watch says
// it may have changed, or when it has none (no folder there, or a link, or
// inotify refused): every request reads the folder, and three lstats cost
// more than the one read that finds the watch quiet.
class FolderCache {
 public:
  FolderLook look(const std::string& dir) {
    const std::lock_guard lock(mutex_);
    if (dir != dir_ || !watch_ || watch_->changed()) {
      Result<FolderWatch> watch = FolderWatch::start(dir);
      watch_ = watch ? std::optional(std::move(*watch)) : std::nullopt;
      look_ = look_at(dir);
      dir_ = dir;
    }
    return look_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::string dir_;
  std::optional<FolderWatch> watch_;  // started before look_ was read
  FolderLook look_;
};

FolderLook look_at_folder(const std::string& dir) {
  static FolderCache cache;
  return cache.look(dir);
}

std::optional<SessionLink> read_session_link(const std::string& dir) {
  const FolderLook look = look_at_folder(dir);
  const std::optional<FileStatus>& folder = look.folder;
  const std::optional<FileStatus>& link = look.session_link;
  if (!folder || folder->kind != FileKind::Directory || !only_owner_writes(*folder)) return std::nullopt;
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

bool has_tools_link(const std::string& dir) {
  const FolderLook look = look_at_folder(dir);
  // NOTE: only a link of root's counts, as the bridge makes it.
  return look.tools_link && look.tools_link->kind == FileKind::Link && look.tools_link->owner == ROOT;
}

bool has_tools_link() { return has_tools_link(SESSION_RUNTIME_DIR); }

}  // namespace quorvel
