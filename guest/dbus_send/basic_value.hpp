// Reading one basic value of a reply as plain text: strings, object paths
// and signatures as they are, booleans as true or false, numbers in decimal
// (doubles in the shortest form that reads back the same).
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quorvel::dbus_send {

// Whether `type` is a basic type (or a unix fd, read as its number).
[[nodiscard]] bool is_basic(char type);

// Reads the next value, of basic `type`, as text.
[[nodiscard]] Result<std::string> read_basic_text(sd_bus_message* message, char type);

// dbus-send's name of a basic type: "string", "int32", "object path", ...
[[nodiscard]] std::string_view basic_type_name(char type);

}  // namespace quorvel::dbus_send
