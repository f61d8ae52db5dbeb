// The byte stream that frames travel on: read up to n, write up to n, flush.
// A stream moves several parts in one call; one buffer is the case of one
// part. A socket and an in-memory test stream both provide it. The loops
// below move whole buffers over any stream:
//
//   std::array<std::span<const std::byte>, 2> parts = {header, body};
//   QV_TRY(write_all(stream, parts));  // one call when the stream takes it all
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"

namespace quorvel {

// Which end stopped a move of stream bytes into a pipe, and why.
struct FeedError {
  enum class End : uint8_t { Stream, Pipe };
  End end;
  Error error;
  size_t consumed = 0;  // bytes taken off the stream before it stopped (by move_exact_into_pipe)
};
using FeedResult = std::expected<size_t, FeedError>;

using ReadParts = std::span<std::span<std::byte>>;
using WriteParts = std::span<std::span<const std::byte>>;

struct Stream {
  virtual ~Stream() = default;
  // Bytes read into `parts`, filling them in order; 0 means end of stream.
  [[nodiscard]] virtual Result<size_t> read_vectored(std::span<const std::span<std::byte>> parts) = 0;
  // Bytes of `parts` accepted, taken in order; may be fewer than offered.
  [[nodiscard]] virtual Result<size_t> write_vectored(std::span<const std::span<const std::byte>> parts) = 0;
  [[nodiscard]] virtual Status flush() = 0;
  // Moves up to `max` bytes of the stream into the pipe `pipe`, waiting for
  // room in it until `pipe_deadline`, and for the stream's bytes as its
  // reads do; 0 at the end of the stream. This one copies them through a
  // small buffer; a stream over a descriptor may splice them instead.
  [[nodiscard]] virtual FeedResult splice_into(int pipe, size_t max, Deadline pipe_deadline);

  // The vectored calls over one buffer.
  [[nodiscard]] Result<size_t> read(std::span<std::byte> buffer) {
    const std::span<std::byte> parts[] = {buffer};
    return read_vectored(parts);
  }
  [[nodiscard]] Result<size_t> write(std::span<const std::byte> bytes) {
    const std::span<const std::byte> parts[] = {bytes};
    return write_vectored(parts);
  }
};

// NOTE: a stream may report EINTR; these loops repeat the interrupted call.
// A SocketStream repeats its own, so callers of its single calls need not.

// Fills every part, in order, shrinking each as its bytes arrive: on failure
// the parts left unfilled show how far it got. Fails with "failed to fill
// whole buffer" when the stream ends first, or with the stream's error.
[[nodiscard]] Status read_exact(Stream& stream, ReadParts parts);
[[nodiscard]] Status read_exact(Stream& stream, std::span<std::byte> buffer);

// Writes every byte of every part, shrinking each as it is taken. Fails with
// "failed to write whole buffer" when a write takes nothing, or with the
// stream's error. Empty parts cause no call.
[[nodiscard]] Status write_all(Stream& stream, WriteParts parts);
[[nodiscard]] Status write_all(Stream& stream, std::span<const std::byte> bytes);

// Reads exactly `size` bytes of the stream and drops them. Fails with
// "read data" over "failed to fill whole buffer" or the stream's error.
[[nodiscard]] Status discard_exact(Stream& stream, size_t size);

// Moves exactly `size` bytes of the stream into `pipe` with splice_into.
// Fails with "failed to fill whole buffer" (End::Stream) when the stream
// ends first, or with the error of either end.
[[nodiscard]] std::expected<void, FeedError> move_exact_into_pipe(Stream& stream, int pipe, size_t size,
                                                                  Deadline pipe_deadline);

}  // namespace quorvel
