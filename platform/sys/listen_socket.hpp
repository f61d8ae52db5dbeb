// Listening sockets of the host side, where connections come from the
// guest: a Unix socket at a path (the Firecracker and Cloud Hypervisor
// routing of guest-initiated vsock, or a plain Unix socket), and accepting
// from a vsock listener with the peer's CID, for the caller to check. Every descriptor
// is close-on-exec; listeners are non-blocking, accepted streams blocking.
//
//   UniqueFd listener = QV_TRY(unix_listen("/run/fc.sock_3581", 16));
//   std::optional<UniqueFd> stream = QV_TRY(accept_stream(listener.get()));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

// A stream socket bound to `path` and listening. A socket left at `path` by
// an earlier run is removed first; any other file there makes the bind fail.
// Fails with the path's length message or the OS error of lstat, unlink,
// socket, bind or listen.
[[nodiscard]] Result<UniqueFd> unix_listen(std::string_view path, int backlog);

// Removes the socket at `path` again; best effort, for a clean stop.
void remove_socket_file(std::string_view path);

// A non-blocking AF_VSOCK stream listener on `port` of any local CID. Fails
// with the OS error of socket, bind or listen.
[[nodiscard]] Result<UniqueFd> vsock_listen_any(uint32_t port, int backlog);

// The next connection waiting on `listener`, or nothing when none is.
// Fails with the OS error of accept4.
[[nodiscard]] Result<std::optional<UniqueFd>> accept_stream(int listener);

struct VsockAccepted {
  UniqueFd stream;
  uint32_t peer_cid = 0;
};

// As accept_stream for a vsock listener, with the CID the connection came
// from. Nothing when no connection is waiting.
[[nodiscard]] Result<std::optional<VsockAccepted>> accept_vsock(int listener);

}  // namespace quorvel
