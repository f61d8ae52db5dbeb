#include "desktop/url_worker.hpp"

#include "contract/session_bridge.hpp"
#include "desktop/dbus_call.hpp"
#include "desktop/session_state.hpp"
#include "desktop/session_user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"

namespace quorvel {
namespace {

// Only the first unsuccessful check of a URL is logged; an unlocked session
// without a session user waits as one that is not started.
void log_first_failed_check(const Result<bool>& unlocked) {
  if (unlocked) {
    QV_INFO("Still waiting for user logged in and unlocked");
  } else {
    QV_ERROR("Error querying user logged in and unlocked: ", unlocked.error().log_form());
  }
}

void log_dropped(const QueuedUrl& queued, std::string_view why) {
  QV_INFO("Dropped a URL queued for uid ", *queued.owner, ": ", why, ": ", shorten_for_log(queued.url, URL_LOG_LIMIT));
}

void open_and_log(const QueuedUrl& queued) {
  const Result<UrlOpening> opened = open_url(queued.url, *queued.owner);
  if (!opened) {
    QV_WARN(opened.error().log_form());
  } else if (*opened == UrlOpening::OtherUser) {
    log_dropped(queued, "the active session is another user's");
  } else {
    QV_INFO("Sent OpenUrl dbus message: ", shorten_for_log(queued.url, URL_LOG_LIMIT));
  }
}

// What one check of the session means for a URL.
enum class Verdict : uint8_t { Open, Wait, Drop };

// Asks the session manager first: it may renew /run/tesmer's link as it
// answers. Another user's session drops the URL, locked or not: it opens
// only in its owner's session.
Verdict check_session(const QueuedUrl& queued, bool first_check) {
  const Result<bool> unlocked = query_session_unlocked();
  const std::optional<Credentials> account = find_session_account();
  const std::optional<uid_t> user = account ? std::optional(account->uid) : std::nullopt;
  if (user && user != queued.owner) {
    log_dropped(queued, str_cat("the active session is uid ", *user, "'s"));
    return Verdict::Drop;
  }
  if (unlocked && *unlocked && user) return Verdict::Open;
  if (first_check) log_first_failed_check(unlocked);
  return Verdict::Wait;
}

}  // namespace

ChannelEnds<QueuedUrl> make_url_queue() { return make_channel<QueuedUrl>(URL_QUEUE_CAPACITY); }

Task<> url_worker(Runtime& runtime, UrlReceiver receiver, std::chrono::milliseconds poll_interval) {
  while (std::optional<QueuedUrl> queued = co_await receiver.recv()) {
    if (!queued->owner) {
      QV_INFO("Dropped a URL that came while no user session was found: ", shorten_for_log(queued->url, URL_LOG_LIMIT));
      continue;
    }
    Verdict verdict = check_session(*queued, true);
    while (verdict == Verdict::Wait) {
      co_await sleep_for(runtime, poll_interval);
      verdict = check_session(*queued, false);
    }
    if (verdict == Verdict::Drop) continue;
    QV_INFO("User session is started and unlocked");
    open_and_log(*queued);
  }
}

Result<UrlOpening> open_url(std::string_view url, uid_t owner) {
  // NOTE: dbus-send's error text may quote the argument, the whole URL.
  const std::string argument = str_cat("string:", url);
  Result<std::string> sent =
      call_dbus_method(URL_HANDLER_NAME, URL_HANDLER_PATH, dbus_method(URL_HANDLER_INTERFACE, OPEN_URL_FOR_USER),
                       {argument, str_cat("uint32:", owner)}, Deadline::after(DBUS_CALL_TIMEOUT), ToolText::Withheld);
  if (sent) return UrlOpening::Sent;
  if (is_dbus_error(sent.error(), URL_HANDLER_ERROR_OTHER_USER)) return UrlOpening::OtherUser;
  if (!is_dbus_error(sent.error(), DBUS_ERROR_UNKNOWN_METHOD)) return fail(std::move(sent).error());
  // A handler of another make: the session was checked just before, which
  // is all the one-argument call allows.
  QV_TRY(call_dbus_method(URL_HANDLER_NAME, URL_HANDLER_PATH, dbus_method(URL_HANDLER_INTERFACE, OPEN_URL), {argument},
                          Deadline::after(DBUS_CALL_TIMEOUT), ToolText::Withheld));
  return UrlOpening::Sent;
}

std::string shorten_for_log(std::string_view text, size_t limit) {
  const size_t length = utf8_char_count(text);
  if (length <= limit) return std::string(text);
  return str_cat(text.substr(0, utf8_prefix_bytes(text, limit)), "***** (len=", length, ")");
}

}  // namespace quorvel
