// One request to a guest's service on a connection of its own, and what
// came back, within a time bound: the one host-side exchange that both the
// one-shot commands and sync use. What went wrong is told apart: a guest
// that cannot be reached (not listening, rebooting, paused) is worth trying
// again later; one that took the request and gave no proper answer is not.
#pragma once

#include <cstdint>
#include <optional>

#include "peer/transport.hpp"
#include "platform/base/error.hpp"
#include "protocol/frame.hpp"

namespace quorvel::peer {

struct Exchanged {
  // The reply, whose seq matches the request's; nothing for OpenUrl, which
  // the service takes by closing the connection. A failure once the time is
  // up ends in "timed out after N seconds".
  Result<std::optional<Frame>> reply;
  // The connection failed, or the time ran out: the guest is not there now.
  bool unreachable = false;
};

// Connects to `endpoint`, sends `request` and reads the answer, all within
// `timeout_seconds`. Fails with "cannot connect to ..." (see
// connect_endpoint), "send request", "read reply" or "wait for close" over
// the cause, or "reply seq mismatch: expected N, got M".
[[nodiscard]] Exchanged exchange(const Endpoint& endpoint, uint32_t timeout_seconds, const Frame& request);

}  // namespace quorvel::peer
