// The session bridge: the session manager and the URL handler that the
// service calls, answered from logind. Every answer re-reads seat0's active
// session from logind, since logind signals no change of a session's State;
// logind's signals, its coming and going and, where logind runs for real,
// its session files (sd_login_monitor) only make the bridge read early, to
// keep /run/tesmer leading to that session's compositor (and, where it
// offers no data-control protocol, to quorvel's own tools); so does a read
// once a second while the session is still opening or its compositor has
// no socket yet, which nothing else would show.
//
// Runs on one thread: every callback comes from the sd-event loop.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <systemd/sd-login.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guest/sdbus/handles.hpp"
#include "guest/session_bridge/logind.hpp"
#include "guest/session_bridge/opener.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/credentials.hpp"

namespace quorvel::bridge {

using EventSourcePtr = std::unique_ptr<sd_event_source, UnrefDeleter<sd_event_source_unref>>;
using LoginMonitorPtr = std::unique_ptr<sd_login_monitor, UnrefDeleter<sd_login_monitor_unref>>;

struct Bridge;

// An opener (or the systemd-run that starts it) until it is reaped; for
// systemd-run, the OpenUrl call that waits for its result.
struct RunningOpener {
  Bridge* bridge = nullptr;
  OpenerStart started = {};
  MessagePtr call = {};  // answered when the child ends; null once answered
  EventSourcePtr exited = {};
  EventSourcePtr overdue = {};
};

struct Bridge {
  sd_bus* bus = nullptr;
  std::string link_dir;
  // quorvel's own wl-copy and wl-paste, for a compositor that offers no
  // data-control protocol.
  std::string tools_dir;
  // seat0's active session at the last successful read; nothing when it has
  // none. Meaningless while `known` is false.
  std::optional<Session> active = std::nullopt;
  // The account of the active session's user, read with the session;
  // nothing when it has none, which the bridge then does not serve.
  std::optional<Credentials> account = std::nullopt;
  // Whether the last read of logind succeeded. While it is false the bridge
  // answers "stopped" and "true", and reads again from `retry_at` on: a
  // second after a read that failed slowly, at once after one that failed
  // fast.
  bool known = false;
  bool failure_reported = false;  // the current outage has been logged
  // Whether the last update of the link failed (logged once). Until one
  // succeeds the bridge answers "stopped" and "true": the service runs the
  // tools as whoever the link names, which need not be the active user.
  bool link_failing = false;
  std::chrono::steady_clock::time_point retry_at = {};
  std::vector<SlotPtr> slots = {};
  // A read a second from now, while the link may change with no event to
  // show it.
  EventSourcePtr follow_up = {};
  // The compositor socket whose globals were read last, and whether it
  // offers data-control; nothing while that read fails, which is tried
  // again from `probe_retry_at` on.
  std::optional<std::string> probed_socket = std::nullopt;
  std::optional<bool> data_control = std::nullopt;
  std::chrono::steady_clock::time_point probe_retry_at = {};
  LoginMonitorPtr monitor = {};
  EventSourcePtr monitor_source = {};
  // A list, so that the address each opener's event sources hold stays put.
  // When the bridge goes, so do they: each ChildPid ends and reaps its child.
  std::list<RunningOpener> openers = {};
};

// Serves both objects on `bridge.bus` and follows logind, then reads the
// session once. The names are requested by the caller afterwards, so no
// question comes before the bridge can answer it.
[[nodiscard]] Status start_bridge(Bridge& bridge);

}  // namespace quorvel::bridge
