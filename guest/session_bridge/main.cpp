// quorvel-session-bridge: owns org.halvorn.SessionManager and
// org.halvorn.UrlHandlerService on the system bus and answers them from
// logind until SIGTERM or SIGINT, or until the bus goes away (exit status 1;
// systemd restarts it).
#include <chrono>
#include <csignal>
#include <string_view>

#include "contract/clipboard_tools.hpp"
#include "contract/session_bridge.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "guest/sdbus/handles.hpp"
#include "guest/session_bridge/bridge.hpp"
#include "guest/session_bridge/runtime_link.hpp"
#include "platform/base/log.hpp"
#include "platform/sys/daemon_log.hpp"
#include "platform/sys/signals.hpp"
#include "wayland/session_tools.hpp"

namespace quorvel::bridge {
namespace {

// Every logind call gives up after this long; the bridge then answers
// "stopped" and "true".
constexpr std::chrono::microseconds LOGIND_CALL_TIMEOUT = std::chrono::seconds(2);

Status request_name(sd_bus* bus, const char* name) {
  return check(sd_bus_request_name(bus, name, 0), str_cat("own ", name));
}

Status run() {
  QV_TRY_CONTEXT(block_signals({SIGTERM, SIGINT}), "block SIGTERM and SIGINT");
  // A standard error whose reader has gone (the journal restarting) fails
  // the write instead of ending the bridge.
  QV_TRY_CONTEXT(ignore_signal(SIGPIPE), "ignore SIGPIPE");

  EventPtr event;
  QV_TRY(check(sd_event_default(out_param(event)), "create the event loop"));
  // A null handler ends the loop with status 0.
  QV_TRY(check(sd_event_add_signal(event.get(), nullptr, SIGTERM, nullptr, nullptr), "watch SIGTERM"));
  QV_TRY(check(sd_event_add_signal(event.get(), nullptr, SIGINT, nullptr, nullptr), "watch SIGINT"));

  BusPtr bus;
  QV_TRY(check(sd_bus_open_system(out_param(bus)), "connect to the system bus"));
  QV_TRY(check(sd_bus_set_method_call_timeout(bus.get(), LOGIND_CALL_TIMEOUT.count()), "set the call timeout"));
  QV_TRY(check(sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL), "attach the bus"));
  QV_TRY(check(sd_bus_set_exit_on_disconnect(bus.get(), 1), "exit when the bus goes"));

  Bridge bridge{
      .bus = bus.get(), .link_dir = SESSION_RUNTIME_DIR, .tools_dir = gnome_tools_dir(GNOME_TOOLS_FROM_LIBEXEC)};
  QV_TRY(start_bridge(bridge));
  // The session manager last: systemd counts the bridge as started once
  // that name (the unit's BusName=) is owned.
  QV_TRY(request_name(bus.get(), URL_HANDLER_NAME));
  QV_TRY(request_name(bus.get(), SESSION_MANAGER_NAME));
  QV_INFO("serving ", SESSION_MANAGER_NAME, " and ", URL_HANDLER_NAME);

  const int status = sd_event_loop(event.get());
  QV_TRY(check(status < 0 ? status : 0, "run the event loop"));
  if (status != 0) return fail("the system bus went away");
  return {};
}

}  // namespace
}  // namespace quorvel::bridge

int main() {
  if (!quorvel::install_daemon_log("quorvel-session-bridge")) return 1;
  quorvel::Status status = quorvel::bridge::run();
  if (!status) {
    QV_ERROR(status.error().log_form());
    return 1;
  }
  return 0;
}
