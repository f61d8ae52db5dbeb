#include "guest/session_bridge/bridge.hpp"

#include <string_view>

#include "guest/sdbus/bus_error.hpp"
#include "guest/session_bridge/opener.hpp"
#include "guest/session_bridge/runtime_link.hpp"
#include "platform/log.hpp"
#include "platform/str_cat.hpp"

namespace quorvel::bridge {
namespace {

constexpr const char* SESSION_MANAGER_PATH = "/org/halvorn/SessionManager";
constexpr const char* SESSION_MANAGER_INTERFACE = "org.halvorn.SessionManagerInterface";
constexpr const char* URL_HANDLER_PATH = "/org/halvorn/UrlHandlerService";
constexpr const char* URL_HANDLER_INTERFACE = "org.halvorn.UrlHandlerServiceInterface";
constexpr const char* ERROR_NO_SESSION = "org.halvorn.UrlHandlerService.Error.NoUnlockedSession";
constexpr const char* ERROR_FAILED = "org.halvorn.UrlHandlerService.Error.Failed";
constexpr std::chrono::seconds RETRY_INTERVAL{1};

std::string describe(const std::optional<Session>& session) {
  if (!session) return "seat0 has no active session";
  return str_cat("seat0's active session is ", session->id, " (uid ", session->uid, ", type ", session->type,
                 ", class ", session->klass, ", ", session->state, ", ", session->locked ? "locked" : "unlocked", ")");
}

const Session* graphical_session(const Bridge& bridge) {
  if (!bridge.known || !bridge.active || !is_graphical_user_session(*bridge.active)) return nullptr;
  return &*bridge.active;
}

std::string socket_of(const Session& session) {
  const std::string runtime = user_runtime_dir(session.uid);
  return runtime + "/" + choose_wayland_socket(runtime);
}

void update_link(const Bridge& bridge) {
  const Session* session = graphical_session(bridge);
  const std::optional<std::string> target = session ? std::optional(socket_of(*session)) : std::nullopt;
  Result<bool> changed = point_runtime_link(bridge.link_dir, target);
  if (!changed) {
    QV_WARN("cannot update ", bridge.link_dir, ": ", changed.error().log_form());
  } else if (*changed) {
    if (target)
      QV_INFO(bridge.link_dir, "/wayland-0 now leads to ", *target);
    else
      QV_INFO(bridge.link_dir, "/wayland-0 removed: no graphical session is active");
  }
}

void refresh(Bridge& bridge) {
  Result<std::optional<Session>> read = read_active_session(bridge.bus);
  if (!read) {
    // One line per outage, not one per question.
    if (!bridge.failure_reported) {
      QV_WARN("cannot read the session from logind (answering stopped and locked): ", read.error().log_form());
    }
    bridge.failure_reported = true;
    bridge.failed_at = std::chrono::steady_clock::now();
    bridge.known = false;
    bridge.active.reset();
  } else {
    if (!bridge.known || *read != bridge.active) QV_INFO(describe(*read));
    bridge.known = true;
    bridge.failure_reported = false;
    bridge.active = std::move(*read);
  }
  update_link(bridge);
}

// Reads logind again when the last read failed, at most once per
// RETRY_INTERVAL: a logind that hangs costs one question a call timeout
// now and then, not every question.
const Session* current_session(Bridge& bridge) {
  if (!bridge.known && std::chrono::steady_clock::now() - bridge.failed_at >= RETRY_INTERVAL) refresh(bridge);
  return graphical_session(bridge);
}

int reply_text(sd_bus_message* call, const char* text) { return sd_bus_reply_method_return(call, "s", text); }

int retrieve_session_state(sd_bus_message* call, void* userdata, sd_bus_error*) {
  Bridge& bridge = *static_cast<Bridge*>(userdata);
  const Session* session = current_session(bridge);
  // The compositor may have started after the session did: its socket
  // is looked up again before each clipboard request's question.
  if (session) update_link(bridge);
  return reply_text(call, session ? "started" : "stopped");
}

int is_screen_locked(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const Session* session = current_session(*static_cast<Bridge*>(userdata));
  return reply_text(call, session && !session->locked ? "false" : "true");
}

int open_url(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  Bridge& bridge = *static_cast<Bridge*>(userdata);
  const char* url = nullptr;
  if (const int r = sd_bus_message_read(call, "s", &url); r < 0) return r;
  const Session* session = current_session(bridge);
  if (!session || session->locked) {
    return sd_bus_error_set(error, ERROR_NO_SESSION, "no graphical session is active and unlocked on seat0");
  }
  if (!has_url_scheme(url)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "the URL has no scheme");
  const std::string runtime = user_runtime_dir(session->uid);
  if (Status opened = open_url_in_session(*session, choose_wayland_socket(runtime), url); !opened) {
    QV_WARN("OpenUrl failed: ", opened.error().log_form());
    return sd_bus_error_set(error, ERROR_FAILED, opened.error().outermost().c_str());
  }
  QV_INFO("opened a URL in session ", session->id, " as uid ", session->uid);
  return sd_bus_reply_method_return(call, "");
}

int on_properties_changed(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  Bridge& bridge = *static_cast<Bridge*>(userdata);
  const std::string_view path = sd_bus_message_get_path(signal);
  if (path == SEAT_PATH || (bridge.active && path == bridge.active->path) || !bridge.known) refresh(bridge);
  return 0;
}

int on_logind_owner_changed(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  QV_INFO(new_owner[0] != '\0' ? "logind is on the bus" : "logind left the bus");
  refresh(*static_cast<Bridge*>(userdata));
  return 0;
}

const sd_bus_vtable SESSION_MANAGER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RetrieveSessionState", "", "s", retrieve_session_state, 0),
    SD_BUS_METHOD("IsScreenLocked", "", "s", is_screen_locked, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable URL_HANDLER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenUrl", "s", "", open_url, 0),
    SD_BUS_VTABLE_END,
};

Status add_slot(Bridge& bridge, int r, sd_bus_slot* slot, std::string_view step) {
  QV_TRY(check(r, step));
  bridge.slots.emplace_back(slot);
  return {};
}

}  // namespace

Status start_bridge(Bridge& bridge) {
  sd_bus_slot* slot = nullptr;
  QV_TRY(add_slot(bridge,
                  sd_bus_add_object_vtable(bridge.bus, &slot, SESSION_MANAGER_PATH, SESSION_MANAGER_INTERFACE,
                                           SESSION_MANAGER_VTABLE, &bridge),
                  slot, "serve the session manager"));
  QV_TRY(add_slot(
      bridge,
      sd_bus_add_object_vtable(bridge.bus, &slot, URL_HANDLER_PATH, URL_HANDLER_INTERFACE, URL_HANDLER_VTABLE, &bridge),
      slot, "serve the URL handler"));
  // Both matches are in place before the first read, so no change slips by.
  QV_TRY(add_slot(bridge,
                  sd_bus_add_match(bridge.bus, &slot,
                                   "type='signal',sender='org.freedesktop.login1',"
                                   "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                                   "path_namespace='/org/freedesktop/login1'",
                                   on_properties_changed, &bridge),
                  slot, "follow logind's properties"));
  QV_TRY(add_slot(bridge,
                  sd_bus_add_match(bridge.bus, &slot,
                                   "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                   "member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                                   on_logind_owner_changed, &bridge),
                  slot, "follow logind on the bus"));
  refresh(bridge);
  return {};
}

}  // namespace quorvel::bridge
