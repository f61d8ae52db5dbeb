#include "guest/session_bridge/opener.hpp"

#include <array>
#include <vector>

#include "guest/session_bridge/runtime_link.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/credentials.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/file_status.hpp"

namespace quorvel::bridge {
namespace {

constexpr size_t RUNNER_ERROR_LIMIT = 512;

bool is_socket(const std::string& path) {
  const Result<FileStatus> status = link_status(path);
  return status && status->kind == FileKind::Socket;
}

bool is_folder(const std::string& path) {
  const Result<FileStatus> status = file_status(path);
  return status && status->kind == FileKind::Directory;
}

// What pam_systemd and the compositor give a session's programs.
std::vector<EnvVar> session_environment(const Session& session, const Credentials& user,
                                        const std::string& wayland_socket) {
  const std::string runtime = user_runtime_dir(user.uid);
  std::vector<EnvVar> env = {
      {"HOME", user.home},
      {"USER", user.name},
      {"LOGNAME", user.name},
      {"PATH", DEFAULT_PATH},
      {"XDG_RUNTIME_DIR", runtime},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"},
      {"XDG_SESSION_ID", session.id},
      {"XDG_SESSION_TYPE", session.type},
      {"XDG_SESSION_CLASS", session.klass},
      {"XDG_SEAT", "seat0"},
  };
  if (session.type == "wayland") env.push_back({"WAYLAND_DISPLAY", wayland_socket});
  if (!session.display.empty()) env.push_back({"DISPLAY", session.display});
  return env;
}

// NOTE: the manager expands "$NAME" and "${NAME}" in a service's command
// line ("$$" gives "$"), so a URL goes through as itself only escaped.
std::string escape_for_manager(std::string_view url) {
  std::string escaped;
  for (const char c : url) {
    if (c == '$') escaped += '$';
    escaped += c;
  }
  return escaped;
}

// systemd-run as the user, reaching the user's manager through the runtime
// folder. The unit gets the manager's environment; only the compositor the
// bridge serves is added, so the URL opens on the seat's active display.
Command user_manager_command(const Session& session, const Credentials& user, const std::string& wayland_socket,
                             std::string_view url) {
  // No password agent: nothing of systemd-run's outlives it and holds its
  // standard error.
  std::vector<std::string> argv = {
      USER_MANAGER_RUNNER, "--user", "--quiet", "--collect", "--no-ask-password", "--description=quorvel: open a URL"};
  if (session.type == "wayland") argv.push_back("--setenv=WAYLAND_DISPLAY=" + wayland_socket);
  if (!session.display.empty()) argv.push_back("--setenv=DISPLAY=" + session.display);
  argv.insert(argv.end(), {"--", OPENER, escape_for_manager(url)});
  const std::string runtime = user_runtime_dir(user.uid);
  return Command{
      .argv = std::move(argv),
      .env = {{"HOME", user.home},
              {"USER", user.name},
              {"LOGNAME", user.name},
              {"PATH", DEFAULT_PATH},
              {"XDG_RUNTIME_DIR", runtime},
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"}},
      .env_base = EnvBase::Empty,
      .in = Stdio::Null,
      .out = Stdio::Null,
      .err = Stdio::Pipe,
      .as_user = user,
      .working_dir = "/",
      .new_session = true,
  };
}

// systemd-run as root, asking the system manager for a transient service
// that runs the opener as the user (User= gives the user's groups, HOME,
// USER and LOGNAME), with the rest of the session's environment: the
// opener gets nothing of the bridge's unit, whose confinement would not
// suit a browser.
Command system_manager_command(const Session& session, const Credentials& user, const std::string& wayland_socket,
                               std::string_view url) {
  std::vector<std::string> argv = {USER_MANAGER_RUNNER,
                                   "--quiet",
                                   "--collect",
                                   "--no-ask-password",
                                   "--description=quorvel: open a URL",
                                   str_cat("--uid=", user.uid),
                                   str_cat("--gid=", user.gid),
                                   "--property=WorkingDirectory=-~"};
  for (const EnvVar& variable : session_environment(session, user, wayland_socket)) {
    argv.push_back(str_cat("--setenv=", variable.name, "=", variable.value));
  }
  argv.insert(argv.end(), {"--", OPENER, escape_for_manager(url)});
  return Command{
      .argv = std::move(argv),
      .env = {{"PATH", DEFAULT_PATH}},
      .env_base = EnvBase::Empty,
      .in = Stdio::Null,
      .out = Stdio::Null,
      .err = Stdio::Pipe,
      .working_dir = "/",
      .new_session = true,
  };
}

// The opener as the user, with the session's environment alone: nothing of
// the bridge's own environment, streams or working folder.
Command direct_command(const Session& session, const Credentials& user, const std::string& wayland_socket,
                       std::string_view url) {
  return Command{
      .argv = {OPENER, std::string(url)},
      .env = session_environment(session, user, wayland_socket),
      .env_base = EnvBase::Empty,
      .in = Stdio::Null,
      .out = Stdio::Null,
      .err = Stdio::Null,
      .as_user = user,
      .working_dir = is_folder(user.home) ? user.home : "/",
      .new_session = true,
  };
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

// NOTE: a manager that stopped may leave its socket behind, and
// systemd-run would then fail; the bridge may not connect to the user's
// socket itself to see (it has no CAP_DAC_OVERRIDE). Under systemd the
// manager's unit has a control group exactly while it runs.
bool has_user_manager(uint32_t uid) {
  if (!is_socket(user_runtime_dir(uid) + "/systemd/private")) return false;
  if (!has_system_manager()) return true;
  const std::string unit = str_cat("user.slice/user-", uid, ".slice/user@", uid, ".service");
  return is_folder("/sys/fs/cgroup/" + unit) || is_folder("/sys/fs/cgroup/systemd/" + unit);
}

bool has_system_manager() { return is_folder("/run/systemd/system"); }

Result<OpenerStart> start_opener(const Session& session, const Credentials& user, const std::string& wayland_socket,
                                 std::string_view url) {
  if (!has_url_scheme(url)) return fail("the URL has no scheme");
  if (has_user_manager(user.uid)) {
    Child child = QV_TRY_CONTEXT(spawn_child(user_manager_command(session, user, wayland_socket, url)),
                                 str_cat("start ", USER_MANAGER_RUNNER, " as uid ", user.uid));
    return OpenerStart{.way = OpenerWay::UserManager, .child = std::move(child)};
  }
  if (has_system_manager()) {
    Child child = QV_TRY_CONTEXT(spawn_child(system_manager_command(session, user, wayland_socket, url)),
                                 str_cat("start ", USER_MANAGER_RUNNER, " for uid ", user.uid));
    return OpenerStart{.way = OpenerWay::SystemManager, .child = std::move(child)};
  }
  Child child = QV_TRY_CONTEXT(spawn_child(direct_command(session, user, wayland_socket, url)),
                               str_cat("start ", OPENER, " as uid ", user.uid));
  return OpenerStart{.way = OpenerWay::Direct, .child = std::move(child)};
}

Status opener_result(OpenerStart& started, WaitStatus status) {
  if (started.way == OpenerWay::Direct || status.success()) return {};
  std::array<std::byte, RUNNER_ERROR_LIMIT> buffer{};
  // The runner has ended, so its pipe holds all it wrote and a read never
  // waits; what it said is only a detail of the failure.
  Result<size_t> said = started.child.stderr_pipe ? read_some(started.child.stderr_pipe.get(), buffer) : 0;
  std::string text(reinterpret_cast<const char*>(buffer.data()), said ? *said : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return fail(str_cat(USER_MANAGER_RUNNER, " ended with ", describe(status), text.empty() ? "" : ": ", text));
}

}  // namespace quorvel::bridge
