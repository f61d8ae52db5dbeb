#include "guest/session_bridge/runtime_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/str_cat.hpp"

namespace quorvel::bridge {
namespace {

constexpr int MAX_WAYLAND_SOCKET = 31;
constexpr const char* LINK_NAME = "wayland-0";

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::optional<std::string> read_link(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// NOTE: a folder that is a link, or not root's, is refused: the service
// runs the clipboard tools as root against what it holds.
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

std::string choose_wayland_socket(const std::string& runtime_dir) {
  for (int n = 0; n <= MAX_WAYLAND_SOCKET; ++n) {
    std::string name = str_cat("wayland-", n);
    if (is_socket(runtime_dir + "/" + name)) return name;
  }
  return LINK_NAME;
}

Result<bool> point_runtime_link(const std::string& dir, const std::optional<std::string>& target) {
  QV_TRY(make_root_dir(dir));
  const std::string link = str_cat(dir, "/", LINK_NAME);
  if (!target) {
    if (::unlink(link.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(Error::last_os_error().context(str_cat("remove ", link)));
  }
  if (read_link(link) == target) return false;
  const std::string fresh = str_cat(dir, "/.", LINK_NAME, ".new");
  ::unlink(fresh.c_str());
  if (::symlink(target->c_str(), fresh.c_str()) < 0) {
    return fail(Error::last_os_error().context(str_cat("create link ", fresh)));
  }
  if (::rename(fresh.c_str(), link.c_str()) < 0) {
    return fail(Error::last_os_error().context(str_cat("rename ", fresh, " to ", link)));
  }
  return true;
}

}  // namespace quorvel::bridge
