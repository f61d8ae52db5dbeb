// AF_VSOCK stream sockets: the guest's own CID, a listener, accept with the
// peer's CID, and the host side's connect. Every descriptor is close-on-exec and blocking.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

inline constexpr uint32_t HOST_CID = 2;  // VMADDR_CID_HOST

struct VsockAddress {
  uint32_t cid;
  uint32_t port;
};

// "cid: 3 port: 3580"
[[nodiscard]] std::string to_string(VsockAddress address);

// The local CID reported by "/dev/vsock" (IOCTL_VM_SOCKETS_GET_LOCAL_CID).
// Fails with the OS error of the open or the request.
[[nodiscard]] Result<uint32_t> vsock_local_cid();

// A stream socket bound to `address` and listening; closed again on failure.
[[nodiscard]] Result<UniqueFd> vsock_listen(VsockAddress address, int backlog);

struct AcceptedStream {
  UniqueFd stream;
  uint32_t peer_cid;
};

// A stream socket connected to `address`, its sends and receives each bounded
// by `io_timeout_seconds`, and the connect too (by the kernel's own connect
// timeout when that is shorter). Fails with the OS error of socket,
// getsockopt, setsockopt or connect.
[[nodiscard]] Result<UniqueFd> vsock_connect(VsockAddress address, int io_timeout_seconds);

// Blocks until a connection arrives. Fails with the OS error of accept4.
[[nodiscard]] Result<AcceptedStream> vsock_accept(int listener);

// Bounds every later send and receive on `socket_fd` by `seconds`.
[[nodiscard]] Status set_io_timeout(int socket_fd, int seconds);

}  // namespace quorvel
