#include "peer/sync/notify_listener.hpp"

#include <algorithm>

#include "platform/base/deadline.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/listen_socket.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::peer {
namespace {

constexpr int BACKLOG = 16;

// Up to the empty line that ends a notification, the end of the stream, or
// one byte beyond the bound.
Result<std::string> read_notification_bytes(int fd) {
  SocketStream stream(fd, Deadline::after(NOTIFY_READ_TIME));
  std::string text;
  std::array<std::byte, 512> buffer;
  while (text.size() <= MAX_NOTIFICATION_LEN && text.find("\n\n") == std::string::npos) {
    const size_t n = QV_TRY(stream.read(buffer));
    if (n == 0) break;
    text += as_text(std::span(buffer).first(n));
  }
  if (text.size() > MAX_NOTIFICATION_LEN)
    return fail(str_cat("notification longer than ", MAX_NOTIFICATION_LEN, " bytes"));
  return text;
}

Result<NotifySocket> open_vsock(std::span<const Endpoint> guests) {
  NotifySocket socket;
  std::string cids;
  for (size_t i = 0; i < guests.size(); ++i) {
    if (guests[i].kind != TransportKind::Vsock) continue;
    socket.cids.emplace_back(guests[i].cid, i);
    cids += str_cat(cids.empty() ? "" : ", ", guests[i].cid);
  }
  socket.where = str_cat("vsock port ", NOTIFY_PORT, " from cid ", cids);
  socket.fd = QV_TRY_CONTEXT(vsock_listen({ANY_CID, NOTIFY_PORT}, BACKLOG, Accepting::NonBlocking),
                             str_cat("listen for notifications on ", socket.where));
  return socket;
}

Result<NotifySocket> open_unix(const Endpoint& guest, size_t index) {
  NotifySocket socket;
  socket.guest = index;
  socket.path = str_cat(guest.path, "_", NOTIFY_PORT);
  socket.where = str_cat("unix socket ", socket.path);
  socket.fd = QV_TRY_CONTEXT(unix_listen(socket.path, BACKLOG, Accepting::NonBlocking),
                             str_cat("listen for notifications on ", socket.where));
  return socket;
}

// The connection waiting on `socket` and the guest it is from.
Result<std::optional<std::pair<UniqueFd, size_t>>> accept_from_guest(const NotifySocket& socket) {
  using Accepted = std::optional<std::pair<UniqueFd, size_t>>;
  std::optional<AcceptedStream> accepted = QV_TRY(accept_waiting(socket.fd.get()));
  if (!accepted) return Accepted();
  if (socket.guest) return Accepted(std::pair{std::move(accepted->stream), *socket.guest});
  const auto known = std::ranges::find(socket.cids, accepted->peer_cid, &std::pair<uint32_t, size_t>::first);
  // Closed at once: only a listed guest may make sync ask it.
  if (known == socket.cids.end()) return fail(str_cat("refused a connection from cid ", accepted->peer_cid));
  return Accepted(std::pair{std::move(accepted->stream), known->second});
}

}  // namespace

Result<NotifyListener> NotifyListener::open(std::span<const Endpoint> guests) {
  std::vector<NotifySocket> sockets;
  if (std::ranges::any_of(guests, [](const Endpoint& e) { return e.kind == TransportKind::Vsock; })) {
    sockets.push_back(QV_TRY(open_vsock(guests)));
  }
  for (size_t i = 0; i < guests.size(); ++i) {
    if (guests[i].kind != TransportKind::Vsock) sockets.push_back(QV_TRY(open_unix(guests[i], i)));
  }
  return NotifyListener(std::move(sockets));
}

NotifyListener::~NotifyListener() {
  for (const NotifySocket& socket : sockets_) {
    if (socket.fd && !socket.path.empty()) remove_socket_file(socket.path);
  }
}

std::string NotifyListener::where() const {
  std::string text;
  for (const NotifySocket& socket : sockets_) text += str_cat(text.empty() ? "" : "; ", socket.where);
  return text;
}

Result<std::optional<Received>> NotifyListener::receive(size_t i) {
  std::optional<std::pair<UniqueFd, size_t>> accepted = QV_TRY(accept_from_guest(sockets_[i]));
  if (!accepted) return std::optional<Received>();
  const std::string text = QV_TRY(read_notification_bytes(accepted->first.get()));
  Notification notification = QV_TRY(parse_notification(text));
  return std::optional<Received>(Received{accepted->second, std::move(notification)});
}

}  // namespace quorvel::peer
