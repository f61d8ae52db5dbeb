#include "protocol/frame.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/sys/unique_fd.hpp"
#include "protocol/socket_stream.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/wire_header.hpp"

namespace quorvel {
namespace {

using testing::encode;
using testing::MemoryStream;
using testing::wire_header;

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Result<Frame> decode(Bytes bytes) {
  MemoryStream stream(std::move(bytes));
  return read_frame(stream);
}

std::string read_error(Bytes bytes) { return decode(std::move(bytes)).error().log_form(); }

// The Empty reply for seq 7 is exactly these 16 bytes, and decodes back.
TEST(FrameTest, EmptyReplyBytes) {
  const Bytes expected = bytes_of({2, 4, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(encode(Frame::empty(7)), expected);
  const Frame frame = decode(expected).value();
  EXPECT_EQ(frame, (Frame{Opcode::Empty, 7, "", {}}));
}

// A SetClipboard with seq 258, the text MIME and 5 data bytes: 45 bytes.
TEST(FrameTest, SetClipboardBytes) {
  const Bytes wire = encode(Frame::make(Opcode::SetClipboard, 258, TEXT_MIME, to_bytes("hello")));
  ASSERT_EQ(wire.size(), 45u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 16), bytes_of({2, 1, 0, 0, 2, 1, 0, 0, 0x18, 0, 0, 0, 5, 0, 0, 0}));
}

// An Error reply carries the text MIME and the message bytes.
TEST(FrameTest, ErrorReply) {
  const Frame frame = Frame::error(3, "spawn wl-copy");
  EXPECT_EQ(frame.opcode, Opcode::Error);
  EXPECT_EQ(frame.mime, TEXT_MIME);
  EXPECT_EQ(as_text(frame.data), "spawn wl-copy");
  const Bytes wire = encode(frame);
  EXPECT_EQ(wire[1], std::byte{6});
  EXPECT_EQ(wire[8], std::byte{24});
}

// Every opcode round-trips with its fields, names and limits at the edge.
TEST(FrameTest, RoundTripsEveryOpcode) {
  for (int op = 1; op <= 6; ++op) {
    const Opcode opcode = opcode_from_byte(static_cast<uint8_t>(op)).value();
    const Frame frame = Frame::make(opcode, 4294967295u, "image/png", to_bytes("\x00\xFF\n"));
    EXPECT_EQ(decode(encode(frame)).value(), frame) << opcode_name(opcode);
  }
  const Frame largest =
      Frame::make(Opcode::SetClipboard, 1, std::string(256, 'm'), Bytes(MAX_DATA_LEN, std::byte{0xAB}));
  EXPECT_EQ(decode(encode(largest)).value(), largest);
  EXPECT_EQ(encode(Frame::make(Opcode::OpenUrl, 0, "", {})).size(), HEADER_LEN);
}

TEST(FrameTest, OpcodeNames) {
  const char* names[] = {"SetClipboard", "GetClipboardRequest", "GetClipboardReply", "Empty", "OpenUrl", "Error"};
  for (int op = 1; op <= 6; ++op)
    EXPECT_EQ(opcode_name(opcode_from_byte(static_cast<uint8_t>(op)).value()), names[op - 1]);
  EXPECT_EQ(opcode_from_byte(0).error().log_form(), "unknown opcode 0");
  EXPECT_EQ(opcode_from_byte(7).error().log_form(), "unknown opcode 7");
}

// A frame over a limit is refused before any byte is written.
TEST(FrameTest, WriteRefusesOversizeFramesUntouched) {
  const std::pair<Frame, std::string> cases[] = {
      {Frame::make(Opcode::SetClipboard, 1, std::string(257, 'm'), {}), "mime too large: 257 > 256"},
      {Frame::make(Opcode::SetClipboard, 1, "", Bytes(MAX_DATA_LEN + 1)), "data too large: 1048577 > 1048576"},
      {Frame::make(Opcode::SetClipboard, 1, std::string(300, 'm'), Bytes(2000000)), "mime too large: 300 > 256"},
  };
  for (const auto& [frame, message] : cases) {
    MemoryStream stream;
    const Status status = write_frame(frame, stream);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().log_form(), message);
    EXPECT_TRUE(stream.output.empty());
  }
}

Bytes header(uint8_t version, uint8_t opcode, uint32_t mime_len, uint32_t data_len) {
  return wire_header({.version = version, .opcode = opcode, .mime_len = mime_len, .data_len = data_len});
}

// Version before opcode before mime length before data length; nothing past
// a rejected header is read.
TEST(FrameTest, ReadChecksHeaderInOrder) {
  const std::pair<Bytes, std::string> cases[] = {
      {header(3, 9, 0, 0), "protocol version mismatch: expected 2, got 3"},
      {header(1, 1, 0, 0), "protocol version mismatch: expected 2, got 1"},
      {header(2, 9, 0, 0), "unknown opcode 9"},
      {header(2, 0, 0, 0), "unknown opcode 0"},
      {header(2, 1, 257, 1048577), "mime too large: 257 > 256"},
      {header(2, 1, 0, 1048577), "data too large: 1048577 > 1048576"},
      {header(2, 1, 0xFFFFFFFF, 0), "mime too large: 4294967295 > 256"},
  };
  for (const auto& [bytes, message] : cases) {
    Bytes wire = bytes;
    wire.resize(wire.size() + 64);  // mime and data bytes that must stay unread
    MemoryStream stream(wire);
    const Result<Frame> frame = read_frame(stream);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().log_form(), message);
    EXPECT_EQ(stream.read_at, HEADER_LEN);
  }
}

// Reserved bytes are ignored.
TEST(FrameTest, ReservedBytesIgnored) {
  Bytes wire = header(2, 4, 0, 0);
  wire[2] = std::byte{0xAA};
  wire[3] = std::byte{0x55};
  EXPECT_EQ(decode(wire).value().opcode, Opcode::Empty);
}

// Early ends of stream name the part that was being read.
TEST(FrameTest, TruncatedStreams) {
  Bytes full = encode(Frame::make(Opcode::SetClipboard, 1, "text", to_bytes("data")));
  const std::pair<size_t, std::string> cases[] = {
      {0, "read header\n\nCaused by:\n    failed to fill whole buffer"},
      {10, "read header\n\nCaused by:\n    failed to fill whole buffer"},
      {18, "read mime\n\nCaused by:\n    failed to fill whole buffer"},
      {22, "read data\n\nCaused by:\n    failed to fill whole buffer"},
  };
  for (const auto& [length, message] : cases)
    EXPECT_EQ(read_error(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(length))), message);
}

