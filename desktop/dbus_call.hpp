// One D-Bus method call on the system bus, made by running dbus-send and
// returning the text it printed for the reply:
//
//   std::string reply = QV_TRY(call_dbus_method("org.halvorn.SessionManager",
//       "/org/halvorn/SessionManager", "org.halvorn.SessionManagerInterface.IsScreenLocked", {}));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorvel {

// Bytes kept of each of dbus-send's output streams; the rest is counted.
inline constexpr size_t DBUS_OUTPUT_LIMIT = 64 * 1024;

// Runs `dbus-send --system --type=method_call --print-reply --fixed
// --dest=<service> <object_path> <method> <extra_args>...` (each argument in
// the tool's TYPE:VALUE notation) and waits for it, with no time limit: the
// tool has its own reply timeout. Returns its standard output untrimmed.
// Fails with "Failed to execute dbus-send" over the OS error, "dbus <method>:
// <exit status and both outputs>" when the tool did not exit with 0, or
// "dbus <method>: failed to convert reply" over the UTF-8 error.
[[nodiscard]] Result<std::string> call_dbus_method(std::string_view service, std::string_view object_path,
                                                   std::string_view method,
                                                   const std::vector<std::string>& extra_args);

}  // namespace quorvel
