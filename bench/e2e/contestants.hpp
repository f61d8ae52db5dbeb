// The contestants of the end-to-end benchmark and how a request reaches
// them: the real service behind the vsock substitute, and the ideal server
// (ideal_server.c), both with the instant fake tools on their search path;
// the floor, the tools alone, is tool_floor.hpp. Every reply is checked
// whole (opcode, seq, MIME type, bytes); a wrong one ends the benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "bench/fake_tool.hpp"
#include "bench/tool_floor.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/process.hpp"
#include "protocol/frame.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::bench {

// Prints `what`, kills the running service and ideal server, and exits at
// once: other threads may still be sending requests.
[[noreturn]] void die(std::string_view what);

template <typename T>
T checked(Result<T> result, std::string_view step) {
  if (!result) die(str_cat(step, ": ", result.error().log_form()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The service with the fake tools, and the file whose presence locks its
// screen (for the fake dbus-send).
class BenchService {
 public:
  explicit BenchService(const std::filesystem::path& lock_file, std::map<std::string, std::string> env = {});
  ~BenchService();
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  std::filesystem::path socket_path() const { return folder_.path / "port-3580"; }
  pid_t pid() const { return process_.pid(); }
  testing::ServiceProcess& process() { return process_; }
  // The user the service's tools run as.
  static uid_t session_user();

  void lock_screen(bool locked);

 private:
  testing::TempDir folder_;
  testing::ServiceProcess process_;
  std::filesystem::path lock_file_;
};

// The ideal server, started with the service's environment (less the vsock
// substitute) so that its tools get what the service's get, serving as the
// service's session user.
class IdealServer {
 public:
  explicit IdealServer(const ToolEnvironments& env);
  ~IdealServer();
  IdealServer(const IdealServer&) = delete;
  IdealServer& operator=(const IdealServer&) = delete;

  std::filesystem::path socket_path() const { return folder_.path / "ideal"; }
  pid_t pid() const { return process_.pid.get(); }

 private:
  testing::TempDir folder_;
  Child process_;
};

// One request on a fresh connection, as the host makes it, and its reply.
Frame exchange(const std::filesystem::path& socket, const Frame& request);

const Bytes& small_text();
// SetClipboard of `data`; ends the benchmark unless the reply is Empty.
void set_clipboard(const std::filesystem::path& socket, uint32_t seq, const Bytes& data);
// GetClipboardRequest of `mime`; ends the benchmark unless the reply
// carries `pasted` as `mime`.
void get_clipboard(const std::filesystem::path& socket, uint32_t seq, const Bytes& pasted = to_bytes(PASTED_TEXT),
                   std::string_view mime = TEXT_MIME);

// A problem the service logged would mean that some other path than the
// one meant was measured.
void check_no_problem_logged(BenchService& service);
void check_locked_screen_seen(BenchService& service);

}  // namespace quorvel::bench
