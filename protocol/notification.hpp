// The notification that quorvel-notify sends from the guest to the host's
// `quorvel-peer sync` when the guest's selection changes: a few lines of
// text, bounded and versioned, that never carry clipboard content:
//
//   quorvel-notify 1 selection\n
//   text/plain;charset=utf-8\n      (0 to MAX_NOTIFIED_TYPES offered types)
//   \n                              (an empty line ends it)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "protocol/frame.hpp"

namespace quorvel {

// The port on the host that notifications go to (guest to host, CID 2).
inline constexpr uint32_t NOTIFY_PORT = 3581;
inline constexpr uint32_t NOTIFICATION_VERSION = 1;
inline constexpr std::string_view NOTIFICATION_MAGIC = "quorvel-notify";
inline constexpr size_t MAX_NOTIFIED_TYPES = 16;
// The longest notification of this version: the first line, every type at
// the MIME limit, and the empty line; a reader takes at most this much.
inline constexpr size_t MAX_NOTIFICATION_LEN =
    NOTIFICATION_MAGIC.size() + sizeof " 1 selection\n" - 1 + MAX_NOTIFIED_TYPES * (MAX_MIME_LEN + 1) + 1;

struct Notification {
  // The types the guest offers, in its order; empty when it named none, or
  // when the notification is of a later version (then only "it changed" is
  // understood).
  std::vector<std::string> types;
};

// The notification for `offered`: the first MAX_NOTIFIED_TYPES of them that
// are valid MIME texts (1 to MAX_MIME_LEN bytes of UTF-8, no control
// characters); the others are left out.
[[nodiscard]] std::string encode_notification(std::span<const std::string> offered);

// Reads `bytes`, one whole notification. A first line of another version
// gives a Notification without types. Fails with "not a notification",
// "notification cut short", "too many types" or "bad type" over the reason.
[[nodiscard]] Result<Notification> parse_notification(std::string_view bytes);

}  // namespace quorvel
