// System-log sockets of a test's own, and a reader of one that a test can
// hold back to play a system log that stops reading:
//
//   LogReader log(dir / "log", SOCK_STREAM);
//   log.pause();   ... the writer must not stall ...
//   log.resume();
//   EXPECT_TRUE(log.wait_for("records dropped"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sys/unique_fd.hpp"

namespace quorvel::testing {

// A Unix socket of `type` (SOCK_DGRAM or SOCK_STREAM) bound at `path`; a
// stream socket listens. Closing it leaves the socket file behind, as a dead
// system log does. Aborts when the socket cannot be made.
UniqueFd bind_log_socket(const std::filesystem::path& path, int type);

// Whether `fd` becomes readable within `timeout_ms`.
bool readable_within(int fd, int timeout_ms);

// How long the receivers below wait for the next connection or bytes.
inline constexpr int RECEIVE_TIMEOUT_MS = 5000;

// The next connection on the listening `socket`; none when nobody comes in
// time.
UniqueFd accept_within(int socket);

// Up to `count` records from the log socket `server`, read on the calling
// thread: datagrams, or the NUL-ended records of the first stream
// connection. Stops early when nothing comes in time.
std::vector<std::string> receive_records(int server, int type, size_t count);

// A system-log socket bound at `path`, read on a thread of its own: each
// datagram is a record, and so is each NUL-ended piece of every stream
// connection that it accepts.
class LogReader {
 public:
  enum class Start : uint8_t { Reading, Paused };
  LogReader(const std::filesystem::path& path, int type, Start start = Start::Reading);
  // Reads `socket`, made by bind_log_socket: a test that forks a writer
  // which starts threads binds first and starts reading after the fork.
  LogReader(UniqueFd socket, int type, Start start = Start::Reading);
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // Stops reading and accepting; what the writers send meanwhile stays in
  // the socket queues, until they are full.
  void pause();
  void resume();

  [[nodiscard]] std::vector<std::string> records();
  // Waits until a record contains `text`; false after `timeout`.
  [[nodiscard]] bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until no record has come for `quiet`: the log has taken what
  // its writers had queued.
  void wait_until_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  // Waits until `count` records arrived; false after `timeout`.
  [[nodiscard]] bool wait_for_count(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Connection {
    UniqueFd socket;
    std::string unended;  // bytes of a record whose NUL has not come yet
  };
  void read_loop(const std::stop_token& stop);
  // Reads what is there on every socket that poll found readable.
  void read_ready();

  const int type_;
  UniqueFd socket_;
  // Used by the reading thread alone.
  std::vector<Connection> connections_;
  std::string buffer_;
  std::mutex mutex_;  // guards paused_, records_
  std::condition_variable_any changed_;
  bool paused_;
  std::vector<std::string> records_;
  std::jthread thread_;
};

}  // namespace quorvel::testing
