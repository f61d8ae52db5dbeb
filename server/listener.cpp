#include "server/listener.hpp"

#include "platform/log.hpp"
#include "platform/vsock.hpp"
#include "protocol/socket_stream.hpp"
#include "server/dispatcher.hpp"

namespace quorvel {
namespace {

// NOTE: any local process or other guest able to reach the listener could
// otherwise read and set the user's clipboard; only the host is a peer.
bool from_host(const AcceptedStream& accepted) {
  if (accepted.peer_cid == HOST_CID) return true;
  QV_WARN("Refused a connection from cid ", accepted.peer_cid, ": only the host (cid ", HOST_CID,
          ") is served");
  return false;
}

}  // namespace

Result<UniqueFd> bind_listener() {
  const uint32_t cid = QV_TRY_CONTEXT(vsock_local_cid(), "Cannot get the local CID");
  const VsockAddress address{cid, VSOCK_PORT};
  UniqueFd listener = QV_TRY_CONTEXT(vsock_listen(address, LISTEN_BACKLOG), "Cannot listen the server");
  QV_INFO("Clipboard server listening on ", to_string(address));
  return listener;
}

void serve(Runtime& runtime, UniqueFd listener) {
  auto [url_sender, url_receiver] = make_url_queue();
  runtime.spawn(url_worker(runtime, std::move(url_receiver)));
  for (;;) {
    Result<AcceptedStream> accepted = vsock_accept(listener.get());
    if (!accepted) {
      QV_ERROR("Stream is invalid: ", accepted.error().debug_form());
      continue;
    }
    if (!from_host(*accepted)) continue;
    runtime.spawn([stream = std::move(accepted->stream), sender = url_sender]() mutable {
      handle_connection(std::move(stream), std::move(sender));
    });
  }
}

void handle_connection(UniqueFd stream, UrlSender url_sender) {
  SocketStream socket(stream.get(), CONNECTION_IO_TIMEOUT);
  if (Status served = handle_request(socket, std::move(url_sender)); !served) {
    QV_ERROR("Failed to handle the request from the client: ", served.error().log_form());
  }
}

}  // namespace quorvel
