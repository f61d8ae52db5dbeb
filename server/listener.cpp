#include "server/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/sys/listen_socket.hpp"
#include "platform/sys/vsock.hpp"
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

// The "Stream is invalid: " lines of accepting. A failure that repeats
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

// The places in service, the host connections waiting for one, and the
// role of accepting, which one thread holds at a time (so that a vsock
// listener, which wakes every thread waiting in accept, wakes one).
//
// Threads: one worker per place serves for ever: it takes the oldest waiting
// connection, or else takes the role and accepts one itself, so that at rest
// a connection is served by the thread that accepted it, without a hand-off.
// Once no worker came free for ACCEPT_ROLE_CHECK, the main thread holds
// the role instead: it refuses other peers at once and keeps host
// connections, up to MAX_WAITING_CONNECTIONS, for the next worker that
// finishes one; once a worker is free, it gives the role back after its
// next connection, which that worker then serves.
class Admission {
 public:
  Admission(const UniqueFd& listener, UrlSender url_sender) : listener_(listener), url_sender_(std::move(url_sender)) {}

  // A worker's life: serves a connection, then the next, for ever.
  [[noreturn]] void serve_place() {
    for (;;) {
      UniqueFd stream = take_waiting();
      if (!stream) stream = accept_for_place();
      handle_connection(std::move(stream), url_sender_);
    }
  }

  // The main thread's life: accepts while every place is taken.
  [[noreturn]] void accept_while_busy() {
    for (;;) {
      size_t freed = 0;
      {
        std::unique_lock lock(mutex_);
        busy_.wait(lock, [&] { return every_place_taken(); });
        freed = places_freed_;
      }
      // Under load every place is taken for moments only, while a worker
      // goes from its reply to the role; the main thread steps in only
      // when no worker came free for ACCEPT_ROLE_CHECK.
      std::this_thread::sleep_for(ACCEPT_ROLE_CHECK);
      if (!every_place_stayed_taken(freed)) continue;
      // NOTE: blocks in accept, so that it wakes for connections only; a
      // worker that comes free meanwhile waits for the role, and takes the
      // next connection from the waiting list.
      const std::lock_guard role(accept_role_);
      do {
        if (UniqueFd stream = accept_host(); stream) keep_waiting(std::move(stream));
      } while (every_place_taken_now());
    }
  }

 private:
  // No worker is free to accept, and a connection may still wait. Called
  // with mutex_ held; the two below take it.
  bool every_place_taken() const { return free_places_ == 0 && waiting_.size() < MAX_WAITING_CONNECTIONS; }
  bool every_place_taken_now() {
    const std::lock_guard lock(mutex_);
    return every_place_taken();
  }
  // Every place is taken, and no worker came free since places_freed_ was
  // `freed`.
  bool every_place_stayed_taken(size_t freed) {
    const std::lock_guard lock(mutex_);
    return every_place_taken() && places_freed_ == freed;
  }

  // A free worker takes the role, or waits for it, and accepts.
  UniqueFd accept_for_place() {
    change_free_places(+1);
    UniqueFd stream;
    {
      const std::lock_guard role(accept_role_);
      // The main thread may have kept one before it gave the role back.
      stream = take_waiting();
      while (!stream) stream = accept_host();
    }
    change_free_places(-1);
    return stream;
  }

  void change_free_places(int change) {
    const std::lock_guard lock(mutex_);
    free_places_ += change;
    if (change > 0) ++places_freed_;
    if (every_place_taken()) busy_.notify_one();
  }

  // Accepts one connection: the host's, or none (another peer's, refused,
  // or a failure, logged). Called with the role held.
  UniqueFd accept_host() {
    Result<AcceptedStream> accepted = accept_stream(listener_.get());
    if (!accepted) {
      if (is_resource_shortage(accepted.error())) {
        failures_.failed(accepted.error());
        std::this_thread::sleep_for(ACCEPT_RESOURCE_PAUSE);
      } else {
        failures_.repeats_ended();
        QV_ERROR("Stream is invalid: ", accepted.error().debug_form());
      }
      return {};
    }
    failures_.repeats_ended();
    if (!from_host(*accepted)) return {};
    return std::move(accepted->stream);
  }

  void keep_waiting(UniqueFd stream) {
    const std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(stream));
  }

  // The oldest waiting connection, if any.
  UniqueFd take_waiting() {
    UniqueFd next;
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) return next;
    next = std::move(waiting_.front());
    waiting_.pop_front();
    if (every_place_taken()) busy_.notify_one();
    return next;
  }

  const UniqueFd& listener_;
  const UrlSender url_sender_;    // copied for each connection
  std::mutex accept_role_;        // held by the one thread that accepts
  AcceptFailureLog failures_;     // guarded by accept_role_
  std::mutex mutex_;              // guards free_places_, places_freed_ and waiting_
  std::condition_variable busy_;  // every place taken, room to wait: for the main thread
  size_t free_places_ = 0;        // workers taking or holding the role
  size_t places_freed_ = 0;       // times a worker came free, ever
  std::deque<UniqueFd> waiting_;  // host connections accepted, oldest first
};

}  // namespace

Result<UniqueFd> bind_listener() {
  const uint32_t cid = QV_TRY_CONTEXT(vsock_local_cid(), "Cannot get the local CID");
  const VsockAddress address{cid, VSOCK_PORT};
  UniqueFd listener =
      QV_TRY_CONTEXT(vsock_listen(address, LISTEN_BACKLOG, Accepting::Blocking), "Cannot listen the server");
  QV_INFO("Clipboard server listening on ", to_string(address));
  return listener;
}

void serve(Runtime& runtime, UniqueFd listener, UrlSender url_sender) {
  // NOTE: one worker beyond the places in service stays free for the
  // timers and the URL worker.
  const size_t places = std::max<size_t>(runtime.worker_count(), 2) - 1;
  Admission admission(listener, std::move(url_sender));
  for (size_t place = 0; place < places; ++place) runtime.spawn([&admission] { admission.serve_place(); });
  admission.accept_while_busy();
}

void handle_connection(UniqueFd stream, UrlSender url_sender) {
  // The log's work on the connection's lines waits for its end.
  const LogBatch lines;
  SocketStream socket(stream.get(), CONNECTION_IO_TIMEOUT);
  if (Status served = handle_request(socket, std::move(url_sender)); !served) {
    QV_ERROR("Failed to handle the request from the client: ", served.error().log_form());
  }
}

}  // namespace quorvel
