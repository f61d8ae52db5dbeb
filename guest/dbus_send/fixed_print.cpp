#include "guest/dbus_send/fixed_print.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "guest/dbus_send/basic_value.hpp"
#include "guest/sdbus/bus_error.hpp"

namespace quorvel::dbus_send {
namespace {

uint8_t byte_at(std::string_view text, size_t at) { return at < text.size() ? static_cast<uint8_t>(text[at]) : 0; }

// "\x1b" or "\u{2028}": `code` in lowercase hexadecimal.
void put_code(Output& out, std::string_view prefix, uint32_t code, std::string_view suffix) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, code, 16).ptr;
  out.put(prefix);
  if (prefix == "\\x" && code < 0x10) out.put('0');
  out.put(std::string_view(digits, static_cast<size_t>(end - digits)));
  out.put(suffix);
}

// The length of the sequence at `at` when it is a character of more than
// one byte that is escaped: a C1 control (U+0080 to U+009F, C2 80 to C2 9F)
// or U+2028 or U+2029 (E2 80 A8 and E2 80 A9); else 0. The text is valid
// UTF-8: sd-bus checks every string it receives.
size_t escaped_sequence(std::string_view text, size_t at, uint32_t& code) {
  const uint8_t lead = byte_at(text, at);
  if (lead == 0xC2 && byte_at(text, at + 1) < 0xA0) {
    code = byte_at(text, at + 1);
    return 2;
  }
  const uint8_t last = byte_at(text, at + 2);
  if (lead == 0xE2 && byte_at(text, at + 1) == 0x80 && (last == 0xA8 || last == 0xA9)) {
    code = 0x2000 + (last - 0x80);
    return 3;
  }
  return 0;
}

void put_escaped(Output& out, std::string_view text, bool quoted) {
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    if (const size_t length = escaped_sequence(text, at, code)) {
      put_code(out, "\\u{", code, "}");
      at += length;
      continue;
    }
    const char c = text[at++];
    const auto byte = static_cast<uint8_t>(c);
    if (c == '\\') {
      out.put("\\\\");
    } else if (c == '\n') {
      out.put("\\n");
    } else if (c == '\r') {
      out.put("\\r");
    } else if (c == '\t') {
      out.put("\\t");
    } else if (c == '"' && quoted) {
      out.put("\\\"");
    } else if (byte < 0x20 || byte == 0x7F) {
      put_code(out, "\\x", byte, "");
    } else {
      out.put(c);
    }
  }
}

bool is_text(char type) {
  return type == SD_BUS_TYPE_STRING || type == SD_BUS_TYPE_OBJECT_PATH || type == SD_BUS_TYPE_SIGNATURE;
}

// The type of the next value at the current level; false at its end.
Result<bool> peek(sd_bus_message* message, char& type, const char*& contents) {
  const int r = sd_bus_message_peek_type(message, &type, &contents);
  QV_TRY(check(r, "read reply"));
  return r > 0;
}

Status print_value(sd_bus_message* message, char type, const char* contents, bool nested, Output& out);

// The values left at the current level, each after `separator` but the first.
Status print_items(sd_bus_message* message, std::string_view separator, Output& out) {
  char type = 0;
  const char* contents = nullptr;
  for (bool first = true; QV_TRY(peek(message, type, contents)); first = false) {
    if (!first) out.put(separator);
    QV_TRY(print_value(message, type, contents, true, out));
  }
  return {};
}

// {"x": 1, "y": "z"}: the entries of an array whose items are dict entries
// of `contents` ("{sv}").
Status print_dict(sd_bus_message* message, const char* contents, Output& out) {
  const std::string entry(contents + 1, std::char_traits<char>::length(contents) - 2);
  out.put('{');
  for (bool first = true;; first = false) {
    const int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, entry.c_str());
    QV_TRY(check(r, "read reply"));
    if (r == 0) break;
    if (!first) out.put(", ");
    QV_TRY(print_items(message, ": ", out));
    QV_TRY(check(sd_bus_message_exit_container(message), "read reply"));
  }
  out.put('}');
  return {};
}

// One value; `nested` inside a container, where text is quoted.
Status print_value(sd_bus_message* message, char type, const char* contents, bool nested, Output& out) {
  if (is_basic(type)) {
    const std::string text = QV_TRY(read_basic_text(message, type));
    if (!is_text(type)) {
      out.put(text);
    } else if (nested) {
      out.put('"');
      put_escaped(out, text, true);
      out.put('"');
    } else {
      put_escaped(out, text, false);
    }
    return {};
  }
  QV_TRY(check(sd_bus_message_enter_container(message, type, contents), "read reply"));
  if (type == SD_BUS_TYPE_VARIANT) {
    char held = 0;
    const char* held_contents = nullptr;
    if (QV_TRY(peek(message, held, held_contents))) QV_TRY(print_value(message, held, held_contents, nested, out));
  } else if (type == SD_BUS_TYPE_ARRAY && contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN) {
    QV_TRY(print_dict(message, contents, out));
  } else {
    const bool array = type == SD_BUS_TYPE_ARRAY;
    out.put(array ? '[' : '(');
    QV_TRY(print_items(message, ", ", out));
    out.put(array ? ']' : ')');
  }
  return check(sd_bus_message_exit_container(message), "read reply");
}

}  // namespace

Status print_fixed(sd_bus_message* reply, Output& out) {
  char type = 0;
  const char* contents = nullptr;
  while (QV_TRY(peek(reply, type, contents))) {
    QV_TRY(print_value(reply, type, contents, false, out));
    out.put('\n');
  }
  return {};
}

}  // namespace quorvel::dbus_send
