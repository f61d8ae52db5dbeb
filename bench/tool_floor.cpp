#include "bench/tool_floor.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "contract/session_bridge.hpp"
#include "desktop/clipboard_tools.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel::bench {
namespace {

// The session manager's methods as the service passes them to dbus-send.
const std::string SESSION_STATE_METHOD = dbus_method(SESSION_MANAGER_INTERFACE, RETRIEVE_SESSION_STATE);
const std::string SCREEN_LOCK_METHOD = dbus_method(SESSION_MANAGER_INTERFACE, IS_SCREEN_LOCKED);

struct ToolRun {
  std::vector<std::string> argv;
  const std::vector<EnvVar>& env;
  EnvBase env_base;
  Stdio in, out, err;
  std::span<const std::byte> input = {};
};

// The fake tools print at most what they are asked to paste and nothing on
// standard error, so reading one stream to its end before the next cannot
// stall the child.
constexpr size_t OUTPUT_LIMIT = 2 * 1024 * 1024;

// Starts the tool the way the service does (spawn_child), then only blocks
// on its pipes and its exit: no poll, no deadline.
Result<Bytes> run_tool(const ToolRun& run) {
  Child child = QV_TRY_CONTEXT(
      spawn_child(
          {.argv = run.argv, .env = run.env, .env_base = run.env_base, .in = run.in, .out = run.out, .err = run.err}),
      str_cat("spawn ", run.argv[0]));
  if (child.stdin_pipe) {
    widen_pipe_for(child.stdin_pipe.get(), run.input.size());
    QV_TRY_CONTEXT(write_all(child.stdin_pipe.get(), run.input), str_cat("write ", run.argv[0], " stdin"));
    child.stdin_pipe.reset();
  }
  Bytes out;
  if (child.stdout_pipe) out = QV_TRY(read_to_end(child.stdout_pipe.get(), OUTPUT_LIMIT)).kept;
  if (child.stderr_pipe) static_cast<void>(QV_TRY(read_to_end(child.stderr_pipe.get(), OUTPUT_LIMIT)));
  const WaitStatus status = QV_TRY_CONTEXT(child.pid.reap(), str_cat("wait ", run.argv[0]));
  if (!status.success()) return fail(str_cat(run.argv[0], " failed: ", describe(status)));
  return out;
}

Result<std::string> ask_session_manager(const ToolEnvironments& env, std::string_view method) {
  const ToolRun run = {
      .argv = {"dbus-send", "--system", "--type=method_call", "--print-reply", "--fixed",
               str_cat("--dest=", SESSION_MANAGER_NAME), SESSION_MANAGER_PATH, std::string(method)},
      .env = env.dbus_send,
      .env_base = EnvBase::Inherited,
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Pipe,
  };
  return std::string(as_text(QV_TRY(run_tool(run))));
}

Status expect_reply(const ToolEnvironments& env, std::string_view method, std::string_view expected) {
  const std::string reply = QV_TRY(ask_session_manager(env, method));
  if (trim_unicode_whitespace(reply) != expected) {
    return fail(str_cat(method, " answered \"", reply, "\", not \"", expected, "\""));
  }
  return {};
}

Status expect_session(const ToolEnvironments& env, std::string_view screen_locked) {
  QV_TRY(expect_reply(env, SESSION_STATE_METHOD, SESSION_STARTED));
  return expect_reply(env, SCREEN_LOCK_METHOD, screen_locked);
}

}  // namespace

Result<ToolEnvironments> tool_environments_of(pid_t service) {
  constexpr size_t ENVIRON_LIMIT = 1024 * 1024;
  const std::filesystem::path path = str_cat("/proc/", service, "/environ");
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(Error::from_syscall("open").context(str_cat("open ", path.string())));
  const Bytes environ_bytes =
      QV_TRY_CONTEXT(read_to_end(file.get(), ENVIRON_LIMIT), str_cat("read ", path.string())).kept;
  const std::string_view environ_text = as_text(environ_bytes);

  // The clipboard tools' environment is built from nothing, as the
  // service builds it (for the user root here).
  ToolEnvironments env{.dbus_send = {},
                       .clipboard = {{"PATH", DEFAULT_PATH},
                                     {"XDG_RUNTIME_DIR", SESSION_RUNTIME_DIR},
                                     {"WAYLAND_DISPLAY", SESSION_LINK_NAME},
                                     {"HOME", "/root"},
                                     {"USER", "root"},
                                     {"LOGNAME", "root"}}};
  for (size_t at = 0; at < environ_text.size();) {
    const size_t end = std::min(environ_text.find('\0', at), environ_text.size());
    const std::string_view entry = environ_text.substr(at, end - at);
    at = end + 1;
    const size_t equals = std::min(entry.find('='), entry.size());
    EnvVar variable{std::string(entry.substr(0, equals)),
                    std::string(entry.substr(std::min(equals + 1, entry.size())))};
    env.dbus_send.push_back(std::move(variable));
  }
  return env;
}

Status floor_set_clipboard(const ToolEnvironments& env, std::string_view mime, std::span<const std::byte> data) {
  QV_TRY(expect_session(env, SCREEN_UNLOCKED));
  const ToolRun copy = {
      .argv = {"wl-copy", "--type", std::string(mime)},
      .env = env.clipboard,
      .env_base = EnvBase::Empty,
      .in = Stdio::Pipe,
      .out = Stdio::Null,
      .err = Stdio::Null,
      .input = data,
  };
  static_cast<void>(QV_TRY(run_tool(copy)));
  return {};
}

Result<Bytes> floor_get_clipboard(const ToolEnvironments& env, std::string_view mime) {
  QV_TRY(expect_session(env, SCREEN_UNLOCKED));
  const ToolRun paste = {
      .argv = {"wl-paste", "--no-newline", "--type", std::string(mime)},
      .env = env.clipboard,
      .env_base = EnvBase::Empty,
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Pipe,
  };
  return run_tool(paste);
}

Status floor_locked_set_clipboard(const ToolEnvironments& env) { return expect_session(env, SCREEN_LOCKED); }

}  // namespace quorvel::bench
