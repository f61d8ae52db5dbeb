#include "peer/sync/pacing.hpp"

#include <algorithm>

namespace quorvel::peer {

std::chrono::milliseconds Backoff::next() {
  const std::chrono::milliseconds wait = next_;
  next_ = std::min(next_ * 2, MAX_BACKOFF);
  return wait;
}

}  // namespace quorvel::peer
