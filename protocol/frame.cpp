/*
 * Converts frames to and from bytes on a stream: a fixed header, the mime text, then the data.
 * Reading checks the header, both lengths included, before it allocates or reads a body, and
 * writing applies the same limits before it sends a byte. A frame is read whole by read_frame, or
 * in two steps by read_frame_head and read_frame_data, so that the caller sees the opcode and size
 * first and supplies the storage. After a failed read or write the stream may stand in the middle
 * of a frame.
 */
#include "protocol/frame.hpp"

#include <array>
#include <limits>

#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"

namespace quorvel {
namespace {

using Header = std::array<std::byte, HEADER_LEN>;

// Builds the value byte by byte, so the host's byte order does not matter: 2C 01 00 00 gives 44 +
// 256 = 300. The header must reach at least to `at + 3`.
uint32_t load_le32(const Header& h, size_t at) {
  return static_cast<uint32_t>(h[at]) | static_cast<uint32_t>(h[at + 1]) << 8 | static_cast<uint32_t>(h[at + 2]) << 16 |
         static_cast<uint32_t>(h[at + 3]) << 24;
}

// The inverse of load_le32: each cast keeps the low 8 bits of the shifted value, so 300 becomes 2C
// 01 00 00.
void store_le32(Header& h, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::byte>(value >> (8 * i));
}

// Refuses what the cast would wrap: a length of 4294967296 would turn into 0 and then pass
// check_limits.
Result<uint32_t> length_to_u32(size_t length, std::string_view what) {
  if (length > std::numeric_limits<uint32_t>::max()) {
    return fail(
        Error::message("out of range integral type conversion attempted").context(str_cat(what, " length overflow")));
  }
  return static_cast<uint32_t>(length);
}

// Both limits are inclusive: a length equal to its maximum passes.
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
  // Reached only by a value outside the cases above, which a cast to Opcode can produce.
  return "unknown";
}

Result<Opcode> opcode_from_byte(uint8_t byte) {
  // The range is written out by hand, so an opcode numbered 7 is refused until it is widened.
  if (byte < 1 || byte > 6) return fail(str_cat("unknown opcode ", byte));
  return static_cast<Opcode>(byte);
}

Frame Frame::make(Opcode opcode, uint32_t seq, std::string_view mime, Bytes data) {
  return Frame{opcode, seq, std::string(mime), std::move(data)};
}

Frame Frame::empty(uint32_t seq) { return Frame{Opcode::Empty, seq, {}, {}}; }

Frame Frame::error(uint32_t seq, std::string_view message) {
  // The message travels as data, so MAX_DATA_LEN bounds it, not MAX_MIME_LEN.
  return Frame{Opcode::Error, seq, std::string(TEXT_MIME), to_bytes(message)};
}

namespace {

// The fields of a header that passed every check.
struct CheckedHeader {
  Opcode opcode;
  uint32_t seq;
  uint32_t mime_len;
  uint32_t data_len;
};

Result<CheckedHeader> read_header(Stream& stream) {
  Header header{};
  QV_TRY_CONTEXT(read_exact(stream, header), "read header");

  const auto version = static_cast<uint8_t>(header[0]);
  // Checked before the other fields, so that a frame of another version is reported as that and
  // not as a bad opcode.
  if (version != PROTOCOL_VERSION) {
    return fail(str_cat("protocol version mismatch: expected ", PROTOCOL_VERSION, ", got ", version));
  }
  const Opcode opcode = QV_TRY(opcode_from_byte(static_cast<uint8_t>(header[1])));
  // Bytes 2 and 3 are not looked at here; write_frame sends them as 0.
  const CheckedHeader checked{opcode, load_le32(header, 4), load_le32(header, 8), load_le32(header, 12)};
  QV_TRY(check_limits(checked.mime_len, checked.data_len));
  return checked;
}

}  // namespace

// Leaves the stream at the first data byte. The data_len bytes that follow must be consumed, as
// read_frame_data does, before another header can be read.
Result<FrameHead> read_frame_head(Stream& stream) {
  const CheckedHeader header = QV_TRY(read_header(stream));
  Bytes mime_bytes(header.mime_len);
  QV_TRY_CONTEXT(read_exact(stream, std::span(mime_bytes)), "read mime");
  std::string mime = QV_TRY_CONTEXT(utf8_decode(mime_bytes), "mime not utf-8");
  return FrameHead{header.opcode, header.seq, std::move(mime), header.data_len};
}

Result<Frame> read_frame_data(Stream& stream, FrameHead head, Bytes storage) {
  Bytes data = std::move(storage);
  // Emptied first, so that a resize that has to grow has no old bytes to carry over.
  data.clear();
  data.resize(head.data_len);
  QV_TRY_CONTEXT(read_exact(stream, std::span(data)), "read data");
  return Frame{head.opcode, head.seq, std::move(head.mime), std::move(data)};
}

Result<Frame> read_frame(Stream& stream) {
  const auto [opcode, seq, mime_len, data_len] = QV_TRY(read_header(stream));

  // Mime and data come in one call when the stream holds them; the mime is
  // checked once both are in.
  Bytes mime_bytes(mime_len);
  Bytes data(data_len);
  std::span<std::byte> body[] = {mime_bytes, data};
  if (Status read = read_exact(stream, body); !read) {
    // read_exact moves the spans in `body` past what it has read, so a rest in body[0] means that
    // it stopped within the mime. Otherwise the mime is complete, and bad UTF-8 in it is reported
    // ahead of the data failure, as the two-step reading would.
    if (!body[0].empty()) return fail(std::move(read).error().context("read mime"));
    QV_TRY_CONTEXT(utf8_validate(as_text(mime_bytes)), "mime not utf-8");
    return fail(std::move(read).error().context("read data"));
  }
  std::string mime = QV_TRY_CONTEXT(utf8_decode(mime_bytes), "mime not utf-8");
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

  // One call for the whole frame when the stream takes it.
  std::span<const std::byte> parts[] = {header, as_bytes(frame.mime), frame.data};
  if (Status written = write_all(stream, parts); !written) {
    // The first part not wholly written is where it stopped.
    const char* step = !parts[0].empty() ? "write header" : !parts[1].empty() ? "write mime" : "write data";
    return fail(std::move(written).error().context(step));
  }
  // A stream that buffers could otherwise hold back the end of the frame while the peer waits for
  // it.
  QV_TRY_CONTEXT(stream.flush(), "flush");
  return {};
}

}  // namespace quorvel
