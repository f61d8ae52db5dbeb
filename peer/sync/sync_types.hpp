// Which clipboard type sync carries between host and guest: the first type
// of SYNC_TYPES that the side holding the selection offers. Text comes
// first, so a copy offered as text and as HTML or an image travels as text.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/frame.hpp"

namespace quorvel::peer {

inline constexpr std::array<std::string_view, 8> SYNC_TYPES = {
    TEXT_MIME, "text/plain", "image/png", "image/jpeg", "image/gif", "image/webp", "text/html", "text/uri-list",
};

// What sync asks a guest for when it does not know what the guest offers
// (--poll, or a notifier that named no types): text, then PNG. Each type
// asked for costs one run of the guest's tools and one line of its log.
inline constexpr std::array<std::string_view, 2> BLIND_TYPES = {TEXT_MIME, "image/png"};

// The first of SYNC_TYPES in `offered`; nothing when none is.
[[nodiscard]] std::optional<std::string> best_type(std::span<const std::string> offered);

}  // namespace quorvel::peer
