// One request of sync to the guest service and its reply, on a connection of
// its own, within the command's --timeout. What went wrong is told apart:
// a guest that cannot be reached (not listening, rebooting, paused) is worth
// trying again later; one that took the request and gave no proper answer is
// not.
#pragma once

#include <cstdint>

#include "peer/options.hpp"
#include "platform/base/error.hpp"
#include "protocol/frame.hpp"

namespace quorvel::peer {

struct GuestAnswer {
  // The reply, or why there is none.
  Result<Frame> reply;
  // The connection failed, or the time ran out: the guest is not there now.
  bool unreachable = false;
};

// Sends `request` to the service at `endpoint` and reads its reply, all
// within `timeout_seconds`. The reply's seq matches the request's.
[[nodiscard]] GuestAnswer ask_guest(const Endpoint& endpoint, uint32_t timeout_seconds, const Frame& request);

}  // namespace quorvel::peer
