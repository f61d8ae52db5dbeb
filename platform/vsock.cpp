/*
 * Serves vsock streams: vsock_listen binds a listening socket, vsock_accept takes connections off
 * it together with the peer's CID, and set_io_timeout can then bound the reads and writes on an
 * accepted stream.
 */
#include "platform/vsock.hpp"

#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/eintr.hpp"
#include "platform/str_cat.hpp"

namespace quorvel {

std::string to_string(VsockAddress address) {
  return str_cat("cid: ", address.cid, " port: ", address.port);
}

Result<uint32_t> vsock_local_cid() {
  UniqueFd device(retry_on_eintr([] { return ::open("/dev/vsock", O_RDONLY | O_CLOEXEC); }));
  if (!device) return fail(Error::last_os_error());
  uint32_t cid = 0;
  if (::ioctl(device.get(), IOCTL_VM_SOCKETS_GET_LOCAL_CID, &cid) < 0) {
    return fail(Error::last_os_error());
  }
  return cid;
}

Result<UniqueFd> vsock_listen(VsockAddress address, int backlog) {
  UniqueFd listener(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(Error::last_os_error());
  sockaddr_vm vm{};
  vm.svm_family = AF_VSOCK;
  vm.svm_cid = address.cid;
  vm.svm_port = address.port;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&vm), sizeof vm) < 0) {
    // The error is built before listener goes out of scope, so closing the descriptor cannot
    // overwrite errno first.
    return fail(Error::last_os_error());
  }
  if (::listen(listener.get(), backlog) < 0) return fail(Error::last_os_error());
  return listener;
}

Result<AcceptedStream> vsock_accept(int listener) {
  sockaddr_vm peer{};
  socklen_t length = sizeof peer;
  // A signal that interrupts the wait starts accept4 again rather than ending it.
  UniqueFd stream(retry_on_eintr([&] {
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  }));
  if (!stream) return fail(Error::last_os_error());
  // The CID comes from the address that accept4 filled in, not from anything the peer sent on the
  // stream.
  return AcceptedStream{std::move(stream), peer.svm_cid};
}

Status set_io_timeout(int socket_fd, int seconds) {
  const timeval bound{.tv_sec = seconds, .tv_usec = 0};
  // The limit holds for each call, not for a transfer: with 5, three receives in a row may wait
  // almost 15 s in all.
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(socket_fd, SOL_SOCKET, option, &bound, sizeof bound) < 0) {
      return fail(Error::last_os_error());
    }
  }
  return {};
}

}  // namespace quorvel
