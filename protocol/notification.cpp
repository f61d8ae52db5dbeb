#include "protocol/notification.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"

namespace quorvel {
namespace {

constexpr std::string_view EVENT = "selection";

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

Status check_type(std::string_view type) {
  if (type.empty() || type.size() > MAX_MIME_LEN) return fail(str_cat("length ", type.size()));
  if (std::ranges::any_of(type, is_control)) return fail("control character");
  return utf8_validate(type);
}

// The text up to the next "\n", which is consumed; nothing when there is none.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

// The version of a first line "quorvel-notify N ...", if it is one.
std::optional<uint32_t> header_version(std::string_view line) {
  if (!line.starts_with(NOTIFICATION_MAGIC) || !line.substr(NOTIFICATION_MAGIC.size()).starts_with(' ')) {
    return std::nullopt;
  }
  const std::string_view field = line.substr(NOTIFICATION_MAGIC.size() + 1);
  uint32_t version = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), version);
  if (ec != std::errc() || (end != field.data() + field.size() && *end != ' ')) return std::nullopt;
  return version;
}

}  // namespace

std::string encode_notification(std::span<const std::string> offered) {
  std::string text = str_cat(NOTIFICATION_MAGIC, " ", NOTIFICATION_VERSION, " ", EVENT, "\n");
  size_t count = 0;
  for (const std::string& type : offered) {
    if (count == MAX_NOTIFIED_TYPES) break;
    if (!check_type(type)) continue;
    text += type;
    text += '\n';
    ++count;
  }
  text += '\n';
  return text;
}

Result<Notification> parse_notification(std::string_view bytes) {
  std::string_view rest = bytes;
  const std::optional<std::string_view> first = take_line(rest);
  const std::optional<uint32_t> version = first ? header_version(*first) : std::nullopt;
  if (!version) return fail("not a notification");
  // A later version may say more; that the selection changed is all a
  // reader of this one needs.
  if (*version != NOTIFICATION_VERSION) return Notification{};
  if (*first != str_cat(NOTIFICATION_MAGIC, " ", NOTIFICATION_VERSION, " ", EVENT)) return fail("not a notification");

  Notification notification;
  for (;;) {
    const std::optional<std::string_view> line = take_line(rest);
    if (!line) return fail("notification cut short");
    if (line->empty()) break;
    if (notification.types.size() == MAX_NOTIFIED_TYPES)
      return fail(str_cat("too many types: more than ", MAX_NOTIFIED_TYPES));
    if (Status valid = check_type(*line); !valid) return fail(std::move(valid).error().context("bad type"));
    notification.types.emplace_back(*line);
  }
  if (!rest.empty()) return fail("bytes after the notification");
  return notification;
}

}  // namespace quorvel
