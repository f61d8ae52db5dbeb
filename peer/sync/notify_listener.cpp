#include "peer/sync/notify_listener.hpp"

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

}  // namespace

Result<NotifyListener> NotifyListener::open(const Endpoint& endpoint) {
  if (endpoint.kind == TransportKind::Vsock) {
    const std::string where = str_cat("vsock port ", NOTIFY_PORT, " from cid ", endpoint.cid);
    UniqueFd fd =
        QV_TRY_CONTEXT(vsock_listen_any(NOTIFY_PORT, BACKLOG), str_cat("listen for notifications on ", where));
    return NotifyListener(std::move(fd), endpoint.cid, "", where);
  }
  const std::string path = str_cat(endpoint.path, "_", NOTIFY_PORT);
  const std::string where = str_cat("unix socket ", path);
  UniqueFd fd = QV_TRY_CONTEXT(unix_listen(path, BACKLOG), str_cat("listen for notifications on ", where));
  return NotifyListener(std::move(fd), std::nullopt, path, where);
}

NotifyListener::~NotifyListener() {
  if (fd_ && !path_.empty()) remove_socket_file(path_);
}

Result<std::optional<Notification>> NotifyListener::receive() {
  UniqueFd stream;
  if (cid_) {
    std::optional<VsockAccepted> accepted = QV_TRY(accept_vsock_from(fd_.get(), *cid_));
    if (!accepted) return std::nullopt;
    if (!accepted->stream) return fail(str_cat("refused a connection from cid ", accepted->peer_cid));
    stream = std::move(*accepted->stream);
  } else {
    std::optional<UniqueFd> accepted = QV_TRY(accept_stream(fd_.get()));
    if (!accepted) return std::nullopt;
    stream = std::move(*accepted);
  }
  const std::string text = QV_TRY(read_notification_bytes(stream.get()));
  return QV_TRY(parse_notification(text));
}

}  // namespace quorvel::peer
