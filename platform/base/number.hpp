// Numbers read from text that someone typed or sent: the whole text, in
// decimal, or nothing.
//
//   std::optional<int64_t> quota = parse_decimal<int64_t>("150000");
//   uint32_t port = QV_TRY(parse_u32("--port", "3581"));
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"

namespace quorvel {

// `text` as a decimal number of type T, a sign only where T has one; nothing
// when it is empty, holds anything else (white space too) or is out of range.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The value of the command-line option `name` as a uint32_t. Fails with
// "invalid NAME value: TEXT" when it is not one.
[[nodiscard]] Result<uint32_t> parse_u32(std::string_view name, std::string_view text);

}  // namespace quorvel
