#include "guest/session_bridge/opener.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "guest/session_bridge/runtime_link.hpp"
#include "platform/eintr.hpp"
#include "platform/str_cat.hpp"
#include "platform/unique_fd.hpp"

namespace quorvel::bridge {
namespace {

// Who the opener runs as. A uid without a passwd entry runs with its own
// number as group, no further groups and "/" as home.
struct Account {
  std::string name;
  std::string home = "/";
  gid_t gid = 0;
  std::vector<gid_t> groups = {};
};

Account account_of(uid_t uid) {
  Account account{.name = str_cat(uid), .gid = static_cast<gid_t>(uid)};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return account;
  account.name = entry.pw_name;
  account.home = entry.pw_dir;
  account.gid = entry.pw_gid;
  int count = 64;
  account.groups.resize(static_cast<size_t>(count));
  if (getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) < 0) {
    account.groups.resize(static_cast<size_t>(count));
    getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count);
  }
  account.groups.resize(static_cast<size_t>(count));
  return account;
}

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = str_cat(dir, "/", program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// What pam_systemd and the compositor give a session's programs.
std::vector<std::string> session_environment(const Session& session, const Account& account,
                                             const std::string& wayland_socket) {
  const std::string runtime = user_runtime_dir(session.uid);
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      str_cat("PATH=", path ? path : "/usr/local/bin:/usr/bin:/bin"),
      "XDG_RUNTIME_DIR=" + runtime,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
      "XDG_SESSION_ID=" + session.id,
      "XDG_SESSION_TYPE=" + session.type,
      "XDG_SESSION_CLASS=" + session.klass,
      "XDG_SEAT=seat0",
  };
  if (session.type == "wayland") env.push_back("WAYLAND_DISPLAY=" + wayland_socket);
  if (!session.display.empty()) env.push_back("DISPLAY=" + session.display);
  return env;
}

[[noreturn]] void report_and_exit(int fd, int code) {
  // Nothing is left to do when this write fails; the parent then reads no code.
  const ssize_t written = ::write(fd, &code, sizeof code);
  static_cast<void>(written);
  _exit(127);
}

// In the grandchild: become the user, then run the opener. Any failure is
// written to `status_fd` as an errno value.
[[noreturn]] void become_user_and_exec(const Account& account, uid_t uid, const std::string& program, char* const* argv,
                                       char* const* envp, int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0) report_and_exit(status_fd, errno);
  if (null != 0) ::close(null);  // the opener gets standard input only
  if (::setgroups(account.groups.size(), account.groups.data()) < 0) report_and_exit(status_fd, errno);
  if (::setresgid(account.gid, account.gid, account.gid) < 0) report_and_exit(status_fd, errno);
  if (::setresuid(uid, uid, uid) < 0) report_and_exit(status_fd, errno);
  if (::chdir(account.home.c_str()) < 0 && ::chdir("/") < 0) report_and_exit(status_fd, errno);
  ::execve(program.c_str(), argv, envp);
  report_and_exit(status_fd, errno);
}

}  // namespace

bool has_url_scheme(std::string_view url) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url[0])) return false;
  for (size_t at = 1; at < url.size(); ++at) {
    const char c = url[at];
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

Status open_url_in_session(const Session& session, const std::string& wayland_socket, std::string_view url) {
  if (!has_url_scheme(url)) return fail("the URL has no scheme");
  const std::optional<std::string> program = find_on_path(OPENER);
  if (!program) return fail(str_cat(OPENER, " is not on the search path"));

  const Account account = account_of(session.uid);
  std::string url_arg(url);
  std::string program_arg = *program;
  char* argv[] = {program_arg.data(), url_arg.data(), nullptr};
  std::vector<std::string> env = session_environment(session, account, wayland_socket);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return fail(Error::last_os_error().context("pipe2"));
  UniqueFd status_read(fds[0]), status_write(fds[1]);

  // Fork twice: the opener is nobody's child here, so nothing waits for it
  // and it leaves no zombie; the first child ends at once and is reaped.
  const pid_t first = ::fork();
  if (first < 0) return fail(Error::last_os_error().context("fork"));
  if (first == 0) {
    ::setsid();
    const pid_t second = ::fork();
    if (second < 0) report_and_exit(status_write.get(), errno);
    if (second == 0) become_user_and_exec(account, session.uid, *program, argv, envp.data(), status_write.get());
    _exit(0);
  }
  status_write.reset();
  int status = 0;
  retry_on_eintr([&] { return ::waitpid(first, &status, 0); });

  int code = 0;
  const ssize_t n = retry_on_eintr([&] { return ::read(status_read.get(), &code, sizeof code); });
  if (n == sizeof code) {
    return fail(Error::from_errno(code).context(str_cat("start ", *program, " as uid ", session.uid)));
  }
  return {};
}

}  // namespace quorvel::bridge
