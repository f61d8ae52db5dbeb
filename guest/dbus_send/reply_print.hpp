// dbus-send's own forms of a reply: --print-reply prints a header line and
// each value with its type ("   string \"started\""), nesting containers
// as "array [", "dict entry(", "struct {"; --print-reply=literal leaves the
// header out and prints strings bare ("   started").
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "platform/error.hpp"

namespace quorvel::dbus_send {

[[nodiscard]] Result<std::string> print_typed(sd_bus_message* reply);
[[nodiscard]] Result<std::string> print_literal(sd_bus_message* reply);

}  // namespace quorvel::dbus_send
