/*
 * Walks a reply depth first and ends each top-level value with a line break. print_value writes a
 * basic value directly; it enters a container, has the contents printed by print_items, print_dict
 * or itself, and exits again. All of them move the one read position inside the message, so a
 * peeked value must be consumed before the next peek, and a container read to its end before it is
 * exited.
 */
#include "guest/dbus_send/fixed_print.hpp"

#include <string>
#include <string_view>

#include "guest/dbus_send/basic_value.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "platform/base/escape.hpp"

namespace quorvel::dbus_send {
namespace {

bool is_text(char type) {
  return type == SD_BUS_TYPE_STRING || type == SD_BUS_TYPE_OBJECT_PATH || type == SD_BUS_TYPE_SIGNATURE;
}

// The type of the next value at the current level; false at its end.
Result<bool> peek(sd_bus_message* message, char& type, const char*& contents) {
  // Peeking does not advance the message. `contents` is set to a signature owned by the message,
  // or to null for a basic type.
  const int r = sd_bus_message_peek_type(message, &type, &contents);
  QV_TRY(check(r, "read reply"));
  return r > 0;
}

// Declared ahead because print_items and print_value call each other, once per level of nesting.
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
  // Strips the braces, since entering a dict entry takes the bare signature: "{sv}" has length 4,
  // so 2 characters from index 1 give "sv". The caller has already checked for the opening brace.
  const std::string entry(contents + 1, std::char_traits<char>::length(contents) - 2);
  out.put('{');
  for (bool first = true;; first = false) {
    // Returns 0 once the array has no more entries, so an empty dict prints as {}.
    const int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, entry.c_str());
    QV_TRY(check(r, "read reply"));
    if (r == 0) break;
    if (!first) out.put(", ");
    // An entry holds exactly a key and a value, so the separator appears once, as in "x": 1.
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
    } else {
      out.put(nested ? quote_guest_text(text) : escape_guest_text(text));
    }
    return {};
  }
  QV_TRY(check(sd_bus_message_enter_container(message, type, contents), "read reply"));
  if (type == SD_BUS_TYPE_VARIANT) {
    char held = 0;
    const char* held_contents = nullptr;
    // A variant adds no brackets and passes `nested` on unchanged: a string in a top-level variant
    // prints bare, one in an array of variants is quoted.
    if (QV_TRY(peek(message, held, held_contents))) QV_TRY(print_value(message, held, held_contents, nested, out));
  } else if (type == SD_BUS_TYPE_ARRAY && contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN) {
    QV_TRY(print_dict(message, contents, out));
  } else {
    const bool array = type == SD_BUS_TYPE_ARRAY;
    out.put(array ? '[' : '(');
    QV_TRY(print_items(message, ", ", out));
    out.put(array ? ']' : ')');
  }
  // sd-bus refuses to exit a container with unread values, so each branch above has to read to the
  // end.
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
