#include "peer/escape.hpp"

#include <cstdint>

#include "platform/utf8.hpp"

namespace quorvel::peer {
namespace {

constexpr std::string_view HEX = "0123456789abcdef";

std::string hex_escape(std::string_view prefix, uint8_t value, std::string_view suffix = {}) {
  std::string out(prefix);
  out += HEX[value >> 4];
  out += HEX[value & 0xF];
  out += suffix;
  return out;
}

// The length of a UTF-8 sequence that starts with `lead`; 1 for a byte that
// cannot start one (utf8_validate then refuses it).
size_t sequence_length(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string escape_ascii(char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\\': return "\\\\";
    default: break;
  }
  const auto byte = static_cast<uint8_t>(c);
  if (byte < 0x20 || byte == 0x7F) return hex_escape("\\x", byte);
  return std::string(1, c);
}

}  // namespace

std::string escape_guest_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<uint8_t>(bytes[at]);
    const size_t length = sequence_length(lead);
    const std::string_view sequence = bytes.substr(at, length);
    if (lead < 0x80) {
      out += escape_ascii(bytes[at]);
    } else if (sequence.size() < length || !utf8_validate(sequence)) {
      out += hex_escape("\\x", lead);
      at += 1;  // each byte of a broken sequence is shown on its own
      continue;
    } else if (lead == 0xC2 && static_cast<uint8_t>(sequence[1]) < 0xA0) {
      out += hex_escape("\\u{", static_cast<uint8_t>(sequence[1]), "}");  // C1: U+0080..U+009F
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

}  // namespace quorvel::peer
