#include "platform/base/escape.hpp"

#include <charconv>
#include <cstdint>

#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"

namespace quorvel {
namespace {

enum class Shown : uint8_t { GuestText, QuotedText, TerminalContent };

struct Range {
  char32_t first, last;
};

// Unicode's format characters (general category Cf), with the line and
// paragraph separators U+2028 and U+2029 between them.
constexpr Range FORMAT_CHARACTERS[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_format_character(char32_t code) {
  for (const Range& range : FORMAT_CHARACTERS) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

std::string hex_escape(std::string_view prefix, uint32_t value, std::string_view suffix, int min_digits) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  const auto length = static_cast<int>(end - digits);
  std::string out(prefix);
  if (length < min_digits) out.append(static_cast<size_t>(min_digits - length), '0');
  out.append(digits, end);
  out += suffix;
  return out;
}

std::string byte_escape(uint8_t byte) { return hex_escape("\\x", byte, "", 2); }

// The length of a UTF-8 sequence that starts with `lead`; 1 for a byte that
// cannot start one (utf8_validate then refuses it).
size_t sequence_length(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The code point of `sequence`, a valid UTF-8 sequence of two to four bytes.
char32_t decode(std::string_view sequence) {
  const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(sequence[i])); };
  char32_t code = byte(0) & (0x7F >> sequence.size());
  for (size_t i = 1; i < sequence.size(); ++i) code = (code << 6) | (byte(i) & 0x3F);
  return code;
}

std::string escape_ascii(char c, Shown shown) {
  const bool keeps_text = shown == Shown::TerminalContent;
  switch (c) {
    case '\n': return keeps_text ? "\n" : "\\n";
    case '\t': return keeps_text ? "\t" : "\\t";
    case '\\': return keeps_text ? "\\" : "\\\\";
    case '"': return shown == Shown::QuotedText ? "\\\"" : "\"";
    case '\r': return "\\r";
    default: break;
  }
  const auto byte = static_cast<uint8_t>(c);
  if (byte < 0x20 || byte == 0x7F) return byte_escape(byte);
  return std::string(1, c);
}

std::string escape(std::string_view bytes, Shown shown) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<uint8_t>(bytes[at]);
    const size_t length = sequence_length(lead);
    const std::string_view sequence = bytes.substr(at, length);
    if (lead < 0x80) {
      out += escape_ascii(bytes[at], shown);
    } else if (sequence.size() < length || !utf8_validate(sequence)) {
      out += byte_escape(lead);
      at += 1;  // each byte of a broken sequence is shown on its own
      continue;
    } else if (const char32_t code = decode(sequence);
               code <= 0x9F || (shown != Shown::TerminalContent && is_format_character(code))) {
      out += hex_escape("\\u{", code, "}", 1);  // code <= 0x9F: the C1 controls
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

}  // namespace

std::string escape_guest_text(std::string_view bytes) { return escape(bytes, Shown::GuestText); }

std::string quote_guest_text(std::string_view bytes) { return str_cat("\"", escape(bytes, Shown::QuotedText), "\""); }

std::string show_guest_text(std::string_view bytes) {
  if (bytes.size() <= GUEST_TEXT_SHOWN) return escape_guest_text(bytes);
  return str_cat(escape_guest_text(utf8_head(bytes, GUEST_TEXT_SHOWN)), " (", bytes.size(), " bytes in all)");
}

std::string escape_for_terminal(std::string_view bytes) { return escape(bytes, Shown::TerminalContent); }

}  // namespace quorvel
