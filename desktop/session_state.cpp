#include "desktop/session_state.hpp"

#include <optional>
#include <string_view>

#include "contract/session_bridge.hpp"
#include "desktop/dbus_call.hpp"
#include "desktop/session_user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"

namespace quorvel {
namespace {

// The reply without its final line feed, when it is one line; nothing when
// it holds more. dbus-send --fixed prints each value on a line of its own,
// so a reply of two values (even "started" and an empty string) is refused.
std::optional<std::string_view> only_line(std::string_view reply) {
  if (reply.ends_with('\n')) reply.remove_suffix(1);
  if (reply.find('\n') != std::string_view::npos) return std::nullopt;
  return reply;
}

// Asks the session manager `member` and tells whether the reply is one line
// that is, without surrounding white space, exactly `expected`.
Result<bool> reply_is(std::string_view member, std::string_view expected, Deadline deadline) {
  const std::string method = dbus_method(SESSION_MANAGER_INTERFACE, member);
  const std::string reply = QV_TRY(call_dbus_method(SESSION_MANAGER_NAME, SESSION_MANAGER_PATH, method, {}, deadline));
  const std::optional<std::string_view> line = only_line(reply);
  return line && trim_unicode_whitespace(*line) == expected;
}

}  // namespace

Result<bool> query_session_started(Deadline deadline) {
  return reply_is(RETRIEVE_SESSION_STATE, SESSION_STARTED, deadline);
}

Result<bool> query_screen_unlocked(Deadline deadline) { return reply_is(IS_SCREEN_LOCKED, SCREEN_UNLOCKED, deadline); }

Result<bool> query_session_unlocked(Deadline deadline) {
  if (!QV_TRY(query_session_started(deadline))) return false;
  return query_screen_unlocked(deadline);
}

bool is_session_unlocked(Deadline deadline) {
  Result<bool> unlocked = query_session_unlocked(deadline);
  if (unlocked) return *unlocked;
  // The dispatcher acts as for a locked session; this line is all that is
  // left of the error.
  QV_WARN("session state query failed (treating as locked): ", unlocked.error().log_form());
  return false;
}

std::optional<Credentials> unlocked_session_user(Deadline deadline) {
  if (!is_session_unlocked(deadline)) return std::nullopt;
  return find_session_account();
}

}  // namespace quorvel
