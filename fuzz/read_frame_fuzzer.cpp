// The read_frame fuzz target: one input is the byte stream of a connection.
// Beyond "no crash" it checks what the codec promises: a decoded frame
// encodes back to the bytes read and decodes again to the same frame, no
// call consumes more than the largest frame, a bad header is refused before
// anything past it is read, a decoded mime is UTF-8, the outcome does not
// depend on how the stream splits its reads, and a failure always carries
// messages. The service's own read path, read_frame_head and then
// read_frame_data into a buffer it keeps, must come to the same frame or
// the same error as read_frame, having read the same bytes.
// scripts/fuzz.sh runs it under libFuzzer; the corpus replay test feeds it
// every file of fuzz/corpus/read_frame in each build.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "protocol/frame.hpp"
#include "tests/support/wire_header.hpp"

namespace quorvel {
namespace {

constexpr size_t MAX_FRAME_LEN = HEADER_LEN + MAX_MIME_LEN + MAX_DATA_LEN;

[[noreturn]] void fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "read_frame fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void require(bool holds, std::string_view what) {
  if (!holds) fault(what);
}

// How a test stream paces its calls. Split, each call moves a piece whose
// size cycles from 1 to 2048 bytes and every third call is interrupted, so the
// codec's transfer loops and their EINTR retries run on every input.
struct Pacing {
  bool split;
  size_t calls = 0;
  size_t pieces = 0;

  // Counts a call; false when it is to fail with EINTR.
  bool admit_call() { return !(split && ++calls % 3 == 0); }
  size_t piece_len(size_t wanted) { return split ? std::min(wanted, size_t{1} << (pieces++ % 12)) : wanted; }
};

size_t total_size(std::span<const std::span<std::byte>> parts) {
  size_t total = 0;
  for (std::span<std::byte> part : parts) total += part.size();
  return total;
}

// A piece of input may end inside any part.
struct InputStream final : Stream {
  InputStream(std::span<const std::byte> bytes, bool split) : input(bytes), pacing{split} {}

  Result<size_t> read_vectored(std::span<const std::span<std::byte>> parts) override {
    if (!pacing.admit_call()) return fail(Error::from_errno(EINTR));
    size_t left = pacing.piece_len(std::min(total_size(parts), input.size() - consumed));
    const size_t moved = left;
    for (std::span<std::byte> part : parts) {
      const size_t n = std::min(left, part.size());
      std::copy_n(input.begin() + static_cast<ptrdiff_t>(consumed), n, part.begin());
      consumed += n;
      left -= n;
    }
    return moved;
  }
  Result<size_t> write_vectored(std::span<const std::span<const std::byte>>) override {
    fault("read_frame wrote to its stream");
  }
  Status flush() override { fault("read_frame flushed its stream"); }

  std::span<const std::byte> input;
  Pacing pacing;
  size_t consumed = 0;
};

// Writes are split as the reads are.
struct OutputStream final : Stream {
  Result<size_t> read_vectored(std::span<const std::span<std::byte>>) override {
    fault("write_frame read from its stream");
  }
  Result<size_t> write_vectored(std::span<const std::span<const std::byte>> parts) override {
    if (!pacing.admit_call()) return fail(Error::from_errno(EINTR));
    size_t left = pacing.piece_len(SIZE_MAX);
    size_t moved = 0;
    for (std::span<const std::byte> part : parts) {
      const size_t n = std::min(left, part.size());
      written.insert(written.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(n));
      left -= n;
      moved += n;
    }
    return moved;
  }
  Status flush() override { return {}; }

