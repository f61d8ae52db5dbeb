#include "protocol/socket_stream.hpp"

#include <limits.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/sys/fd_io.hpp"
#include "platform/sys/socket_io.hpp"

namespace quorvel {
namespace {

// More parts than this are moved in later calls, as a short transfer.
constexpr size_t MAX_PARTS = 4;
static_assert(MAX_PARTS + 1 <= SOCKET_IO_MAX_PARTS, "a read passes the read-ahead buffer as one more part");

Error timed_out() { return Error::message("timed out waiting for the peer"); }

// Waits until the socket is ready for `events` or `deadline` passes. The
// deadline is fixed, so interruptions cannot stretch the wait.
Status wait_until_ready(int fd, short events, const Deadline& deadline) {
  if (deadline.passed()) return fail(timed_out());
  Status ready = wait_ready(fd, events, deadline);
  if (!ready && ready.error().is_os(ETIMEDOUT)) return fail(timed_out());
  return ready;
}

// The deadline of one direction, started by its first call when the stream
// has a bound per direction.
const Deadline& start_deadline(std::optional<Deadline>& deadline, std::optional<std::chrono::milliseconds> bound) {
  if (!deadline) deadline = bound ? Deadline::after(*bound) : Deadline::never();
  return *deadline;
}

// Calls `transfer` (receive_parts or send_parts) until it moves something
// or fails. Without a deadline the call blocks in the kernel; with one it
// does not wait there, and the waiting is done by poll.
template <typename Transfer>
Result<size_t> transfer_by_deadline(int fd, short events, const Deadline& deadline, Transfer transfer) {
  const SocketWait wait = deadline.is_never() ? SocketWait::Block : SocketWait::DontWait;
  for (;;) {
    Result<size_t> n = transfer(wait);
    if (n || !(n.error().is_os(EAGAIN) || n.error().is_os(EWOULDBLOCK))) return n;
    if (deadline.is_never()) return fail(timed_out());  // SO_RCVTIMEO or SO_SNDTIMEO ran out
    QV_TRY(wait_until_ready(fd, events, deadline));
  }
}

// Copies from the front of `from` into `parts`; returns the bytes copied.
size_t copy_into(std::span<const std::span<std::byte>> parts, std::span<const std::byte> from) {
  size_t copied = 0;
  for (std::span<std::byte> part : parts) {
    const size_t n = std::min(part.size(), from.size() - copied);
    std::copy_n(from.begin() + static_cast<ptrdiff_t>(copied), n, part.begin());
    copied += n;
    if (n < part.size()) break;
  }
  return copied;
}

}  // namespace

Result<size_t> SocketStream::read_vectored(std::span<const std::span<std::byte>> parts) {
  if (ahead_begin_ < ahead_end_) {
    const std::span<const std::byte> held(ahead_->data() + ahead_begin_, ahead_end_ - ahead_begin_);
    const size_t copied = copy_into(parts, held);
    ahead_begin_ += copied;
    return copied;
  }
  std::array<std::span<std::byte>, MAX_PARTS + 1> into;
  const size_t count = std::min(parts.size(), MAX_PARTS);
  std::copy_n(parts.begin(), count, into.begin());
  size_t wanted = 0;
  for (size_t i = 0; i < count; ++i) wanted += into[i].size();
  if (wanted == 0) return size_t{0};
  if (read_ahead) into[count] = *ahead_;
  const std::span<const std::span<std::byte>> all(into.data(), read_ahead ? count + 1 : count);
  const size_t n = QV_TRY(transfer_by_deadline(fd, POLLIN, start_deadline(read_deadline, io_bound),
                                               [&](SocketWait wait) { return receive_parts(fd, all, wait); }));
  ahead_begin_ = 0;
  ahead_end_ = n > wanted ? n - wanted : 0;
  return std::min(n, wanted);
}

Result<size_t> SocketStream::write_vectored(std::span<const std::span<const std::byte>> parts) {
  const std::span<const std::span<const std::byte>> sent = parts.first(std::min(parts.size(), MAX_PARTS));
  return transfer_by_deadline(fd, POLLOUT, start_deadline(write_deadline, io_bound),
                              [&](SocketWait wait) { return send_parts(fd, sent, wait); });
}

FeedResult SocketStream::splice_into(int pipe, size_t max, Deadline pipe_deadline) {
  auto pipe_failed = [](Error error) { return std::unexpected(FeedError{FeedError::End::Pipe, std::move(error)}); };
  if (Status room = wait_ready(pipe, POLLOUT, pipe_deadline); !room) return pipe_failed(std::move(room).error());
  if (ahead_begin_ < ahead_end_) {
    // NOTE: no more than PIPE_BUF, which a pipe that polls writable takes at once.
    const size_t n = std::min({max, ahead_end_ - ahead_begin_, size_t{PIPE_BUF}});
    if (Status written = write_all(pipe, std::span(*ahead_).subspan(ahead_begin_, n)); !written) {
      return pipe_failed(std::move(written).error());
    }
    ahead_begin_ += n;
    return n;
  }
  if (splice_refused_) return Stream::splice_into(pipe, max, pipe_deadline);
  const Deadline& reading = start_deadline(read_deadline, io_bound);
  for (;;) {
    // NOTE: a socket with no splice of its own is read by a plain blocking
    // read, which only a socket that polls readable keeps from waiting.
    if (Status data = wait_until_ready(fd, POLLIN, reading); !data) {
      return std::unexpected(FeedError{FeedError::End::Stream, std::move(data).error()});
    }
    Result<size_t> moved = splice_some(fd, pipe, max);
    if (moved) return *moved;
    if (moved.error().is_os(EINVAL)) {
      splice_refused_ = true;
      return Stream::splice_into(pipe, max, pipe_deadline);
    }
    if (moved.error().is_os(EPIPE)) return pipe_failed(std::move(moved).error());
    if (!moved.error().is_os(EAGAIN)) {
      return std::unexpected(FeedError{FeedError::End::Stream, std::move(moved).error()});
    }
    if (Status room = wait_ready(pipe, POLLOUT, pipe_deadline); !room) return pipe_failed(std::move(room).error());
  }
}

}  // namespace quorvel
