#include "platform/sys/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sys/eintr.hpp"

namespace quorvel {
namespace {

// The most one read of read_some_kept takes in: a pipe's usual size.
constexpr size_t MAX_READ_STEP = 64 * 1024;
// The least that read_some_kept grows a vector without room by.
constexpr size_t MIN_READ_STEP = 4096;

}  // namespace

Result<size_t> read_some(int fd, std::span<std::byte> buffer) {
  const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return fail(Error::from_syscall("read"));
  return static_cast<size_t>(n);
}

Result<size_t> write_some(int fd, std::span<const std::byte> bytes) {
  const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
  if (n < 0) return fail(Error::from_syscall("write"));
  return static_cast<size_t>(n);
}

Result<size_t> splice_some(int from, int to, size_t max) {
  const ssize_t n =
      retry_on_eintr([&] { return ::splice(from, nullptr, to, nullptr, max, SPLICE_F_NONBLOCK | SPLICE_F_MOVE); });
  if (n < 0) return fail(Error::from_syscall("splice"));
  return static_cast<size_t>(n);
}

Status wait_ready(int fd, short events, Deadline deadline) {
  pollfd ready{fd, events, 0};
  if (QV_TRY(poll_until({&ready, 1}, deadline)) == 0) return fail(Error::from_syscall("poll", ETIMEDOUT));
  return {};
}

Result<int> poll_until(std::span<pollfd> fds, Deadline deadline) {
  const int ready = retry_on_eintr([&] { return ::poll(fds.data(), fds.size(), deadline.poll_timeout()); });
  if (ready < 0) return fail(Error::from_syscall("poll"));
  return ready;
}

Status write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) bytes = bytes.subspan(QV_TRY(write_some(fd, bytes)));
  return {};
}

Status read_exact(int fd, std::span<std::byte> buffer) {
  if (QV_TRY(read_full(fd, buffer)) < buffer.size()) return fail("failed to fill whole buffer");
  return {};
}

Result<size_t> read_full(int fd, std::span<std::byte> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const size_t n = QV_TRY(read_some(fd, buffer.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

Result<size_t> read_some_kept(int fd, Bytes& kept, size_t limit) {
  const size_t size = kept.size();
  const size_t room = limit - std::min(limit, size);
  const size_t spare = kept.capacity() - size;
  // A vector without room grows by as much as it holds (at least a page),
  // as it would when appended to.
  size_t step = spare > 0 ? std::min(spare, MAX_READ_STEP) : std::clamp(size, MIN_READ_STEP, MAX_READ_STEP);
  if (room > 0) {
    step = std::min(step, room);
  } else {
    // Dropped bytes need no more than one step beyond the kept ones.
    kept.reserve(size + step);
  }
  kept.resize(size + step);
  Result<size_t> n = read_some(fd, std::span(kept).subspan(size));
  kept.resize(size + std::min(n.value_or(0), room));
  return n;
}

Result<ReadToEnd> read_to_end(int fd, size_t limit) {
  ReadToEnd result{{}, 0};
  for (;;) {
    const size_t n = QV_TRY(read_some_kept(fd, result.kept, limit));
    if (n == 0) return result;
    result.total_size += n;
  }
}

}  // namespace quorvel