  Pacing pacing{true};
  Bytes written;
};

void check_error(const Error& error) {
  require(!error.messages.empty(), "read_frame failed without a message");
  for (const std::string& message : error.messages)
    require(!message.empty(), "read_frame failed with an empty message in its chain");
}

uint32_t header_le32(std::span<const std::byte> input, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(input[at + i]) << (8 * i);
  return value;
}

// Whether `input` starts with a whole header that read_frame must refuse
// before reading on: a wrong version, an unknown opcode or a length over its
// limit. Worked out from the wire format, apart from the codec.
bool has_refused_header(std::span<const std::byte> input) {
  if (input.size() < HEADER_LEN) return false;
  const auto version = static_cast<uint8_t>(input[0]);
  const auto opcode = static_cast<uint8_t>(input[1]);
  return version != PROTOCOL_VERSION || opcode < 1 || opcode > 6 || header_le32(input, 8) > MAX_MIME_LEN ||
         header_le32(input, 12) > MAX_DATA_LEN;
}

// read_frame_head, then read_frame_data into `storage`, as the service reads.
Result<Frame> read_in_two_steps(Stream& stream, Bytes storage) {
  FrameHead head = QV_TRY(read_frame_head(stream));
  return read_frame_data(stream, std::move(head), std::move(storage));
}

bool same_outcome(const Result<Frame>& a, const Result<Frame>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().messages == b.error().messages;
}

// `consumed` are the input bytes that read_frame took to decode `frame`.
void check_round_trip(const Frame& frame, std::span<const std::byte> consumed) {
  require(consumed.size() == HEADER_LEN + frame.mime.size() + frame.data.size(),
          "read_frame consumed other than header, mime and data");

  OutputStream out;
  const Status written = write_frame(frame, out);
  if (!written) fault("write_frame refused a frame that read_frame accepted", written.error().log_form());

  // The frame as the wire format lays it out; the reserved header bytes are
  // written as 0, every other byte read comes back.
  Bytes expected = testing::wire_header({.version = PROTOCOL_VERSION,
                                         .opcode = static_cast<uint8_t>(frame.opcode),
                                         .seq = frame.seq,
                                         .mime_len = static_cast<uint32_t>(frame.mime.size()),
                                         .data_len = static_cast<uint32_t>(frame.data.size())});
  const std::span<const std::byte> mime = as_bytes(frame.mime);
  expected.insert(expected.end(), mime.begin(), mime.end());
  expected.insert(expected.end(), frame.data.begin(), frame.data.end());
  Bytes read_back(consumed.begin(), consumed.end());
  read_back[2] = read_back[3] = std::byte{0};
  require(read_back == expected, "read_frame decoded other fields than the bytes hold");
  require(out.written == expected, "write_frame did not give back the bytes read");

  InputStream again(out.written, false);
  const Result<Frame> reread = read_frame(again);
  if (!reread) fault("re-reading a written frame failed", reread.error().log_form());
  require(*reread == frame, "re-reading a written frame gave a different frame");
  require(again.consumed == out.written.size(), "re-reading a written frame left bytes unread");
}

}  // namespace
}  // namespace quorvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  const std::span<const std::byte> input = std::as_bytes(std::span(data, size));

  InputStream whole(input, false);
  const Result<Frame> frame = read_frame(whole);
  require(whole.consumed <= MAX_FRAME_LEN, "read_frame consumed more than the largest frame");

  InputStream pieces(input, true);
  const Result<Frame> frame_from_pieces = read_frame(pieces);
  require(same_outcome(frame, frame_from_pieces) && pieces.consumed == whole.consumed,
          "read_frame gave another outcome when the stream split its reads");

  // A kept buffer, with room for small frames only or for any, must not
  // change what is read.
  for (const size_t room : {size_t{0}, size_t{64}, size_t{4096}}) {
    Bytes storage;
    storage.reserve(room);
    storage.resize(room / 2, std::byte{0x5a});
    InputStream two_steps(input, room == 64);
    const Result<Frame> frame_in_two_steps = read_in_two_steps(two_steps, std::move(storage));
    require(same_outcome(frame, frame_in_two_steps),
            "read_frame_head and read_frame_data gave another outcome than read_frame");
    // NOTE: a mime that is not UTF-8 stops them before the data, where
    // read_frame has read it along with the mime.
    require(!frame || two_steps.consumed == whole.consumed,
            "read_frame_head and read_frame_data read other bytes than read_frame");
    require(two_steps.consumed <= whole.consumed, "read_frame_head and read_frame_data read past read_frame");
  }

  if (has_refused_header(input)) {
    require(!frame && whole.consumed == HEADER_LEN, "read_frame did not refuse a bad header before reading past it");
  }
  if (!frame) {
    check_error(frame.error());
    return 0;
  }
  require(utf8_validate(frame->mime).has_value(), "read_frame returned a mime that is not UTF-8");
  check_round_trip(*frame, input.first(whole.consumed));
  return 0;
}
