// The --fixed form of a reply: each value as plain text on a line of its
// own, in order. A basic value is its text (see basic_value.hpp); a variant
// prints as the value it holds. The lines of a container's items carry the
// item's place, then a tab, before their text:
//
//   array or struct   the item's index from 0     as ["a", "b"]:   0\ta  1\tb
//   dict              the entry's key             as {"x": 1}:     x\t1
//
// Places of nested containers add up from the outside in: an a(so) of one
// element prints "0\t0\tc1" and "0\t1\t/org/...". An empty container prints
// no line.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "platform/error.hpp"

namespace quorvel::dbus_send {

// The whole reply in the --fixed form; every line ends with a line break.
[[nodiscard]] Result<std::string> print_fixed(sd_bus_message* reply);

}  // namespace quorvel::dbus_send
