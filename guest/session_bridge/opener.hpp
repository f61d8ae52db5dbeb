// Opens a URL in a user's session with `xdg-open URL`, never as root and
// never inside the bridge's own service. Where the user's systemd manager
// runs, `systemd-run --user`, run as the user, has it start the opener as a
// transient service of the user's own (with the manager's environment and
// streams, in the user's cgroup). Where only the system's manager runs,
// `systemd-run --uid=UID` has it start the opener as a transient service
// with User=, with the session's environment. Without systemd the opener is
// started directly as the user, with the session's environment and
// /dev/null as its streams.
// Either way the caller reaps what was started once its pidfd is readable:
//
//   OpenerStart started = QV_TRY(start_opener(session, user, "wayland-1", "https://example.org"));
//   ... once started.child.pid.pidfd() is readable:
//   Status result = opener_result(started, QV_TRY(started.child.pid.reap()));
#pragma once

#include <string>
#include <string_view>

#include "guest/session_bridge/logind.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/credentials.hpp"
#include "platform/sys/process.hpp"

namespace quorvel::bridge {

inline constexpr const char* OPENER = "xdg-open";
inline constexpr const char* USER_MANAGER_RUNNER = "systemd-run";

enum class OpenerWay : uint8_t {
  UserManager,    // the child is systemd-run --user, which ends once the unit runs
  SystemManager,  // the child is systemd-run (as root), which ends once the unit runs
  Direct,         // the child is the opener itself
};

struct OpenerStart {
  OpenerWay way = OpenerWay::Direct;
  // A session and process group of its own; for systemd-run, its standard
  // error in `stderr_pipe`.
  Child child = {};
};

// Whether `url` begins with a scheme ("https:", "mailto:"): only such a URL
// is handed to the opener, so it can never be read as one of its options.
[[nodiscard]] bool has_url_scheme(std::string_view url);

// Whether `uid` has a systemd manager running: its private socket is in the
// user's runtime folder and, under systemd, its unit user@UID.service has a
// control group.
[[nodiscard]] bool has_user_manager(uint32_t uid);

// Whether systemd is the system's manager (sd_booted's test).
[[nodiscard]] bool has_system_manager();

// Starts the opener for `url`, its only argument with no shell in between,
// in `session` as `user` (the account of its uid), on the compositor
// `wayland_socket`.
// Fails when the URL has no scheme or the child could not be started as the
// user (the OS error of the step that failed; ENOENT when the program is on
// no search path). Returns once the child runs; it is not waited for.
[[nodiscard]] Result<OpenerStart> start_opener(const Session& session, const Credentials& user,
                                               const std::string& wayland_socket, std::string_view url);

// How a reaped child's run of the opener went: for systemd-run, its exit
// status and what it said on standard error (cut to a line's worth); the
// opener's own exit is always fine (xdg-open's handler decides that).
[[nodiscard]] Status opener_result(OpenerStart& started, WaitStatus status);

}  // namespace quorvel::bridge
