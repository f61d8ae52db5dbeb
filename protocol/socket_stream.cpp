#include "protocol/socket_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quorvel {
namespace {

Error timed_out() { return Error::message("timed out waiting for the peer"); }

// NOTE: EINTR is passed up unchanged: the codec repeats interrupted calls.
Error socket_error() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return timed_out();
  return Error::last_os_error();
}

// Waits until the socket is ready for `events`. The deadline is fixed, so
// interruptions cannot stretch the wait.
Status wait_ready(int fd, short events, SocketStream::Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SocketStream::Clock::now());
    if (left.count() <= 0) return fail(timed_out());
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(Error::last_os_error());
  }
}

// Calls `transfer` (a non-waiting recv or send) each time the socket is
// ready, until it moves something, fails, or the deadline passes.
template <typename Transfer>
Result<size_t> bounded(int fd, short events, std::optional<SocketStream::Clock::time_point>& deadline,
                       std::chrono::milliseconds bound, Transfer transfer) {
  if (!deadline) deadline = SocketStream::Clock::now() + bound;
  for (;;) {
    QV_TRY(wait_ready(fd, events, *deadline));
    const ssize_t n = transfer();
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::last_os_error());
  }
}

}  // namespace

Result<size_t> SocketStream::read(std::span<std::byte> buffer) {
  if (io_bound) {
    return bounded(fd, POLLIN, read_deadline, *io_bound,
                   [&] { return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT); });
  }
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return fail(socket_error());
  return static_cast<size_t>(n);
}

Result<size_t> SocketStream::write(std::span<const std::byte> bytes) {
  if (io_bound) {
    return bounded(fd, POLLOUT, write_deadline, *io_bound,
                   [&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  }
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(socket_error());
  return static_cast<size_t>(n);
}

}  // namespace quorvel
