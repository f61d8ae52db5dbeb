#include "guest/dbus_send/fixed_print.hpp"

#include <string>

#include "guest/dbus_send/basic_value.hpp"
#include "guest/sdbus/bus_error.hpp"

namespace quorvel::dbus_send {
namespace {

Status print_values(sd_bus_message* message, const std::string& place, std::string& out);

Status print_value(sd_bus_message* message, char type, const char* contents, const std::string& place,
                   std::string& out) {
  if (is_basic(type)) {
    out += place + QV_TRY(read_basic_text(message, type)) + "\n";
    return {};
  }
  QV_TRY(check(sd_bus_message_enter_container(message, type, contents), "read reply"));
  if (type == SD_BUS_TYPE_VARIANT) {
    QV_TRY(print_values(message, place, out));
  } else if (type == SD_BUS_TYPE_ARRAY && contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN) {
    // "{sv}" holds entries of "sv".
    const std::string entry(contents + 1, std::char_traits<char>::length(contents) - 2);
    for (;;) {
      const int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, entry.c_str());
      QV_TRY(check(r, "read reply"));
      if (r == 0) break;
      char key_type = 0;
      QV_TRY(check(sd_bus_message_peek_type(message, &key_type, nullptr), "read reply"));
      const std::string key = QV_TRY(read_basic_text(message, key_type));
      QV_TRY(print_values(message, place + key + "\t", out));
      QV_TRY(check(sd_bus_message_exit_container(message), "read reply"));
    }
  } else {
    // Arrays and structs: items numbered in order.
    for (size_t index = 0;; ++index) {
      char item_type = 0;
      const char* item_contents = nullptr;
      const int r = sd_bus_message_peek_type(message, &item_type, &item_contents);
      QV_TRY(check(r, "read reply"));
      if (r == 0) break;
      QV_TRY(print_value(message, item_type, item_contents, place + std::to_string(index) + "\t", out));
    }
  }
  return check(sd_bus_message_exit_container(message), "read reply");
}

// Every value left at the current level.
Status print_values(sd_bus_message* message, const std::string& place, std::string& out) {
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    const int r = sd_bus_message_peek_type(message, &type, &contents);
    QV_TRY(check(r, "read reply"));
    if (r == 0) return {};
    QV_TRY(print_value(message, type, contents, place, out));
  }
}

}  // namespace

Result<std::string> print_fixed(sd_bus_message* reply) {
  std::string out;
  QV_TRY(print_values(reply, "", out));
  return out;
}

}  // namespace quorvel::dbus_send
