// A one-shot command of quorvel-peer (set, get, open-url): one exchange
// with the service, and what came back turned into the command's exit
// status and message.
#pragma once

#include <cstdint>
#include <string>

#include "peer/options.hpp"
#include "protocol/frame.hpp"

namespace quorvel::peer {

// The exit statuses that --help documents.
enum class ExitStatus : uint8_t {
  Success = 0,
  Usage = 1,       // bad command line, input refused, local read or write failed
  Connection = 2,  // cannot connect, handshake refused, no or malformed reply
  ErrorReply = 3,  // the service answered with an Error frame
  NoContent = 4,   // get: an Empty reply (session locked or no such content)
};

struct Outcome {
  ExitStatus status = ExitStatus::Success;
  std::string message;  // for standard error; empty when there is nothing to say
};

// Sends `request` to the endpoint of `options` and handles the answer, all
// within `options.timeout_seconds` (see exchange). The content of a
// GetClipboardReply (escaped for a terminal, see escape_for_terminal, unless
// `options.raw`), and "queued" for OpenUrl, are written to `output_fd`;
// guest text in the message is shown by show_guest_text.
[[nodiscard]] Outcome run_command(const Options& options, const Frame& request, int output_fd);

}  // namespace quorvel::peer
