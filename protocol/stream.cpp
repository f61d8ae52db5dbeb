#include "protocol/stream.hpp"

#include <algorithm>
#include <cerrno>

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

}  // namespace quorvel
