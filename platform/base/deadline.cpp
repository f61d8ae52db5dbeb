#include "platform/base/deadline.hpp"

#include <algorithm>
#include <climits>

namespace quorvel {

bool Deadline::passed() const { return when_ && Clock::now() >= *when_; }

int Deadline::poll_timeout() const {
  if (!when_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*when_ - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace quorvel
