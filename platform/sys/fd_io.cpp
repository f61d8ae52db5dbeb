#include "platform/sys/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/sys/eintr.hpp"

namespace quorvel {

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

Result<ReadToEnd> read_to_end(int fd, size_t limit) {
  ReadToEnd result{{}, 0};
  std::array<std::byte, 16384> buffer;
  for (;;) {
    const size_t n = QV_TRY(read_some(fd, buffer));
    if (n == 0) return result;
    const size_t room = limit - std::min(limit, result.kept.size());
    result.kept.insert(result.kept.end(), buffer.begin(), buffer.begin() + std::min(n, room));
    result.total_size += n;
  }
}

}  // namespace quorvel
