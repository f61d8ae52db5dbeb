// The service's end of the transport: the vsock listener on the guest's own
// CID and the accept loop, whose accept moves from worker to worker: the
// worker that accepts a connection serves it.
//
//   UniqueFd listener = QV_TRY(bind_listener());
//   serve(runtime, std::move(listener), std::move(url_sender));  // never returns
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
// After accept fails for want of descriptors or memory, the loop waits this
// long before it tries again, instead of spinning on the same failure.
inline constexpr std::chrono::milliseconds ACCEPT_RESOURCE_PAUSE{100};
// While such failures repeat, one line stands for those of this long.
inline constexpr std::chrono::seconds ACCEPT_REPEAT_LOG_INTERVAL{1};

// Listens at the local CID and VSOCK_PORT and logs the address. Fails with
// "Cannot get the local CID" or "Cannot listen the server" over the OS error.
[[nodiscard]] Result<UniqueFd> bind_listener();

// Accepts connections for ever on the runtime's workers, one at a time: a
// free worker accepts, hands the next accept on to the next free worker and
// serves its connection with its own copy of `url_sender`. At most one
// connection per worker but one is in service. Only connections from the
// host are served. The calling thread (not a worker) only waits.
// NOTE: the worker blocked in accept serves no timer meanwhile, so the
// runtime needs a worker beyond those that serve requests.
[[noreturn]] void serve(Runtime& runtime, UniqueFd listener, UrlSender url_sender);

// Serves the connection's one request, logs a failure and closes it.
void handle_connection(UniqueFd stream, UrlSender url_sender);

}  // namespace quorvel
