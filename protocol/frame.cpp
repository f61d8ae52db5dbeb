#include "protocol/frame.hpp"

#include <array>
#include <limits>

#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"

namespace quorvel {
namespace {

using Header = std::array<std::byte, HEADER_LEN>;

uint32_t load_le32(const Header& h, size_t at) {
  return static_cast<uint32_t>(h[at]) | static_cast<uint32_t>(h[at + 1]) << 8 |
         static_cast<uint32_t>(h[at + 2]) << 16 | static_cast<uint32_t>(h[at + 3]) << 24;
}

void store_le32(Header& h, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::byte>(value >> (8 * i));
}

Status read_exact(Stream& stream, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    Result<size_t> n = stream.read(buffer);
    if (!n) {
      if (n.error().is_os(EINTR)) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail("failed to fill whole buffer");
    buffer = buffer.subspan(*n);
  }
  return {};
}

Status write_all(Stream& stream, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    Result<size_t> n = stream.write(bytes);
    if (!n) {
      if (n.error().is_os(EINTR)) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(*n);
  }
  return {};
}

Result<uint32_t> length_to_u32(size_t length, std::string_view what) {
  if (length > std::numeric_limits<uint32_t>::max()) {
    return fail(Error::message("out of range integral type conversion attempted")
                    .context(str_cat(what, " length overflow")));
  }
  return static_cast<uint32_t>(length);
}

Status check_limits(uint64_t mime_len, uint64_t data_len) {
  if (mime_len > MAX_MIME_LEN) return fail(str_cat("mime too large: ", mime_len, " > ", MAX_MIME_LEN));
  if (data_len > MAX_DATA_LEN) return fail(str_cat("data too large: ", data_len, " > ", MAX_DATA_LEN));
  return {};
}

}  // namespace

std::string_view opcode_name(Opcode opcode) {
  switch (opcode) {
    case Opcode::SetClipboard: return "SetClipboard";
    case Opcode::GetClipboardRequest: return "GetClipboardRequest";
    case Opcode::GetClipboardReply: return "GetClipboardReply";
    case Opcode::Empty: return "Empty";
    case Opcode::OpenUrl: return "OpenUrl";
    case Opcode::Error: return "Error";
  }
  return "unknown";
}

Result<Opcode> opcode_from_byte(uint8_t byte) {
  if (byte < 1 || byte > 6) return fail(str_cat("unknown opcode ", byte));
  return static_cast<Opcode>(byte);
}

Frame Frame::make(Opcode opcode, uint32_t seq, std::string_view mime, Bytes data) {
  return Frame{opcode, seq, std::string(mime), std::move(data)};
}

Frame Frame::empty(uint32_t seq) { return Frame{Opcode::Empty, seq, {}, {}}; }

Frame Frame::error(uint32_t seq, std::string_view message) {
  return Frame{Opcode::Error, seq, std::string(TEXT_MIME), to_bytes(message)};
}

Result<Frame> read_frame(Stream& stream) {
  Header header{};
  QV_TRY_CONTEXT(read_exact(stream, header), "read header");

  const auto version = static_cast<uint8_t>(header[0]);
  if (version != PROTOCOL_VERSION) {
    return fail(str_cat("protocol version mismatch: expected ", PROTOCOL_VERSION, ", got ", version));
  }
  const Opcode opcode = QV_TRY(opcode_from_byte(static_cast<uint8_t>(header[1])));
  const uint32_t seq = load_le32(header, 4);
  const uint32_t mime_len = load_le32(header, 8);
  const uint32_t data_len = load_le32(header, 12);
  QV_TRY(check_limits(mime_len, data_len));

  Bytes mime_bytes(mime_len);
  QV_TRY_CONTEXT(read_exact(stream, mime_bytes), "read mime");
  std::string mime = QV_TRY_CONTEXT(utf8_decode(mime_bytes), "mime not utf-8");

  Bytes data(data_len);
  QV_TRY_CONTEXT(read_exact(stream, data), "read data");
  return Frame{opcode, seq, std::move(mime), std::move(data)};
}

Status write_frame(const Frame& frame, Stream& stream) {
  const uint32_t mime_len = QV_TRY(length_to_u32(frame.mime.size(), "mime"));
  const uint32_t data_len = QV_TRY(length_to_u32(frame.data.size(), "data"));
  QV_TRY(check_limits(mime_len, data_len));

  Header header{};
  header[0] = static_cast<std::byte>(PROTOCOL_VERSION);
  header[1] = static_cast<std::byte>(frame.opcode);
  store_le32(header, 4, frame.seq);
  store_le32(header, 8, mime_len);
  store_le32(header, 12, data_len);

  QV_TRY_CONTEXT(write_all(stream, header), "write header");
  QV_TRY_CONTEXT(write_all(stream, as_bytes(frame.mime)), "write mime");
  QV_TRY_CONTEXT(write_all(stream, frame.data), "write data");
  QV_TRY_CONTEXT(stream.flush(), "flush");
  return {};
}

}  // namespace quorvel
