#include "platform/sys/file_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace quorvel {

Status make_directory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) < 0) return fail(Error::from_syscall("mkdir"));
  return {};
}

Status change_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) < 0) return fail(Error::from_syscall("chmod"));
  return {};
}

Status change_link_owner(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) < 0) return fail(Error::from_syscall("lchown"));
  return {};
}

Status make_symlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) < 0) return fail(Error::from_syscall("symlink"));
  return {};
}

Result<std::string> read_link(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) return fail(Error::from_syscall("readlink"));
  // readlink cuts a longer target to the buffer without saying so.
  if (static_cast<size_t>(n) == sizeof buffer) return fail(Error::from_syscall("readlink", ENAMETOOLONG));
  return std::string(buffer, static_cast<size_t>(n));
}

Status unlink_path(const std::string& path) {
  if (::unlink(path.c_str()) < 0) return fail(Error::from_syscall("unlink"));
  return {};
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return fail(Error::from_syscall("rename"));
  return {};
}

}  // namespace quorvel
