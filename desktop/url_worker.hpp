// The URL queue and its one worker: connection tasks offer URLs without
// waiting, each with the user whose session was active when it came; the
// worker opens them one at a time, in order, through the URL handler
// service once that user's session is started and unlocked.
//
//   auto [sender, receiver] = make_url_queue();
//   runtime.spawn(url_worker(runtime, std::move(receiver)));
//   QV_TRY(sender.try_send({.url = url, .owner = find_session_account()->uid}));
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/channel.hpp"
#include "platform/base/error.hpp"
#include "platform/base/runtime.hpp"
#include "platform/sys/os_ids.hpp"

namespace quorvel {

inline constexpr size_t URL_QUEUE_CAPACITY = 10;
inline constexpr std::chrono::milliseconds SESSION_POLL_INTERVAL{1000};
inline constexpr size_t URL_LOG_LIMIT = 17;

// A URL and whom it belongs to: the session user (find_session_account) when
// it came; nothing when none was found then.
struct QueuedUrl {
  std::string url;
  std::optional<uid_t> owner;

  friend bool operator==(const QueuedUrl&, const QueuedUrl&) = default;
};

using UrlSender = Sender<QueuedUrl>;
using UrlReceiver = Receiver<QueuedUrl>;

// A queue of URL_QUEUE_CAPACITY URLs not yet taken.
[[nodiscard]] ChannelEnds<QueuedUrl> make_url_queue();

// Takes URLs until every sender is gone and the queue is drained. Each URL
// waits, checking the session every `poll_interval`, for as long as the
// session stays locked or no session user is found; then it is opened once,
// when the session is its owner's, and dropped either way. A URL without an
// owner, or one that meets another user's session, is dropped unopened with
// an Info line.
Task<> url_worker(Runtime& runtime, UrlReceiver receiver,
                  std::chrono::milliseconds poll_interval = SESSION_POLL_INTERVAL);

// What the URL handler did with a URL.
enum class UrlOpening : uint8_t {
  Sent,       // it took the URL
  OtherUser,  // it refused: the active session is no longer the owner's
};

// Calls the URL handler's OpenUrlForUser with "string:" + url and
// "uint32:" + owner, within DBUS_CALL_TIMEOUT each; a handler that does not
// know that method gets the one-argument OpenUrl instead. Fails with the
// D-Bus call's error, in which the tool's text is withheld but for the
// D-Bus error name, so no more of the URL than the log shows of it reaches
// the log.
[[nodiscard]] Result<UrlOpening> open_url(std::string_view url, uid_t owner);

// The first `limit` characters (Unicode scalar values) of `text`, followed by
// "***** (len=N)" when the text is longer.
[[nodiscard]] std::string shorten_for_log(std::string_view text, size_t limit);

}  // namespace quorvel
