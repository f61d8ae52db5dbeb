// The command line of quorvel-peer, the host-side command that sends one
// request to the guest's quorvel service, or keeps the clipboards of the
// host and of one or more guests the same (sync):
//
//   quorvel-peer --cid 3 set --type text/html page.html
//   quorvel-peer --unix /tmp/quorvel.sock get > clipboard.txt
//   quorvel-peer --cid 3 --cid 4 sync
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "peer/sync_options.hpp"
#include "peer/transport.hpp"
#include "platform/base/error.hpp"

namespace quorvel::peer {

// How long the whole exchange (connect, handshake, request and reply) may
// take before the peer gives up.
inline constexpr uint32_t DEFAULT_TIMEOUT_SECONDS = 30;
// An hour is far beyond any reply the service gives; larger values are typos.
inline constexpr uint32_t MAX_TIMEOUT_SECONDS = 3600;

enum class Command { Help, Version, Set, Get, OpenUrl, Sync };

struct Options {
  Command command = Command::Help;
  Endpoint endpoint;             // the first of `guests`
  std::vector<Endpoint> guests;  // Sync may be given several; the others one
  std::string mime;              // Set and Get; TEXT_MIME unless --type is given
  uint32_t seq = 0;              // the process id unless --seq is given
  std::string file;              // Set: the file to send; empty or "-" for standard input
  std::string url;               // OpenUrl
  uint32_t timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
  bool raw = false;                       // Get: the content unchanged even to a terminal
  uint32_t poll_seconds = 0;              // Sync: ask the guest this often; 0 for never
  Direction direction = Direction::Both;  // Sync
};

// Parses the arguments after the program name. Fails with a one-line message
// naming the offending argument; the MIME type and the URL are checked
// against the frame limits and for UTF-8 here, before anything connects.
[[nodiscard]] Result<Options> parse_options(std::span<const std::string_view> args, uint32_t default_seq);

// The options of run_sync for `options`.
[[nodiscard]] SyncOptions sync_options(const Options& options);

// The --help text: usage, every option and the exit statuses.
[[nodiscard]] std::string_view help_text();

// The --version line: "quorvel-peer " and the project's version.
[[nodiscard]] std::string_view version_text();

}  // namespace quorvel::peer
