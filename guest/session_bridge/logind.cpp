/*
 * Finds seat0's active session through logind in two bus calls: the seat's ActiveSession property
 * gives an object path, then GetAll on that path gives the session's properties. The reply is read
 * strictly in order, and each entry's name decides how its value is consumed. The first failing
 * step ends the read, so a caller gets a filled Session, none, or an error. The checks on a
 * Session need no bus.
 */
#include "guest/session_bridge/logind.hpp"

#include <string_view>

#include "guest/sdbus/bus_error.hpp"
#include "guest/sdbus/handles.hpp"
#include "platform/base/str_cat.hpp"

namespace quorvel::bridge {
namespace {

constexpr const char* SESSION_INTERFACE = "org.freedesktop.login1.Session";

Status read_failed(int r) { return check(r, "read logind reply"); }

// The text points into the reply's own memory, so it is copied before the reply goes. A variant
// holding anything but a string fails the read, and with it the whole session.
Status read_string(sd_bus_message* reply, std::string& out) {
  const char* text = nullptr;
  QV_TRY(read_failed(sd_bus_message_read(reply, "v", "s", &text)));
  out = text;
  return {};
}

// A User of another type leaves the session without one, so it is refused
// rather than served as uid 0.
Status read_user(sd_bus_message* reply, Session& session) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking leaves the read position on the variant, so both the skip and the typed read below
  // still find it whole.
  QV_TRY(read_failed(sd_bus_message_peek_type(reply, &type, &contents)));
  if (type != SD_BUS_TYPE_VARIANT || contents == nullptr || std::string_view(contents) != "(uo)") {
    return read_failed(sd_bus_message_skip(reply, "v"));
  }
  uint32_t uid = 0;
  const char* user_path = nullptr;
  QV_TRY(read_failed(sd_bus_message_read(reply, "v", "(uo)", &uid, &user_path)));
  session.uid = uid;
  return {};
}

// One entry of the session's properties, when it is one the bridge uses.
Status read_property(sd_bus_message* reply, std::string_view name, Session& session) {
  if (name == "Id") return read_string(reply, session.id);
  if (name == "Type") return read_string(reply, session.type);
  if (name == "Class") return read_string(reply, session.klass);
  if (name == "State") return read_string(reply, session.state);
  if (name == "Display") return read_string(reply, session.display);
  if (name == "LockedHint") {
    // sd-bus stores a D-Bus boolean through an int pointer, so a bool here would be overrun.
    int locked = 1;
    QV_TRY(read_failed(sd_bus_message_read(reply, "v", "b", &locked)));
    session.locked = locked != 0;
    return {};
  }
  if (name == "User") return read_user(reply, session);
  // The value is consumed even when unused, as leaving the dict entry fails while part of it is
  // unread.
  return read_failed(sd_bus_message_skip(reply, "v"));
}

Result<Session> read_session(sd_bus* bus, const char* path) {
  BusError error;
  MessagePtr reply;
  const int r = sd_bus_call_method(bus, LOGIND_SERVICE, path, "org.freedesktop.DBus.Properties", "GetAll", error.get(),
                                   out_param(reply), "s", SESSION_INTERFACE);
  if (r < 0) return fail(bus_failure(r, error.get()).context(str_cat("get properties of session ", path)));
  Session session{.path = path};
  QV_TRY(read_failed(sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "{sv}")));
  for (;;) {
    // Gives a positive number once inside an entry, 0 at the end of the array and a negative errno
    // on failure.
    const int entered = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_DICT_ENTRY, "sv");
    QV_TRY(read_failed(entered));
    if (entered == 0) break;
    const char* name = nullptr;
    QV_TRY(read_failed(sd_bus_message_read(reply.get(), "s", &name)));
    QV_TRY(read_property(reply.get(), name, session));
    QV_TRY(read_failed(sd_bus_message_exit_container(reply.get())));
  }
  return session;
}

}  // namespace

bool is_servable_user(uint32_t uid) { return uid != 0 && uid != UINT32_MAX; }

bool is_graphical_user_session(const Session& session) {
  return session.uid && is_servable_user(*session.uid) && (session.type == "wayland" || session.type == "x11") &&
         session.klass == "user" && session.state == "active";
}

Result<std::optional<Session>> read_active_session(sd_bus* bus) {
  BusError error;
  MessagePtr reply;
  const int r = sd_bus_get_property(bus, LOGIND_SERVICE, SEAT_PATH, "org.freedesktop.login1.Seat", "ActiveSession",
                                    error.get(), out_param(reply), "(so)");
  if (r < 0) return fail(bus_failure(r, error.get()).context("get the active session of seat0"));
  const char* id = nullptr;
  const char* path = nullptr;
  QV_TRY(read_failed(sd_bus_message_read(reply.get(), "(so)", &id, &path)));
  // logind names "no session" with an empty id and the path "/".
  if (id[0] == '\0' || std::string_view(path) == "/") return std::optional<Session>();
  // The path still points into this function's reply, which lives until read_session has returned.
  return std::optional<Session>(QV_TRY(read_session(bus, path)));
}

}  // namespace quorvel::bridge
