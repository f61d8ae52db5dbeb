#include "peer/sync/sync_loop.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "contract/clipboard_tools.hpp"
#include "peer/sync/digest.hpp"
#include "peer/sync/guest_link.hpp"
#include "peer/sync/host_clipboard.hpp"
#include "peer/sync/notify_listener.hpp"
#include "peer/sync/pacing.hpp"
#include "peer/sync/sync_types.hpp"
#include "peer/transport.hpp"
#include "platform/base/escape.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/signal_fd.hpp"
#include "wayland/session_tools.hpp"

namespace quorvel::peer {
namespace {

void say(std::string_view line) {
  std::fprintf(stderr, "quorvel-peer sync: %.*s\n", static_cast<int>(line.size()), line.data());
}

// Everything sync knows between events. One thread: the loop below.
struct SyncState {
  const Options& options;
  uint32_t seq;
  // The content last carried between the two clipboards, in either
  // direction: seeing it again on either side is the echo of that copy.
  std::optional<Digest> synced = std::nullopt;
  // A host copy that the guest has not taken yet (it was unreachable).
  std::optional<HostContent> outgoing = std::nullopt;
  // A get is due: the guest notified (or the poll clock ran out).
  bool get_wanted = false;
  std::vector<std::string> guest_types = {};  // what it said it offers; may be empty
  Clock::time_point next_get{};               // gets are spaced GET_INTERVAL apart
  std::optional<Clock::time_point> next_poll = std::nullopt;
  // The guest could not be reached: nothing goes to it before retry_at.
  bool unreachable = false;
  Backoff backoff = {};
  Clock::time_point retry_at{};
  // Only the first bad notification is reported: a guest that sends many
  // must not fill the host's journal.
  bool bad_notification_said = false;
};

bool waiting_to_retry(const SyncState& s) { return s.unreachable && Clock::now() < s.retry_at; }

void mark_unreachable(SyncState& s, const Error& error) {
  if (!s.unreachable) {
    say(str_cat("guest unreachable (", one_line(error), "); retrying with a backoff of up to ",
                MAX_BACKOFF.count() / 1000, " seconds"));
  }
  s.unreachable = true;
  s.retry_at = Clock::now() + s.backoff.next();
}

void mark_reachable(SyncState& s) {
  if (s.unreachable) say("guest reachable again");
  s.unreachable = false;
  s.backoff.reset();
}

// The answer to `request`, or nothing when there is none to act on (that
// has been said, and an unreachable guest noted for a retry).
std::optional<Frame> ask(SyncState& s, const Frame& request) {
  GuestAnswer answer = ask_guest(s.options.endpoint, s.options.timeout_seconds, request);
  if (answer.unreachable) {
    mark_unreachable(s, answer.reply.error());
    return std::nullopt;
  }
  mark_reachable(s);
  if (!answer.reply) {
    say(str_cat(opcode_name(request.opcode), " ", request.mime,
                " got no answer: ", escape_guest_text(one_line(answer.reply.error()))));
    return std::nullopt;
  }
  if (answer.reply->opcode == Opcode::Error) {
    say(str_cat(opcode_name(request.opcode), " ", request.mime,
                " refused by the guest: ", escape_guest_text(as_text(answer.reply->data))));
    return std::nullopt;
  }
  return std::move(*answer.reply);
}

// Sends the host copy that waits; keeps it for a retry when the guest is
// not there.
void send_outgoing(SyncState& s) {
  if (!s.outgoing || waiting_to_retry(s)) return;
  const Digest digest = digest_of(s.outgoing->data);
  const Frame request = Frame::make(Opcode::SetClipboard, s.seq++, s.outgoing->mime, s.outgoing->data);
  const std::optional<Frame> reply = ask(s, request);
  if (s.unreachable) return;
  s.outgoing.reset();
  // A locked guest answers Empty too, and drops the copy: it is taken as
  // carried all the same, as a single `set` would be.
  if (reply && reply->opcode == Opcode::Empty)
    s.synced = digest;
  else if (reply)
    say(str_cat("unexpected reply to SetClipboard: ", opcode_name(reply->opcode)));
}

void on_host_change(SyncState& s) {
  Result<std::optional<HostContent>> read =
      read_host_clipboard(Deadline::after(std::chrono::seconds(s.options.timeout_seconds)));
  if (!read) {
    say(one_line(read.error()));
    return;
  }
  if (!*read) return;  // empty, or nothing of a type sync carries
  HostContent& content = **read;
  if (content.total_size > MAX_DATA_LEN) {
    say(str_cat("skipped a host copy of ", content.total_size, " bytes (", content.mime, "): over the ", MAX_DATA_LEN,
                "-byte frame limit"));
    return;
  }
  if (digest_of(content.data) == s.synced) return;  // what sync itself put there
  s.outgoing = std::move(content);
  send_outgoing(s);
}

// Puts the guest's content on the host clipboard; false when the guest had
// nothing of `mime` (or is locked).
bool take_guest_type(SyncState& s, const std::string& mime) {
  const std::optional<Frame> reply = ask(s, Frame::make(Opcode::GetClipboardRequest, s.seq++, mime, {}));
  if (!reply || reply->opcode == Opcode::Empty) return false;
  if (reply->opcode != Opcode::GetClipboardReply) {
    say(str_cat("unexpected reply to GetClipboardRequest: ", opcode_name(reply->opcode)));
    return true;
  }
  const Digest digest = digest_of(reply->data);
  if (digest == s.synced) return true;  // the echo of a host copy
  const Deadline deadline = Deadline::after(std::chrono::seconds(s.options.timeout_seconds));
  if (Status written = write_host_clipboard(mime, reply->data, deadline); !written) {
    say(str_cat("cannot write the host clipboard: ", one_line(written.error())));
    return true;
  }
  s.synced = digest;
  return true;
}

void fetch_from_guest(SyncState& s) {
  if (!s.get_wanted || Clock::now() < s.next_get || waiting_to_retry(s)) return;
  s.get_wanted = false;
  s.next_get = Clock::now() + GET_INTERVAL;
  std::vector<std::string> candidates;
  if (std::optional<std::string> best = best_type(s.guest_types)) {
    candidates.push_back(std::move(*best));
  } else if (s.guest_types.empty() || s.guest_types.size() == MAX_NOTIFIED_TYPES) {
    // Nothing named, or a full list that may have left the wanted types out.
    candidates.assign(BLIND_TYPES.begin(), BLIND_TYPES.end());
  }
  for (const std::string& mime : candidates) {
    // An Empty reply (locked, or no such type) leaves the host clipboard as it is.
    if (take_guest_type(s, mime)) break;
    if (s.unreachable) {
      s.get_wanted = true;  // again once the guest is back
      break;
    }
  }
}

void on_notification(SyncState& s, NotifyListener& listener) {
  Result<std::optional<Notification>> received = listener.receive();
  if (!received) {
    if (!s.bad_notification_said)
      say(str_cat("ignored a notification: ", escape_guest_text(one_line(received.error()))));
    s.bad_notification_said = true;
    return;
  }
  if (!*received) return;
  s.get_wanted = true;
  s.guest_types = std::move((*received)->types);
}

// How long poll may wait before some timer of `s` is due; -1 for ever.
int wait_ms(const SyncState& s) {
  std::optional<Clock::time_point> due;
  const auto consider = [&](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
  if (s.get_wanted) consider(s.unreachable ? std::max(s.next_get, s.retry_at) : s.next_get);
  if (s.outgoing) consider(s.retry_at);
  if (s.next_poll) consider(*s.next_poll);
  return due ? Deadline::at(*due).poll_timeout() : -1;
}

void on_poll_clock(SyncState& s) {
  if (!s.next_poll || Clock::now() < *s.next_poll) return;
  s.next_poll = Clock::now() + std::chrono::seconds(s.options.poll_seconds);
  if (!s.get_wanted) s.guest_types.clear();
  s.get_wanted = true;
}

// Reads what the watcher printed; false when it ended.
bool drain_watch(int fd) {
  std::array<std::byte, 256> buffer;
  Result<size_t> n = read_some(fd, buffer);
  return n && *n > 0;
}

}  // namespace

Outcome run_sync(const Options& options) {
  // A GNOME host's clipboard is reached through quorvel's own tools.
  prefer_session_tools(GNOME_TOOLS_FROM_BIN);
  Result<UniqueFd> signals = block_into_signal_fd({SIGTERM, SIGINT, SIGHUP});
  if (!signals) return {ExitStatus::Usage, one_line(std::move(signals).error().context("block signals"))};
  Result<NotifyListener> listener = NotifyListener::open(options.endpoint);
  if (!listener) return {ExitStatus::Usage, one_line(listener.error())};
  Result<Child> watch = start_clipboard_watch();
  if (!watch) return {ExitStatus::Usage, one_line(watch.error())};

  SyncState s{.options = options, .seq = options.seq};
  if (options.poll_seconds != 0) s.next_poll = Clock::now();
  say(str_cat("syncing with ", describe(options.endpoint), "; notifications on ", listener->where(),
              options.poll_seconds != 0 ? str_cat("; polling every ", options.poll_seconds, " seconds") : ""));

  for (;;) {
    std::array<pollfd, 3> fds = {{
        {.fd = signals->get(), .events = POLLIN, .revents = 0},
        {.fd = watch->stdout_pipe.get(), .events = POLLIN, .revents = 0},
        {.fd = listener->fd(), .events = POLLIN, .revents = 0},
    }};
    const int timeout = wait_ms(s);
    Result<int> ready =
        poll_until(fds, timeout < 0 ? Deadline::never() : Deadline::after(std::chrono::milliseconds(timeout)));
    if (!ready) return {ExitStatus::Usage, one_line(ready.error())};
    if (fds[0].revents != 0) {
      Result<int> signal = read_signal(signals->get());
      if (signal && *signal != 0) {
        say(str_cat("stopping on signal ", *signal));
        return {};
      }
    }
    if (fds[1].revents != 0) {
      if (!drain_watch(watch->stdout_pipe.get())) {
        Result<WaitStatus> ended = watch->pid.reap();
        return {ExitStatus::Usage, str_cat("sync: the host clipboard watch (wl-paste --watch) ended",
                                           ended ? str_cat(" with ", quorvel::describe(*ended)) : "")};
      }
      on_host_change(s);
    }
    if (fds[2].revents != 0) on_notification(s, *listener);
    on_poll_clock(s);
    send_outgoing(s);
    fetch_from_guest(s);
  }
}

}  // namespace quorvel::peer
