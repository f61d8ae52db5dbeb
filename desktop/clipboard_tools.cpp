#include "desktop/clipboard_tools.hpp"

#include <optional>
#include <string>

#include "contract/session_bridge.hpp"
#include "desktop/session_user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"
#include "platform/sys/process.hpp"

namespace quorvel {
namespace {

// Enough of wl-paste's standard error for the reason in the log line.
constexpr size_t WL_PASTE_REASON_LIMIT = 4096;

// The tools' whole environment, built from nothing: a tool acts for the
// user, and nothing of the service's own (its journal stream, a preloaded
// library) may reach a process of the user's.
std::vector<EnvVar> tool_environment(const Credentials& user) {
  // NOTE: built in place: a braced list would copy each text once more.
  std::vector<EnvVar> env;
  env.reserve(6);
  env.emplace_back("PATH", DEFAULT_PATH);
  env.emplace_back("XDG_RUNTIME_DIR", SESSION_RUNTIME_DIR);
  env.emplace_back("WAYLAND_DISPLAY", SESSION_LINK_NAME);
  env.emplace_back("HOME", user.home);
  env.emplace_back("USER", user.name);
  env.emplace_back("LOGNAME", user.name);
  return env;
}

// The program of a clipboard tool: quorvel's own, through the bridge's
// tools link, where the session's compositor offers no data-control
// protocol; else the bare name, found on the search path as ever. The tool
// runs as the user either way.
std::string tool_program(const std::string& name) {
  if (!has_tools_link()) return name;
  return str_cat(SESSION_RUNTIME_DIR, "/", SESSION_TOOLS_LINK_NAME, "/", name);
}

// NOTE: "/" as the working folder, since the user may not enter the
// service's own.
Command tool_command(const Credentials& user, std::vector<std::string> argv, Stdio in, Stdio out, Stdio err) {
  argv[0] = tool_program(argv[0]);
  return Command{
      .argv = std::move(argv),
      .env = tool_environment(user),
      .env_base = EnvBase::Empty,
      .in = in,
      .out = out,
      .err = err,
      .as_user = user,
      .working_dir = "/",
      // NOTE: the unit ends only the service itself when it stops, so that
      // wl-copy's selection server stays: a tool still running goes with
      // the service all the same.
      .dies_with_parent = true,
  };
}

// wl-copy leaves a process of the user's behind that serves the selection:
// it gets no descriptor of the service's (its standard error is the
// service's log), so its own standard error is the null device.
Command wl_copy_command(const Credentials& user, std::string_view mime, std::span<const std::byte> data = {}) {
  Command command = tool_command(user, {"wl-copy", "--type", std::string(mime)}, Stdio::Pipe, Stdio::Null, Stdio::Null);
  command.input = data;
  return command;
}

// "Some(1)" for an exit status, "None" when a signal ended the tool.
std::string exit_code_text(WaitStatus status) {
  if (const std::optional<int> code = status.exit_code()) return str_cat("Some(", *code, ")");
  return "None";
}

// "5 seconds", "1 second", "300 milliseconds".
std::string describe_duration(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 1000 != 0) return str_cat(count, " milliseconds");
  return str_cat(count / 1000, count == 1000 ? " second" : " seconds");
}

}  // namespace

Status run_wl_copy(const Credentials& user, std::string_view mime, std::span<const std::byte> data) {
  return detail::run_wl_copy_within(user, mime, data, CLIPBOARD_TOOL_TIMEOUT);
}

Status run_wl_copy_fed(const Credentials& user, std::string_view mime, const WlCopyFeed& feed) {
  const Deadline deadline = Deadline::after(CLIPBOARD_TOOL_TIMEOUT);
  Child child = QV_TRY_CONTEXT(spawn_child(wl_copy_command(user, mime)), "spawn wl-copy");
  if (!child.stdin_pipe) return fail("missing wl-copy stdin");
  // NOTE: the pipe is not widened: spliced socket data fills each slot of a
  // pipe with up to a whole socket page, so a pipe of the default size holds
  // far more than its nominal 64 KiB already.
  if (Status fed = feed(child.stdin_pipe.get(), deadline); !fed) {
    // NOTE: killed while its input is still open: wl-copy sets the
    // clipboard only at the end of its input, so nothing is set. The feed's
    // failure is the one to report; the kill's would only hide it.
    (void)child.pid.kill_and_reap();
    return fail(std::move(fed).error().context("write wl-copy stdin"));
  }
  child.stdin_pipe.reset();
  FinishedChild run = QV_TRY_CONTEXT(finish_child(child, {.deadline = deadline}), "wait wl-copy");
  if (!run.status.success()) return fail(str_cat("wl-copy ", mime, " failed (exit ", exit_code_text(run.status), ")"));
  return {};
}

Result<PasteOutcome> run_wl_paste(const Credentials& user, std::string_view mime, size_t keep_limit, Bytes* storage) {
  return detail::run_wl_paste_within(user, mime, keep_limit, CLIPBOARD_TOOL_TIMEOUT, storage);
}

Status detail::run_wl_copy_within(const Credentials& user, std::string_view mime, std::span<const std::byte> data,
                                  std::chrono::milliseconds timeout) {
  const Deadline deadline = Deadline::after(timeout);
  Child child = QV_TRY_CONTEXT(spawn_child(wl_copy_command(user, mime, data)), "spawn wl-copy");
  FinishedChild run = QV_TRY_CONTEXT(finish_child(child, {.deadline = deadline}), "wait wl-copy");
  if (!run.input_written) return fail(std::move(run.input_written).error().context("write wl-copy stdin"));
  if (!run.status.success()) return fail(str_cat("wl-copy ", mime, " failed (exit ", exit_code_text(run.status), ")"));
  return {};
}

Result<PasteOutcome> detail::run_wl_paste_within(const Credentials& user, std::string_view mime, size_t keep_limit,
                                                 std::chrono::milliseconds timeout, Bytes* storage) {
  const Deadline deadline = Deadline::after(timeout);
  Child child = QV_TRY_CONTEXT(spawn_child(tool_command(user, {"wl-paste", "--no-newline", "--type", std::string(mime)},
                                                        Stdio::Null, Stdio::Pipe, Stdio::Pipe)),
                               "spawn wl-paste");
  const FinishOptions options = {.stdout_limit = keep_limit,
                                 .stderr_limit = WL_PASTE_REASON_LIMIT,
                                 .deadline = deadline,
                                 .stdout_storage = storage};
  FinishedChild run = QV_TRY_CONTEXT(finish_child(child, options), "spawn wl-paste");
  if (run.timed_out) {
    QV_INFO("wl-paste ", mime, ": no data (timed out after ", describe_duration(timeout), ")");
    return std::nullopt;
  }
  if (!run.status.success()) {
    QV_INFO("wl-paste ", mime, ": no data (", trim_unicode_whitespace(utf8_decode_lossy(as_text(run.err.kept))), ")");
    return std::nullopt;
  }
  return ClipboardContent{std::move(run.out.kept), run.out.total_size};
}

}  // namespace quorvel
