/*
 * Connects vsock streams with bounded waits and asks the device for the local CID. vsock_connect
 * opens the socket, sets its send and receive timeouts, shortens the connect timeout and only then
 * connects, since a bound set later would not limit that connect.
 */
#include "platform/sys/vsock.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
// After <sys/socket.h>: it uses sockaddr and sa_family_t without declaring them.
#include <linux/vm_sockets.h>

#include "platform/base/str_cat.hpp"
#include "platform/sys/open_file.hpp"
#include "platform/sys/unix_socket.hpp"

namespace quorvel {
namespace {

// NOTE: a vsock connect waits on a timeout of its own (2 s unless set), not
// on SO_SNDTIMEO; it is shortened to `seconds` when that is less.
Status bound_connect(int fd, int seconds) {
  timeval timeout{};
  socklen_t length = sizeof timeout;
  if (::getsockopt(fd, AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT, &timeout, &length) < 0) {
    return fail(Error::from_syscall("getsockopt"));
  }
  // A timeout already at or below the bound stays. From 2 s, a bound of 5 or 2 changes nothing and
  // a bound of 1 sets 1 s; 2.5 s against a bound of 2 is shortened, which is why tv_usec counts.
  if (timeout.tv_sec < seconds || (timeout.tv_sec == seconds && timeout.tv_usec == 0)) return {};
  timeout = {.tv_sec = seconds, .tv_usec = 0};
  if (::setsockopt(fd, AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT, &timeout, sizeof timeout) < 0) {
    return fail(Error::from_syscall("setsockopt"));
  }
  return {};
}

}  // namespace

std::string to_string(VsockAddress address) { return str_cat("cid: ", address.cid, " port: ", address.port); }

Result<uint32_t> vsock_local_cid() {
  const UniqueFd device = QV_TRY(open_file("/dev/vsock", O_RDONLY));
  uint32_t cid = 0;
  if (::ioctl(device.get(), IOCTL_VM_SOCKETS_GET_LOCAL_CID, &cid) < 0) {
    return fail(Error::from_syscall("ioctl"));
  }
  return cid;
}

sockaddr_vm to_sockaddr(VsockAddress address) {
  sockaddr_vm vm{};
  vm.svm_family = AF_VSOCK;
  vm.svm_cid = address.cid;
  vm.svm_port = address.port;
  return vm;
}

Result<UniqueFd> vsock_connect(VsockAddress address, int io_timeout_seconds) {
  UniqueFd fd = QV_TRY(open_socket(AF_VSOCK, SOCK_STREAM));
  QV_TRY(set_io_timeout(fd.get(), io_timeout_seconds));
  QV_TRY(bound_connect(fd.get(), io_timeout_seconds));
  const sockaddr_vm vm = to_sockaddr(address);
  // On failure here or above, fd closes its descriptor as it goes out of scope.
  QV_TRY(connect_socket(fd.get(), reinterpret_cast<const sockaddr*>(&vm), sizeof vm));
  return fd;
}

Status set_io_timeout(int socket_fd, int seconds) {
  // To the kernel a zero timeout means to wait without limit, so only a positive `seconds` bounds
  // anything.
  const timeval bound{.tv_sec = seconds, .tv_usec = 0};
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(socket_fd, SOL_SOCKET, option, &bound, sizeof bound) < 0) {
      return fail(Error::from_syscall("setsockopt"));
    }
  }
  return {};
}

}  // namespace quorvel
