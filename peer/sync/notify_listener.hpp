// Where sync hears from the guests' quorvel-notify: one AF_VSOCK listener
// on port NOTIFY_PORT for every --cid guest, each connection routed to its
// guest by the source CID (any other CID is refused); the Unix socket
// "<path>_<NOTIFY_PORT>" of each --hybrid guest (where Firecracker and
// Cloud Hypervisor put guest-initiated connections) and --unix guest. Each
// connection carries one notification and is read within NOTIFY_READ_TIME.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peer/transport.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"
#include "protocol/notification.hpp"

namespace quorvel::peer {

// A notifier writes its few lines at once; one that trickles holds sync no
// longer than this.
inline constexpr std::chrono::milliseconds NOTIFY_READ_TIME{1000};

struct NotifySocket {
  UniqueFd fd;
  std::vector<std::pair<uint32_t, size_t>> cids;  // vsock: source CID to guest index
  std::optional<size_t> guest;                    // Unix: the one guest
  std::string path;                               // Unix: the socket to remove again
  std::string where;
};

struct Received {
  size_t guest;  // index into the guests given to open
  Notification notification;
};

class NotifyListener {
 public:
  // Listens for every guest of `guests`. Fails with "listen for
  // notifications on " + where over the OS error.
  [[nodiscard]] static Result<NotifyListener> open(std::span<const Endpoint> guests);

  NotifyListener(NotifyListener&&) = default;
  NotifyListener& operator=(NotifyListener&&) = delete;
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;
  // Removes the Unix sockets it made.
  ~NotifyListener();

  [[nodiscard]] size_t size() const { return sockets_.size(); }
  // Readable when a connection waits on socket `i`.
  [[nodiscard]] int fd(size_t i) const { return sockets_[i].fd.get(); }
  // "vsock port 3581 from cid 3, 4; unix socket /run/fc.sock_3581".
  [[nodiscard]] std::string where() const;

  // The notification of the connection waiting on socket `i`; nothing when
  // none waits. Fails with what was wrong with the connection or its bytes
  // (the connection is dropped then), or "refused a connection from cid N".
  [[nodiscard]] Result<std::optional<Received>> receive(size_t i);

 private:
  explicit NotifyListener(std::vector<NotifySocket> sockets) : sockets_(std::move(sockets)) {}

  std::vector<NotifySocket> sockets_;
};

}  // namespace quorvel::peer
