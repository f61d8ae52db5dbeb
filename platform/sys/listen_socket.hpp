// Listening stream sockets, vsock and Unix, and the connections accepted on
// them: the service's vsock listener, on which several threads wait, and
// sync's notification listeners (vsock, or a Unix socket at a path for the
// Firecracker and Cloud Hypervisor routing of guest-initiated vsock), which
// it polls. Every descriptor is close-on-exec; accepted streams are
// blocking.
//
//   UniqueFd listener = QV_TRY(vsock_listen({cid, 3580}, 16, Accepting::NonBlocking));
//   UniqueFd waiter = QV_TRY(connection_waiter(listener.get()));  // one per thread
//   std::optional<AcceptedStream> next = QV_TRY(accept_next(waiter.get(), listener.get()));  // waits
//   UniqueFd polled = QV_TRY(unix_listen("/run/fc.sock_3581", 16, Accepting::NonBlocking));
//   std::optional<AcceptedStream> waiting = QV_TRY(accept_waiting(polled.get()));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"
#include "platform/sys/vsock.hpp"

namespace quorvel {

inline constexpr uint32_t ANY_CID = 0xFFFFFFFF;  // VMADDR_CID_ANY: every local CID

// Whether accepting on a listener waits for a connection.
enum class Accepting : uint8_t { Blocking, NonBlocking };

// A stream socket bound to `address` and listening. Fails with the OS
// error of socket, bind or listen.
[[nodiscard]] Result<UniqueFd> vsock_listen(VsockAddress address, int backlog, Accepting accepting);

// A stream socket bound to `path` and listening. A socket left at `path` by
// an earlier run is removed first; any other file there makes the bind fail.
// Fails with the path's length message or the OS error of lstat, unlink,
// socket, bind or listen.
[[nodiscard]] Result<UniqueFd> unix_listen(std::string_view path, int backlog, Accepting accepting);

// Removes the socket at `path` again; best effort, for a clean stop.
void remove_socket_file(std::string_view path);

struct AcceptedStream {
  UniqueFd stream;
  uint32_t peer_cid = 0;  // the CID it came from on a vsock listener; 0 on a Unix one
};

// The next connection on `listener`, waited for on a blocking listener.
// Fails with the OS error of accept4 (EAGAIN on a non-blocking listener
// with none waiting).
[[nodiscard]] Result<AcceptedStream> accept_stream(int listener);

// The connection waiting on a non-blocking `listener`, or nothing when none
// is (or the one that was went away before its turn). Fails with the OS
// error of accept4.
[[nodiscard]] Result<std::optional<AcceptedStream>> accept_waiting(int listener);

// A thread's own wait for connections on the non-blocking `listener`: of the
// threads that wait through waiters of their own on one listener, a
// connection wakes one, where a vsock listener wakes every thread that waits
// in accept. Fails with the OS error of epoll_create1 or epoll_ctl.
[[nodiscard]] Result<UniqueFd> connection_waiter(int listener);

// Waits through `waiter` for a connection on its `listener`, then accepts it
// as accept_waiting does: nothing when another thread took it first.
// Fails with the OS error of epoll_wait or accept4.
[[nodiscard]] Result<std::optional<AcceptedStream>> accept_next(int waiter, int listener);

}  // namespace quorvel
