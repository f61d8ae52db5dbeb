// The three ways quorvel-peer reaches the guest service: AF_VSOCK to a guest
// CID, the hybrid-vsock Unix socket of Firecracker and Cloud Hypervisor
// (a "CONNECT <port>" line first), and a plain Unix socket. Each gives a
// connected, blocking, close-on-exec socket; the connect and the handshake
// end by the deadline given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "peer/options.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel::peer {

// The hybrid handshake reply ("OK <host port>\n") is read byte by byte, at
// most this many bytes, so a misbehaving socket cannot make the peer buffer
// without bound or swallow the first bytes of the reply frame.
inline constexpr size_t HANDSHAKE_LINE_MAX = 64;

// "vsock cid 3 port 3580", "hybrid vsock /run/fc.sock port 3580",
// "unix socket /tmp/quorvel.sock".
[[nodiscard]] std::string describe(const Endpoint& endpoint);

// Connects to `endpoint`, and for Hybrid completes the handshake. Fails with
// "cannot connect to " + describe(endpoint) over the OS error, or for Hybrid
// with "handshake refused: " + what the other side answered.
[[nodiscard]] Result<UniqueFd> connect_endpoint(const Endpoint& endpoint, const Deadline& deadline);

}  // namespace quorvel::peer
