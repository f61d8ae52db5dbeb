// AF_VSOCK stream sockets: the guest's own CID, addresses and the host
// side's connect (listening is listen_socket.hpp's). Every descriptor is
// close-on-exec and blocking.
#pragma once

#include <sys/socket.h>
// After <sys/socket.h>: it uses sockaddr and sa_family_t without declaring them.
#include <linux/vm_sockets.h>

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

// The socket address of `address`, for bind or connect.
[[nodiscard]] sockaddr_vm to_sockaddr(VsockAddress address);

// A stream socket connected to `address`, its sends and receives each bounded
// by `io_timeout_seconds`, and the connect too (by the kernel's own connect
// timeout when that is shorter). Fails with the OS error of socket,
// getsockopt, setsockopt or connect.
[[nodiscard]] Result<UniqueFd> vsock_connect(VsockAddress address, int io_timeout_seconds);

// Bounds every later send and receive on `socket_fd` by `seconds`.
[[nodiscard]] Status set_io_timeout(int socket_fd, int seconds);

}  // namespace quorvel
