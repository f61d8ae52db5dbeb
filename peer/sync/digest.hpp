// Content digests that tell sync whether what one clipboard now holds is what
// it last carried between the two, so that nothing is sent back where it came
// from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::peer {

// FNV-1a over the bytes, with their count. Not a defence against a guest
// that crafts collisions: a collision only keeps that guest's own copy from
// reaching the host.
struct Digest {
  uint64_t hash = 0;
  size_t size = 0;

  bool operator==(const Digest&) const = default;
};

[[nodiscard]] Digest digest_of(std::span<const std::byte> bytes);

}  // namespace quorvel::peer
