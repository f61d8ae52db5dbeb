/*
 * Fills an Options in one pass from left to right: leading arguments that start with "--", then
 * the object path, then the method, and whatever remains is kept unparsed as message contents.
 * parse_option writes straight into the shared Options, so a repeated option overrides the earlier
 * one, except that --fixed wins over --print-reply in either order. The first failure ends the
 * parse. Only the form is checked here, not whether a bus name or path is valid D-Bus.
 */
#include "guest/dbus_send/options.hpp"

#include "platform/base/number.hpp"
#include "platform/base/str_cat.hpp"

namespace quorvel::dbus_send {
namespace {

// The text after `prefix` when `arg` starts with it.
bool take_value(std::string_view arg, std::string_view prefix, std::string_view& value) {
  // Without a match `value` is left alone. "--dest=" does match and gives an empty value, which is
  // why callers test for that separately.
  if (!arg.starts_with(prefix)) return false;
  value = arg.substr(prefix.size());
  return true;
}

Result<std::chrono::milliseconds> parse_timeout(std::string_view text) {
  // Parsing as 64 bits lets 2147483648 be compared with the limit and refused. Zero is refused
  // too, so the accepted range is 1 to 2147483647 ms, about 24.8 days.
  const std::optional<int64_t> msec = parse_decimal<int64_t>(text);
  if (!msec || *msec <= 0 || *msec > INT32_MAX) {
    return fail(str_cat("--reply-timeout=", text, ": not a positive number of milliseconds"));
  }
  return std::chrono::milliseconds(*msec);
}

Status parse_option(std::string_view arg, Options& options) {
  std::string_view value;
  // The last of --system, --session and --address= decides the bus. An address given earlier stays
  // stored, but is read only for BusKind::Address.
  if (arg == "--system") {
    options.bus = BusKind::System;
  } else if (arg == "--session") {
    options.bus = BusKind::Session;
  } else if (take_value(arg, "--address=", value)) {
    if (value.empty()) return fail("--address= needs an address");
    options.bus = BusKind::Address;
    options.address = value;
  } else if (take_value(arg, "--dest=", value)) {
    if (value.empty()) return fail("--dest= needs a bus name");
    options.destination = value;
  } else if (take_value(arg, "--type=", value)) {
    if (value != "method_call") {
      return fail(str_cat(arg, ": only --type=method_call is supported"));
    }
  } else if (arg == "--print-reply") {
    // Keeps --fixed when it came first; when it comes later, its own branch overwrites the mode.
    if (options.print != PrintMode::Fixed) options.print = PrintMode::Typed;
  } else if (arg == "--print-reply=literal") {
    if (options.print != PrintMode::Fixed) options.print = PrintMode::Literal;
  } else if (arg == "--fixed") {
    options.print = PrintMode::Fixed;
  } else if (take_value(arg, "--reply-timeout=", value)) {
    options.reply_timeout = QV_TRY(parse_timeout(value));
  } else {
    return fail(str_cat("unknown option ", arg));
  }
  return {};
}

Status split_method(std::string_view method, Options& options) {
  // Interface names contain dots themselves, so the last one separates: "org.x.Iface.Get" gives
  // "org.x.Iface" and "Get". A missing dot, ".Get" and "Iface." are refused.
  const size_t dot = method.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size()) {
    return fail(str_cat("method ", method, ": must be INTERFACE.MEMBER"));
  }
  options.interface = method.substr(0, dot);
  options.member = method.substr(dot + 1);
  return {};
}

}  // namespace

Result<Options> parse_command_line(std::span<const std::string_view> args) {
  Options options;
  size_t at = 0;
  // Stops at the first argument without "--", so later contents may begin with dashes and are not
  // taken for options.
  for (; at < args.size() && args[at].starts_with("--"); ++at) QV_TRY(parse_option(args[at], options));
  // Checked before the positional arguments, so an empty command line reports the missing
  // destination first.
  if (options.destination.empty()) return fail("missing --dest=NAME");
  if (at == args.size()) return fail("missing object path");
  options.path = args[at++];
  if (at == args.size()) return fail("missing INTERFACE.MEMBER");
  QV_TRY(split_method(args[at++], options));
  // `at` is at most args.size() here, so the range is valid and simply empty for a call without
  // contents.
  options.arguments.assign(args.begin() + static_cast<ptrdiff_t>(at), args.end());
  return options;
}

std::string_view usage() {
  return "Usage: dbus-send [--system | --session | --address=ADDRESS] --dest=NAME\n"
         "                 [--type=method_call] [--print-reply[=literal]] [--fixed]\n"
         "                 [--reply-timeout=MSEC] OBJECT_PATH INTERFACE.MEMBER [CONTENTS ...]\n"
         "CONTENTS: TYPE:VALUE, variant:TYPE:VALUE, array:TYPE:VALUE[,VALUE...] or\n"
         "          dict:KEYTYPE:VALUETYPE:KEY,VALUE[,KEY,VALUE...]\n"
         "TYPE: string objpath signature boolean byte int16 uint16 int32 uint32\n"
         "      int64 uint64 double (VALUETYPE may also be variant)\n";
}

}  // namespace quorvel::dbus_send
