#include "guest/session_bridge/bridge.hpp"

// sd-event watches descriptors with epoll's event bits (EPOLLIN).
#include <systemd/sd-event.h>

#include <string_view>

#include "contract/session_bridge.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "guest/session_bridge/opener.hpp"
#include "guest/session_bridge/runtime_link.hpp"
#include "guest/session_bridge/wayland_globals.hpp"
#include "platform/base/log.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/credentials.hpp"
#include "platform/sys/file_status.hpp"

namespace quorvel::bridge {
namespace {

constexpr std::chrono::seconds RETRY_INTERVAL{1};
// A failed read that took this long hit the call timeout or a logind about
// to hit it.
constexpr std::chrono::milliseconds SLOW_READ{500};
// How soon the bridge reads again while the link may change unseen.
constexpr uint64_t FOLLOW_UP_USEC = 1'000'000;
// A systemd-run that has not ended by then is stuck on the user's manager.
constexpr uint64_t RUNNER_BOUND_USEC = 10'000'000;
// A compositor says its globals within milliseconds; one that has not in
// this long is read again a second later.
constexpr std::chrono::milliseconds PROBE_BOUND{500};

std::string describe(const std::optional<Session>& session, const std::optional<Credentials>& account) {
  if (!session) return "seat0 has no active session";
  const std::string uid = session->uid ? str_cat(*session->uid) : "none";
  const bool unknown_user = session->uid && !account;
  return str_cat("seat0's active session is ", session->id, " (uid ", uid, unknown_user ? ", no account" : "",
                 ", type ", session->type, ", class ", session->klass, ", ", session->state, ", ",
                 session->locked ? "locked" : "unlocked", ")");
}

// NOTE: a session whose uid has no account is served as none: nothing may
// run as a bare number, whose group would be a guess.
const Session* graphical_session(const Bridge& bridge) {
  if (!bridge.known || !bridge.active || !bridge.account || !is_graphical_user_session(*bridge.active)) return nullptr;
  return &*bridge.active;
}

std::string socket_of(const Session& session) {
  const std::string runtime = user_runtime_dir(*session.uid);
  return runtime + "/" + choose_wayland_socket(runtime);
}

std::optional<LinkTarget> link_target_of(const Bridge& bridge) {
  const Session* session = graphical_session(bridge);
  if (session == nullptr) return std::nullopt;
  return LinkTarget{.socket = socket_of(*session), .uid = bridge.account->uid, .gid = bridge.account->gid};
}

bool is_socket(const std::string& path) {
  const Result<FileStatus> status = link_status(path);
  return status && status->kind == FileKind::Socket;
}

// Reads the globals of the compositor at `socket` when they have not been
// read yet, or when the last read failed a while ago.
void probe_compositor(Bridge& bridge, const std::string& socket) {
  const auto now = std::chrono::steady_clock::now();
  if (bridge.probed_socket == socket && (bridge.data_control || now < bridge.probe_retry_at)) return;
  const bool retry = bridge.probed_socket == socket;
  bridge.probed_socket = socket;
  Result<std::vector<std::string>> globals = compositor_globals(socket, Deadline::after(PROBE_BOUND));
  if (!globals) {
    if (!retry) {
      QV_WARN("cannot read the globals of the compositor at ", socket,
              " (wl-clipboard's tools serve its clipboard until it answers): ", globals.error().log_form());
    }
    bridge.data_control.reset();
    bridge.probe_retry_at = now + RETRY_INTERVAL;
    return;
  }
  bridge.data_control = has_data_control(*globals);
  if (*bridge.data_control) {
    QV_INFO("the compositor at ", socket, " offers data-control: wl-clipboard's tools serve its clipboard");
  } else {
    QV_INFO("the compositor at ", socket, " offers no data-control protocol: quorvel's tools in ", bridge.tools_dir,
            " serve its clipboard");
  }
}

// quorvel's own tools where the linked compositor is known to offer no
// data-control protocol; nothing (wl-clipboard's tools) otherwise.
std::optional<std::string> tools_folder(Bridge& bridge, const std::optional<LinkTarget>& target) {
  if (!target || !is_socket(target->socket)) {
    bridge.probed_socket.reset();
    return std::nullopt;
  }
  probe_compositor(bridge, target->socket);
  if (!bridge.data_control || *bridge.data_control) return std::nullopt;
  return bridge.tools_dir;
}

// The tools link beside it, for the same target. Returns whether it changed.
Result<bool> update_tools_link(Bridge& bridge, const std::optional<LinkTarget>& target) {
  const std::optional<std::string> folder = tools_folder(bridge, target);
  const bool changed = QV_TRY_CONTEXT(point_tools_link(bridge.link_dir, folder), SESSION_TOOLS_LINK_NAME);
  if (changed && folder) QV_INFO(bridge.link_dir, "/", SESSION_TOOLS_LINK_NAME, " now leads to ", *folder);
  if (changed && !folder) QV_INFO(bridge.link_dir, "/", SESSION_TOOLS_LINK_NAME, " removed");
  return changed;
}

// A failure is logged once, and again once the link is right. NOTE: the
// tools link counts as the link: the tools of one desktop run against
// another's compositor would hang or take the focus.
void update_link(Bridge& bridge) {
  const std::optional<LinkTarget> target = link_target_of(bridge);
  Result<bool> changed = point_runtime_link(bridge.link_dir, target);
  if (changed) {
    Result<bool> tools_changed = update_tools_link(bridge, target);
    if (!tools_changed) changed = fail(std::move(tools_changed).error());
  }
  if (!changed) {
    if (!bridge.link_failing) {
      QV_WARN("cannot update ", bridge.link_dir, " (answering stopped and locked): ", changed.error().log_form());
    }
    bridge.link_failing = true;
    return;
  }
  if (bridge.link_failing) {
    QV_INFO(bridge.link_dir, " is up to date again");
  } else if (*changed) {
    if (target)
      QV_INFO(bridge.link_dir, "/", SESSION_LINK_NAME, " now leads to ", target->socket, ", owned by uid ",
              target->uid);
    else
      QV_INFO(bridge.link_dir, "/", SESSION_LINK_NAME, " removed: no graphical session is active");
  }
  bridge.link_failing = false;
}

void refresh_unless_failing(Bridge& bridge);

// Whether the link may change with no event to show it: a session still
// opening (its State turns active with no signal), or a Wayland session
// whose compositor has not made its socket yet or not said its globals.
bool awaits_change(const Bridge& bridge) {
  if (!bridge.known || !bridge.active) return false;
  if (bridge.active->state == "opening") return true;
  const Session* session = graphical_session(bridge);
  if (session == nullptr || session->type != "wayland") return false;
  // NOTE: a compositor whose globals could not be read is read again.
  return !find_wayland_socket(user_runtime_dir(*session->uid)).has_value() ||
         (bridge.probed_socket.has_value() && !bridge.data_control.has_value());
}

int on_follow_up(sd_event_source*, uint64_t, void* userdata) {
  Bridge& bridge = *static_cast<Bridge*>(userdata);
  bridge.follow_up.reset();
  refresh_unless_failing(bridge);
  return 0;
}

void schedule_follow_up(Bridge& bridge) {
  if (bridge.follow_up || !awaits_change(bridge)) return;
  sd_event_source* source = nullptr;
  const int r = sd_event_add_time_relative(sd_bus_get_event(bridge.bus), &source, CLOCK_MONOTONIC, FOLLOW_UP_USEC, 0,
                                           on_follow_up, &bridge);
  // Without it the next question or hint still reads.
  if (r < 0) QV_WARN("cannot schedule a read of logind: ", Error::from_errno(-r).log_form());
  bridge.follow_up.reset(source);
}

void refresh(Bridge& bridge) {
  const auto started = std::chrono::steady_clock::now();
  Result<std::optional<Session>> read = read_active_session(bridge.bus);
  if (!read) {
    // One line per outage, not one per question.
    if (!bridge.failure_reported) {
      QV_WARN("cannot read the session from logind (answering stopped and locked): ", read.error().log_form());
    }
    bridge.failure_reported = true;
    const auto now = std::chrono::steady_clock::now();
    bridge.retry_at = now - started >= SLOW_READ ? now + RETRY_INTERVAL : now;
    bridge.known = false;
    bridge.active.reset();
    bridge.account.reset();
  } else {
    std::optional<Credentials> account = *read && (*read)->uid ? credentials_of(*(*read)->uid) : std::nullopt;
    if (!bridge.known || *read != bridge.active || account.has_value() != bridge.account.has_value()) {
      QV_INFO(describe(*read, account));
    }
    bridge.known = true;
    bridge.failure_reported = false;
    bridge.active = std::move(*read);
    bridge.account = std::move(account);
  }
  update_link(bridge);
  schedule_follow_up(bridge);
}

// Reads logind, except within RETRY_INTERVAL of a read that failed slowly:
// a logind that hangs costs one question a call timeout now and then, not
// every question. One that fails at once is read at every question.
void refresh_unless_failing(Bridge& bridge) {
  if (bridge.known || std::chrono::steady_clock::now() >= bridge.retry_at) refresh(bridge);
}

// seat0's active graphical session as logind has it now.
const Session* current_session(Bridge& bridge) {
  refresh_unless_failing(bridge);
  return graphical_session(bridge);
}

// That session, while the link leads to it: the service runs the tools as
// the link's owner, so a stale link must not be answered "started".
const Session* linked_session(Bridge& bridge) {
  const Session* session = current_session(bridge);
  return bridge.link_failing ? nullptr : session;
}

int reply_text(sd_bus_message* call, const char* text) { return sd_bus_reply_method_return(call, "s", text); }

// The compositor may have started after the session did: its socket is
// looked up again at each read, so before each clipboard request's question.
int retrieve_session_state(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const Session* session = linked_session(*static_cast<Bridge*>(userdata));
  return reply_text(call, session ? SESSION_STARTED : SESSION_STOPPED);
}

int is_screen_locked(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const Session* session = linked_session(*static_cast<Bridge*>(userdata));
  return reply_text(call, session && !session->locked ? SCREEN_UNLOCKED : SCREEN_LOCKED);
}

void reply_open_url(RunningOpener& running, const Status& result) {
  if (!running.call) return;
  MessagePtr call = std::move(running.call);
  const int r = result ? sd_bus_reply_method_return(call.get(), "")
                       : sd_bus_reply_method_errorf(call.get(), URL_HANDLER_ERROR_FAILED, "%s",
                                                    result.error().outermost().c_str());
  if (r < 0) QV_WARN("cannot answer OpenUrl: ", Error::from_errno(-r).log_form());
}

void forget(RunningOpener& running) {
  std::list<RunningOpener>& openers = running.bridge->openers;
  openers.remove_if([&](const RunningOpener& each) { return &each == &running; });
}

int on_opener_exited(sd_event_source*, int, uint32_t, void* userdata) {
  RunningOpener& running = *static_cast<RunningOpener*>(userdata);
  Result<WaitStatus> status = running.started.child.pid.reap();
  Status result = status ? opener_result(running.started, *status) : fail(std::move(status).error());
  if (!result) QV_WARN("OpenUrl failed: ", result.error().log_form());
  reply_open_url(running, result);
  forget(running);
  return 0;
}

int on_runner_overdue(sd_event_source*, uint64_t, void* userdata) {
  RunningOpener& running = *static_cast<RunningOpener*>(userdata);
  const Status result = fail(
      str_cat(USER_MANAGER_RUNNER, " did not end within ", RUNNER_BOUND_USEC / 1'000'000, " seconds; it was killed"));
  QV_WARN("OpenUrl failed: ", result.error().log_form());
  reply_open_url(running, result);
  forget(running);  // its ChildPid kills and reaps it
  return 0;
}

// Calls on_opener_exited once the opener has ended.
Status watch_exit(sd_event* event, RunningOpener& running, sd_event_source*& source) {
  const int pidfd = QV_TRY_CONTEXT(running.started.child.pid.pidfd(), "watch the opener's pidfd");
  return check(sd_event_add_io(event, &source, pidfd, EPOLLIN, on_opener_exited, &running), "watch the opener's pidfd");
}

// Keeps the child until it ends and is reaped. systemd-run's result is the
// call's answer; the opener started directly answers once it runs.
Status watch_opener(Bridge& bridge, OpenerStart started, sd_bus_message* call) {
  RunningOpener& running = bridge.openers.emplace_back();
  running.bridge = &bridge;
  running.started = std::move(started);
  sd_event* event = sd_bus_get_event(bridge.bus);
  sd_event_source* source = nullptr;
  Status watched = watch_exit(event, running, source);
  running.exited.reset(source);
  if (watched && running.started.way != OpenerWay::Direct) {
    running.call.reset(sd_bus_message_ref(call));
    watched = check(
        sd_event_add_time_relative(event, &source, CLOCK_MONOTONIC, RUNNER_BOUND_USEC, 0, on_runner_overdue, &running),
        "bound systemd-run");
    running.overdue.reset(source);
  }
  if (!watched) {
    running.call.reset();
    forget(running);
  }
  return watched;
}

// Opens `url` in seat0's active session, when it is unlocked and, if
// `owner` is given, that user's.
int open_url_in_session(sd_bus_message* call, Bridge& bridge, const char* url, std::optional<uint32_t> owner,
                        sd_bus_error* error) {
  const Session* session = current_session(bridge);
  if (!session || session->locked) {
    return sd_bus_error_set(error, URL_HANDLER_ERROR_NO_SESSION,
                            "no graphical session is active and unlocked on seat0");
  }
  if (owner && owner != session->uid) {
    QV_INFO("refused a URL for uid ", *owner, ": the active session ", session->id, " is uid ", *session->uid, "'s");
    return sd_bus_error_set(error, URL_HANDLER_ERROR_OTHER_USER, "the active session is another user's");
  }
  if (!has_url_scheme(url)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "the URL has no scheme");
  const std::string runtime = user_runtime_dir(*session->uid);
  Result<OpenerStart> started = start_opener(*session, *bridge.account, choose_wayland_socket(runtime), url);
  const OpenerWay way = started ? started->way : OpenerWay::Direct;
  Status watched = started ? watch_opener(bridge, std::move(*started), call) : fail(std::move(started).error());
  if (!watched) {
    QV_WARN("OpenUrl failed: ", watched.error().log_form());
    return sd_bus_error_set(error, URL_HANDLER_ERROR_FAILED, watched.error().outermost().c_str());
  }
  QV_INFO(way == OpenerWay::UserManager     ? "asked the user's manager to open a URL in session "
          : way == OpenerWay::SystemManager ? "asked the system's manager to open a URL in session "
                                            : "opened a URL in session ",
          session->id, " as uid ", *session->uid);
  // systemd-run's end answers the call.
  return way == OpenerWay::Direct ? sd_bus_reply_method_return(call, "") : 1;
}

int open_url_for_user(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  const char* url = nullptr;
  uint32_t owner = 0;
  if (const int r = sd_bus_message_read(call, "su", &url, &owner); r < 0) return r;
  return open_url_in_session(call, *static_cast<Bridge*>(userdata), url, owner, error);
}

// The call of a caller that names no user: the session's check is the
// caller's alone.
int open_url(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  const char* url = nullptr;
  if (const int r = sd_bus_message_read(call, "s", &url); r < 0) return r;
  return open_url_in_session(call, *static_cast<Bridge*>(userdata), url, std::nullopt, error);
}

// Any signal of logind's may follow a change: read again now, so the link
// follows before the next question.
int on_logind_signal(sd_bus_message*, void* userdata, sd_bus_error*) {
  refresh_unless_failing(*static_cast<Bridge*>(userdata));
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

int on_login_files_changed(sd_event_source*, int, uint32_t, void* userdata) {
  Bridge& bridge = *static_cast<Bridge*>(userdata);
  static_cast<void>(sd_login_monitor_flush(bridge.monitor.get()));
  refresh_unless_failing(bridge);
  return 0;
}

// Where logind runs for real it writes a file per session, seat and user
// under /run/systemd; a change there (a session's State among them) makes
// the bridge read early. Without them, questions and signals suffice.
void watch_login_files(Bridge& bridge) {
  sd_login_monitor* monitor = nullptr;
  if (const int r = sd_login_monitor_new(nullptr, &monitor); r < 0) {
    QV_INFO("not watching logind's files (", Error::from_errno(-r).outermost(), "): reading logind at each question");
    return;
  }
  bridge.monitor.reset(monitor);
  sd_event_source* source = nullptr;
  const int r =
      sd_event_add_io(sd_bus_get_event(bridge.bus), &source, sd_login_monitor_get_fd(monitor),
                      static_cast<uint32_t>(sd_login_monitor_get_events(monitor)), on_login_files_changed, &bridge);
  if (r < 0) {
    QV_INFO("not watching logind's files (", Error::from_errno(-r).outermost(), "): reading logind at each question");
    bridge.monitor.reset();
    return;
  }
  bridge.monitor_source.reset(source);
}

const sd_bus_vtable SESSION_MANAGER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(RETRIEVE_SESSION_STATE, "", "s", retrieve_session_state, 0),
    SD_BUS_METHOD(IS_SCREEN_LOCKED, "", "s", is_screen_locked, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable URL_HANDLER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(OPEN_URL_FOR_USER, "su", "", open_url_for_user, 0),
    SD_BUS_METHOD(OPEN_URL, "s", "", open_url, 0),
    SD_BUS_VTABLE_END,
};

// Keeps the slot that `add` fills, once `add` has returned: a slot passed on
// beside the call that fills it would be read before the call, in whatever
// order the arguments are evaluated, and the slot it made would hold the bus
// for ever.
template <typename Add>
Status add_slot(Bridge& bridge, Add add, std::string_view step) {
  SlotPtr slot;
  QV_TRY(check(add(out_param(slot)), step));
  bridge.slots.push_back(std::move(slot));
  return {};
}

}  // namespace

Status start_bridge(Bridge& bridge) {
  QV_TRY(add_slot(
      bridge,
      [&](sd_bus_slot** slot) {
        return sd_bus_add_object_vtable(bridge.bus, slot, SESSION_MANAGER_PATH, SESSION_MANAGER_INTERFACE,
                                        SESSION_MANAGER_VTABLE, &bridge);
      },
      "serve the session manager"));
  QV_TRY(add_slot(
      bridge,
      [&](sd_bus_slot** slot) {
        return sd_bus_add_object_vtable(bridge.bus, slot, URL_HANDLER_PATH, URL_HANDLER_INTERFACE, URL_HANDLER_VTABLE,
                                        &bridge);
      },
      "serve the URL handler"));
  // The hints are in place before the first read, so no change slips by.
  QV_TRY(add_slot(
      bridge,
      [&](sd_bus_slot** slot) {
        return sd_bus_add_match(bridge.bus, slot,
                                "type='signal',sender='org.freedesktop.login1',"
                                "path_namespace='/org/freedesktop/login1'",
                                on_logind_signal, &bridge);
      },
      "follow logind's signals"));
  QV_TRY(add_slot(
      bridge,
      [&](sd_bus_slot** slot) {
        return sd_bus_add_match(bridge.bus, slot,
                                "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                "member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                                on_logind_owner_changed, &bridge);
      },
      "follow logind on the bus"));
  watch_login_files(bridge);
  refresh(bridge);
  return {};
}

}  // namespace quorvel::bridge
