/*
 * Hashes a byte span with 64-bit FNV-1a: each byte is XORed in before the multiply, so order
 * matters.
 */
#include "peer/sync/digest.hpp"

namespace quorvel::peer {

Digest digest_of(std::span<const std::byte> bytes) {
  constexpr uint64_t OFFSET_BASIS = 14695981039346656037ULL;
  constexpr uint64_t PRIME = 1099511628211ULL;
  uint64_t hash = OFFSET_BASIS;
  for (std::byte b : bytes) {
    hash ^= static_cast<uint64_t>(b);
    hash *= PRIME;
  }
  return {hash, bytes.size()};
}

}  // namespace quorvel::peer
