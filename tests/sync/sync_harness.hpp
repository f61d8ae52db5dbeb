// What the sync tests stand on: a program of the build run in the
// background with its standard error collected (quorvel-peer sync,
// quorvel-notify), and the real wl-copy and wl-paste pointed at one headless
// sway, the host's or the guest's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sys/process.hpp"
#include "tests/support/eventually.hpp"

namespace quorvel::testing {

class BackgroundProgram {
 public:
  // Starts `argv` with `env` set on it, and PATH the system's unless `env`
  // names one; killed (SIGKILL) when this goes.
  BackgroundProgram(std::vector<std::string> argv, std::vector<EnvVar> env);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // Waits until standard error holds `text` `count` times; false after `timeout`.
  bool wait_for_stderr(std::string_view text, size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
  size_t stderr_count(std::string_view text);
  std::string stderr_text();
  pid_t pid() const { return child_.pid.get(); }
  // Sends `signal` and waits for the end: the exit status, or nothing when
  // it did not exit by itself within `timeout` (it is killed then).
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout);

 private:
  void collect(const std::stop_token& stop);

  Child child_;
  std::mutex mutex_;  // guards err_
  std::condition_variable changed_;
  std::string err_;
  std::jthread reader_;
};

// The text that wl-paste gives on `display` for `mime`; nothing when it fails
// (an empty clipboard).
std::optional<std::string> wl_paste(const std::string& display, std::string_view mime = "text/plain;charset=utf-8");
// Puts `data` on the clipboard of `display` with wl-copy; false when it fails.
bool wl_copy(const std::string& display, std::string_view data, std::string_view mime = "text/plain;charset=utf-8");

}  // namespace quorvel::testing
