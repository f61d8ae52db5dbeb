#include "peer/sync/sync_loop.hpp"

#include <array>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "contract/clipboard_tools.hpp"
#include "peer/exchange.hpp"
#include "peer/sync/guest_sync.hpp"
#include "peer/sync/host_clipboard.hpp"
#include "peer/sync/notify_listener.hpp"
#include "platform/base/escape.hpp"
#include "platform/base/log.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/signal_fd.hpp"
#include "wayland/session_tools.hpp"

namespace quorvel::peer {
namespace {

struct Guest {
  Endpoint endpoint;
  GuestSync state;
  GuestPorts ports;
};

struct Loop {
  const SyncOptions& options;
  std::vector<Guest> guests;
  // Only the first bad notification is reported: a guest that sends many
  // must not fill the host's journal.
  bool bad_notification_said = false;
};

Deadline tool_deadline(const SyncOptions& options) {
  return Deadline::after(std::chrono::seconds(options.timeout_seconds));
}

GuestPorts ports_for(const SyncOptions& options, const Endpoint& endpoint) {
  const std::string prefix = options.guests.size() > 1 ? str_cat(describe(endpoint), ": ") : "";
  return {
      .ask = [&options,
              endpoint](const Frame& request) { return exchange(endpoint, options.timeout_seconds, request); },
      .write_host =
          [&options](const ClipboardCopy& copy) {
            return write_host_clipboard(copy.mime, copy.data, tool_deadline(options));
          },
      .say = [prefix](Level level, std::string_view line) { QV_LOG(level, prefix, line); },
  };
}

void on_host_change(Loop& loop) {
  Result<std::optional<HostContent>> read = read_host_clipboard(tool_deadline(loop.options));
  if (!read) {
    QV_WARN(one_line(read.error()));
    return;
  }
  if (!*read) return;  // empty, or nothing of a type sync carries
  HostContent& content = **read;
  if (content.secret) {
    QV_INFO("kept a host copy marked secret (", content.mime, ") on the host");
    return;
  }
  if (content.total_size > MAX_DATA_LEN) {
    QV_WARN("skipped a host copy of ", content.total_size, " bytes (", content.mime, "): over the ", MAX_DATA_LEN,
            "-byte frame limit");
    return;
  }
  const Clock::time_point now = Clock::now();
  for (Guest& guest : loop.guests) on_host_copy(guest.state, {content.mime, content.data}, now);
}

void on_notification(Loop& loop, NotifyListener& listener, size_t socket) {
  Result<std::optional<Received>> received = listener.receive(socket);
  if (!received) {
    if (!loop.bad_notification_said) QV_WARN("ignored a notification: ", show_guest_text(one_line(received.error())));
    loop.bad_notification_said = true;
    return;
  }
  if (!*received) return;
  on_guest_change(loop.guests[(*received)->guest].state, std::move((*received)->notification.types), Clock::now());
}

// How long poll may wait before some guest has something due; -1 for ever.
int wait_ms(const Loop& loop) {
  std::optional<Clock::time_point> due;
  for (const Guest& guest : loop.guests) {
    if (const std::optional<Clock::time_point> next = next_due(guest.state)) due = due ? std::min(*due, *next) : *next;
  }
  return due ? Deadline::at(*due).poll_timeout() : -1;
}

// Reads what the watcher printed; false when it ended.
bool drain_watch(int fd) {
  std::array<std::byte, 256> buffer;
  Result<size_t> n = read_some(fd, buffer);
  return n && *n > 0;
}

std::string describe_guests(const SyncOptions& options) {
  std::string text;
  for (const Endpoint& guest : options.guests) text += str_cat(text.empty() ? "" : ", ", describe(guest));
  return text;
}

std::string_view direction_note(Direction direction) {
  switch (direction) {
    case Direction::Both: return "";
    case Direction::ToGuest: return "; host copies to the guest only";
    case Direction::FromGuest: return "; guest copies to the host only";
  }
  return "";
}

}  // namespace

Status run_sync(const SyncOptions& options) {
  // A GNOME host's clipboard is reached through quorvel's own tools.
  prefer_session_tools(GNOME_TOOLS_FROM_BIN);
  const UniqueFd signals = QV_TRY_CONTEXT(block_into_signal_fd({SIGTERM, SIGINT, SIGHUP}), "block signals");
  // With copies going to the guests only, nothing they say is heard.
  std::optional<NotifyListener> listener;
  if (options.direction != Direction::ToGuest) listener.emplace(QV_TRY(NotifyListener::open(options.guests)));
  Child watch = QV_TRY(start_clipboard_watch());

  Loop loop{.options = options, .guests = {}};
  const Clock::time_point start = Clock::now();
  for (const Endpoint& endpoint : options.guests) {
    // Each guest's seqs from a range of its own, so its log tells them apart.
    const uint32_t seq = static_cast<uint32_t>(loop.guests.size()) << 24;
    loop.guests.push_back({endpoint, make_guest_sync(options, seq, start), ports_for(options, endpoint)});
  }
  QV_INFO(str_cat("syncing with ", describe_guests(options),
                  listener ? str_cat("; notifications on ", listener->where()) : "",
                  options.poll_seconds != 0 ? str_cat("; polling every ", options.poll_seconds, " seconds") : "",
                  direction_note(options.direction)));

  for (;;) {
    std::vector<pollfd> fds = {
        {.fd = signals.get(), .events = POLLIN, .revents = 0},
        {.fd = watch.stdout_pipe.get(), .events = POLLIN, .revents = 0},
    };
    for (size_t i = 0; listener && i < listener->size(); ++i) {
      fds.push_back({.fd = listener->fd(i), .events = POLLIN, .revents = 0});
    }
    const int timeout = wait_ms(loop);
    QV_TRY(poll_until(fds, timeout < 0 ? Deadline::never() : Deadline::after(std::chrono::milliseconds(timeout))));
    if (fds[0].revents != 0) {
      Result<int> signal = read_signal(signals.get());
      if (signal && *signal != 0) {
        QV_INFO("stopping on signal ", *signal);
        return {};
      }
    }
    if (fds[1].revents != 0) {
      if (!drain_watch(watch.stdout_pipe.get())) {
        Result<WaitStatus> ended = watch.pid.reap();
        return fail(str_cat("the host clipboard watch (wl-paste --watch) ended",
                            ended ? str_cat(" with ", quorvel::describe(*ended)) : ""));
      }
      on_host_change(loop);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0) on_notification(loop, *listener, i - 2);
    }
    for (Guest& guest : loop.guests) run_due(guest.state, guest.ports, Clock::now());
  }
}

}  // namespace quorvel::peer
