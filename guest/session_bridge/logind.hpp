// What the bridge asks logind: seat0's active session and the properties of
// that session that say whose it is, whether it is a graphical user session
// and whether its screen is locked. Every call is bounded by the bus's
// method-call timeout (set by the caller).
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace quorvel::bridge {

inline constexpr const char* LOGIND_SERVICE = "org.freedesktop.login1";
inline constexpr const char* SEAT_PATH = "/org/freedesktop/login1/seat/seat0";

struct Session {
  std::string id = {};
  std::string path = {};  // logind's object path of the session
  // The session's user; nothing when logind names none or names it in a
  // form other than (uo).
  std::optional<uint32_t> uid = std::nullopt;
  std::string type = {};     // "wayland", "x11", "tty", ...
  std::string klass = {};    // "user", "greeter", ...
  std::string state = {};    // "active", "online", "closing"
  std::string display = {};  // the X11 display, empty for most Wayland sessions
  bool locked = true;        // LockedHint

  bool operator==(const Session&) const = default;
};

// Whether `uid` can be served: a user other than root (whose session the
// service cannot tell from a link nobody handed over) and other than
// logind's "no user" (-1).
[[nodiscard]] bool is_servable_user(uint32_t uid);

// An active graphical session of a servable user: type wayland or x11,
// class user, state active.
[[nodiscard]] bool is_graphical_user_session(const Session& session);

// seat0's active session; nothing when the seat has none. Fails with the
// error reply or OS error of the first call that failed.
[[nodiscard]] Result<std::optional<Session>> read_active_session(sd_bus* bus);

}  // namespace quorvel::bridge
