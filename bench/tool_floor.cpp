#include "bench/tool_floor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "desktop/clipboard_tools.hpp"
#include "platform/eintr.hpp"
#include "platform/process.hpp"
#include "platform/str_cat.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace quorvel::bench {
namespace {

// The session manager's names as the service passes them to dbus-send.
constexpr std::string_view SESSION_MANAGER_DEST = "--dest=org.halvorn.SessionManager";
constexpr std::string_view SESSION_MANAGER_PATH = "/org/halvorn/SessionManager";
constexpr std::string_view SESSION_STATE_METHOD = "org.halvorn.SessionManagerInterface.RetrieveSessionState";
constexpr std::string_view SCREEN_LOCK_METHOD = "org.halvorn.SessionManagerInterface.IsScreenLocked";

Status check_returned(int code) {
  if (code != 0) return fail(Error::from_errno(code));
  return {};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The same signal set-up as the service's children get: SIGPIPE at its
// default, nothing blocked.
Status reset_signals(SpawnSetup& setup) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  QV_TRY(check_returned(::posix_spawnattr_setsigdefault(&setup.attributes, &defaults)));
  QV_TRY(check_returned(::posix_spawnattr_setsigmask(&setup.attributes, &no_mask)));
  return check_returned(::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

struct ToolRun {
  std::vector<std::string> argv;
  const std::vector<std::string>& env;
  Stdio in, out, err;
  std::span<const std::byte> input = {};
};

struct ToolResult {
  int wait_status = 0;
  std::string out;
};

// The child's ends of its pipes are closed once it is started; the
// benchmark keeps the other ends.
struct Wiring {
  std::array<UniqueFd, 3> parent_ends;
  std::array<UniqueFd, 3> child_ends;
};

Status wire(SpawnSetup& setup, Wiring& wiring, int target, Stdio mode) {
  if (mode == Stdio::Inherit) return {};
  if (mode == Stdio::Null) {
    return check_returned(::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                            target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return fail(Error::last_os_error());
  const bool is_input = target == STDIN_FILENO;
  wiring.parent_ends[target].reset(is_input ? fds[1] : fds[0]);
  wiring.child_ends[target].reset(is_input ? fds[0] : fds[1]);
  return check_returned(::posix_spawn_file_actions_adddup2(&setup.actions, wiring.child_ends[target].get(), target));
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

Status write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return fail(Error::last_os_error());
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// The fake tools print a few bytes at most, far below a pipe's capacity, so
// reading one stream to its end before the next cannot stall the child.
Result<std::string> read_to_end(int fd) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n < 0) return fail(Error::last_os_error());
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
}

Result<ToolResult> run_tool(const ToolRun& run) {
  SpawnSetup setup;
  QV_TRY(reset_signals(setup));
  Wiring wiring;
  QV_TRY(wire(setup, wiring, STDIN_FILENO, run.in));
  QV_TRY(wire(setup, wiring, STDOUT_FILENO, run.out));
  QV_TRY(wire(setup, wiring, STDERR_FILENO, run.err));
  const std::vector<char*> argv = c_strings(run.argv);
  const std::vector<char*> envp = c_strings(run.env);
  pid_t pid = -1;
  QV_TRY_CONTEXT(check_returned(::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(),
                                               envp.data())),
                 str_cat("spawn ", run.argv[0]));
  for (UniqueFd& end : wiring.child_ends) end.reset();

  ToolResult result;
  if (UniqueFd& in = wiring.parent_ends[STDIN_FILENO]) {
    QV_TRY_CONTEXT(write_all(in.get(), run.input), str_cat("write ", run.argv[0], " stdin"));
    in.reset();
  }
  if (UniqueFd& out = wiring.parent_ends[STDOUT_FILENO]) result.out = QV_TRY(read_to_end(out.get()));
  if (UniqueFd& err = wiring.parent_ends[STDERR_FILENO]) static_cast<void>(QV_TRY(read_to_end(err.get())));
  if (retry_on_eintr([&] { return ::waitpid(pid, &result.wait_status, 0); }) < 0) {
    return fail(Error::last_os_error().context(str_cat("wait ", run.argv[0])));
  }
  if (!WaitStatus{result.wait_status}.success()) {
    return fail(str_cat(run.argv[0], " failed: ", describe(WaitStatus{result.wait_status})));
  }
  return result;
}

Result<std::string> ask_session_manager(const ToolEnvironments& env, std::string_view method) {
  const ToolRun run = {
      .argv = {"dbus-send", "--system", "--type=method_call", "--print-reply", "--fixed",
               std::string(SESSION_MANAGER_DEST), std::string(SESSION_MANAGER_PATH), std::string(method)},
      .env = env.dbus_send,
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Pipe,
  };
  ToolResult result = QV_TRY(run_tool(run));
  return std::move(result.out);
}

Status expect_reply(const ToolEnvironments& env, std::string_view method, std::string_view expected) {
  const std::string reply = QV_TRY(ask_session_manager(env, method));
  if (trim_unicode_whitespace(reply) != expected) {
    return fail(str_cat(method, " answered \"", reply, "\", not \"", expected, "\""));
  }
  return {};
}

Status expect_session(const ToolEnvironments& env, std::string_view screen_locked) {
  QV_TRY(expect_reply(env, SESSION_STATE_METHOD, "started"));
  return expect_reply(env, SCREEN_LOCK_METHOD, screen_locked);
}

}  // namespace

Result<ToolEnvironments> tool_environments_of(pid_t service) {
  const std::filesystem::path path = str_cat("/proc/", service, "/environ");
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(Error::last_os_error().context(str_cat("open ", path.string())));
  const std::string environ_text = QV_TRY_CONTEXT(read_to_end(file.get()), str_cat("read ", path.string()));

  ToolEnvironments env;
  const std::string runtime_dir = "XDG_RUNTIME_DIR=";
  for (size_t at = 0; at < environ_text.size();) {
    const size_t end = environ_text.find('\0', at);
    std::string entry = environ_text.substr(at, end - at);
    at = end == std::string::npos ? environ_text.size() : end + 1;
    if (!entry.starts_with(runtime_dir)) env.clipboard.push_back(entry);
    env.dbus_send.push_back(std::move(entry));
  }
  env.clipboard.push_back(str_cat(runtime_dir, CLIPBOARD_RUNTIME_DIR));
  return env;
}

Status floor_set_clipboard(const ToolEnvironments& env, std::string_view mime, std::span<const std::byte> data) {
  QV_TRY(expect_session(env, "false"));
  const ToolRun copy = {
      .argv = {"wl-copy", "--type", std::string(mime)},
      .env = env.clipboard,
      .in = Stdio::Pipe,
      .out = Stdio::Null,
      .err = Stdio::Inherit,
      .input = data,
  };
  static_cast<void>(QV_TRY(run_tool(copy)));
  return {};
}

Result<std::string> floor_get_clipboard(const ToolEnvironments& env, std::string_view mime) {
  QV_TRY(expect_session(env, "false"));
  const ToolRun paste = {
      .argv = {"wl-paste", "--no-newline", "--type", std::string(mime)},
      .env = env.clipboard,
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Pipe,
  };
  ToolResult result = QV_TRY(run_tool(paste));
  return std::move(result.out);
}

Status floor_locked_set_clipboard(const ToolEnvironments& env) { return expect_session(env, "true"); }

}  // namespace quorvel::bench