// A MIME text that is not UTF-8 is refused, also when the data then ends
// early; nothing past the frame is read.
TEST(FrameTest, MimeNotUtf8) {
  Bytes frame = header(2, 1, 2, 3);
  for (int b : {0xC3, 0x28, 0x61, 0x62, 0x63}) frame.push_back(static_cast<std::byte>(b));
  Bytes followed = frame;
  const Bytes next = encode(Frame::empty(2));
  followed.insert(followed.end(), next.begin(), next.end());
  const std::pair<Bytes, size_t> cases[] = {{followed, frame.size()},
                                            {Bytes(frame.begin(), frame.end() - 1), frame.size() - 1}};
  for (const auto& [input, consumed] : cases) {
    MemoryStream stream(input);
    const Result<Frame> got = read_frame(stream);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().outermost(), "mime not utf-8");
    EXPECT_EQ(got.error().messages.size(), 2u);
    EXPECT_EQ(stream.read_at, consumed);
  }
}

// A frame goes out in one write and comes in with one read for the header
// and one for mime and data, leaving the next frame on the stream whole.
TEST(FrameTest, FewCallsPerFrame) {
  const Frame small = Frame::make(Opcode::SetClipboard, 4, TEXT_MIME, to_bytes("four"));
  const std::pair<Frame, int> cases[] = {{Frame::empty(3), 1}, {small, 2}, {Frame::error(5, "x"), 2}};
  for (const auto& [frame, reads] : cases) {
    MemoryStream out;
    ASSERT_TRUE(write_frame(frame, out));
    EXPECT_EQ(out.write_calls, 1) << opcode_name(frame.opcode);
    Bytes wire = out.output;
    const Bytes next = encode(small);
    wire.insert(wire.end(), next.begin(), next.end());
    MemoryStream in(wire);
    EXPECT_EQ(read_frame(in).value(), frame);
    EXPECT_EQ(in.read_calls, reads) << opcode_name(frame.opcode);
    EXPECT_EQ(read_frame(in).value(), small);
    EXPECT_EQ(in.read_at, wire.size());
  }
}

// One byte per read, and interrupted calls, still move whole frames.
TEST(FrameTest, ShortAndInterruptedTransfers) {
  const Frame frame = Frame::make(Opcode::SetClipboard, 9, TEXT_MIME, to_bytes("payload"));
  MemoryStream out;
  out.chunk = 1;
  out.interrupts = 3;
  ASSERT_TRUE(write_frame(frame, out));
  MemoryStream in(out.output);
  in.chunk = 1;
  in.interrupts = 3;
  EXPECT_EQ(read_frame(in).value(), frame);
}

// A write that accepts nothing fails instead of spinning.
TEST(FrameTest, WriteAcceptingNothingFails) {
  MemoryStream stream;
  stream.accept_writes = false;
  EXPECT_EQ(write_frame(Frame::empty(1), stream).error().log_form(),
            "write header\n\nCaused by:\n    failed to write whole buffer");
}

// A 1 MiB frame crosses a real socket pair; a closed peer is an error.
TEST(FrameTest, OverSocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  const Frame frame = Frame::make(Opcode::GetClipboardReply, 5, "image/png", Bytes(MAX_DATA_LEN, std::byte{7}));
  std::thread writer([&] {
    SocketStream stream(a.get());
    EXPECT_TRUE(write_frame(frame, stream));
  });
  SocketStream reader(b.get());
  EXPECT_EQ(read_frame(reader).value(), frame);
  writer.join();

  b.reset();
  SocketStream closed(a.get());
  const Status status = write_frame(frame, closed);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().outermost(), "write header");
  EXPECT_TRUE(status.error().is_os(EPIPE));
}

