// sd-bus failures as error values: a negative errno from a library call, or
// an error reply, whose name leads the message as dbus-send shows it.
//
//   BusError error;
//   const int r = sd_bus_call(bus, call, 0, error.get(), out_param(reply));
//   if (r < 0) return fail(bus_failure(r, error.get()));  // "Error NAME: MESSAGE" for a reply
#pragma once

#include <systemd/sd-bus.h>

#include <string_view>

#include "platform/base/error.hpp"

namespace quorvel {

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error value = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&value); }
  sd_bus_error* get() { return &value; }
};

// "Error NAME: MESSAGE" when `error` is set (an error reply or a timeout),
// else the OS error of the negative errno `r`.
[[nodiscard]] Error bus_failure(int r, const sd_bus_error* error = nullptr);

// Converts a negative sd-bus return into an error with `step` as context.
[[nodiscard]] inline Status check(int r, std::string_view step) {
  if (r >= 0) return {};
  return fail(Error::from_errno(-r).context(std::string(step)));
}

}  // namespace quorvel
