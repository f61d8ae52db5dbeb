// dbus-send for quorvel: one method call, its reply printed as asked.
// Exit status 0 on a method return; 1 on an error reply ("Error NAME:
// MESSAGE" on standard error), a usage error or a bus failure. Connecting
// and waiting for the reply share the one bound of --reply-timeout.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "guest/dbus_send/arguments.hpp"
#include "guest/dbus_send/fixed_print.hpp"
#include "guest/dbus_send/options.hpp"
#include "guest/dbus_send/output.hpp"
#include "guest/dbus_send/reply_print.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "guest/sdbus/bus_open.hpp"
#include "guest/sdbus/handles.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"

namespace quorvel::dbus_send {
namespace {

Result<BusPtr> open_bus(const Options& options, const Deadline& deadline) {
  BusPtr bus;
  std::string step;
  switch (options.bus) {
    case BusKind::System:
      step = "Failed to open connection to system message bus";
      QV_TRY(check(sd_bus_open_system(out_param(bus)), step));
      break;
    case BusKind::Session:
      step = "Failed to open connection to session message bus";
      QV_TRY(check(sd_bus_open_user(out_param(bus)), step));
      break;
    case BusKind::Address:
      step = str_cat("Failed to open connection to ", options.address);
      QV_TRY(check(sd_bus_new(out_param(bus)), step));
      QV_TRY(check(sd_bus_set_address(bus.get(), options.address.c_str()), step));
      QV_TRY(check(sd_bus_set_bus_client(bus.get(), 1), step));
      QV_TRY(check(sd_bus_start(bus.get()), step));
      break;
  }
  return QV_TRY_CONTEXT(run_started_bus(std::move(bus), deadline), step);
}

Status print(sd_bus_message* reply, PrintMode mode, Output& out) {
  switch (mode) {
    case PrintMode::None: return {};
    case PrintMode::Typed: return print_typed(reply, out);
    case PrintMode::Literal: return print_literal(reply, out);
    case PrintMode::Fixed: return print_fixed(reply, out);
  }
  return {};
}

// Makes the call and prints its reply to `out`; a failure's outermost
// message is what the user sees.
Status call(const Options& options, Output& out) {
  const Deadline deadline = Deadline::after(options.reply_timeout);
  BusPtr bus = QV_TRY(open_bus(options, deadline));
  MessagePtr message;
  QV_TRY(check(
      sd_bus_message_new_method_call(bus.get(), out_param(message), options.destination.c_str(), options.path.c_str(),
                                     options.interface.c_str(), options.member.c_str()),
      str_cat("cannot call ", options.destination, " ", options.path, " ", options.interface, ".", options.member)));
  for (const std::string& argument : options.arguments) QV_TRY(append_argument(message.get(), argument));

  BusError error;
  MessagePtr reply;
  // NOTE: never 0, which sd-bus reads as its default of 25 s.
  const uint64_t timeout_usec = std::max(1, deadline.poll_timeout()) * uint64_t{1000};
  const int r = sd_bus_call(bus.get(), message.get(), timeout_usec, error.get(), out_param(reply));
  if (r < 0) return fail(bus_failure(r, error.get()));
  return print(reply.get(), options.print, out);
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<Options> options = parse_command_line(args);
  if (!options) {
    std::fprintf(stderr, "dbus-send: %s\n%.*s", options.error().outermost().c_str(), static_cast<int>(usage().size()),
                 usage().data());
    return 1;
  }
  Output out(STANDARD_OUTPUT);
  const Status called = call(*options, out);
  const Status written = out.flush();
  if (!called) {
    std::fprintf(stderr, "%s\n", one_line(called.error()).c_str());
    return 1;
  }
  if (!written) {
    std::fprintf(stderr, "dbus-send: write: %s\n", one_line(written.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace quorvel::dbus_send

int main(int argc, char** argv) { return quorvel::dbus_send::run(argc, argv); }
