#include "tests/support/private_run.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quorvel::testing {

namespace fs = std::filesystem;

Status enter_private_run() {
  if (::unshare(CLONE_NEWNS) < 0) return fail(Error::last_os_error().context("unshare a mount namespace"));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    return fail(Error::last_os_error().context("make / private"));
  }
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") < 0) return fail(Error::last_os_error().context("tmpfs /run"));
  return {};
}

void point_session_link(uid_t uid, const std::string& target) {
  std::string resolved = target;
  if (const size_t at = resolved.find("UID"); at != std::string::npos) resolved.replace(at, 3, std::to_string(uid));
  const fs::path link = "/run/tesmer/wayland-0";
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  fs::remove(link, error);
  fs::create_symlink(resolved, link, error);
  if (error || ::lchown(link.c_str(), uid, uid) < 0) {
    std::perror("point /run/tesmer/wayland-0");
    std::abort();
  }
}

}  // namespace quorvel::testing
