/*
 * Moves several buffers in one system call by describing them in an iovec array on the stack. Both
 * directions return the byte count of a single successful call, which may be less than the parts
 * hold, so the caller has to advance its parts and call again.
 */
#include "platform/sys/socket_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

#include "platform/sys/eintr.hpp"

namespace quorvel {
namespace {

// Describes the leading parts and returns how many: of 10 parts, 8 are described. Entries past
// that count stay uninitialized, so msg_iovlen must be this result.
template <typename Byte>
size_t fill_vectors(std::span<const std::span<Byte>> parts, std::array<iovec, SOCKET_IO_MAX_PARTS>& vectors) {
  const size_t count = std::min(parts.size(), SOCKET_IO_MAX_PARTS);
  // NOTE: sendmsg does not write through iov_base; the cast only fits its type.
  for (size_t i = 0; i < count; ++i) vectors[i] = {const_cast<std::byte*>(parts[i].data()), parts[i].size()};
  return count;
}

// Block adds no flag, so a descriptor already in non-blocking mode still does not wait.
int flags_of(SocketWait wait) { return wait == SocketWait::DontWait ? MSG_DONTWAIT : 0; }

}  // namespace

Result<size_t> receive_parts(int fd, std::span<const std::span<std::byte>> parts, SocketWait wait) {
  std::array<iovec, SOCKET_IO_MAX_PARTS> vectors;
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = fill_vectors(parts, vectors);
  const ssize_t n = retry_on_eintr([&] { return ::recvmsg(fd, &message, flags_of(wait)); });
  if (n < 0) return fail(Error::from_syscall("recvmsg"));
  // Parts without any room also give 0, so 0 marks the end of the stream only when there was space
  // to fill.
  return static_cast<size_t>(n);
}

Result<size_t> send_parts(int fd, std::span<const std::span<const std::byte>> parts, SocketWait wait) {
  std::array<iovec, SOCKET_IO_MAX_PARTS> vectors;
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = fill_vectors(parts, vectors);
  const ssize_t n = retry_on_eintr([&] { return ::sendmsg(fd, &message, flags_of(wait) | MSG_NOSIGNAL); });
  if (n < 0) return fail(Error::from_syscall("sendmsg"));
  return static_cast<size_t>(n);
}

}  // namespace quorvel
