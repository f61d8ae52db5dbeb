// A stand-in for the guest service in quorvel-peer's tests: a Unix-socket
// listener in a temporary folder that serves one connection on its own
// thread as a script says (an optional hybrid-vsock handshake, the request
// frame, a chosen reply) and records what the peer sent.
//
//   TestListener listener;
//   listener.serve({.reply = encode(Frame::empty(7))});
//   ... run the peer against listener.path() ...
//   EXPECT_EQ(listener.wait().request, expected_frame);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/bytes.hpp"
#include "platform/sys/unique_fd.hpp"
#include "protocol/frame.hpp"
#include "tests/support/memory_stream.hpp"  // encode
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {

struct ListenerScript {
  // Hybrid vsock: read the "CONNECT <port>" line, then send these bytes.
  std::optional<std::string> handshake_reply = std::nullopt;
  bool read_request = true;
  // Sent after the request has been read.
  std::optional<Bytes> reply = std::nullopt;
  // When set, the reply is sent one byte per this interval.
  std::optional<std::chrono::milliseconds> reply_byte_interval = std::nullopt;
  // Keep the connection open until the listener goes away, instead of
  // closing it once the script is done.
  bool hold_open = false;
};

struct Seen {
  std::string handshake_line;    // with its "\n", when a handshake was read
  std::optional<Frame> request;  // when read_request and a whole frame came
};

class TestListener {
 public:
  TestListener();  // bound and listening, serving nothing yet
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  const std::string& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_.path; }

  // Serves the next connection, on a thread of its own, by `script`.
  void serve(ListenerScript script);
  // Waits until the served connection is done; what the peer sent.
  Seen wait();
  // Whether a connection is waiting that nobody has accepted.
  bool pending() const;

 private:
  void run(ListenerScript script);
  void wait_for_stop() const;
  // Whether the listener is being destroyed, waiting at most `timeout`.
  bool stopped_within(std::chrono::milliseconds timeout) const;
  void trickle(int fd, std::span<const std::byte> bytes, std::chrono::milliseconds interval) const;

  TempDir folder_;  // holds the socket; removed with the listener
  std::string path_;
  UniqueFd listener_;
  UniqueFd stop_;  // eventfd, written once by the destructor
  std::thread thread_;
  Seen seen_;
};

}  // namespace quorvel::testing
