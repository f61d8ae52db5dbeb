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

}  // namespace

Result<size_t> Stream::read_vectored(std::span<const std::span<std::byte>> parts) {
  for (std::span<std::byte> part : parts)
    if (!part.empty()) return read(part);
  return size_t{0};
}

Result<size_t> Stream::write_vectored(std::span<const std::span<const std::byte>> parts) {
  for (std::span<const std::byte> part : parts)
    if (!part.empty()) return write(part);
  return size_t{0};
}

Status read_exact(Stream& stream, ReadParts parts) {
  for (parts = drop_empty_front(parts); !parts.empty();) {
    Result<size_t> n = stream.read_vectored(parts);
    if (!n) {
      if (n.error().is_os(EINTR)) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail("failed to fill whole buffer");
    parts = consume(parts, *n);
  }
  return {};
}

Status read_exact(Stream& stream, std::span<std::byte> buffer) {
  std::span<std::byte> parts[] = {buffer};
  return read_exact(stream, parts);
}

Status write_all(Stream& stream, WriteParts parts) {
  for (parts = drop_empty_front(parts); !parts.empty();) {
    Result<size_t> n = stream.write_vectored(parts);
    if (!n) {
      if (n.error().is_os(EINTR)) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail("failed to write whole buffer");
    parts = consume(parts, *n);
  }
  return {};
}

Status write_all(Stream& stream, std::span<const std::byte> bytes) {
  std::span<const std::byte> parts[] = {bytes};
  return write_all(stream, parts);
}

}  // namespace quorvel
