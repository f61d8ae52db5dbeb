// Stream over a connected, blocking socket: recvmsg with no flags, sendmsg
// with MSG_NOSIGNAL. The socket stays owned by the caller. Its reads and
// writes repeat a call interrupted by a signal and wait for the socket only
// as long as the stream's bound or deadline allows.
//
// NOTE: a read takes in up to READ_AHEAD bytes more than it asks for, so
// that a small frame arrives with one call; the next reads of this stream
// get them first. Read the socket through one stream only, or turn
// `read_ahead` off where bytes must stay on the socket for another reader.
//
//   SocketStream stream(fd, CONNECTION_IO_TIMEOUT);  // reading and writing each bounded
//   SocketStream stream(fd, deadline);               // everything ends by `deadline`
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/base/deadline.hpp"
#include "protocol/stream.hpp"

namespace quorvel {

inline constexpr size_t READ_AHEAD = 8192;

struct SocketStream final : Stream {
  explicit SocketStream(int socket_fd) : fd(socket_fd) {}
  // All reads together may take at most `bound` from the first read, and all
  // writes at most `bound` from the first write: a peer that trickles bytes
  // or stops reading cannot hold the caller longer.
  SocketStream(int socket_fd, std::chrono::milliseconds bound) : fd(socket_fd), io_bound(bound) {}
  // Every read and write ends by `deadline`.
  SocketStream(int socket_fd, Deadline deadline) : fd(socket_fd), read_deadline(deadline), write_deadline(deadline) {}

  // A bound that runs out, here or through SO_RCVTIMEO / SO_SNDTIMEO set on
  // the socket, fails with "timed out waiting for the peer". EINTR is never
  // reported: the call is repeated.
  [[nodiscard]] Result<size_t> read_vectored(std::span<const std::span<std::byte>> parts) override;
  [[nodiscard]] Result<size_t> write_vectored(std::span<const std::span<const std::byte>> parts) override;
  // Nothing is buffered: always succeeds.
  [[nodiscard]] Status flush() override { return {}; }
  // The bytes read ahead first, then splice(2) from the socket, which moves
  // them without a copy through this process; where the socket cannot be
  // spliced, the copying path of Stream.
  [[nodiscard]] FeedResult splice_into(int pipe, size_t max, Deadline pipe_deadline) override;

  int fd;
  bool read_ahead = true;
  std::optional<std::chrono::milliseconds> io_bound;
  std::optional<Deadline> read_deadline;   // when unset, started by the first read
  std::optional<Deadline> write_deadline;  // when unset, started by the first write

 private:
  // Bytes received and not yet read: (*ahead_)[ahead_begin_, ahead_end_).
  // NOTE: on the heap: on the stack of each thread that served a connection
  // its pages would stay with that thread, idle or not.
  std::unique_ptr<std::array<std::byte, READ_AHEAD>> ahead_ =
      std::make_unique_for_overwrite<std::array<std::byte, READ_AHEAD>>();
  size_t ahead_begin_ = 0;
  size_t ahead_end_ = 0;
  bool splice_refused_ = false;  // the socket refused splice (EINVAL): copy instead
};

}  // namespace quorvel
