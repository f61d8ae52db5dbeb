// The --fixed form of a reply: each of its values on exactly one line, in
// order, so that a reply of N values prints N lines. A basic value prints as
// its text (see basic_value.hpp), a variant as the value it holds, and a
// container on the same line, in brackets, with its strings, object paths
// and signatures quoted:
//
//   array    ["a", "b"]   [1, 2]   []
//   dict     {"x": 1, "y": "z"}   {}
//   struct   ("c1", "/org/x/c1")
//
// Text is escaped as all untrusted text is (platform/base/escape.hpp), so
// that it can neither break its line, drive a terminal nor forge an escape:
// a backslash as \\; line feed, carriage return and tab as \n, \r and \t;
// other C0 controls and DEL as \x1b; C1 controls, format characters and the
// line and paragraph separators as \u{85}, \u{202e} and \u{2028}; inside
// quotes, the quote as \".
#pragma once

#include <systemd/sd-bus.h>

#include "guest/dbus_send/output.hpp"
#include "platform/base/error.hpp"

namespace quorvel::dbus_send {

// Prints the whole reply in the --fixed form to `out`; every line ends
// with a line break. Fails when the reply cannot be read.
[[nodiscard]] Status print_fixed(sd_bus_message* reply, Output& out);

}  // namespace quorvel::dbus_send
