#include "guest/session_bridge/runtime_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/str_cat.hpp"
#include "protocol/session_bridge.hpp"

namespace quorvel::bridge {
namespace {

constexpr int MAX_WAYLAND_SOCKET = 31;
// A compositor that starts later takes this name first.
constexpr const char* FIRST_WAYLAND_SOCKET = "wayland-0";

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The link at `path` as it is now; nothing when there is none (or something
// else is there, which is then replaced).
std::optional<LinkTarget> read_link(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) == sizeof buffer) return std::nullopt;
  return LinkTarget{.socket = std::string(buffer, static_cast<size_t>(n)), .uid = info.st_uid, .gid = info.st_gid};
}

// NOTE: a folder that is a link, or not root's, is refused: the service
// takes the owner of the link it holds as the user to run the tools as, so
// nobody but root may be able to place a link there.
Status make_root_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
    return fail(Error::last_os_error().context(str_cat("create ", dir)));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) < 0) return fail(Error::last_os_error().context(str_cat("inspect ", dir)));
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0) return fail(str_cat(dir, " is not a folder of root's"));
  if ((info.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) < 0) {
    return fail(Error::last_os_error().context(str_cat("chmod ", dir)));
  }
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
  if (!target) {
    if (::unlink(link.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(Error::last_os_error().context(str_cat("remove ", link)));
  }
  if (read_link(link) == target) return false;
  const std::string fresh = str_cat(dir, "/.", SESSION_LINK_NAME, ".new");
  ::unlink(fresh.c_str());
  if (::symlink(target->socket.c_str(), fresh.c_str()) < 0) {
    return fail(Error::last_os_error().context(str_cat("create link ", fresh)));
  }
  // Owned before it is in place: the service never sees it root's.
  if (::lchown(fresh.c_str(), target->uid, target->gid) < 0) {
    Error error =
        Error::from_syscall("lchown").context(str_cat("lchown ", fresh, " to ", target->uid, ":", target->gid));
    ::unlink(fresh.c_str());
    return fail(std::move(error));
  }
  if (::rename(fresh.c_str(), link.c_str()) < 0) {
    return fail(Error::last_os_error().context(str_cat("rename ", fresh, " to ", link)));
  }
  return true;
}

}  // namespace quorvel::bridge