// Frames sent back to back on a socket come out of one stream whole and in
// order: what a read takes in ahead of the frame it reads is not lost.
TEST(FrameTest, BackToBackFramesOverSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  const Frame frames[] = {Frame::empty(1), Frame::make(Opcode::SetClipboard, 2, TEXT_MIME, to_bytes("short")),
                          Frame::make(Opcode::GetClipboardReply, 3, "image/png", Bytes(MAX_DATA_LEN, std::byte{9})),
                          Frame::error(4, "last")};
  std::thread writer([&] {
    SocketStream stream(a.get());
    for (const Frame& frame : frames) EXPECT_TRUE(write_frame(frame, stream));
  });
  SocketStream reader(b.get());
  for (const Frame& frame : frames) EXPECT_EQ(read_frame(reader).value(), frame);
  writer.join();
  a.reset();
  EXPECT_EQ(read_frame(reader).error().log_form(), "read header\n\nCaused by:\n    failed to fill whole buffer");
}

// A bounded stream gives up on a peer that trickles bytes, however often it
// sends one, and on a peer that stops reading.
TEST(FrameTest, BoundedSocketStreamTimesOut) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd peer(fds[0]), ours(fds[1]);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const char version = 2;
    while (!done) {
      ::send(peer.get(), &version, 1, MSG_NOSIGNAL);
      // NOTE: slow enough that the 16 header bytes cannot all come within
      // the 300 ms bound (at 20 ms they did exactly at the bound).
      std::this_thread::sleep_for(50ms);
    }
  });
  SocketStream bounded(ours.get(), 300ms);
  const Result<Frame> frame = read_frame(bounded);
  done = true;
  trickle.join();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().log_form(), "read header\n\nCaused by:\n    timed out waiting for the peer");

  const Frame large = Frame::make(Opcode::GetClipboardReply, 1, "", Bytes(MAX_DATA_LEN));
  const Status written = write_frame(large, bounded);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().log_form(), "write data\n\nCaused by:\n    timed out waiting for the peer");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// The bytes that arrive at the read end of a pipe, read on a thread of their
// own until the write end closes.
struct PipeReader {
  UniqueFd read_end, write_end;
  std::string received;
  std::thread reader;
  PipeReader() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    reader = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
  }
  std::string finish() {
    write_end.reset();
    reader.join();
    return received;
  }
};

// Moving stream bytes into a pipe: spliced from a socket (after the bytes it
// read ahead), copied from a stream that cannot splice; a stream that ends
// early fails at the stream's end and says how much it moved; a pipe with
// no reader fails at the pipe's end.
TEST(MoveIntoPipeTest, MovesExactlyTheBytesOrSaysWhichEndStopped) {
  Bytes data(300 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i % 251);
  const Deadline deadline = Deadline::after(std::chrono::seconds(10));

  for (const bool over_socket : {true, false}) {
    SCOPED_TRACE(over_socket ? "socket" : "memory stream");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd ours(pair[0]), peer(pair[1]);
    std::thread sender([&] {
      if (over_socket) (void)!::send(peer.get(), data.data(), data.size(), MSG_NOSIGNAL);
    });
    SocketStream socket(ours.get(), std::chrono::seconds(10));
    testing::MemoryStream memory(data);
    Stream& stream = over_socket ? static_cast<Stream&>(socket) : memory;
    // A small read first, so that the socket holds bytes read ahead.
    std::array<std::byte, 16> first;
    ASSERT_TRUE(read_exact(stream, first));
    PipeReader pipe;
    EXPECT_TRUE(move_exact_into_pipe(stream, pipe.write_end.get(), data.size() - first.size(), deadline));
    sender.join();
    EXPECT_TRUE(pipe.finish() == as_text(std::span(data).subspan(first.size())));
  }

  testing::MemoryStream short_stream(Bytes(data.begin(), data.begin() + 1000));
  PipeReader pipe;
  std::expected<void, FeedError> cut = move_exact_into_pipe(short_stream, pipe.write_end.get(), 5000, deadline);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().end, FeedError::End::Stream);
  EXPECT_EQ(cut.error().consumed, 1000u);
  EXPECT_EQ(pipe.finish().size(), 1000u);

  // As in the service, a write to a pipe with no reader fails with EPIPE.
  ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  testing::MemoryStream full(data);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const UniqueFd no_reader_end(fds[1]);
  std::expected<void, FeedError> no_reader = move_exact_into_pipe(full, no_reader_end.get(), 5000, deadline);
  ASSERT_FALSE(no_reader);
  EXPECT_EQ(no_reader.error().end, FeedError::End::Pipe);
  EXPECT_TRUE(no_reader.error().error.is_os(EPIPE)) << no_reader.error().error.debug_form();
}

}  // namespace
}  // namespace quorvel
