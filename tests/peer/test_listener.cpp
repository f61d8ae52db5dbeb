/*
 * Plays the guest's side of one connection on a background thread, following a script, and keeps
 * what the peer sent for the test to compare. The constructor binds and listens, so a peer can
 * connect before serve() starts the thread. The thread alone writes seen_, and wait() reads it
 * only after joining. An eventfd written by the destructor ends the thread's waits for a
 * connection, between trickled bytes and while holding open.
 */
#include "tests/peer/test_listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/sys/eintr.hpp"
#include "platform/sys/unix_socket.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::testing {
namespace {

[[noreturn]] void die(const char* step) {
  std::perror(step);
  std::abort();
}

void send_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could kill the
    // whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return;  // the peer has gone; what it saw is what the test checks
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

// Reads one byte at a time so that nothing after the newline is consumed: those bytes belong to
// the request frame. End of stream, an error or 256 bytes without a newline returns what came so
// far.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 256 && ::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// A listening Unix socket at `path`. Fails with "socket path too long" when
// the path does not fit an address, or with the OS error of the failed call.
Result<UniqueFd> listen_at(const std::string& path) {
  UniqueFd socket = QV_TRY(open_socket(AF_UNIX, SOCK_STREAM));
  const sockaddr_un address = QV_TRY(unix_address(path));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return fail(Error::from_syscall("bind"));
  }
  if (::listen(socket.get(), 4) < 0) return fail(Error::from_syscall("listen"));
  return socket;
}

}  // namespace

TestListener::TestListener() : path_((folder_.path / "guest.sock").string()) {
  Result<UniqueFd> listener = listen_at(path_);
  if (!listener) {
    std::fprintf(stderr, "test listener %s: %s\n", path_.c_str(), listener.error().log_form().c_str());
    std::abort();
  }
  listener_ = std::move(*listener);
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) die("eventfd");
}

TestListener::~TestListener() {
  const uint64_t one = 1;
  // Nothing reads the eventfd, so it stays readable and a poll that starts after this write also
  // returns at once.
  if (::write(stop_.get(), &one, sizeof one) < 0) die("write eventfd");
  if (thread_.joinable()) thread_.join();
}

void TestListener::serve(ListenerScript script) {
  // Assigning over a joinable thread terminates the process, so a second serve() needs a wait()
  // first.
  thread_ = std::thread([this, script = std::move(script)] { run(script); });
}

Seen TestListener::wait() {
  // Must not follow a hold_open script, whose thread ends only when the destructor runs.
  thread_.join();
  return seen_;
}

bool TestListener::pending() const {
  pollfd ready{.fd = listener_.get(), .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 0) == 1;
}

void TestListener::wait_for_stop() const {
  pollfd stop{.fd = stop_.get(), .events = POLLIN, .revents = 0};
  if (retry_on_eintr([&] { return ::poll(&stop, 1, -1); }) < 0) die("poll");
}

bool TestListener::stopped_within(std::chrono::milliseconds timeout) const {
  pollfd stop{.fd = stop_.get(), .events = POLLIN, .revents = 0};
  const int ready = retry_on_eintr([&] { return ::poll(&stop, 1, static_cast<int>(timeout.count())); });
  if (ready < 0) die("poll");
  return ready > 0;
}

void TestListener::trickle(int fd, std::span<const std::byte> bytes, std::chrono::milliseconds interval) const {
  for (const std::byte& byte : bytes) {
    // The pause comes before each byte, the first included: 16 bytes at 1 s take 16 s.
    if (stopped_within(interval)) return;
    send_all(fd, std::span(&byte, 1));
  }
}

void TestListener::run(ListenerScript script) {
  pollfd ready[2] = {{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                     {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
  if (retry_on_eintr([&] { return ::poll(ready, 2, -1); }) < 0) die("poll");
  if (ready[1].revents != 0) return;  // stopped before the peer came
  UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) die("accept4");

  // An empty reply still counts as a handshake: the line is read, nothing is sent.
  if (script.handshake_reply) {
    seen_.handshake_line = read_line(connection.get());
    send_all(connection.get(), as_bytes(*script.handshake_reply));
  }
  if (script.read_request) {
    SocketStream stream(connection.get());
    if (Result<Frame> request = read_frame(stream)) seen_.request = std::move(*request);
  }
  if (script.reply && script.reply_byte_interval) {
    trickle(connection.get(), *script.reply, *script.reply_byte_interval);
  } else if (script.reply) {
    send_all(connection.get(), *script.reply);
  }
  if (script.hold_open) wait_for_stop();
}

}  // namespace quorvel::testing
