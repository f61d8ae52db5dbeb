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

// The places in service and the host connections waiting for one.
//
// Threads: the accept loop (the main thread) calls admit(); the workers
// serving connections call next_after(). A place is taken by the worker that
// serves it until no connection waits, so that under load a worker goes
// from one connection to the next without a hand-off.
class Admission {
 public:
  Admission(Runtime& runtime, UrlSender url_sender, size_t places)
      : runtime_(runtime), url_sender_(std::move(url_sender)), places_(places) {}

  // Waits until a connection may wait (only when MAX_WAITING_CONNECTIONS
  // already do); the accept loop calls it before each accept.
  void wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return waiting_.size() < MAX_WAITING_CONNECTIONS; });
  }

  // Serves `stream` on a worker of its own if a place is free; otherwise it
  // waits for the next place that frees.
  void admit(UniqueFd stream) {
    {
      const std::lock_guard lock(mutex_);
      if (in_service_ == places_) {
        waiting_.push_back(std::move(stream));
        return;
      }
      ++in_service_;
    }
    runtime_.spawn([this, stream = std::move(stream)]() mutable { serve_from(std::move(stream)); });
  }

 private:
  // Serves `stream`, then each connection that waits, then gives the place
  // back.
  void serve_from(UniqueFd stream) {
    while (stream) {
      handle_connection(std::move(stream), url_sender_);
      stream = next_waiting();
    }
  }

  // The oldest waiting connection, or none once the place is given back.
  UniqueFd next_waiting() {
    UniqueFd next;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --in_service_;
        return next;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    room_.notify_one();
    return next;
  }

  Runtime& runtime_;
  const UrlSender url_sender_;    // copied for each connection
  const size_t places_;           // connections in service at most
  std::mutex mutex_;              // guards in_service_ and waiting_
  std::condition_variable room_;  // a waiting connection went into service
  size_t in_service_ = 0;         // places taken
  std::deque<UniqueFd> waiting_;  // host connections accepted, oldest first
};

// Accepts for ever. A connection is accepted even while every place is
// taken, so that a peer other than the host is refused at once; only
// MAX_WAITING_CONNECTIONS host connections waiting stop the accepts.
[[noreturn]] void accept_loop(const UniqueFd& listener, Admission& admission) {
  AcceptFailureLog failures;
  for (;;) {
    admission.wait_for_room();
    Result<AcceptedStream> accepted = accept_stream(listener.get());
    if (!accepted) {
      if (is_resource_shortage(accepted.error())) {
        failures.failed(accepted.error());
        std::this_thread::sleep_for(ACCEPT_RESOURCE_PAUSE);
      } else {
        failures.repeats_ended();
        QV_ERROR("Stream is invalid: ", accepted.error().debug_form());
      }
      continue;
    }
    failures.repeats_ended();
    if (from_host(*accepted)) admission.admit(std::move(accepted->stream));
  }
}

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
  Admission admission(runtime, std::move(url_sender), places);
  accept_loop(listener, admission);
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
