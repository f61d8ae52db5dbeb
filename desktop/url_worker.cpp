#include "desktop/url_worker.hpp"

#include "desktop/dbus_call.hpp"
#include "desktop/session_state.hpp"
#include "platform/log.hpp"
#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"

namespace quorvel {
namespace {

constexpr std::string_view URL_HANDLER_SERVICE = "org.halvorn.UrlHandlerService";
constexpr std::string_view URL_HANDLER_PATH = "/org/halvorn/UrlHandlerService";
constexpr std::string_view OPEN_URL_METHOD = "org.halvorn.UrlHandlerServiceInterface.OpenUrl";

// Only the first unsuccessful check of a URL is logged.
void log_first_failed_check(const Result<bool>& unlocked) {
  if (unlocked) {
    QV_INFO("Still waiting for user logged in and unlocked");
  } else {
    QV_ERROR("Error querying user logged in and unlocked: ", unlocked.error().log_form());
  }
}

void open_and_log(std::string_view url) {
  if (Status opened = open_url(url); !opened) {
    QV_WARN(opened.error().log_form());
  } else {
    QV_INFO("Sent OpenUrl dbus message: ", shorten_for_log(url, URL_LOG_LIMIT));
  }
}

}  // namespace

ChannelEnds<std::string> make_url_queue() { return make_channel<std::string>(URL_QUEUE_CAPACITY); }

Task<> url_worker(Runtime& runtime, UrlReceiver receiver, std::chrono::milliseconds poll_interval) {
  while (std::optional<std::string> url = co_await receiver.recv()) {
    bool first_check = true;
    for (;;) {
      const Result<bool> unlocked = query_session_unlocked();
      if (unlocked && *unlocked) break;
      if (first_check) log_first_failed_check(unlocked);
      first_check = false;
      co_await sleep_for(runtime, poll_interval);
    }
    QV_INFO("User session is started and unlocked");
    open_and_log(*url);
  }
}

Status open_url(std::string_view url) {
  // NOTE: dbus-send's error text may quote the argument, the whole URL.
  QV_TRY(call_dbus_method(URL_HANDLER_SERVICE, URL_HANDLER_PATH, OPEN_URL_METHOD, {str_cat("string:", url)},
                          Deadline::after(DBUS_CALL_TIMEOUT), ToolText::Withheld));
  return {};
}

std::string shorten_for_log(std::string_view text, size_t limit) {
  const size_t length = utf8_char_count(text);
  if (length <= limit) return std::string(text);
  return str_cat(text.substr(0, utf8_prefix_bytes(text, limit)), "***** (len=", length, ")");
}

}  // namespace quorvel
