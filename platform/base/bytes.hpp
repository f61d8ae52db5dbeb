// Owned byte strings: frame payloads, tool input and output.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel {

using Bytes = std::vector<std::byte>;

inline std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}
inline std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) {
  const auto span = as_bytes(text);
  return Bytes(span.begin(), span.end());
}

}  // namespace quorvel
