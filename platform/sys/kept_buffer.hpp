// A few large byte buffers kept from one request to the next, so that
// frame-sized payloads do not fault in fresh memory every time: filling a
// fresh 1 MiB buffer costs many times what refilling a kept one does
// (bench/README.md has the figures).
// At most KEPT_BUFFER_COUNT buffers of at most KEPT_BUFFER_LIMIT bytes are
// kept, shared by all threads, so that they add little to the memory of
// requests in flight, which take them first; their pages are handed to the
// kernel to take back whenever it needs memory (MADV_FREE).
//
//   Bytes data = take_kept_buffer();  // empty, with a kept buffer's capacity
//   data.resize(size);
//   ...
//   keep_buffer(std::move(data));
#pragma once

#include <cstddef>

#include "platform/base/bytes.hpp"

namespace quorvel {

// Buffers smaller than this are not worth keeping: the allocator serves
// them from memory it already holds.
inline constexpr size_t KEPT_BUFFER_MIN = 128 * 1024;
inline constexpr size_t KEPT_BUFFER_LIMIT = 2 * 1024 * 1024;
inline constexpr size_t KEPT_BUFFER_COUNT = 2;

// A kept buffer, emptied, or an empty buffer with no storage when none is
// kept. Any thread.
[[nodiscard]] Bytes take_kept_buffer();

// Keeps `buffer`'s storage when it is at least KEPT_BUFFER_MIN and at most
// KEPT_BUFFER_LIMIT bytes and fewer than KEPT_BUFFER_COUNT are kept;
// otherwise frees it. Any thread.
void keep_buffer(Bytes buffer);

}  // namespace quorvel
