#include "tests/support/log_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel::testing {
namespace {

[[noreturn]] void setup_failed(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

UniqueFd bind_log_socket(const std::filesystem::path& path, int type) {
  UniqueFd socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!socket) setup_failed("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) setup_failed("bind");
  if (type == SOCK_STREAM && ::listen(socket.get(), 4) < 0) setup_failed("listen");
  return socket;
}

bool readable_within(int fd, int timeout_ms) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, timeout_ms) == 1;
}

}  // namespace quorvel::testing
