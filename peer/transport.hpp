// The three ways quorvel-peer reaches the guest service: AF_VSOCK to a guest
// CID, the hybrid-vsock Unix socket of Firecracker and Cloud Hypervisor
// (a "CONNECT <port>" line first), and a plain Unix socket. Each gives a
// connected, blocking, close-on-exec socket; the connect and the handshake
// end by the deadline given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel::peer {

inline constexpr uint32_t DEFAULT_PORT = 3580;

enum class TransportKind {
  Vsock,   // AF_VSOCK to a guest CID (a host with vhost-vsock)
  Hybrid,  // the host-side Unix socket of Firecracker or Cloud Hypervisor
  Unix,    // a plain Unix socket
};

// Where one guest's service listens.
struct Endpoint {
  TransportKind kind = TransportKind::Unix;
  uint32_t cid = 0;              // Vsock only
  std::string path;              // Hybrid and Unix
  uint32_t port = DEFAULT_PORT;  // Vsock and Hybrid

  bool operator==(const Endpoint&) const = default;
};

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
