// Where sync hears from the guest's quorvel-notify: AF_VSOCK port
// NOTIFY_PORT for --cid, taking connections from that CID alone; the Unix
// socket "<path>_<NOTIFY_PORT>" for --hybrid (where Firecracker and Cloud
// Hypervisor put guest-initiated connections) and for --unix. Each
// connection carries one notification and is read within NOTIFY_READ_TIME.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "peer/options.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"
#include "protocol/notification.hpp"

namespace quorvel::peer {

// A notifier writes its few lines at once; one that trickles holds sync no
// longer than this.
inline constexpr std::chrono::milliseconds NOTIFY_READ_TIME{1000};

class NotifyListener {
 public:
  // Listens for the guest of `endpoint`. Fails with "listen for
  // notifications on " + where over the OS error.
  [[nodiscard]] static Result<NotifyListener> open(const Endpoint& endpoint);

  NotifyListener(NotifyListener&&) = default;
  NotifyListener& operator=(NotifyListener&&) = delete;
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;
  // Removes the Unix socket it made.
  ~NotifyListener();

  // Readable when a connection waits.
  [[nodiscard]] int fd() const { return fd_.get(); }
  // "vsock port 3581 from cid 3", "unix socket /run/fc.sock_3581".
  [[nodiscard]] const std::string& where() const { return where_; }

  // The notification of the connection waiting; nothing when none waits,
  // or it came from another CID. Fails with what was wrong with the
  // connection or its bytes (the connection is dropped then).
  [[nodiscard]] Result<std::optional<Notification>> receive();

 private:
  NotifyListener(UniqueFd fd, std::optional<uint32_t> cid, std::string path, std::string where)
      : fd_(std::move(fd)), cid_(cid), path_(std::move(path)), where_(std::move(where)) {}

  UniqueFd fd_;
  std::optional<uint32_t> cid_;  // vsock: the one CID taken
  std::string path_;             // Unix: the socket to remove again
  std::string where_;
};

}  // namespace quorvel::peer
