/*
 * Opens a bus connection in steps bounded by one deadline: open_bus_at configures and starts the
 * handle, then run_started_bus takes ownership and has wait_until_running drive it until it is
 * ready.
 */
#include "guest/sdbus/bus_open.hpp"

#include <cerrno>

#include "guest/sdbus/bus_error.hpp"

namespace quorvel {

Status wait_until_running(sd_bus* bus, const Deadline& deadline) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r != 0) return check(r, "wait for the bus");
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return check(r, "wait for the bus");
    // Something was processed, so more may be pending: look again before sleeping or testing the
    // deadline.
    if (r > 0) continue;
    if (deadline.passed()) return fail(Error::from_errno(ETIMEDOUT));
    // sd_bus_wait takes microseconds, hence the factor: 250 ms becomes 250000.
    QV_TRY(check(sd_bus_wait(bus, static_cast<uint64_t>(deadline.poll_timeout()) * 1000), "wait for the bus"));
  }
}

Result<BusPtr> run_started_bus(BusPtr bus, const Deadline& deadline) {
  if (Status running = wait_until_running(bus.get(), deadline); !running) {
    // NOTE: closed first, as the handle's flush would wait for a bus that
    // is not running, again without a bound.
    sd_bus_close(bus.get());
    return fail(std::move(running).error());
  }
  return bus;
}

Result<BusPtr> open_bus_at(const std::string& address, const Deadline& deadline) {
  BusPtr bus;
  QV_TRY(check(sd_bus_new(out_param(bus)), "new bus"));
  QV_TRY(check(sd_bus_set_address(bus.get(), address.c_str()), "set the bus address"));
  // Makes sd-bus send Hello, which a message bus expects first; it must be set before the start.
  QV_TRY(check(sd_bus_set_bus_client(bus.get(), 1), "set the bus client"));
  QV_TRY(check(sd_bus_start(bus.get()), "connect"));
  return run_started_bus(std::move(bus), deadline);
}

}  // namespace quorvel
