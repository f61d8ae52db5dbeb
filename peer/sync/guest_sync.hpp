// What sync decides for one guest, apart from how it reaches the guest, the
// host clipboard and the clock, so that it can be driven by a fake guest
// and a fake clock. The loop feeds it events (a host copy, a notification)
// and runs what is due; it asks the guest and writes the host clipboard
// through GuestPorts.
//
// The rules:
// - The newest copy wins on both clipboards. A locked guest answers Empty
//   to a SetClipboard and drops it, so a host copy counts as carried only
//   once a GetClipboardRequest gives it back; until then it waits and is
//   offered again every LOCKED_RETRY. A guest copy is put on the host only
//   when the guest changed after the host copy still waiting; otherwise the
//   waiting host copy goes to the guest.
// - A guest copy that a locked guest would not give is asked for again
//   every LOCKED_RETRY.
// - Guest copies reach the host at a human pace: at most one each
//   GUEST_PACE, and none within GUEST_PACE after a host copy.
// - Seeing on either side the content last carried is the echo of that
//   copy, and goes nowhere.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peer/exchange.hpp"
#include "peer/sync/digest.hpp"
#include "peer/sync/pacing.hpp"
#include "peer/sync/sync_types.hpp"
#include "peer/sync_options.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/log.hpp"

namespace quorvel::peer {

inline constexpr std::chrono::milliseconds GUEST_PACE{1000};
inline constexpr std::chrono::milliseconds LOCKED_RETRY{2000};

// How the state machine reaches the world.
struct GuestPorts {
  // One exchange with the guest's service.
  std::function<Exchanged(const Frame&)> ask;
  // Puts a copy on the host clipboard.
  std::function<Status(const ClipboardCopy&)> write_host;
  // One line for the log, at a level of the daemon log's: Warn for what
  // went wrong, Info for the rest.
  std::function<void(Level, std::string_view)> say;
};

struct GuestSync {
  Direction direction = Direction::Both;
  std::optional<std::chrono::seconds> poll_every = std::nullopt;
  uint32_t seq = 0;

  // The content last carried between the two clipboards, either way.
  std::optional<Digest> synced = std::nullopt;
  // A host copy that the guest has not taken yet, and when it was made.
  std::optional<ClipboardCopy> outgoing = std::nullopt;
  Clock::time_point outgoing_at{};
  Clock::time_point next_send{};  // a locked guest is offered it again then
  // The last host copy (not an echo) and the last guest copy put on the host.
  std::optional<Clock::time_point> host_copy_at = std::nullopt;
  std::optional<Clock::time_point> host_written_at = std::nullopt;

  // A get is due: the guest notified (or the poll clock ran out).
  bool get_wanted = false;
  std::vector<std::string> guest_types = {};                         // what it said it offers; may be empty
  std::optional<Clock::time_point> guest_changed_at = std::nullopt;  // its last notification
  Clock::time_point next_get{};
  std::optional<Clock::time_point> next_poll = std::nullopt;

  // The guest could not be reached: nothing goes to it before retry_at.
  bool unreachable = false;
  Backoff backoff = {};
  Clock::time_point retry_at{};
  // The last refusal said: a run of the same one is said once.
  std::string last_refusal = {};
};

[[nodiscard]] GuestSync make_guest_sync(const SyncOptions& options, uint32_t first_seq, Clock::time_point now);

// A copy the host user made (already read, in a type sync carries).
void on_host_copy(GuestSync& g, ClipboardCopy copy, Clock::time_point now);
// The guest's notifier said its selection changed, offering `types`.
void on_guest_change(GuestSync& g, std::vector<std::string> types, Clock::time_point now);
// Sends and asks for what is due at `now`.
void run_due(GuestSync& g, const GuestPorts& ports, Clock::time_point now);
// When something is due next; nothing when nothing waits.
[[nodiscard]] std::optional<Clock::time_point> next_due(const GuestSync& g);

}  // namespace quorvel::peer
