// The byte stream that frames travel on: read up to n, write up to n, flush.
// A socket and an in-memory test stream both provide it.
#pragma once

#include <cstddef>
#include <span>

#include "platform/error.hpp"

namespace quorvel {

struct Stream {
  virtual ~Stream() = default;
  // Bytes read into `buffer`; 0 means end of stream.
  virtual Result<size_t> read(std::span<std::byte> buffer) = 0;
  // Bytes of `bytes` accepted; may be fewer than offered.
  virtual Result<size_t> write(std::span<const std::byte> bytes) = 0;
  virtual Status flush() = 0;
};

}  // namespace quorvel
