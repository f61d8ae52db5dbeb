/*
 * Writes units of bytes to a descriptor under a deadline, without letting one unit start inside
 * another. What a write leaves over waits in unsent_, and write_unit flushes that before it begins
 * the next unit. The mode, which standard_error picks by what descriptor 2 is, decides whether a
 * write is tried first or poll is asked first.
 */
#include "platform/sys/bounded_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/bytes.hpp"
#include "platform/sys/eintr.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/open_file.hpp"

namespace quorvel {
namespace {

[[nodiscard]] Result<size_t> write_at_once(int fd, OutputMode mode, std::span<const std::byte> bytes) {
  if (mode == OutputMode::NonBlocking) return write_some(fd, bytes);
  // MSG_DONTWAIT holds for this call only, so the socket's shared flags stay untouched;
  // MSG_NOSIGNAL gives EPIPE instead of SIGPIPE.
  const ssize_t n = retry_on_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n < 0) return fail(Error::from_syscall("send"));
  return static_cast<size_t>(n);
}

}  // namespace

Result<size_t> write_some_within(int fd, OutputMode mode, std::span<const std::byte> bytes, Deadline deadline) {
  if (mode == OutputMode::Blocking) {
    // The wait comes first because a blocking write keeps no deadline of its own.
    QV_TRY(wait_ready(fd, POLLOUT, deadline));
    return write_some(fd, bytes);
  }
  for (;;) {
    Result<size_t> written = write_at_once(fd, mode, bytes);
    if (written || !(written.error().is_os(EAGAIN) || written.error().is_os(EWOULDBLOCK))) {
      return written;
    }
    QV_TRY(wait_ready(fd, POLLOUT, deadline));
  }
}

BoundedOutput BoundedOutput::standard_error() {
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) == 0) {
    if (S_ISSOCK(status.st_mode)) return BoundedOutput(STDERR_FILENO, OutputMode::Send);
    if (S_ISFIFO(status.st_mode)) {
      // NOTE: opening the pipe anew gives an open file of our own, so its
      // O_NONBLOCK does not reach the tools, which inherit descriptor 2.
      if (Result<UniqueFd> own = open_file("/proc/self/fd/2", O_WRONLY | O_NONBLOCK)) {
        BoundedOutput output(own->get(), OutputMode::NonBlocking);
        output.owned_ = std::move(*own);
        return output;
      }
    }
  }
  return BoundedOutput(STDERR_FILENO, OutputMode::Blocking);
}

UnitFate BoundedOutput::write_unit(std::span<const std::byte> unit, Deadline deadline) {
  const Result<bool> earlier_done = flush(deadline);
  if (!earlier_done) return UnitFate::Failed;
  if (!*earlier_done) return UnitFate::TimedOut;
  const Result<size_t> first = write_some_within(fd_, mode_, unit, deadline);
  // No byte of this unit has gone out yet, so it is missing whole, not cut.
  if (!first) return first.error().is_os(ETIMEDOUT) ? UnitFate::TimedOut : UnitFate::Failed;
  unsent_.assign(as_text(unit.subspan(*first)));
  // A timed-out flush returns false, which is still a value, so the unit counts as Written: with
  // 60 of 100 bytes sent, the other 40 stay in unsent_ for the next flush.
  return flush(deadline) ? UnitFate::Written : UnitFate::Failed;
}

Result<bool> BoundedOutput::flush(Deadline deadline) {
  while (!unsent_.empty()) {
    Result<size_t> written = write_some_within(fd_, mode_, as_bytes(unsent_), deadline);
    if (!written && written.error().is_os(ETIMEDOUT)) return false;
    if (!written) {
      // The reader is gone: the rest has nowhere to go.
      unsent_.clear();
      return fail(std::move(written).error());
    }
    unsent_.erase(0, *written);
  }
  return true;
}

}  // namespace quorvel
