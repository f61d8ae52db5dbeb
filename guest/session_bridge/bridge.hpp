// The session bridge: the session manager and the URL handler that the
// service calls, answered from logind. It keeps seat0's active session as
// logind last reported it, follows logind's PropertiesChanged signals on the
// seat and on that session and logind's coming and going, and keeps
// /run/tesmer leading to that session's compositor.
//
// Runs on one thread: every callback comes from the sd-event loop.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "guest/sdbus/handles.hpp"
#include "guest/session_bridge/logind.hpp"
#include "platform/error.hpp"

namespace quorvel::bridge {

inline constexpr const char* SESSION_MANAGER_NAME = "org.halvorn.SessionManager";
inline constexpr const char* URL_HANDLER_NAME = "org.halvorn.UrlHandlerService";

struct Bridge {
  sd_bus* bus = nullptr;
  std::string link_dir;
  // seat0's active session at the last successful read; nothing when it has
  // none. Meaningless while `known` is false.
  std::optional<Session> active = std::nullopt;
  // Whether the last read of logind succeeded. While it is false the bridge
  // answers "stopped" and "true", and a question a second or more after the
  // failure reads again; so do logind's signals.
  bool known = false;
  bool failure_reported = false;  // the current outage has been logged
  std::chrono::steady_clock::time_point failed_at = {};
  std::vector<SlotPtr> slots = {};
};

// Serves both objects on `bridge.bus` and follows logind, then reads the
// session once. The names are requested by the caller afterwards, so no
// question comes before the bridge can answer it.
[[nodiscard]] Status start_bridge(Bridge& bridge);

}  // namespace quorvel::bridge
