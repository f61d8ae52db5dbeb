// Reads, writes and bounded waits on a descriptor (a file, a pipe, a
// socket), interrupted calls retried. Each failure names the call that
// failed:
//
//   QV_TRY(write_all(fd, bytes));                        // "write" on failure
//   ReadToEnd text = QV_TRY(read_to_end(fd, 64 * 1024));  // keeps at most the limit
//
// pollfd and its POLLIN and POLLOUT come with this header, for poll_until.
#pragma once

#include <poll.h>

#include <cstddef>
#include <span>

#include "platform/base/bytes.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"

namespace quorvel {

// The standard streams' descriptors.
inline constexpr int STANDARD_INPUT = 0;
inline constexpr int STANDARD_OUTPUT = 1;
inline constexpr int STANDARD_ERROR = 2;

// One read(2) or write(2), repeated only when interrupted.
[[nodiscard]] Result<size_t> read_some(int fd, std::span<std::byte> buffer);
[[nodiscard]] Result<size_t> write_some(int fd, std::span<const std::byte> bytes);

// One poll(2) of `fds`, until one is ready or `deadline` passes; returns
// how many are ready, 0 at the deadline. Fails with the OS error of poll.
[[nodiscard]] Result<int> poll_until(std::span<pollfd> fds, Deadline deadline);

// One splice(2) of up to `max` bytes from `from` into the pipe `to`, waiting
// on neither, repeated only when interrupted. Fails with EAGAIN when one of
// them is not ready, EINVAL when `from` cannot be spliced, or another OS
// error of splice.
[[nodiscard]] Result<size_t> splice_some(int from, int to, size_t max);

// Waits until `fd` is ready for `events`. Fails with ETIMEDOUT (call "poll")
// at the deadline, or with the OS error of poll.
[[nodiscard]] Status wait_ready(int fd, short events, Deadline deadline);

// Writes every byte. Fails with the OS error of write.
[[nodiscard]] Status write_all(int fd, std::span<const std::byte> bytes);

// Fills `buffer` completely. Fails with "failed to fill whole buffer" when
// the descriptor ends first, or with the OS error of read.
[[nodiscard]] Status read_exact(int fd, std::span<std::byte> buffer);

// Reads until `buffer` is full or the descriptor ends; returns the bytes
// read. Fails with the OS error of read.
[[nodiscard]] Result<size_t> read_full(int fd, std::span<std::byte> buffer);

struct ReadToEnd {
  Bytes kept;         // at most the limit
  size_t total_size;  // bytes read in all, until the end
};

// One read(2) onto the end of `kept`, of at most 64 KiB, straight into the
// vector: into the room it already has, else into a step it grows by (so
// the bytes need no buffer on the way). Once `kept` holds `limit` bytes,
// the bytes read are dropped, and the vector grows by at most one step
// for them. Returns how many were read, 0 at the end. Fails with the OS
// error of read.
[[nodiscard]] Result<size_t> read_some_kept(int fd, Bytes& kept, size_t limit);

// Reads until the end, keeping at most `limit` bytes and only counting the
// rest, so memory stays bounded whatever the descriptor holds.
[[nodiscard]] Result<ReadToEnd> read_to_end(int fd, size_t limit);

}  // namespace quorvel
