// What `quorvel-peer sync` is told on its command line: the guests it
// serves, which way copies go, and its time bounds.
#pragma once

#include <cstdint>
#include <vector>

#include "peer/transport.hpp"

namespace quorvel::peer {

enum class Direction {
  Both,       // host copies go to the guests and guest copies to the host
  ToGuest,    // host copies only; the guests cannot touch the host clipboard
  FromGuest,  // guest copies only; no host copy leaves the host
};

struct SyncOptions {
  std::vector<Endpoint> guests;   // one or more, each at most once
  uint32_t timeout_seconds = 30;  // for each exchange with a guest
  uint32_t poll_seconds = 0;      // ask each guest this often; 0 for never
  Direction direction = Direction::Both;
};

}  // namespace quorvel::peer
