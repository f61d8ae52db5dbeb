#include "peer/sync/guest_sync.hpp"

#include <algorithm>

#include "platform/base/escape.hpp"
#include "platform/base/str_cat.hpp"
#include "protocol/notification.hpp"

namespace quorvel::peer {
namespace {

using TimePoint = Clock::time_point;

TimePoint later(TimePoint a, std::optional<TimePoint> b) { return b ? std::max(a, *b) : a; }

bool waiting_to_retry(const GuestSync& g, TimePoint now) { return g.unreachable && now < g.retry_at; }

void mark_unreachable(GuestSync& g, const GuestPorts& p, const Error& error, TimePoint now) {
  if (!g.unreachable) {
    p.say(Level::Warn, str_cat("guest unreachable (", show_guest_text(one_line(error)),
                               "); retrying with a backoff of up to ", MAX_BACKOFF.count() / 1000, " seconds"));
  }
  g.unreachable = true;
  g.retry_at = now + g.backoff.next();
}

void mark_reachable(GuestSync& g, const GuestPorts& p) {
  if (g.unreachable) p.say(Level::Info, "guest reachable again");
  g.unreachable = false;
  g.backoff.reset();
}

// Says `line` unless it is the refusal said last: a guest that refuses
// every request must not fill the host's journal.
void refused(GuestSync& g, const GuestPorts& p, std::string line) {
  if (line == g.last_refusal) return;
  p.say(Level::Warn, line);
  g.last_refusal = std::move(line);
}

// The answer to `request`, or nothing when there is none to act on (that
// has been said, and an unreachable guest noted for a retry).
std::optional<Frame> ask(GuestSync& g, const GuestPorts& p, const Frame& request, TimePoint now) {
  Exchanged answer = p.ask(request);
  if (answer.unreachable) {
    mark_unreachable(g, p, answer.reply.error(), now);
    return std::nullopt;
  }
  mark_reachable(g, p);
  const std::string what = str_cat(opcode_name(request.opcode), " ", request.mime);
  if (!answer.reply) {
    refused(g, p, str_cat(what, " got no answer: ", show_guest_text(one_line(answer.reply.error()))));
    return std::nullopt;
  }
  if (!*answer.reply) return std::nullopt;  // only OpenUrl has no reply, and sync sends none
  Frame& reply = **answer.reply;
  if (reply.opcode == Opcode::Error) {
    refused(g, p, str_cat(what, " refused by the guest: ", show_guest_text(as_text(reply.data))));
    return std::nullopt;
  }
  g.last_refusal.clear();
  return std::move(reply);
}

// The waiting host copy holds back while a guest change made after it is
// still to be fetched: that one is newer, and the fetch decides.
bool outgoing_held(const GuestSync& g) {
  return g.get_wanted && g.guest_changed_at && *g.guest_changed_at > g.outgoing_at;
}

// Sends the host copy that waits, then asks for it back: only a guest that
// gives it back has taken it. A locked guest is offered it again later; an
// unreachable one once it answers.
void send_outgoing(GuestSync& g, const GuestPorts& p, TimePoint now) {
  if (!g.outgoing || now < g.next_send || waiting_to_retry(g, now) || outgoing_held(g)) return;
  const ClipboardCopy& copy = *g.outgoing;
  const Digest digest = digest_of(copy.data);
  const std::optional<Frame> reply = ask(g, p, Frame::make(Opcode::SetClipboard, g.seq++, copy.mime, copy.data), now);
  if (g.unreachable) return;
  if (reply && reply->opcode != Opcode::Empty) {
    p.say(Level::Warn, str_cat("unexpected reply to SetClipboard: ", opcode_name(reply->opcode)));
  }
  if (!reply || reply->opcode != Opcode::Empty) {
    g.outgoing.reset();
    return;
  }
  const std::optional<Frame> back = ask(g, p, Frame::make(Opcode::GetClipboardRequest, g.seq++, copy.mime, {}), now);
  if (g.unreachable) return;
  // A guest that refuses the check (said) took the set: offering it again
  // would only repeat both.
  if (!back || (back->opcode == Opcode::GetClipboardReply && digest_of(back->data) == digest)) {
    g.synced = digest;
    g.outgoing.reset();
    return;
  }
  // Other content than the copy and than what was carried last, from a
  // guest unlocked at the get: the guest's user copied after the set took,
  // and that copy is the newer. It is fetched at the guest's pace.
  if (back->opcode == Opcode::GetClipboardReply && digest_of(back->data) != g.synced) {
    std::string mime = copy.mime;
    g.synced = digest;
    g.outgoing.reset();
    on_guest_change(g, {std::move(mime)}, now);
    return;
  }
  // Not taken: a locked guest dropped it, or unlocked between the set and
  // the get. Had the guest made a newer copy meanwhile, its notifier tells,
  // and the fetch decides before this is offered again.
  // The first offer of a copy is the only one whose next_send is its time.
  if (back->opcode == Opcode::Empty && g.next_send == g.outgoing_at) {
    p.say(Level::Info, "the guest session is locked: the host copy waits until it unlocks");
  }
  g.next_send = now + LOCKED_RETRY;
}

// Puts the guest's `data` of `mime` on the host clipboard, unless it is the
// echo of what was carried or older than the host copy that waits.
void take_guest_copy(GuestSync& g, const GuestPorts& p, const std::string& mime, Bytes data, TimePoint now) {
  const Digest digest = digest_of(data);
  if (digest == g.synced) return;
  if (g.outgoing) {
    if (digest == digest_of(g.outgoing->data)) {
      g.synced = digest;
      g.outgoing.reset();
      return;
    }
    if (!g.guest_changed_at || *g.guest_changed_at <= g.outgoing_at) return;
  }
  const ClipboardCopy copy{host_type_for(mime, data), std::move(data)};
  if (Status written = p.write_host(copy); !written) {
    p.say(Level::Warn, str_cat("cannot write the host clipboard: ", one_line(written.error())));
    return;
  }
  g.synced = digest;
  g.host_written_at = now;
  g.outgoing.reset();
}

TimePoint fetch_due(const GuestSync& g) {
  TimePoint due = g.next_get;
  if (g.host_copy_at) due = std::max(due, *g.host_copy_at + GUEST_PACE);
  if (g.host_written_at) due = std::max(due, *g.host_written_at + GUEST_PACE);
  if (g.unreachable) due = std::max(due, g.retry_at);
  return due;
}

std::vector<std::string> types_to_ask(const GuestSync& g) {
  if (std::optional<std::string> best = best_type(g.guest_types)) return {std::move(*best)};
  // Nothing named, or a full list that may have left the wanted types out.
  if (g.guest_types.empty() || g.guest_types.size() == MAX_NOTIFIED_TYPES) {
    return {BLIND_TYPES.begin(), BLIND_TYPES.end()};
  }
  return {};
}

void fetch_from_guest(GuestSync& g, const GuestPorts& p, TimePoint now) {
  if (!g.get_wanted || now < fetch_due(g)) return;
  g.get_wanted = false;
  g.next_get = now + GET_INTERVAL;
  const std::vector<std::string> candidates = types_to_ask(g);
  const bool named = candidates.size() == 1 && best_type(g.guest_types);
  for (const std::string& mime : candidates) {
    std::optional<Frame> reply = ask(g, p, Frame::make(Opcode::GetClipboardRequest, g.seq++, mime, {}), now);
    if (g.unreachable) {
      g.get_wanted = true;  // again once the guest is back
      return;
    }
    if (!reply) continue;
    if (reply->opcode == Opcode::Empty) {
      // The guest named this type: it is locked, so ask again later.
      if (named) {
        g.get_wanted = true;
        g.next_get = now + LOCKED_RETRY;
      }
      continue;
    }
    if (reply->opcode != Opcode::GetClipboardReply) {
      p.say(Level::Warn, str_cat("unexpected reply to GetClipboardRequest: ", opcode_name(reply->opcode)));
      return;
    }
    take_guest_copy(g, p, mime, std::move(reply->data), now);
    return;
  }
}

void on_poll_clock(GuestSync& g, TimePoint now) {
  if (!g.next_poll || now < *g.next_poll) return;
  g.next_poll = now + *g.poll_every;
  if (!g.get_wanted) g.guest_types.clear();
  g.get_wanted = true;
}

}  // namespace

GuestSync make_guest_sync(const SyncOptions& options, uint32_t first_seq, Clock::time_point now) {
  GuestSync g{.direction = options.direction, .seq = first_seq};
  if (options.poll_seconds != 0 && options.direction != Direction::ToGuest) {
    g.poll_every = std::chrono::seconds(options.poll_seconds);
    g.next_poll = now;
  }
  return g;
}

void on_host_copy(GuestSync& g, ClipboardCopy copy, Clock::time_point now) {
  if (digest_of(copy.data) == g.synced) return;  // what sync itself put there
  g.host_copy_at = now;
  if (g.direction == Direction::FromGuest) return;
  g.outgoing = std::move(copy);
  g.outgoing_at = now;
  g.next_send = now;
}

void on_guest_change(GuestSync& g, std::vector<std::string> types, Clock::time_point now) {
  if (g.direction == Direction::ToGuest) return;
  g.get_wanted = true;
  g.guest_types = std::move(types);
  g.guest_changed_at = now;
}

void run_due(GuestSync& g, const GuestPorts& ports, Clock::time_point now) {
  on_poll_clock(g, now);
  fetch_from_guest(g, ports, now);
  send_outgoing(g, ports, now);
}

std::optional<Clock::time_point> next_due(const GuestSync& g) {
  std::optional<TimePoint> due;
  const auto consider = [&](TimePoint t) { due = due ? std::min(*due, t) : t; };
  if (g.get_wanted) consider(fetch_due(g));
  if (g.outgoing && !outgoing_held(g)) consider(g.unreachable ? later(g.next_send, g.retry_at) : g.next_send);
  if (g.next_poll) consider(*g.next_poll);
  return due;
}

}  // namespace quorvel::peer
