// The timing rules of sync: gets from the guest spaced at least
// GET_INTERVAL apart however often the guest notifies, and retries of an
// unreachable guest spaced by a backoff that doubles up to MAX_BACKOFF.
#pragma once

#include <chrono>

namespace quorvel::peer {

// At most about three gets a second: a burst of notifications costs the
// guest one run of its tools per interval.
inline constexpr std::chrono::milliseconds GET_INTERVAL{300};
inline constexpr std::chrono::milliseconds FIRST_BACKOFF{1000};
inline constexpr std::chrono::milliseconds MAX_BACKOFF{30000};

// The waits between tries: 1 s, 2 s, 4 s, ... 30 s, 30 s, ...
class Backoff {
 public:
  // The wait before the next try; each call doubles the one after it.
  [[nodiscard]] std::chrono::milliseconds next();
  void reset() { next_ = FIRST_BACKOFF; }

 private:
  std::chrono::milliseconds next_ = FIRST_BACKOFF;
};

}  // namespace quorvel::peer
