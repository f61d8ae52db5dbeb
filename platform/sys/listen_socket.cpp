/*
 * Creates listening stream sockets and accepts connections on them. Both kinds of listener go
 * through one socket, bind and listen sequence; the Unix one first clears a leftover socket from
 * its path, as bind refuses a path that exists. Accepting is layered: accept_next waits on an
 * epoll descriptor, then calls accept_waiting, which calls accept_stream and turns the errors that
 * mean no connection into an empty result.
 */
#include "platform/sys/listen_socket.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
// After <sys/socket.h>: it uses sockaddr and sa_family_t without declaring them.
#include <linux/vm_sockets.h>

#include <cerrno>
#include <string>

#include "platform/sys/eintr.hpp"
#include "platform/sys/file_status.hpp"
#include "platform/sys/file_system.hpp"
#include "platform/sys/unix_socket.hpp"

namespace quorvel {
namespace {

// The header holds its own copy of the constant; a mismatch stops the build.
static_assert(ANY_CID == VMADDR_CID_ANY);

int socket_type(Accepting accepting) {
  return accepting == Accepting::NonBlocking ? SOCK_STREAM | SOCK_NONBLOCK : SOCK_STREAM;
}

Result<UniqueFd> bound_listener(int family, Accepting accepting, const sockaddr* address, socklen_t length,
                                int backlog) {
  UniqueFd fd = QV_TRY(open_socket(family, socket_type(accepting)));
  if (::bind(fd.get(), address, length) < 0) return fail(Error::from_syscall("bind"));
  if (::listen(fd.get(), backlog) < 0) return fail(Error::from_syscall("listen"));
  return fd;
}

// Succeeds when nothing is at `path`, and leaves a file of another kind alone, so that a mistyped
// path does not cost a regular file.
Status remove_stale_socket(const std::string& path) {
  Result<FileStatus> status = link_status(path);
  if (!status) return status.error().is_os(ENOENT) ? Status() : fail(std::move(status).error());
  if (status->kind != FileKind::Socket) return {};  // bind then fails with EADDRINUSE
  return unlink_path(path);
}

}  // namespace

Result<UniqueFd> vsock_listen(VsockAddress address, int backlog, Accepting accepting) {
  const sockaddr_vm vm = to_sockaddr(address);
  return bound_listener(AF_VSOCK, accepting, reinterpret_cast<const sockaddr*>(&vm), sizeof vm, backlog);
}

Result<UniqueFd> unix_listen(std::string_view path, int backlog, Accepting accepting) {
  const sockaddr_un address = QV_TRY(unix_address(path));
  // Runs after the path was checked, so a path that unix_address refuses removes nothing.
  QV_TRY(remove_stale_socket(std::string(path)));
  return bound_listener(AF_UNIX, accepting, reinterpret_cast<const sockaddr*>(&address), sizeof address, backlog);
}

void remove_socket_file(std::string_view path) {
  // Best effort: a socket that is already gone needs no removal.
  static_cast<void>(remove_stale_socket(std::string(path)));
}

Result<AcceptedStream> accept_stream(int listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // No SOCK_NONBLOCK: the stream blocks, whatever the listener does.
  UniqueFd stream(
      retry_on_eintr([&] { return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC); }));
  if (!stream) return fail(Error::from_syscall("accept4"));
  // The storage fits either family, and only a vsock peer's address holds a CID to read.
  const uint32_t cid = peer.ss_family == AF_VSOCK ? reinterpret_cast<const sockaddr_vm&>(peer).svm_cid : 0;
  return AcceptedStream{.stream = std::move(stream), .peer_cid = cid};
}

// An empty result is no failure: the caller goes back to waiting.
Result<std::optional<AcceptedStream>> accept_waiting(int listener) {
  Result<AcceptedStream> accepted = accept_stream(listener);
  if (accepted) return std::optional<AcceptedStream>(std::move(*accepted));
  const Error& error = accepted.error();
  // ECONNABORTED: a peer gone before its turn.
  if (error.is_os(EAGAIN) || error.is_os(EWOULDBLOCK) || error.is_os(ECONNABORTED)) {
    return std::optional<AcceptedStream>();
  }
  return fail(std::move(accepted).error());
}

Result<UniqueFd> connection_waiter(int listener) {
  UniqueFd waiter(::epoll_create1(EPOLL_CLOEXEC));
  if (!waiter) return fail(Error::from_syscall("epoll_create1"));
  // NOTE: level-triggered, so that a connection that came while this
  // thread was busy is found at its next wait.
  epoll_event event{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {}};
  // The epoll descriptor watches this one listener, which has to stay open while threads wait
  // through it.
  if (::epoll_ctl(waiter.get(), EPOLL_CTL_ADD, listener, &event) < 0) return fail(Error::from_syscall("epoll_ctl"));
  return waiter;
}

// The event is not examined, as only the listener can cause one. It is no promise of a connection
// either: another thread may accept it first, so a blocking listener could hold this thread in
// accept4.
Result<std::optional<AcceptedStream>> accept_next(int waiter, int listener) {
  epoll_event event{};
  if (retry_on_eintr([&] { return ::epoll_wait(waiter, &event, 1, -1); }) < 0) {
    return fail(Error::from_syscall("epoll_wait"));
  }
  return accept_waiting(listener);
}

}  // namespace quorvel
