#include "guest/session_bridge/runtime_link.hpp"

#include <cerrno>

#include "contract/session_bridge.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/file_status.hpp"
#include "platform/sys/file_system.hpp"

namespace quorvel::bridge {
namespace {

constexpr int MAX_WAYLAND_SOCKET = 31;
// A compositor that starts later takes this name first.
constexpr const char* FIRST_WAYLAND_SOCKET = "wayland-0";

bool is_socket(const std::string& path) {
  const Result<FileStatus> status = link_status(path);
  return status && status->kind == FileKind::Socket;
}

// The link at `path` as it is now; nothing when there is none (or something
// else is there, which is then replaced).
std::optional<LinkTarget> current_link(const std::string& path) {
  const Result<FileStatus> status = link_status(path);
  if (!status || status->kind != FileKind::Link) return std::nullopt;
  Result<std::string> socket = read_link(path);
  if (!socket) return std::nullopt;
  return LinkTarget{.socket = std::move(*socket), .uid = status->owner, .gid = status->group};
}

// NOTE: a folder that is a link, or not root's, is refused: the service
// takes the owner of the link it holds as the user to run the tools as, so
// nobody but root may be able to place a link there.
Status make_root_dir(const std::string& dir) {
  if (Status made = make_directory(dir, 0755); !made && !made.error().is_os(EEXIST)) {
    return fail(std::move(made).error().context(str_cat("create ", dir)));
  }
  const FileStatus status = QV_TRY_CONTEXT(link_status(dir), str_cat("inspect ", dir));
  if (status.kind != FileKind::Directory || status.owner != 0) return fail(str_cat(dir, " is not a folder of root's"));
  if (status.permissions != 0755) QV_TRY_CONTEXT(change_mode(dir, 0755), str_cat("chmod ", dir));
  return {};
}

// Puts a link to `target.socket`, owned by its uid and gid, at `link`
// (`dir`'s `name`) in one rename.
Status make_link(const std::string& dir, std::string_view name, const std::string& link, const LinkTarget& target) {
  const std::string fresh = str_cat(dir, "/.", name, ".new");
  // What an earlier run left behind; nothing there is the usual case.
  static_cast<void>(unlink_path(fresh));
  QV_TRY_CONTEXT(make_symlink(target.socket, fresh), str_cat("create link ", fresh));
  // Owned before it is in place: the service never sees it root's.
  if (Status owned = change_link_owner(fresh, target.uid, target.gid); !owned) {
    // The lchown failure is the one to report; a link left here is removed
    // before the next one is made.
    static_cast<void>(unlink_path(fresh));
    return fail(std::move(owned).error().context(str_cat("lchown ", fresh, " to ", target.uid, ":", target.gid)));
  }
  QV_TRY_CONTEXT(rename_path(fresh, link), str_cat("rename ", fresh, " to ", link));
  return {};
}

}  // namespace

std::string user_runtime_dir(uint32_t uid) { return str_cat("/run/user/", uid); }

std::optional<std::string> find_wayland_socket(const std::string& runtime_dir) {
  for (int n = 0; n <= MAX_WAYLAND_SOCKET; ++n) {
    std::string name = str_cat("wayland-", n);
    if (is_socket(runtime_dir + "/" + name)) return name;
  }
  return std::nullopt;
}

std::string choose_wayland_socket(const std::string& runtime_dir) {
  return find_wayland_socket(runtime_dir).value_or(FIRST_WAYLAND_SOCKET);
}

Result<bool> point_runtime_link(const std::string& dir, const std::optional<LinkTarget>& target) {
  QV_TRY(make_root_dir(dir));
  const std::string link = str_cat(dir, "/", SESSION_LINK_NAME);
  const std::optional<LinkTarget> current = current_link(link);
  if (current == target && target) return false;
  // NOTE: another user's link goes first, as an unlink needs no room: when
  // the new one cannot be made, none is left to lead the tools into the
  // previous user's session. The same user's is replaced at once.
  if (!target || (current && current->uid != target->uid)) {
    Status removed = unlink_path(link);
    if (!removed && !removed.error().is_os(ENOENT)) {
      return fail(std::move(removed).error().context(str_cat("remove ", link)));
    }
    if (!target) return removed.has_value();
  }
  if (Status made = make_link(dir, SESSION_LINK_NAME, link, *target); !made) {
    // Best effort: the same user's old link may lead to a socket that went.
    static_cast<void>(unlink_path(link));
    return fail(std::move(made).error());
  }
  return true;
}

Result<bool> point_tools_link(const std::string& dir, const std::optional<std::string>& folder) {
  QV_TRY(make_root_dir(dir));
  const std::string link = str_cat(dir, "/", SESSION_TOOLS_LINK_NAME);
  std::optional<LinkTarget> target;
  if (folder) target = LinkTarget{.socket = *folder, .uid = 0, .gid = 0};
  if (current_link(link) == target) return false;
  if (!target) {
    Status removed = unlink_path(link);
    if (!removed && !removed.error().is_os(ENOENT)) {
      return fail(std::move(removed).error().context(str_cat("remove ", link)));
    }
    return removed.has_value();
  }
  QV_TRY(make_link(dir, SESSION_TOOLS_LINK_NAME, link, *target));
  return true;
}

}  // namespace quorvel::bridge
