// An in-memory Stream for codec tests: reads come from `input` in chunks of
// at most `chunk` bytes, writes go to `output`. It can fail the next calls
// with EINTR, stop accepting writes, and counts its calls.
//
//   MemoryStream stream(wire_bytes);
//   stream.chunk = 1;  // one byte per call
//   Frame frame = read_frame(stream).value();
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.hpp"
#include "protocol/frame.hpp"
#include "protocol/stream.hpp"

namespace quorvel::testing {

struct MemoryStream final : Stream {
  explicit MemoryStream(Bytes in = {}) : input(std::move(in)) {}

  // Moves up to `chunk` bytes across the parts in one call.
  [[nodiscard]] Result<size_t> read_vectored(std::span<const std::span<std::byte>> parts) override;
  [[nodiscard]] Result<size_t> write_vectored(std::span<const std::span<const std::byte>> parts) override;
  [[nodiscard]] Status flush() override { return {}; }

  Bytes input;
  size_t read_at = 0;  // bytes of `input` consumed
  size_t chunk = SIZE_MAX;
  Bytes output;
  int interrupts = 0;  // calls still to fail with EINTR, reads and writes alike
  bool accept_writes = true;
  int read_calls = 0;
  int write_calls = 0;
};

// The bytes of `frame` on the wire, as write_frame writes them.
[[nodiscard]] Bytes encode(const Frame& frame);

}  // namespace quorvel::testing
