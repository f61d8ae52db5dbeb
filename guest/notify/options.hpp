// The command line of quorvel-notify, the guest-side notifier of
// `quorvel-peer sync`:
//
//   quorvel-notify                      # vsock CID 2 (the host), port 3581
//   quorvel-notify --unix /run/quorvel-notify.sock
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quorvel::notify {

inline constexpr uint32_t DEFAULT_NOTIFY_TIMEOUT_SECONDS = 5;

enum class Action { Run, Help, Version };

struct Options {
  Action action = Action::Run;
  bool unix_socket = false;  // --unix: `path` instead of vsock `cid` and `port`
  uint32_t cid = 0;
  uint32_t port = 0;
  std::string path = {};
  uint32_t timeout_seconds = DEFAULT_NOTIFY_TIMEOUT_SECONDS;
};

// Parses the arguments after the program name. Fails with a one-line
// message naming the offending argument.
[[nodiscard]] Result<Options> parse_options(std::span<const std::string_view> args);

[[nodiscard]] std::string_view help_text();
[[nodiscard]] std::string_view version_text();

}  // namespace quorvel::notify
