// Runs the real quorvel binary for end-to-end tests, as a user would, in a
// private mount namespace whose /dev holds a system-log socket of the test's
// own. With the vsock substitute preloaded, peers reach it through Unix
// sockets in a temporary folder (see vsock_shim.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/unique_fd.hpp"
#include "protocol/frame.hpp"
#include "tests/support/log_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
// "Error seq=3 mime=text/plain data(5)=\"...\"" in test failure messages.
void PrintTo(const Frame& frame, std::ostream* out);
}  // namespace quorvel

namespace quorvel::testing {

struct ServiceOptions {
  // Variables set on the service (PATH, WAYLAND_DISPLAY, ...). TERM and
  // NO_COLOR are removed unless given here.
  std::map<std::string, std::string> env = {};
  bool use_vsock_shim = true;
  bool hide_vsock_device = false;
  bool with_dev_log = true;
  // A system-log socket of the test's own, shown as /dev/log in place of
  // the harness's.
  std::filesystem::path dev_log = {};
  // Set: the service sees service_run_dir(folder) as /run, in which the
  // harness makes tesmer/wayland-0 a link to `session_socket` (as the bridge
  // does) owned by this uid, the user the clipboard tools run as, who has
  // an account in the service's view (with its own number as group). Unset:
  // the machine's /run, where the service finds no session user unless a
  // bridge made one.
  std::optional<uid_t> session_user = std::nullopt;
  std::string session_socket = "/run/user/UID/wayland-0";  // UID: the session user's
};

// The folder shown as /run to a service with a session user, made before
// the service starts; a test may put the users' runtime folders in it
// ("user/UID") beforehand.
std::filesystem::path service_run_dir(const std::filesystem::path& folder);

class ServiceProcess {
 public:
  // Starts the binary; the folder holds the shim's sockets and the log socket.
  // The service is killed when the thread that starts it ends, so start it
  // on a thread that outlives it.
  ServiceProcess(std::filesystem::path folder, ServiceOptions options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until standard error holds `text`; false after `timeout`.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `count` system-log records arrived; false after `timeout`.
  bool wait_for_records(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to exit; its wait status, or nothing after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string stderr_text();
  std::vector<std::string> records();
  // The system-log records without their "<PRI>Mmm dd hh:mm:ss quorvel[PID]: "
  // prefix, each prefixed by its PRI instead, e.g. "<14>Clipboard server ...".
  std::vector<std::string> record_messages();
  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  void collect_stderr();

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  UniqueFd stderr_pipe_;
  std::mutex mutex_;  // guards stderr_
  std::condition_variable changed_;
  std::string stderr_;
  std::atomic<bool> stopping_{false};
  std::jthread stderr_reader_;
  std::optional<LogReader> log_;  // the log socket of with_dev_log
};

// The descriptors that process `pid` holds open.
size_t open_descriptors(pid_t pid);

// How often `fragment` occurs in `text`, e.g. a line in stderr_text().
size_t occurrences(std::string_view text, std::string_view fragment);

// Path of the built quorvel binary and the vsock shim (set by CMake).
std::filesystem::path quorvel_binary();
std::filesystem::path vsock_shim_library();

// One peer connection to the service behind the shim. Its socket is bound to
// "cid-<cid>.<n>" so the service sees that CID.
struct PeerConnection {
  UniqueFd socket;
  static std::optional<PeerConnection> open(const std::filesystem::path& folder, uint32_t cid = 2);
  bool send(const Frame& frame);
  bool send_raw(std::string_view bytes);
  // The reply frame; nothing when the service closed without one (or after 10 s).
  std::optional<Frame> reply();
  // True when the service closed (or reset) the connection with nothing more
  // to read.
  bool closed_without_reply();
};

}  // namespace quorvel::testing
