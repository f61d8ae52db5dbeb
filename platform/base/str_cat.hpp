// str_cat joins texts and integers into one string, integers in plain
// decimal. It stands in for std::format, which g++ 12's library lacks:
//
//   str_cat("mime too large: ", length, " > ", MAX_MIME_LEN)
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace quorvel {
namespace detail {

template <typename T>
void append_piece(std::string& out, const T& piece) {
  if constexpr (std::same_as<T, bool>) {
    out += piece ? "true" : "false";
  } else if constexpr (std::same_as<T, char>) {
    out += piece;
  } else if constexpr (std::integral<T>) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, piece).ptr;
    out.append(buffer, end);
  } else {
    out += std::string_view(piece);
  }
}

}  // namespace detail

template <typename... Pieces>
[[nodiscard]] std::string str_cat(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace quorvel
