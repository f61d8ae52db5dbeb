// Vectored transfers on a connected socket, for streams that move a frame in
// a few parts at once: recvmsg and sendmsg of up to SOCKET_IO_MAX_PARTS
// buffers, retried when a signal interrupts them.
//
//   const size_t n = QV_TRY(receive_parts(fd, parts, SocketWait::Block));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.hpp"

namespace quorvel {

// Parts beyond this many are not passed in one call.
inline constexpr size_t SOCKET_IO_MAX_PARTS = 8;

enum class SocketWait : uint8_t {
  Block,     // wait in the kernel (bounded only by the socket's own timeouts)
  DontWait,  // MSG_DONTWAIT: fail with EAGAIN when nothing can move now
};

// recvmsg(2) into the first SOCKET_IO_MAX_PARTS of `parts`; 0 at the end of
// the stream. Fails with the OS error of recvmsg.
[[nodiscard]] Result<size_t> receive_parts(int fd, std::span<const std::span<std::byte>> parts, SocketWait wait);

// sendmsg(2) of the first SOCKET_IO_MAX_PARTS of `parts`, with MSG_NOSIGNAL:
// a peer that is gone fails it with EPIPE rather than raising SIGPIPE.
// Fails with the OS error of sendmsg.
[[nodiscard]] Result<size_t> send_parts(int fd, std::span<const std::span<const std::byte>> parts, SocketWait wait);

}  // namespace quorvel
