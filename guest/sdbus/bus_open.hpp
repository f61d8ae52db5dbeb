// Opening a bus connection within a time bound. sd-bus waits for
// authentication and Hello without the call's timeout (90 s for
// authentication), so a bus that accepts and then stalls would hold its
// caller that long; these drive the connection themselves until it runs.
//
//   BusPtr bus = QV_TRY(open_bus_at("unix:path=/run/user/1000/bus", deadline));
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "guest/sdbus/handles.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"

namespace quorvel {

// Drives a started connection through authentication and Hello. Fails with
// ETIMEDOUT at the deadline, or with the OS error of sd-bus.
[[nodiscard]] Status wait_until_running(sd_bus* bus, const Deadline& deadline);

// A client connection to the bus at `address`, running. On failure the
// connection is closed before it goes, so no flush waits on a stalled bus.
// Fails with the OS error of sd-bus (ENOENT, ECONNREFUSED, ...) or ETIMEDOUT.
[[nodiscard]] Result<BusPtr> open_bus_at(const std::string& address, const Deadline& deadline);

// As open_bus_at, for a connection already started (sd_bus_open_system and
// the like): waits for it and closes it when that fails.
[[nodiscard]] Result<BusPtr> run_started_bus(BusPtr bus, const Deadline& deadline);

}  // namespace quorvel
