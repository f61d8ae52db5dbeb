#include "protocol/stream.hpp"

#include <limits.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/sys/fd_io.hpp"

namespace quorvel {
namespace {

template <typename Part>
std::span<Part> drop_empty_front(std::span<Part> parts) {
  while (!parts.empty() && parts.front().empty()) parts = parts.subspan(1);
  return parts;
}

// Takes `n` bytes off the front of `parts`.
template <typename Part>
std::span<Part> consume(std::span<Part> parts, size_t n) {
  while (n > 0 && !parts.empty()) {
    const size_t taken = std::min(n, parts.front().size());
    parts.front() = parts.front().subspan(taken);
    n -= taken;
    if (parts.front().empty()) parts = parts.subspan(1);
  }
  return drop_empty_front(parts);
}

// Moves every byte of `parts` with `transfer`, repeating interrupted calls.
// A call that moves nothing fails with `stalled`.
template <typename Part, typename Transfer>
Status move_all(std::span<Part> parts, const char* stalled, Transfer transfer) {
  for (parts = drop_empty_front(parts); !parts.empty();) {
    Result<size_t> n = transfer(parts);
    if (!n) {
      if (n.error().is_os(EINTR)) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail(stalled);
    parts = consume(parts, *n);
  }
  return {};
}

}  // namespace

Status read_exact(Stream& stream, ReadParts parts) {
  return move_all(parts, "failed to fill whole buffer", [&](ReadParts left) { return stream.read_vectored(left); });
}

Status read_exact(Stream& stream, std::span<std::byte> buffer) {
  std::span<std::byte> parts[] = {buffer};
  return read_exact(stream, parts);
}

Status write_all(Stream& stream, WriteParts parts) {
  return move_all(parts, "failed to write whole buffer", [&](WriteParts left) { return stream.write_vectored(left); });
}

Status write_all(Stream& stream, std::span<const std::byte> bytes) {
  std::span<const std::byte> parts[] = {bytes};
  return write_all(stream, parts);
}

FeedResult Stream::splice_into(int pipe, size_t max, Deadline pipe_deadline) {
  // NOTE: a pipe that polls writable has room for PIPE_BUF bytes, so a
  // write of no more than that does not wait.
  std::array<std::byte, PIPE_BUF> chunk;
  Result<size_t> n = read(std::span(chunk).first(std::min(max, chunk.size())));
  if (!n) return std::unexpected(FeedError{FeedError::End::Stream, std::move(n).error()});
  if (*n == 0) return 0;
  if (Status room = wait_ready(pipe, POLLOUT, pipe_deadline); !room) {
    return std::unexpected(FeedError{FeedError::End::Pipe, std::move(room).error()});
  }
  if (Status written = write_all(pipe, std::span(chunk).first(*n)); !written) {
    return std::unexpected(FeedError{FeedError::End::Pipe, std::move(written).error()});
  }
  return *n;
}

std::expected<void, FeedError> move_exact_into_pipe(Stream& stream, int pipe, size_t size, Deadline pipe_deadline) {
  for (size_t moved = 0; moved < size;) {
    FeedResult n = stream.splice_into(pipe, size - moved, pipe_deadline);
    if (!n) {
      n.error().consumed = moved;
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0) {
      return std::unexpected(FeedError{FeedError::End::Stream, Error::message("failed to fill whole buffer"), moved});
    }
    moved += *n;
  }
  return {};
}

Status discard_exact(Stream& stream, size_t size) {
  std::array<std::byte, 64 * 1024> sink;
  while (size > 0) {
    const std::span<std::byte> part = std::span(sink).first(std::min(size, sink.size()));
    QV_TRY_CONTEXT(read_exact(stream, part), "read data");
    size -= part.size();
  }
  return {};
}

}  // namespace quorvel
