// Stream over a connected, blocking socket: recv with no flags, send with
// MSG_NOSIGNAL. The socket stays owned by the caller.
#pragma once

#include "protocol/stream.hpp"

namespace quorvel {

struct SocketStream final : Stream {
  explicit SocketStream(int socket_fd) : fd(socket_fd) {}

  // A receive or send time bound set on the socket (SO_RCVTIMEO, SO_SNDTIMEO)
  // that runs out fails with "timed out waiting for the peer".
  Result<size_t> read(std::span<std::byte> buffer) override;
  Result<size_t> write(std::span<const std::byte> bytes) override;
  // Nothing is buffered: always succeeds.
  Status flush() override { return {}; }

  int fd;
};

}  // namespace quorvel
