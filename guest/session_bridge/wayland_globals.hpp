// What a session's compositor offers, read once from its Wayland globals:
// whether a client without a window can reach the clipboard through a
// data-control protocol, as wl-clipboard does. A compositor without one
// (GNOME's mutter, weston) leaves the clipboard tools to quorvel's own.
//
//   const bool data_control = QV_TRY(offers_data_control("/run/user/1000/wayland-0", deadline));
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"

namespace quorvel::bridge {

// The data-control globals wl-clipboard binds, wlroots' and the staged one.
inline constexpr std::string_view DATA_CONTROL_GLOBALS[] = {"zwlr_data_control_manager_v1",
                                                            "ext_data_control_manager_v1"};

// More than any compositor's globals take; a stream longer than this is cut off.
inline constexpr size_t GLOBALS_LIMIT = 64 * 1024;

// What the compositor said so far, read from its bytes.
struct GlobalsRead {
  std::vector<std::string> interfaces = {};
  bool done = false;  // the sync callback came: every global has been said
};

// Reads the events in `bytes` (whole messages only; `*used` is set to how
// many bytes they took). Fails with the compositor's error event, or when
// a message is malformed.
[[nodiscard]] Status read_globals(std::span<const std::byte> bytes, GlobalsRead& read, size_t* used);

// Connects to the compositor's socket, asks for its globals and a sync, and
// reads them until the sync is done. Fails with "connect to SOCKET" over the
// OS error, ETIMEDOUT at the deadline, or what read_globals fails with.
[[nodiscard]] Result<std::vector<std::string>> compositor_globals(const std::string& socket, const Deadline& deadline);

// Whether `interfaces` holds one of DATA_CONTROL_GLOBALS.
[[nodiscard]] bool has_data_control(const std::vector<std::string>& interfaces);

}  // namespace quorvel::bridge
