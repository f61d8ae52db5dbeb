// The 16 bytes of a frame header as the wire format lays them out, built
// apart from the codec so that tests can check it and send headers that it
// would never write (a wrong version, an unknown opcode, lengths over the
// limits, reserved bytes set):
//
//   Bytes wire = wire_header({.opcode = 9});  // "unknown opcode 9"
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.hpp"

namespace quorvel::testing {

struct WireHeader {
  uint8_t version = 2;
  uint8_t opcode = 1;
  uint16_t reserved = 0;
  uint32_t seq = 0;
  uint32_t mime_len = 0;
  uint32_t data_len = 0;
};

// Little-endian, in the order of the fields.
[[nodiscard]] inline Bytes wire_header(const WireHeader& header) {
  Bytes out;
  out.reserve(16);
  const auto put = [&](uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
  };
  put(header.version, 1);
  put(header.opcode, 1);
  put(header.reserved, 2);
  put(header.seq, 4);
  put(header.mime_len, 4);
  put(header.data_len, 4);
  return out;
}

}  // namespace quorvel::testing
