// The floor of the end-to-end benchmark: the tools that one request makes
// the service run, started straight from the benchmark with the service's
// own start (spawn_child), in the service's order, with its arguments,
// environment and standard streams, and nothing of the service around them:
// blocking writes and reads and a wait, no poll and no deadline.
//
//   ToolEnvironments env = QV_TRY(tool_environments_of(service_pid));
//   QV_TRY(floor_set_clipboard(env, TEXT_MIME, data));
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/process.hpp"

namespace quorvel::bench {

// The environments the service gives its tools, set over the benchmark's
// own (which holds no variable that the service lacks).
struct ToolEnvironments {
  std::vector<EnvVar> dbus_send;  // the service's own
  std::vector<EnvVar> clipboard;  // the whole environment, as the service builds it
};

// Read from /proc/<service>/environ. Fails when that cannot be read.
[[nodiscard]] Result<ToolEnvironments> tool_environments_of(pid_t service);

// A SetClipboard on an unlocked session: RetrieveSessionState and
// IsScreenLocked through dbus-send, then wl-copy fed `data`. Fails when a
// spawn or pipe fails, or when a tool answers other than an unlocked session
// and a successful copy.
[[nodiscard]] Status floor_set_clipboard(const ToolEnvironments& env, std::string_view mime,
                                         std::span<const std::byte> data);

// A GetClipboardRequest on an unlocked session: the two dbus-sends, then
// wl-paste, whose output is returned.
[[nodiscard]] Result<Bytes> floor_get_clipboard(const ToolEnvironments& env, std::string_view mime);

// A SetClipboard on a locked screen: the two dbus-sends only. Fails unless
// IsScreenLocked answers "true".
[[nodiscard]] Status floor_locked_set_clipboard(const ToolEnvironments& env);

}  // namespace quorvel::bench
