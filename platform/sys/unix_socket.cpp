/*
 * Opens sockets and connects them. A Unix connection takes its address from unix_address and its
 * descriptor from open_socket, then goes through connect_unix, which only casts the address for
 * connect_socket.
 */
#include "platform/sys/unix_socket.hpp"

#include "platform/base/str_cat.hpp"

namespace quorvel {

Result<UniqueFd> open_socket(int family, int type) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_syscall("socket"));
  return fd;
}

Result<sockaddr_un> unix_address(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, to keep a byte for the NUL: with a sun_path of 108 bytes, 107 is the
  // longest path.
  if (path.size() >= sizeof address.sun_path) {
    return fail(str_cat("socket path too long: ", path.size(), " > ", sizeof address.sun_path - 1));
  }
  // copy writes no NUL; the zeroed address supplies it.
  path.copy(address.sun_path, path.size());
  return address;
}

Status connect_socket(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) < 0) return fail(Error::from_syscall("connect"));
  return {};
}

Status connect_unix(int fd, const sockaddr_un& address) {
  return connect_socket(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace quorvel
