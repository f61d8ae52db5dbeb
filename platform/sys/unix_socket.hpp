// Sockets and Unix-domain addresses. Every socket is close-on-exec; each
// failure names the call that failed.
//
//   const sockaddr_un address = QV_TRY(unix_address("/dev/log"));
//   UniqueFd fd = QV_TRY(open_socket(AF_UNIX, SOCK_DGRAM));
//   QV_TRY(connect_unix(fd.get(), address));
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

// A close-on-exec socket of `family` and `type`. Fails with the OS error of
// socket.
[[nodiscard]] Result<UniqueFd> open_socket(int family, int type);

// The address of the Unix socket at `path`. Fails with "socket path too
// long: N > M" when the path does not fit.
[[nodiscard]] Result<sockaddr_un> unix_address(std::string_view path);

// NOTE: connect is not repeated on EINTR: the attempt goes on in the kernel
// and a second call would fail with EALREADY.
// Connects `fd` to `address`. Fails with the OS error of connect.
[[nodiscard]] Status connect_socket(int fd, const sockaddr* address, socklen_t length);
[[nodiscard]] Status connect_unix(int fd, const sockaddr_un& address);

}  // namespace quorvel
