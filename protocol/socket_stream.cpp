#include "protocol/socket_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace quorvel {
namespace {

// NOTE: EINTR is passed up unchanged: the codec repeats interrupted calls.
Error socket_error() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::message("timed out waiting for the peer");
  return Error::last_os_error();
}

}  // namespace

Result<size_t> SocketStream::read(std::span<std::byte> buffer) {
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return fail(socket_error());
  return static_cast<size_t>(n);
}

Result<size_t> SocketStream::write(std::span<const std::byte> bytes) {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(socket_error());
  return static_cast<size_t>(n);
}

}  // namespace quorvel
