// Helpers for tests of the runtime and of what runs on it: a runtime that
// must build, and waiting on a future without hanging the test binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "platform/base/runtime.hpp"

namespace quorvel::testing {

// Long enough to mean "hung" on any machine; no test waits this long when
// the runtime works.
inline constexpr std::chrono::seconds HANG_BOUND{60};

inline std::unique_ptr<Runtime> make_runtime(unsigned workers) {
  Result<std::unique_ptr<Runtime>> built = build_runtime(workers);
  EXPECT_TRUE(built.has_value()) << built.error().debug_form();
  return std::move(*built);
}

// Waits for the future, failing the test instead of hanging.
template <typename T>
T await_or_fail(std::future<T>& future) {
  if (future.wait_for(HANG_BOUND) != std::future_status::ready) {
    ADD_FAILURE() << "timed out: a wake-up was lost or the runtime hung";
    std::abort();  // the runtime's state is unknown; nothing safe is left to do
  }
  return future.get();
}

}  // namespace quorvel::testing
