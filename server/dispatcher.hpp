// handle_request serves the one request of a connection: it reads a frame,
// gates clipboard requests on the session state and its user, runs the
// clipboard tool as that user or queues the URL with its user, and writes at
// most one reply carrying the request's seq.
#pragma once

#include "desktop/url_worker.hpp"
#include "platform/base/error.hpp"
#include "protocol/stream.hpp"

namespace quorvel {

// Fails with "read frame", "url not utf-8", "Failed to enqueue the URL
// channel", "write set reply" or "write get reply" over the cause; failed
// clipboard tools are answered with an Error reply instead. The sending end
// is released on return, on every path.
[[nodiscard]] Status handle_request(Stream& stream, UrlSender url_sender);

}  // namespace quorvel
