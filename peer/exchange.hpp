// One request of quorvel-peer on one connection: send the frame, then wait
// for the reply (or, for OpenUrl, for the service to close), and turn what
// came back into the command's exit status and message.
#pragma once

#include <cstdint>
#include <string>

#include "peer/options.hpp"
#include "platform/base/error.hpp"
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

// Connects to the endpoint of `options`, sends `request` and handles the
// answer, all within `options.timeout_seconds`; a failure once that time is
// up ends in "timed out after N seconds". The content of a
// GetClipboardReply (escaped for a terminal, see escape_for_terminal, unless
// `options.raw`), and "queued" for OpenUrl, are written to `output_fd`;
// guest text in the message is shown by show_guest_text.
[[nodiscard]] Outcome run_exchange(const Options& options, const Frame& request, int output_fd);

}  // namespace quorvel::peer
