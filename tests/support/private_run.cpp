/*
 * Gives a test process its own view of /run and of the account files, so that changes there don't
 * reach the machine. enter_private_run() must come first: the other functions write below /run and
 * mount over files in /etc.
 */
#include "tests/support/private_run.hpp"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {

namespace fs = std::filesystem;

Status enter_private_run() {
  if (::unshare(CLONE_NEWNS) < 0) return fail(Error::last_os_error().context("unshare a mount namespace"));
  // Without this, mounts made here could propagate back to the namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    return fail(Error::last_os_error().context("make / private"));
  }
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") < 0) return fail(Error::last_os_error().context("tmpfs /run"));
  if (::mkdir("/run/user", 0755) < 0) return fail(Error::last_os_error().context("mkdir /run/user"));
  return {};
}

namespace {

// A copy of /etc/`name` in the private /run with `line` added, bound over it.
bool bind_with_line(const std::string& name, const std::string& line) {
  const fs::path file = fs::path("/etc") / name;
  const fs::path copy = fs::path("/run") / ("quorvel-test-" + name);
  std::ifstream original(file);
  std::stringstream text;
  // Reads everything before the copy is opened: after an earlier call both paths name the same
  // file, and opening the copy for writing empties it.
  text << original.rdbuf();
  std::ofstream(copy) << text.str() << line << "\n";
  return ::mount(copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

void add_account(uid_t uid) {
  // An account that exists already is left as it is, and its group is not checked.
  if (::getpwuid(uid) != nullptr) return;
  const std::string id = std::to_string(uid);
  if (!bind_with_line("passwd", "quorvel-test-" + id + ":x:" + id + ":" + id + "::/:/usr/sbin/nologin") ||
      (::getgrgid(uid) == nullptr && !bind_with_line("group", "quorvel-test-" + id + ":x:" + id + ":"))) {
    std::perror("add a test account");
    std::abort();
  }
}

void point_session_link(uid_t uid, const std::string& target, Account account) {
  if (uid != 0 && account == Account::Given) add_account(uid);
  std::string resolved = target;
  // Only the first "UID" is replaced: "/run/user/UID/x" with uid 1000 becomes "/run/user/1000/x".
  if (const size_t at = resolved.find("UID"); at != std::string::npos) resolved.replace(at, 3, std::to_string(uid));
  const fs::path link = "/run/tesmer/wayland-0";
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  fs::remove(link, error);
  fs::create_symlink(resolved, link, error);
  // Checking the last error is enough, since a missing folder or a link that could not be removed
  // makes create_symlink fail too. lchown changes the link itself, not its target.
  if (error || ::lchown(link.c_str(), uid, uid) < 0) {
    std::perror("point /run/tesmer/wayland-0");
    std::abort();
  }
}

}  // namespace quorvel::testing
