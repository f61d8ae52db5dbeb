// A headless Wayland compositor for tests of the clipboard tools: sway by
// default, or kwin_wayland --virtual or weston's headless backend. It runs
// tests/support/headless-compositor.sh (the compositor under an
// unprivileged uid, with a runtime directory of its own) for as long as this
// object lives:
//
//   Result<HeadlessSway> sway = HeadlessSway::start();
//   Result<HeadlessSway> kwin = HeadlessSway::start({.compositor = Compositor::Kwin});
//   ASSERT_TRUE(sway) << sway.error().log_form();
//   setenv("WAYLAND_DISPLAY", sway->wayland_display().c_str(), 1);
//
// The tools reach it when they run as sway's user (SwayOptions::uid) with
// WAYLAND_DISPLAY that absolute socket path, or through a /run/tesmer link
// to it; the runtime folder is that user's alone (mode 0700).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/sys/process.hpp"

namespace quorvel::testing {

enum class Compositor { Sway, Kwin, Weston };

// Which compositor, who it runs as and where its socket goes; by default
// sway, an unused uid and a runtime folder that the script makes and removes.
struct SwayOptions {
  Compositor compositor = Compositor::Sway;
  std::optional<uint32_t> uid = std::nullopt;
  std::string runtime_dir = {};  // made by the script when it does not exist
};

class HeadlessSway {
 public:
  // Starts the compositor and waits until it listens. Fails when the script ends or
  // prints nothing within 30 seconds (the script's standard error, passed
  // through, then holds sway's log).
  [[nodiscard]] static Result<HeadlessSway> start(const SwayOptions& options = {});

  HeadlessSway(HeadlessSway&&) = default;
  HeadlessSway& operator=(HeadlessSway&&) = delete;
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;
  // Stops sway and removes its files.
  ~HeadlessSway();

  // The absolute path of sway's Wayland socket.
  [[nodiscard]] const std::string& wayland_display() const { return wayland_display_; }

 private:
  HeadlessSway(Child script, std::string wayland_display)
      : script_(std::move(script)), wayland_display_(std::move(wayland_display)) {}

  Child script_;
  std::string wayland_display_;
};

}  // namespace quorvel::testing
