// The hybrid-vsock handshake fuzz target: one input is what the other end
// of quorvel-peer's Unix socket answers to "CONNECT <port>\n" before it
// closes (Firecracker's or Cloud Hypervisor's socket, or whatever sits at
// that path). Beyond "no crash" it checks what the peer promises: the
// connection is taken only after an "OK " line within HANDSHAKE_LINE_MAX
// bytes, nothing after the line is read, and a refusal is one line that
// shows the answer escaped: no control character of the guest's can reach
// the host's terminal through it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "peer/transport.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"

namespace quorvel {
namespace {

constexpr uint32_t PORT = 3580;

void require(bool holds, const char* what, const std::string& detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "handshake fuzz check failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// A listening Unix socket in a folder of its own, made once per process.
struct Listener {
  Listener() {
    char folder[] = "/tmp/quorvel-handshake-fuzz-XXXXXX";
    require(::mkdtemp(folder) != nullptr, "mkdtemp");
    path = std::string(folder) + "/hybrid.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0,
            "listen");
  }
  std::string path;
  int fd = -1;
};

// The other end: takes the CONNECT line, answers `answer` and closes.
void answer_once(int listener, std::string_view answer) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  require(fd >= 0, "accept4");
  char line[64];
  const std::string expected = "CONNECT " + std::to_string(PORT) + "\n";
  size_t got = 0;
  while (got < expected.size()) {
    const ssize_t n = ::read(fd, line + got, expected.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  require(std::string_view(line, got) == expected, "the peer sent another handshake than CONNECT <port>");
  for (size_t sent = 0; sent < answer.size();) {
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the peer stopped reading and closed
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The bytes that the peer must not have read: what follows the answer's
// first line. Reads what is left on `fd` once the other end has closed.
std::string rest_of(int fd) {
  std::string rest;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<size_t>(n));
  return rest;
}

}  // namespace
}  // namespace quorvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  static const Listener listener;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);

  peer::Endpoint endpoint;
  endpoint.kind = peer::TransportKind::Hybrid;
  endpoint.path = listener.path;
  endpoint.port = PORT;
  std::thread other_end(answer_once, listener.fd, answer);
  Result<UniqueFd> connected = peer::connect_endpoint(endpoint, Deadline::after(std::chrono::seconds(10)));
  if (connected) {
    const std::string rest = rest_of(connected->get());  // before the join: the other end may still be sending
    other_end.join();
    const size_t line_end = answer.find('\n');
    require(answer.starts_with("OK ") && line_end != std::string_view::npos && line_end < peer::HANDSHAKE_LINE_MAX,
            "took a connection without an OK line");
    require(rest == answer.substr(line_end + 1), "read past the handshake line");
    return 0;
  }
  other_end.join();  // the peer closed its end, so the other end's send ended
  const std::string message = one_line(connected.error());
  require(message.starts_with("handshake refused: ") || message.starts_with("read handshake"), "refused in other words",
          message);
  for (const char c : message) {
    require(static_cast<unsigned char>(c) >= 0x20 && c != '\x7f', "a control character in the refusal", message);
  }
  require(message.size() <= 4 * peer::HANDSHAKE_LINE_MAX + 100, "a refusal longer than its line", message);
  return 0;
}
