// The one bounded wait of the tests, for a state they cannot be told of:
// polls `condition` until it holds or `bound` has passed, and says which.
//
//   EXPECT_TRUE(eventually([&] { return opened_urls().size() == 1; }));
//
// The default bound only waits for the harness (a process to start, a log
// line to arrive), so it is generous: a machine several times slower than a
// developer's must not fail there. Where a test measures a bound of the
// product, it passes that bound with its margin instead. Header-only, so
// that every test and benchmark can use it whatever it links.
#pragma once

#include <chrono>
#include <concepts>
#include <thread>

namespace quorvel::testing {

inline constexpr std::chrono::seconds HARNESS_BOUND{30};

// True as soon as `condition()` holds, checked every `every`; false when it
// still fails once `bound` has passed (it is asked one last time then).
template <std::invocable Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds bound = HARNESS_BOUND,
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(every);
  }
  return static_cast<bool>(condition());
}

}  // namespace quorvel::testing
