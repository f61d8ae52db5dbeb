// dbus-send's own forms of a reply: --print-reply prints a header line and
// each value with its type ("   string \"started\""), nesting containers
// as "array [", "dict entry(", "struct {"; --print-reply=literal leaves the
// header out and prints strings bare ("   started"). Strings print as they
// are, control characters included, as the distribution's dbus-send does.
#pragma once

#include <systemd/sd-bus.h>

#include "guest/dbus_send/output.hpp"
#include "platform/base/error.hpp"

namespace quorvel::dbus_send {

// Each prints the whole reply to `out`; fails when it cannot be read.
[[nodiscard]] Status print_typed(sd_bus_message* reply, Output& out);
[[nodiscard]] Status print_literal(sd_bus_message* reply, Output& out);

}  // namespace quorvel::dbus_send
