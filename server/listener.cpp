#include "server/listener.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
// Threads: any.
class AcceptFailureLog {
 public:
  void failed(const Error& error) {
    std::string debug_form = error.debug_form();
    const std::lock_guard lock(mutex_);
    if (unlogged_ > 0 && debug_form != debug_form_) write_line();
    debug_form_ = std::move(debug_form);
    ++unlogged_;
    if (Clock::now() - last_line_ >= ACCEPT_REPEAT_LOG_INTERVAL) write_line();
  }

  // Something else happened (a connection came, another failure): the
  // repeats not yet logged are, and the next failure is logged at once.
  void repeats_ended() {
    // NOTE: every connection accepted comes here and repeats are rare, so
    // the lock is taken only while there are some.
    if (unlogged_.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard lock(mutex_);
    if (unlogged_ == 0) return;
    write_line();
    last_line_ = {};
  }

 private:
  void write_line() {
    if (unlogged_ == 1) {
      QV_ERROR("Stream is invalid: ", debug_form_);
    } else {
      QV_ERROR("Stream is invalid: ", debug_form_, " (repeated ", unlogged_.load(), " times)");
    }
    unlogged_ = 0;
    last_line_ = Clock::now();
  }

  std::mutex mutex_;                 // guards the rest; unlogged_ is written with it held
  std::string debug_form_;           // of the failures not yet logged
  std::atomic<size_t> unlogged_{0};  // failures since the last line
  Clock::time_point last_line_ = {};
};

// The places in service, the host connections waiting for one, and who
// accepts.
//
// Threads: one worker per place serves for ever: it takes the oldest waiting
// connection, or else waits for one on the listener and serves what it
// accepts, so that at rest a connection is served by the thread that
// accepted it, without a hand-off. Each worker waits through a waiter of its
// own, so that a connection wakes one of them. Once no worker came free for
// ACCEPT_ROLE_CHECK, the main thread accepts instead: it refuses other peers
// at once and keeps host connections, up to MAX_WAITING_CONNECTIONS, for the
// next worker that finishes one; a worker that comes free meanwhile serves
// the main thread's next connection, after which the workers accept again.
class Admission {
 public:
  Admission(const UniqueFd& listener, UniqueFd main_waiter, UrlSender url_sender)
      : listener_(listener), main_waiter_(std::move(main_waiter)), url_sender_(std::move(url_sender)) {}

  // A worker's life: serves a connection, then the next, for ever.
  [[noreturn]] void serve_place(const UniqueFd& waiter) {
    for (;;) handle_connection(next_connection(waiter), url_sender_);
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
      // goes from its reply to its wait; the main thread steps in only
      // when no worker came free for ACCEPT_ROLE_CHECK.
      std::this_thread::sleep_for(ACCEPT_ROLE_CHECK);
      if (!take_over_accepting(freed)) continue;
      // NOTE: waits for connections only; a worker that comes free
      // meanwhile waits for the next one.
      do {
        if (UniqueFd stream = accept_host(main_waiter_); stream) hand_over(std::move(stream));
      } while (keep_accepting());
    }
  }

 private:
  // No worker is free to accept, and a connection may still wait. Called
  // with mutex_ held.
  bool every_place_taken() const { return free_places_ == 0 && waiting_.size() < MAX_WAITING_CONNECTIONS; }

  // The main thread accepts from now on if every place is taken and no
  // worker came free since places_freed_ was `freed`.
  bool take_over_accepting(size_t freed) {
    const std::lock_guard lock(mutex_);
    main_accepts_ = every_place_taken() && places_freed_ == freed;
    return main_accepts_;
  }

  // The main thread goes on accepting while every place is taken; else the
  // workers accept again.
  bool keep_accepting() {
    {
      const std::lock_guard lock(mutex_);
      main_accepts_ = every_place_taken();
      if (main_accepts_) return true;
    }
    handed_.notify_all();
    return false;
  }

  // A free worker's next connection: the oldest waiting one, the main
  // thread's next while it accepts, or one it accepts itself.
  UniqueFd next_connection(const UniqueFd& waiter) {
    {
      std::unique_lock lock(mutex_);
      ++free_places_;
      ++places_freed_;
      handed_.wait(lock, [&] { return !main_accepts_ || !waiting_.empty(); });
      if (!waiting_.empty()) {
        UniqueFd oldest = std::move(waiting_.front());
        waiting_.pop_front();
        return leave_free_places(lock, std::move(oldest));
      }
    }
    UniqueFd stream;
    while (!stream) stream = accept_host(waiter);
    std::unique_lock lock(mutex_);
    return leave_free_places(lock, std::move(stream));
  }

  // The worker that holds `lock` serves `stream`.
  UniqueFd leave_free_places(std::unique_lock<std::mutex>& lock, UniqueFd stream) {
    --free_places_;
    const bool busy = every_place_taken();
    lock.unlock();
    if (busy) busy_.notify_one();
    return stream;
  }

  // Waits through `waiter` and accepts one connection: the host's, or none
  // (another thread's, another peer's, refused, or a failure, logged).
  UniqueFd accept_host(const UniqueFd& waiter) {
    Result<std::optional<AcceptedStream>> accepted = accept_next(waiter.get(), listener_.get());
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
    if (!*accepted) return {};
    failures_.repeats_ended();
    if (!from_host(**accepted)) return {};
    return std::move((*accepted)->stream);
  }

  // Keeps a connection that the main thread accepted for the next free
  // worker.
  void hand_over(UniqueFd stream) {
    {
      const std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(stream));
    }
    handed_.notify_one();
  }

  const UniqueFd& listener_;
  const UniqueFd main_waiter_;      // the main thread's wait for connections
  const UrlSender url_sender_;      // copied for each connection
  AcceptFailureLog failures_;       // of every thread that accepts
  std::mutex mutex_;                // guards the rest
  std::condition_variable busy_;    // every place taken, room to wait: for the main thread
  std::condition_variable handed_;  // a connection kept, or the main thread stopped accepting
  size_t free_places_ = 0;          // workers waiting for a connection
  size_t places_freed_ = 0;         // times a worker came free, ever
  bool main_accepts_ = false;       // the main thread accepts, not the workers
  std::deque<UniqueFd> waiting_;    // host connections accepted, oldest first
};

}  // namespace

Result<UniqueFd> bind_listener() {
  const uint32_t cid = QV_TRY_CONTEXT(vsock_local_cid(), "Cannot get the local CID");
  const VsockAddress address{cid, VSOCK_PORT};
  UniqueFd listener =
      QV_TRY_CONTEXT(vsock_listen(address, LISTEN_BACKLOG, Accepting::NonBlocking), "Cannot listen the server");
  QV_INFO("Clipboard server listening on ", to_string(address));
  return listener;
}

Status serve(Runtime& runtime, UniqueFd listener, UrlSender url_sender) {
  // NOTE: one worker beyond the places in service stays free for the
  // timers and the URL worker.
  const size_t places = std::max<size_t>(runtime.worker_count(), 2) - 1;
  // One waiter for each place and the main thread's, the last.
  std::vector<UniqueFd> waiters;
  for (size_t waiter = 0; waiter <= places; ++waiter) {
    waiters.push_back(QV_TRY_CONTEXT(connection_waiter(listener.get()), "Cannot listen the server"));
  }
  UniqueFd main_waiter = std::move(waiters.back());
  waiters.pop_back();
  Admission admission(listener, std::move(main_waiter), std::move(url_sender));
  for (UniqueFd& waiter : waiters) {
    runtime.spawn([&admission, own = std::move(waiter)] { admission.serve_place(own); });
  }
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
