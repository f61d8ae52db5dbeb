#include "peer/transport.hpp"

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"
#include "platform/vsock.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::peer {
namespace {

Result<UniqueFd> open_socket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::last_os_error().context("socket"));
  return fd;
}

// Set before connecting: a Unix connect to a full backlog waits on the send
// bound too.
Status bound_io(int fd, uint32_t seconds) {
  QV_TRY_CONTEXT(set_io_timeout(fd, static_cast<int>(seconds)), "setsockopt");
  return {};
}

// NOTE: connect is not repeated on EINTR: the attempt goes on in the kernel
// and a second call would fail with EALREADY. The peer installs no signal
// handlers, so it does not happen.
Status connect_to(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) < 0) return fail(Error::last_os_error());
  return {};
}

Result<UniqueFd> connect_unix(const std::string& path, uint32_t timeout_seconds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return fail(str_cat("socket path too long: ", path.size(), " > ", sizeof address.sun_path - 1));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd = QV_TRY(open_socket(AF_UNIX));
  QV_TRY(bound_io(fd.get(), timeout_seconds));
  QV_TRY(connect_to(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  return fd;
}

Result<UniqueFd> connect_vsock(uint32_t cid, uint32_t port, uint32_t timeout_seconds) {
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = cid;
  address.svm_port = port;
  UniqueFd fd = QV_TRY(open_socket(AF_VSOCK));
  QV_TRY(bound_io(fd.get(), timeout_seconds));
  QV_TRY(connect_to(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  return fd;
}

Status send_all(SocketStream& stream, std::string_view text) {
  auto bytes = as_bytes(text);
  while (!bytes.empty()) {
    Result<size_t> n = stream.write(bytes);
    if (!n && n.error().is_os(EINTR)) continue;
    if (!n) return fail(std::move(n).error());
    bytes = bytes.subspan(*n);
  }
  return {};
}

// One byte at a time up to the line end, so nothing after "\n" is consumed.
// The line is cut short when the other side closes or sends too much.
Result<std::string> read_line(SocketStream& stream) {
  std::string line;
  while (line.size() < HANDSHAKE_LINE_MAX && !line.ends_with('\n')) {
    std::byte byte{};
    Result<size_t> n = stream.read(std::span(&byte, 1));
    if (!n && n.error().is_os(EINTR)) continue;
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    line += static_cast<char>(byte);
  }
  return line;
}

// Firecracker and Cloud Hypervisor answer "OK <host port>\n" when the guest
// accepted the connection, and close the socket when nothing listens there.
Status hybrid_handshake(int fd, uint32_t port) {
  SocketStream stream(fd);
  QV_TRY_CONTEXT(send_all(stream, str_cat("CONNECT ", port, "\n")), "send handshake");
  std::string line = QV_TRY_CONTEXT(read_line(stream), "read handshake");
  if (!line.ends_with('\n')) {
    if (line.size() == HANDSHAKE_LINE_MAX) {
      return fail(str_cat("handshake refused: no line end within ", HANDSHAKE_LINE_MAX, " bytes"));
    }
    return fail("handshake refused: connection closed without an answer");
  }
  line.pop_back();
  if (!line.starts_with("OK ")) return fail(str_cat("handshake refused: ", utf8_decode_lossy(line)));
  return {};
}

}  // namespace

std::string describe(const Endpoint& endpoint) {
  switch (endpoint.kind) {
    case TransportKind::Vsock: return str_cat("vsock cid ", endpoint.cid, " port ", endpoint.port);
    case TransportKind::Hybrid: return str_cat("hybrid vsock ", endpoint.path, " port ", endpoint.port);
    case TransportKind::Unix: return str_cat("unix socket ", endpoint.path);
  }
  return "unknown endpoint";
}

Result<UniqueFd> connect_endpoint(const Endpoint& endpoint, uint32_t timeout_seconds) {
  Result<UniqueFd> connected = endpoint.kind == TransportKind::Vsock
                                   ? connect_vsock(endpoint.cid, endpoint.port, timeout_seconds)
                                   : connect_unix(endpoint.path, timeout_seconds);
  if (!connected) {
    return fail(std::move(connected).error().context(str_cat("cannot connect to ", describe(endpoint))));
  }
  if (endpoint.kind == TransportKind::Hybrid) QV_TRY(hybrid_handshake(connected->get(), endpoint.port));
  return connected;
}

}  // namespace quorvel::peer
