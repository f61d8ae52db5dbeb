/*
 * Turns the value at a message's read position into text, choosing by its one-letter D-Bus type
 * code. Two switches list the same codes: one names a type, the other reads it. is_basic relies on
 * the naming switch, so a code added there but not to read_basic_text would pass as basic and then
 * fail to read.
 */
#include "guest/dbus_send/basic_value.hpp"

#include <charconv>
#include <cstdint>

#include "guest/sdbus/bus_error.hpp"
#include "platform/base/str_cat.hpp"

namespace quorvel::dbus_send {
namespace {

// T must have the width that sd-bus stores for `type`, because read_basic receives an untyped
// pointer: a narrower T would be written past its end.
template <typename T>
Result<std::string> read_number(sd_bus_message* message, char type) {
  T value{};
  QV_TRY(check(sd_bus_message_read_basic(message, type, &value), "read reply"));
  if constexpr (std::is_floating_point_v<T>) {
    // The longest shortest-form double, such as -2.2250738585072014e-308, has 24 characters, so 32
    // always suffice. to_chars writes no terminating zero, hence the end pointer.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
  } else {
    return str_cat(value);
  }
}

}  // namespace

bool is_basic(char type) { return !basic_type_name(type).empty(); }

Result<std::string> read_basic_text(sd_bus_message* message, char type) {
  switch (type) {
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
      const char* text = nullptr;
      // sd-bus hands out a pointer into the message; the returned string is a copy that can
      // outlive it.
      QV_TRY(check(sd_bus_message_read_basic(message, type, &text), "read reply"));
      return std::string(text);
    }
    case SD_BUS_TYPE_BOOLEAN: {
      // sd-bus stores a boolean as an int, so a bool here would be too small.
      int value = 0;
      QV_TRY(check(sd_bus_message_read_basic(message, type, &value), "read reply"));
      return std::string(value ? "true" : "false");
    }
    case SD_BUS_TYPE_BYTE: return read_number<uint8_t>(message, type);
    case SD_BUS_TYPE_INT16: return read_number<int16_t>(message, type);
    case SD_BUS_TYPE_UINT16: return read_number<uint16_t>(message, type);
    case SD_BUS_TYPE_INT32: return read_number<int32_t>(message, type);
    case SD_BUS_TYPE_UINT32: return read_number<uint32_t>(message, type);
    case SD_BUS_TYPE_INT64: return read_number<int64_t>(message, type);
    case SD_BUS_TYPE_UINT64: return read_number<uint64_t>(message, type);
    case SD_BUS_TYPE_DOUBLE: return read_number<double>(message, type);
    // The message keeps ownership of the descriptor; only its number is printed, and it must not
    // be closed here.
    case SD_BUS_TYPE_UNIX_FD: return read_number<int>(message, type);
  }
  return fail(str_cat("read reply: unexpected type ", type));
}

std::string_view basic_type_name(char type) {
  switch (type) {
    case SD_BUS_TYPE_STRING: return "string";
    case SD_BUS_TYPE_OBJECT_PATH: return "object path";
    case SD_BUS_TYPE_SIGNATURE: return "signature";
    case SD_BUS_TYPE_BOOLEAN: return "boolean";
    case SD_BUS_TYPE_BYTE: return "byte";
    case SD_BUS_TYPE_INT16: return "int16";
    case SD_BUS_TYPE_UINT16: return "uint16";
    case SD_BUS_TYPE_INT32: return "int32";
    case SD_BUS_TYPE_UINT32: return "uint32";
    case SD_BUS_TYPE_INT64: return "int64";
    case SD_BUS_TYPE_UINT64: return "uint64";
    case SD_BUS_TYPE_DOUBLE: return "double";
    case SD_BUS_TYPE_UNIX_FD: return "file descriptor";
  }
  // Container codes such as 'a' and 'v' end here, and the empty name is what makes is_basic false.
  return {};
}

}  // namespace quorvel::dbus_send
