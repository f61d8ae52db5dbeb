/*
 * Turns one textual argument, written TYPE:VALUE, into typed values appended to an sd-bus message.
 * append_argument hands the text to append_any, which cuts off the type name and passes the rest
 * to the routine for a variant, array, dict or basic value. The container routines open a
 * container, append values into it and close it again. Failures travel up as short reasons, to
 * which append_argument adds the whole argument text. The message is written while the text is
 * parsed, so a failure can leave it half built with a container still open.
 */
#include "guest/dbus_send/arguments.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/str_cat.hpp"

namespace quorvel::dbus_send {
namespace {

struct TypeName {
  std::string_view name;
  char code;
};

// Container names are absent, so an array of arrays is refused with "unknown type array". The
// codes double as one-character signatures when a container is opened.
constexpr TypeName BASIC_TYPES[] = {
    {"string", SD_BUS_TYPE_STRING},   {"objpath", SD_BUS_TYPE_OBJECT_PATH}, {"signature", SD_BUS_TYPE_SIGNATURE},
    {"boolean", SD_BUS_TYPE_BOOLEAN}, {"byte", SD_BUS_TYPE_BYTE},           {"int16", SD_BUS_TYPE_INT16},
    {"uint16", SD_BUS_TYPE_UINT16},   {"int32", SD_BUS_TYPE_INT32},         {"uint32", SD_BUS_TYPE_UINT32},
    {"int64", SD_BUS_TYPE_INT64},     {"uint64", SD_BUS_TYPE_UINT64},       {"double", SD_BUS_TYPE_DOUBLE},
};

std::optional<char> basic_type(std::string_view name) {
  for (const TypeName& type : BASIC_TYPES) {
    if (type.name == name) return type.code;
  }
  return std::nullopt;
}

// Splits "TYPE:REST" at its first colon.
bool split_type(std::string_view text, std::string_view& type, std::string_view& rest) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  type = text.substr(0, colon);
  rest = text.substr(colon + 1);
  return true;
}

// An empty list has no items, but empty items beside a comma count: "a,,b" gives three and "a,"
// gives two. There is no escape for a comma, so an item cannot contain one. The views point into
// the caller's text.
std::vector<std::string_view> split_items(std::string_view list) {
  std::vector<std::string_view> items;
  if (list.empty()) return items;
  for (size_t at = 0;;) {
    const size_t comma = list.find(',', at);
    items.push_back(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return items;
    at = comma + 1;
  }
}

// Takes decimal digits, or hexadecimal ones after 0x, and the whole text must be used up. A minus
// sign goes after the prefix: for a signed T, "0x-10" is -16, while "-0x10" stops at the x and is
// refused.
template <typename T>
Result<T> parse_integer(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Tested before the range because from_chars moves past all matching digits even on overflow: as
  // uint8_t, "300" reaches "out of range" but "300x" is "not a number".
  if (digits.empty() || end != digits.data() + digits.size()) return fail("not a number");
  if (ec == std::errc::result_out_of_range) return fail("out of range");
  if (ec != std::errc()) return fail("not a number");
  return value;
}

// Unlike parse_integer, it reports a value out of range, such as "1e999", as "not a number" too.
Result<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fail("not a number");
  return value;
}

// T must be the C type that sd-bus expects for `type`, since the value is read through an untyped
// pointer.
template <typename T>
Status append_parsed(sd_bus_message* message, char type, Result<T> value) {
  if (!value) return fail(std::move(value).error());
  const T v = *value;
  if (sd_bus_message_append_basic(message, type, &v) < 0) return fail("cannot be appended");
  return {};
}

Status append_text(sd_bus_message* message, char type, std::string_view text) {
  // A string_view need not end in a NUL, which sd-bus needs, hence the copy.
  const std::string value(text);
  const int r = sd_bus_message_append_basic(message, type, value.c_str());
  if (r < 0) {
    return fail(type == SD_BUS_TYPE_OBJECT_PATH ? "not an object path"
                : type == SD_BUS_TYPE_SIGNATURE ? "not a signature"
                                                : "not valid UTF-8 text");
  }
  return {};
}

Status append_basic(sd_bus_message* message, char type, std::string_view text) {
  switch (type) {
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: return append_text(message, type, text);
    case SD_BUS_TYPE_BOOLEAN: {
      if (text != "true" && text != "false") return fail("not true or false");
      // sd-bus reads a boolean through a pointer to int, so a bool here would be too small.
      const int value = text == "true";
      return append_parsed(message, type, Result<int>(value));
    }
    case SD_BUS_TYPE_BYTE: return append_parsed(message, type, parse_integer<uint8_t>(text));
    case SD_BUS_TYPE_INT16: return append_parsed(message, type, parse_integer<int16_t>(text));
    case SD_BUS_TYPE_UINT16: return append_parsed(message, type, parse_integer<uint16_t>(text));
    case SD_BUS_TYPE_INT32: return append_parsed(message, type, parse_integer<int32_t>(text));
    case SD_BUS_TYPE_UINT32: return append_parsed(message, type, parse_integer<uint32_t>(text));
    case SD_BUS_TYPE_INT64: return append_parsed(message, type, parse_integer<int64_t>(text));
    case SD_BUS_TYPE_UINT64: return append_parsed(message, type, parse_integer<uint64_t>(text));
    case SD_BUS_TYPE_DOUBLE: return append_parsed(message, type, parse_double(text));
  }
  return fail("unknown type");
}

Result<char> need_basic_type(std::string_view name) {
  if (std::optional<char> type = basic_type(name)) return *type;
  return fail(str_cat("unknown type ", name));
}

// `contents` is the signature inside the container: "i" for an array of int32, "{sv}" for an array
// of dict entries, "sv" for one such entry.
Status open(sd_bus_message* message, char type, const std::string& contents) {
  if (sd_bus_message_open_container(message, type, contents.c_str()) < 0) return fail("cannot open container");
  return {};
}

Status close(sd_bus_message* message) {
  if (sd_bus_message_close_container(message) < 0) return fail("cannot close container");
  return {};
}

// "TYPE:VALUE" with a basic TYPE, wrapped in a variant.
Status append_variant(sd_bus_message* message, std::string_view text) {
  std::string_view name, value;
  if (!split_type(text, name, value)) return fail("variant needs TYPE:VALUE");
  const char type = QV_TRY(need_basic_type(name));
  QV_TRY(open(message, SD_BUS_TYPE_VARIANT, std::string(1, type)));
  QV_TRY(append_basic(message, type, value));
  return close(message);
}

// "array:int32:1,2" appends two values; "array:int32:" appends an empty array that still carries
// its element type.
Status append_array(sd_bus_message* message, std::string_view text) {
  std::string_view name, list;
  if (!split_type(text, name, list)) return fail("array needs TYPE:VALUE[,VALUE...]");
  const char type = QV_TRY(need_basic_type(name));
  QV_TRY(open(message, SD_BUS_TYPE_ARRAY, std::string(1, type)));
  for (std::string_view item : split_items(list)) QV_TRY(append_basic(message, type, item));
  return close(message);
}

// A dict is an array of dict entries. "dict:string:variant:a,int32:5" yields one entry with key
// "a" and a variant holding the int32 5.
Status append_dict(sd_bus_message* message, std::string_view text) {
  std::string_view key_name, rest, value_name, list;
  if (!split_type(text, key_name, rest) || !split_type(rest, value_name, list)) {
    return fail("dict needs KEYTYPE:VALUETYPE:KEY,VALUE[,KEY,VALUE...]");
  }
  const char key_type = QV_TRY(need_basic_type(key_name));
  const bool variant_values = value_name == "variant";
  const char value_type = variant_values ? static_cast<char>(SD_BUS_TYPE_VARIANT) : QV_TRY(need_basic_type(value_name));
  const std::vector<std::string_view> items = split_items(list);
  // Keys and values alternate in one flat list, so an odd count leaves a key alone. Checking here
  // keeps items[i + 1] in range below.
  if (items.size() % 2 != 0) return fail("dict needs a value for every key");

  const std::string entry{key_type, value_type};
  QV_TRY(open(message, SD_BUS_TYPE_ARRAY, "{" + entry + "}"));
  for (size_t i = 0; i < items.size(); i += 2) {
    QV_TRY(open(message, SD_BUS_TYPE_DICT_ENTRY, entry));
    QV_TRY(append_basic(message, key_type, items[i]));
    // A variant value names its own type in its item, so types may differ between entries; other
    // values share value_type.
    QV_TRY(variant_values ? append_variant(message, items[i + 1]) : append_basic(message, value_type, items[i + 1]));
    QV_TRY(close(message));
  }
  return close(message);
}

Status append_any(sd_bus_message* message, std::string_view text) {
  std::string_view name, value;
  if (!split_type(text, name, value)) return fail("needs TYPE:VALUE");
  if (name == "variant") return append_variant(message, value);
  if (name == "array") return append_array(message, value);
  if (name == "dict") return append_dict(message, value);
  const char type = QV_TRY(need_basic_type(name));
  return append_basic(message, type, value);
}

}  // namespace

Status append_argument(sd_bus_message* message, std::string_view text) {
  Status appended = append_any(message, text);
  if (!appended) {
    // Only the outermost reason is kept: "int32:abc" gives: bad argument "int32:abc": not a
    // number.
    return fail(Error::message(str_cat("bad argument \"", text, "\": ", appended.error().outermost())));
  }
  return {};
}

}  // namespace quorvel::dbus_send
