// UTF-8 checks and conversions for peer input and tool output.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quorvel {

// `bytes` as text when it is valid UTF-8 (strict: nothing is replaced);
// otherwise an error naming the first invalid sequence.
[[nodiscard]] Result<std::string> utf8_decode(std::span<const std::byte> bytes);
[[nodiscard]] Status utf8_validate(std::string_view bytes);

// `bytes` as text with each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_decode_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing characters that have the
// Unicode White_Space property.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// `cut`, the start of a longer text cut at any byte, without the character
// that the cut split, if any, so that it ends where a character ends. Looks
// only at its last bytes: the rest of the text need not be at hand.
[[nodiscard]] std::string_view utf8_drop_split_char(std::string_view cut);

// The start of `text` of at most `max_bytes` bytes, without a character that
// the limit would split: `text` itself when it is short enough.
[[nodiscard]] std::string_view utf8_head(std::string_view text, size_t max_bytes);

// Number of Unicode scalar values in `text` (valid UTF-8).
[[nodiscard]] size_t utf8_char_count(std::string_view text);

// Byte length of the first `chars` scalar values of `text` (valid UTF-8).
[[nodiscard]] size_t utf8_prefix_bytes(std::string_view text, size_t chars);

}  // namespace quorvel
