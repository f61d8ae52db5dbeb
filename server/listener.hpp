// The service's end of the transport: the vsock listener on the guest's own
// CID, and its accepting: by a free worker, which serves what it accepts, or
// while every worker is busy by the calling thread, which keeps host
// connections waiting for the next free worker.
//
//   UniqueFd listener = QV_TRY(bind_listener());
//   QV_TRY(serve(runtime, std::move(listener), std::move(url_sender)));  // returns only failed
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "desktop/url_worker.hpp"
#include "platform/base/error.hpp"
#include "platform/base/runtime.hpp"
#include "platform/sys/unique_fd.hpp"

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
// How long every worker must have been busy before the main thread accepts
// instead.
inline constexpr std::chrono::milliseconds ACCEPT_ROLE_CHECK{10};

// Listens at the local CID and VSOCK_PORT and logs the address. Fails with
// "Cannot get the local CID" or "Cannot listen the server" over the OS error.
[[nodiscard]] Result<UniqueFd> bind_listener();

// Host connections accepted while every place in service is taken that may
// wait for one; beyond them, new connections wait in the kernel's backlog.
inline constexpr size_t MAX_WAITING_CONNECTIONS = LISTEN_BACKLOG;

// Serves connections for ever: one worker per place (every worker but one)
// accepts and serves them, each with its own copy of `url_sender`, and the
// calling thread (not a worker), which does nothing else, accepts while every
// place is taken. A connection from any peer but the host is refused at
// once. A host connection accepted while every place is taken waits, oldest
// first, for the next worker that finishes one. Fails, before it serves
// any, with "Cannot listen the server" over the OS error when the threads'
// waits for connections cannot be made; never returns otherwise.
[[nodiscard]] Status serve(Runtime& runtime, UniqueFd listener, UrlSender url_sender);

// Serves the connection's one request, logs a failure and closes it.
void handle_connection(UniqueFd stream, UrlSender url_sender);

}  // namespace quorvel
