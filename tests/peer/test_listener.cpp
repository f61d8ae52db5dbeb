#include "tests/peer/test_listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/eintr.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::testing {
namespace {

[[noreturn]] void die(const char* step) {
  std::perror(step);
  std::abort();
}

void send_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return;  // the peer has gone; what it saw is what the test checks
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 256 && ::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

TestListener::TestListener() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-peer-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  folder_ = pattern;
  path_ = (folder_ / "guest.sock").string();

  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) die("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) die("bind");
  if (::listen(listener_.get(), 4) < 0) die("listen");
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) die("eventfd");
}

TestListener::~TestListener() {
  const uint64_t one = 1;
  if (::write(stop_.get(), &one, sizeof one) < 0) die("write eventfd");
  if (thread_.joinable()) thread_.join();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void TestListener::serve(ListenerScript script) {
  thread_ = std::thread([this, script = std::move(script)] { run(script); });
}

Seen TestListener::wait() {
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
