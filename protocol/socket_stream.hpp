// Stream over a connected, blocking socket: recv with no flags, send with
// MSG_NOSIGNAL. The socket stays owned by the caller.
//
//   SocketStream stream(fd, CONNECTION_IO_TIMEOUT);  // reading and writing each bounded
#pragma once

#include <chrono>
#include <optional>

#include "protocol/stream.hpp"

namespace quorvel {

struct SocketStream final : Stream {
  using Clock = std::chrono::steady_clock;

  explicit SocketStream(int socket_fd) : fd(socket_fd) {}
  // All reads together may take at most `bound` from the first read, and all
  // writes at most `bound` from the first write: a peer that trickles bytes
  // or stops reading cannot hold the caller longer.
  SocketStream(int socket_fd, std::chrono::milliseconds bound) : fd(socket_fd), io_bound(bound) {}

  // A bound that runs out, here or through SO_RCVTIMEO / SO_SNDTIMEO set on
  // the socket, fails with "timed out waiting for the peer".
  Result<size_t> read(std::span<std::byte> buffer) override;
  Result<size_t> write(std::span<const std::byte> bytes) override;
  // Nothing is buffered: always succeeds.
  Status flush() override { return {}; }

  int fd;
  std::optional<std::chrono::milliseconds> io_bound;
  std::optional<Clock::time_point> read_deadline;   // set by the first read
  std::optional<Clock::time_point> write_deadline;  // set by the first write
};

}  // namespace quorvel
