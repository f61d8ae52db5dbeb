// Which clipboard type sync carries between host and guest: the first type
// of SYNC_TYPES that the side holding the selection offers. Text comes
// first, so a copy offered as text and as HTML or an image travels as text.
// What a guest sends is not always put on the host as it came: see
// host_type_for.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "protocol/frame.hpp"

namespace quorvel::peer {

inline constexpr std::array<std::string_view, 8> SYNC_TYPES = {
    TEXT_MIME, "text/plain", "image/png", "image/jpeg", "image/gif", "image/webp", "text/html", "text/uri-list",
};

// What sync asks a guest for when it does not know what the guest offers
// (--poll, or a notifier that named no types): text, then PNG. Each type
// asked for costs one run of the guest's tools and one line of its log.
inline constexpr std::array<std::string_view, 2> BLIND_TYPES = {TEXT_MIME, "image/png"};

// The type with which a password manager marks its copies; the value
// SECRET_HINT means the copy must not leave the host.
inline constexpr std::string_view PASSWORD_HINT_TYPE = "x-kde-passwordManagerHint";
inline constexpr std::string_view SECRET_HINT = "secret";

// One copy on one clipboard, in the type that sync carries.
struct ClipboardCopy {
  std::string mime;
  Bytes data;
};

// The first of SYNC_TYPES in `offered`; nothing when none is.
[[nodiscard]] std::optional<std::string> best_type(std::span<const std::string> offered);

// The type under which the guest's `data` of `mime` goes on the host
// clipboard. A uri-list naming any file: URI becomes plain text: a host
// file manager would take those as the host's own files.
[[nodiscard]] std::string host_type_for(std::string_view mime, std::span<const std::byte> data);

}  // namespace quorvel::peer
