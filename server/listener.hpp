// The service's end of the transport: the vsock listener on the guest's own
// CID, the accept loop on the main thread, and one task per connection.
#pragma once

#include <chrono>
#include <cstdint>

#include "desktop/url_worker.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/unique_fd.hpp"

namespace quorvel {

inline constexpr uint32_t VSOCK_PORT = 3580;
inline constexpr int LISTEN_BACKLOG = 128;
// How long a connection may take to deliver its request, and to take its
// reply, so that no peer can keep a worker thread waiting.
inline constexpr std::chrono::seconds CONNECTION_IO_TIMEOUT{10};

// Listens at the local CID and VSOCK_PORT and logs the address. Fails with
// "Cannot get the local CID" or "Cannot listen the server" over the OS error.
[[nodiscard]] Result<UniqueFd> bind_listener();

// Starts the URL worker and accepts connections for ever, one task each.
// Only connections from the host are served.
[[noreturn]] void serve(Runtime& runtime, UniqueFd listener);

// Serves the connection's one request, logs a failure and closes it.
void handle_connection(UniqueFd stream, UrlSender url_sender);

}  // namespace quorvel
