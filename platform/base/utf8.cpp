/*
 * Validates, repairs, trims and cuts UTF-8 text. Validation, lossy decoding and trimming from the
 * front step along with next_sequence, which reports at least one byte to take even for malformed
 * input, so those loops always advance. The cutting and counting functions only tell continuation
 * bytes from the rest and do not validate.
 */
#include "platform/base/utf8.hpp"

#include <array>
#include <cstdint>
#include "platform/base/str_cat.hpp"

namespace quorvel {
namespace {

struct Sequence {
  size_t length;  // bytes taken: the whole sequence, or its longest valid prefix
  bool valid;
};

// The well-formed byte ranges of a sequence by lead byte (Unicode table 3-7).
Sequence next_sequence(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {1, true};

  size_t need;
  // The narrowed ranges below shut out overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1, or F5 and above can start no sequence, so it is taken
    // alone.
    return {1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (at + i >= s.size()) return {i, false};
    const uint8_t b = byte(i);
    const bool in_range = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, so the next call starts on it: in E2 41 the result is {1,
    // false} and 41 is then read as a letter.
    if (!in_range) return {i, false};
  }
  return {need + 1, true};
}

char32_t decode_at(std::string_view s, size_t at, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
  if (length == 1) return byte(0);
  // The shift leaves the lead byte's payload bits: for length 3 the mask is 0x0F, so E2 80 A8
  // gives 0x2, then 0x80, then 0x2028.
  char32_t cp = byte(0) & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> kWhiteSpace = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : kWhiteSpace)
    if (c == w) return true;
  return false;
}

}  // namespace

Status utf8_validate(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const Sequence seq = next_sequence(bytes, at);
    if (!seq.valid) {
      return fail(str_cat("invalid utf-8 sequence of ", seq.length, " bytes from index ", at));
    }
    at += seq.length;
  }
  return {};
}

Result<std::string> utf8_decode(std::span<const std::byte> bytes) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  QV_TRY(utf8_validate(text));
  return text;
}

std::string utf8_decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const Sequence seq = next_sequence(bytes, at);
    if (seq.valid) {
      out.append(bytes.substr(at, seq.length));
    } else {
      // One replacement per invalid prefix, not per byte: E2 82 41 becomes a single U+FFFD
      // followed by "A".
      out.append("\xEF\xBF\xBD");
    }
    at += seq.length;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = next_sequence(text, begin).length;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  // The backward walk stops at begin, so text that is all white space yields an empty view.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;  // step back over continuation bytes
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_drop_split_char(std::string_view cut) {
  // NOTE: at most four bytes back: no UTF-8 character is longer.
  for (size_t back = 1; back <= 4 && back <= cut.size(); ++back) {
    const auto byte = static_cast<uint8_t>(cut[cut.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // within a character
    // 0xF8 and above start no character.
    const size_t length = byte >= 0xF8 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // The lead byte sits `back` bytes from the end. A cut ending in E2 82 finds it at 2 but needs
    // 3, so both bytes go; E2 82 AC is complete and stays.
    return length > back ? cut.substr(0, cut.size() - back) : cut;
  }
  return cut;  // no lead byte at the end: not UTF-8 there, nothing to keep whole
}

std::string_view utf8_head(std::string_view text, size_t max_bytes) {
  return text.size() <= max_bytes ? text : utf8_drop_split_char(text.substr(0, max_bytes));
}

size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  return count;
}

size_t utf8_prefix_bytes(std::string_view text, size_t chars) {
  size_t at = 0;
  for (size_t n = 0; n < chars && at < text.size(); ++n) {
    // The first byte is taken whatever it is, then its continuation bytes. When chars exceeds the
    // characters present, the result is the whole size.
    ++at;
    while (at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

}  // namespace quorvel
