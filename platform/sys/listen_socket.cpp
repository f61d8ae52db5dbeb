#include "platform/sys/listen_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
// After <sys/socket.h>: it uses sockaddr and sa_family_t without declaring them.
#include <linux/vm_sockets.h>

#include <cerrno>
#include <string>

#include "platform/sys/eintr.hpp"
#include "platform/sys/unix_socket.hpp"

namespace quorvel {
namespace {

Status remove_stale_socket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0) {
    if (errno == ENOENT) return {};
    return fail(Error::from_syscall("lstat"));
  }
  if (!S_ISSOCK(info.st_mode)) return {};  // bind then fails with EADDRINUSE
  if (::unlink(path.c_str()) < 0) return fail(Error::from_syscall("unlink"));
  return {};
}

Status bind_and_listen(int fd, const sockaddr* address, socklen_t length, int backlog) {
  if (::bind(fd, address, length) < 0) return fail(Error::from_syscall("bind"));
  if (::listen(fd, backlog) < 0) return fail(Error::from_syscall("listen"));
  return {};
}

// One accept4 that gives a blocking, close-on-exec stream; EAGAIN is "none
// waiting", and ECONNABORTED (a peer gone before its turn) too.
Result<std::optional<UniqueFd>> accept_one(int listener, sockaddr* peer, socklen_t* length) {
  UniqueFd stream(retry_on_eintr([&] { return ::accept4(listener, peer, length, SOCK_CLOEXEC); }));
  if (stream) return std::optional<UniqueFd>(std::move(stream));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<UniqueFd>();
  return fail(Error::from_syscall("accept4"));
}

}  // namespace

Result<UniqueFd> unix_listen(std::string_view path, int backlog) {
  const sockaddr_un address = QV_TRY(unix_address(path));
  QV_TRY(remove_stale_socket(std::string(path)));
  UniqueFd fd = QV_TRY(open_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK));
  QV_TRY(bind_and_listen(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, backlog));
  return fd;
}

void remove_socket_file(std::string_view path) {
  // Best effort: a socket that is already gone needs no removal.
  (void)remove_stale_socket(std::string(path));
}

Result<UniqueFd> vsock_listen_any(uint32_t port, int backlog) {
  UniqueFd fd = QV_TRY(open_socket(AF_VSOCK, SOCK_STREAM | SOCK_NONBLOCK));
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_ANY;
  address.svm_port = port;
  QV_TRY(bind_and_listen(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, backlog));
  return fd;
}

Result<std::optional<UniqueFd>> accept_stream(int listener) { return accept_one(listener, nullptr, nullptr); }

Result<std::optional<VsockAccepted>> accept_vsock(int listener) {
  sockaddr_vm peer{};
  socklen_t length = sizeof peer;
  std::optional<UniqueFd> stream = QV_TRY(accept_one(listener, reinterpret_cast<sockaddr*>(&peer), &length));
  if (!stream) return std::optional<VsockAccepted>();
  return std::optional<VsockAccepted>(VsockAccepted{.stream = std::move(*stream), .peer_cid = peer.svm_cid});
}

}  // namespace quorvel
