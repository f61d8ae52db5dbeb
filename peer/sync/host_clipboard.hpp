// The host's Wayland clipboard, through the session's clipboard tools run
// as the user's own children (wayland/session_tools.hpp: wl-clipboard's, or
// quorvel's on GNOME): `wl-paste --list-types` and `wl-paste --type` read
// it, `wl-copy --type` writes it. Every run ends by the deadline it is given, and keeps at most
// one byte beyond the frame's data limit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/process.hpp"

namespace quorvel::peer {

struct HostContent {
  std::string mime;
  Bytes data;             // at most MAX_DATA_LEN bytes
  size_t total_size = 0;  // what wl-paste printed: more than data.size() when too large
  bool secret = false;    // a password manager marked it secret; nothing was read then
};

// The selection in the best type sync carries; nothing when the clipboard
// is empty or offers no such type. A copy whose PASSWORD_HINT_TYPE says
// SECRET_HINT is not read. Fails with "list host types", "read the
// password hint" or "read host clipboard" over what went wrong.
[[nodiscard]] Result<std::optional<HostContent>> read_host_clipboard(const Deadline& deadline);

// Puts `data` on the host clipboard as `mime`. Fails with "wl-copy" over
// the OS error, a status or the deadline.
[[nodiscard]] Status write_host_clipboard(std::string_view mime, std::span<const std::byte> data,
                                          const Deadline& deadline);

}  // namespace quorvel::peer
