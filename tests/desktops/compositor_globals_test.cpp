// What the session bridge reads from real headless compositors: sway and
// kwin offer data-control, weston does not. These tests fail, never skip,
// when a compositor cannot be started.
#include <gtest/gtest.h>

#include "guest/session_bridge/wayland_globals.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel::bridge {
namespace {

using testing::Compositor;
using testing::HeadlessSway;

TEST(CompositorGlobalsTest, DataControlAsEachCompositorOffersIt) {
  struct Case {
    const char* name;
    Compositor compositor;
    bool data_control;
  };
  const Case cases[] = {
      {"sway", Compositor::Sway, true},
      {"kwin", Compositor::Kwin, true},
      {"weston", Compositor::Weston, false},
  };
  for (const Case& c : cases) {
    // The object lives for one pass of the loop, so each row's compositor goes out of scope before
    // the next row starts its own.
    Result<HeadlessSway> compositor =
        HeadlessSway::start({.compositor = c.compositor, .uid = testing::unused_ids(1)[0]});
    // ASSERT leaves the whole test here, since the next statement dereferences the result; the
    // rows after a failed one do not run.
    ASSERT_TRUE(compositor) << c.name << ": " << compositor.error().log_form();
    Result<std::vector<std::string>> globals =
        compositor_globals(compositor->wayland_display(), Deadline::after(std::chrono::seconds(10)));
    ASSERT_TRUE(globals) << c.name << ": " << globals.error().log_form();
    // has_data_control is false for an empty list, so without this check weston's row would pass
    // even if no globals had been read.
    EXPECT_FALSE(globals->empty()) << c.name;
    EXPECT_EQ(has_data_control(*globals), c.data_control) << c.name;
  }
}

TEST(CompositorGlobalsTest, NoCompositorFailsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  Result<std::vector<std::string>> globals =
      compositor_globals("/nonexistent/wayland-0", Deadline::after(std::chrono::seconds(10)));
  ASSERT_FALSE(globals);
  EXPECT_EQ(globals.error().outermost(), "connect to /nonexistent/wayland-0");
  // The bound is half the 10 s deadline given above: a call that kept retrying until its deadline
  // would return the error too, but fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quorvel::bridge
