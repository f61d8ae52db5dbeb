// One D-Bus method call on the system bus, made by running dbus-send and
// returning the text it printed for the reply:
//
//   std::string reply = QV_TRY(call_dbus_method("org.halvorn.SessionManager",
//       "/org/halvorn/SessionManager", "org.halvorn.SessionManagerInterface.IsScreenLocked", {}));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"

namespace quorvel {

// The largest reply taken: bytes kept of dbus-send's standard output.
inline constexpr size_t DBUS_REPLY_LIMIT = 64 * 1024;
// Bytes of each output stream that the message of a failed call shows; the
// rest is counted.
inline constexpr size_t FAILED_OUTPUT_SHOWN = 4 * 1024;
// The bound on one call when the caller sets none: a stalled bus must not
// hold a worker for longer.
inline constexpr std::chrono::seconds DBUS_CALL_TIMEOUT{5};

// Whether the message of a failed call shows what the tool printed, which
// may quote the arguments whole. Withheld: only the D-Bus error name that
// standard error starts with ("Error NAME: ...") and the size of each
// stream are shown, for calls whose arguments must not reach the log.
enum class ToolText : uint8_t { Shown, Withheld };

// Runs `dbus-send --system --type=method_call --print-reply --fixed
// --dest=<service> <object_path> <method> <extra_args>...` (each argument in
// the tool's TYPE:VALUE notation) and waits for it until `deadline`; a
// tool still running then is killed with its process group and reaped.
// Returns its standard output untrimmed. Fails with "Failed to execute
// dbus-send" over the OS error, "dbus <method>: timed out (dbus-send
// killed)" when the deadline passed first (or had passed before the start),
// "dbus <method>: <exit status and both outputs>" when the tool did not exit
// with 0 (each output cut to FAILED_OUTPUT_SHOWN bytes, or withheld as
// `tool_text` asks), "dbus <method>:
// reply too large" when the output does not fit DBUS_REPLY_LIMIT, or
// "dbus <method>: failed to convert reply" over the UTF-8 error.
[[nodiscard]] Result<std::string> call_dbus_method(std::string_view service, std::string_view object_path,
                                                   std::string_view method, const std::vector<std::string>& extra_args,
                                                   Deadline deadline = Deadline::after(DBUS_CALL_TIMEOUT),
                                                   ToolText tool_text = ToolText::Shown);

// Whether `error`, returned by call_dbus_method, is the error reply `name`
// (as dbus-send reports it on standard error, shown or withheld).
[[nodiscard]] bool is_dbus_error(const Error& error, std::string_view name);

}  // namespace quorvel
