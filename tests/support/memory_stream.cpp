/*
 * Plays a byte stream from memory, with limits and failures that a test sets through public
 * fields. Reads advance through the input and writes append to the output, and encode() uses the
 * latter to capture a frame's bytes.
 */
#include "tests/support/memory_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "protocol/frame.hpp"

namespace quorvel::testing {

Result<size_t> MemoryStream::read_vectored(std::span<const std::span<std::byte>> parts) {
  ++read_calls;
  // The failed call moves no bytes, so a retry continues at the same place.
  if (interrupts > 0) return --interrupts, fail(Error::from_errno(EINTR));
  size_t moved = 0;
  for (std::span<std::byte> part : parts) {
    // The chunk limit covers the whole call: with a chunk of 3, parts of 2 and 4 bytes get 2 and
    // 1. At the end of the input this yields 0.
    const size_t n = std::min({part.size(), input.size() - read_at, chunk - moved});
    std::copy_n(input.begin() + static_cast<ptrdiff_t>(read_at), n, part.begin());
    read_at += n;
    moved += n;
    if (n < part.size()) break;
  }
  return moved;
}

Result<size_t> MemoryStream::write_vectored(std::span<const std::span<const std::byte>> parts) {
  ++write_calls;
  if (interrupts > 0) return --interrupts, fail(Error::from_errno(EINTR));
  if (!accept_writes) return size_t{0};
  size_t moved = 0;
  for (std::span<const std::byte> part : parts) {
    const size_t n = std::min(part.size(), chunk - moved);
    output.insert(output.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(n));
    moved += n;
    if (n < part.size()) break;
  }
  return moved;
}

Bytes encode(const Frame& frame) {
  MemoryStream stream;
  if (Status written = write_frame(frame, stream); !written) {
    std::fprintf(stderr, "encode: %s\n", written.error().log_form().c_str());
    std::abort();
  }
  return stream.output;
}

}  // namespace quorvel::testing
