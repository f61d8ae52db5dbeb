#include "server/listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <semaphore>
#include <string>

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
  QV_WARN("Refused a connection from cid ", accepted.peer_cid, ": only the host (cid ", HOST_CID, ") is served");
  return false;
}

// Failures that last as long as the shortage of descriptors or memory does:
// retrying at once would only repeat them.
bool is_resource_shortage(const Error& error) {
  return error.is_os(EMFILE) || error.is_os(ENFILE) || error.is_os(ENOBUFS) || error.is_os(ENOMEM);
}

// The "Stream is invalid: " lines of the accept loop. A failure that repeats
// is folded: its first occurrence is logged at once, the repeats at most once
// per ACCEPT_REPEAT_LOG_INTERVAL in one line that says how many it stands for.
class AcceptFailureLog {
 public:
  void failed(const Error& error) {
    std::string debug_form = error.debug_form();
    if (unlogged_ > 0 && debug_form != debug_form_) write_line();
    debug_form_ = std::move(debug_form);
    ++unlogged_;
    if (Clock::now() - last_line_ >= ACCEPT_REPEAT_LOG_INTERVAL) write_line();
  }

  // Something else happened (a connection came, another failure): the
  // repeats not yet logged are, and the next failure is logged at once.
  void repeats_ended() {
    if (unlogged_ == 0) return;
    write_line();
    last_line_ = {};
  }

 private:
  void write_line() {
    if (unlogged_ == 1) {
      QV_ERROR("Stream is invalid: ", debug_form_);
    } else {
      QV_ERROR("Stream is invalid: ", debug_form_, " (repeated ", unlogged_, " times)");
    }
    unlogged_ = 0;
    last_line_ = Clock::now();
  }

  std::string debug_form_;  // of the failures not yet logged
  size_t unlogged_ = 0;     // failures since the last line
  Clock::time_point last_line_ = {};
};

// What the accept jobs share. There is exactly one accept job at a time:
// each hands the accept on to the next before it serves.
struct Acceptor {
  Runtime& runtime;
  const UniqueFd listener;
  const UrlSender url_sender;
  // Connections in service, at most one per worker beyond the one in accept:
  // taken before accept and given back once the connection is closed.
  std::counting_semaphore<> in_service;
  AcceptFailureLog failures;  // used by the one accept job of the moment
};

void accept_one(Acceptor& acceptor);

// The next accept goes to the next worker that is free.
void hand_on_accept(Acceptor& acceptor) {
  acceptor.runtime.spawn([&acceptor] { accept_one(acceptor); });
}

// Holds no thread while it waits.
Task<> hand_on_accept_after_pause(Acceptor& acceptor) {
  co_await sleep_for(acceptor.runtime, ACCEPT_RESOURCE_PAUSE);
  hand_on_accept(acceptor);
}

// Accepts one connection and serves it on this same worker, so that nothing
// stands between the accept and the first read; the next accept is handed
// on first. A connection therefore never waits for a worker once accepted:
// while every worker is busy, new ones wait in the kernel's backlog.
void accept_one(Acceptor& acceptor) {
  acceptor.in_service.acquire();
  Result<AcceptedStream> accepted = vsock_accept(acceptor.listener.get());
  if (!accepted) {
    acceptor.in_service.release();
    if (is_resource_shortage(accepted.error())) {
      acceptor.failures.failed(accepted.error());
      acceptor.runtime.spawn(hand_on_accept_after_pause(acceptor));
    } else {
      acceptor.failures.repeats_ended();
      QV_ERROR("Stream is invalid: ", accepted.error().debug_form());
      hand_on_accept(acceptor);
    }
    return;
  }
  acceptor.failures.repeats_ended();
  UrlSender url_sender = acceptor.url_sender;
  hand_on_accept(acceptor);
  if (from_host(*accepted)) handle_connection(std::move(accepted->stream), std::move(url_sender));
  acceptor.in_service.release();
}

}  // namespace

Result<UniqueFd> bind_listener() {
  const uint32_t cid = QV_TRY_CONTEXT(vsock_local_cid(), "Cannot get the local CID");
  const VsockAddress address{cid, VSOCK_PORT};
  UniqueFd listener = QV_TRY_CONTEXT(vsock_listen(address, LISTEN_BACKLOG), "Cannot listen the server");
  QV_INFO("Clipboard server listening on ", to_string(address));
  return listener;
}

void serve(Runtime& runtime, UniqueFd listener, UrlSender url_sender) {
  const auto serving = static_cast<std::ptrdiff_t>(std::max<size_t>(runtime.worker_count(), 2) - 1);
  Acceptor acceptor{runtime, std::move(listener), std::move(url_sender), std::counting_semaphore<>(serving), {}};
  hand_on_accept(acceptor);
  // The accept moves from worker to worker; this thread only keeps the
  // acceptor alive.
  for (;;) ::pause();
}

void handle_connection(UniqueFd stream, UrlSender url_sender) {
  SocketStream socket(stream.get(), CONNECTION_IO_TIMEOUT);
  if (Status served = handle_request(socket, std::move(url_sender)); !served) {
    QV_ERROR("Failed to handle the request from the client: ", served.error().log_form());
  }
}

}  // namespace quorvel
