// The frame codec shared by the service and its host-side peer. One frame is
// a 16-byte little-endian header, the MIME text, then the data bytes:
//
//   QV_TRY(write_frame(Frame::empty(request.seq), stream));
//   Frame frame = QV_TRY(read_frame(stream));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "protocol/stream.hpp"

namespace quorvel {

inline constexpr uint8_t PROTOCOL_VERSION = 2;
inline constexpr size_t HEADER_LEN = 16;
inline constexpr size_t MAX_MIME_LEN = 256;
inline constexpr size_t MAX_DATA_LEN = 1048576;
inline constexpr std::string_view TEXT_MIME = "text/plain;charset=utf-8";

enum class Opcode : uint8_t {
  SetClipboard = 1,
  GetClipboardRequest = 2,
  GetClipboardReply = 3,
  Empty = 4,
  OpenUrl = 5,
  Error = 6,
};

// "SetClipboard", "GetClipboardRequest", ...
[[nodiscard]] std::string_view opcode_name(Opcode opcode);
// Fails with "unknown opcode N" for bytes other than 1 to 6.
[[nodiscard]] Result<Opcode> opcode_from_byte(uint8_t byte);

struct Frame {
  Opcode opcode;
  uint32_t seq;
  std::string mime;
  Bytes data;

  static Frame make(Opcode opcode, uint32_t seq, std::string_view mime, Bytes data);
  // The reply that carries nothing.
  static Frame empty(uint32_t seq);
  // An Error reply: TEXT_MIME and the message's UTF-8 bytes as data.
  static Frame error(uint32_t seq, std::string_view message);

  bool operator==(const Frame&) const = default;
};

// Reads one whole frame. Fails with "read header", a version, opcode or
// length message, "read mime", "mime not utf-8" or "read data"; lengths are
// checked before anything beyond the header is allocated or read.
[[nodiscard]] Result<Frame> read_frame(Stream& stream);

// A frame's header and MIME type, read before its data, which is still on
// the stream: `data_len` bytes, within the limits.
struct FrameHead {
  Opcode opcode;
  uint32_t seq;
  std::string mime;
  uint32_t data_len;
};

// Reads a frame's header and MIME type, as read_frame does, and no further.
[[nodiscard]] Result<FrameHead> read_frame_head(Stream& stream);
// Reads the data of the frame whose head was read, into `storage`'s
// storage (emptied) when it has room. Fails with "read data".
[[nodiscard]] Result<Frame> read_frame_data(Stream& stream, FrameHead head, Bytes storage = {});

// Writes `frame` as header, mime and data, then flushes. Every limit is
// checked before the first byte is written.
[[nodiscard]] Status write_frame(const Frame& frame, Stream& stream);

}  // namespace quorvel
