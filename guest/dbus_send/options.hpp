// dbus-send's command line: which bus, the destination, how to print the
// reply, the reply timeout, the object path, INTERFACE.MEMBER and the
// arguments in TYPE:VALUE notation (see arguments.hpp).
//
//   dbus-send --system --print-reply --fixed --dest=NAME /path iface.Member string:x
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace quorvel::dbus_send {

enum class BusKind : uint8_t { System, Session, Address };

enum class PrintMode : uint8_t {
  None,     // no reply is printed; an error reply still fails
  Typed,    // --print-reply: a header line and each value with its type
  Literal,  // --print-reply=literal: values without types or quotes
  Fixed,    // --fixed: one plain value per line (see fixed_print.hpp)
};

struct Options {
  BusKind bus = BusKind::Session;  // dbus-send's default
  std::string address = {};        // with BusKind::Address
  std::string destination = {};
  PrintMode print = PrintMode::None;
  std::chrono::milliseconds reply_timeout{25000};  // connecting and the reply together
  std::string path = {};
  std::string interface = {};
  std::string member = {};
  std::vector<std::string> arguments = {};
};

// The options of `args` (without the program name). Fails with a message
// naming the argument that is wrong or missing.
[[nodiscard]] Result<Options> parse_command_line(std::span<const std::string_view> args);

// The usage text, ending with a line break.
[[nodiscard]] std::string_view usage();

}  // namespace quorvel::dbus_send
