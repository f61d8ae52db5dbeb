#include "peer/transport.hpp"

#include <algorithm>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/escape.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/unix_socket.hpp"
#include "platform/sys/vsock.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::peer {
namespace {

// What is left of `deadline` in whole seconds, rounded up, for the socket
// timeouts that bound a connect: a Unix connect to a full backlog waits on
// the send timeout, a vsock connect on its own. The connect comes first, so
// the rounding adds next to nothing.
int seconds_left(const Deadline& deadline) { return std::max(1, (deadline.poll_timeout() + 999) / 1000); }

Result<UniqueFd> connect_unix_path(const std::string& path, const Deadline& deadline) {
  const sockaddr_un address = QV_TRY(unix_address(path));
  UniqueFd fd = QV_TRY(open_socket(AF_UNIX, SOCK_STREAM));
  QV_TRY(set_io_timeout(fd.get(), seconds_left(deadline)));
  QV_TRY(connect_unix(fd.get(), address));
  return fd;
}

// One byte at a time up to the line end, so nothing after "\n" is consumed.
// The line is cut short when the other side closes or sends too much.
Result<std::string> read_line(SocketStream& stream) {
  std::string line;
  while (line.size() < HANDSHAKE_LINE_MAX && !line.ends_with('\n')) {
    std::byte byte{};
    if (QV_TRY(stream.read(std::span(&byte, 1))) == 0) break;
    line += static_cast<char>(byte);
  }
  return line;
}

// Firecracker and Cloud Hypervisor answer "OK <host port>\n" when the guest
// accepted the connection, and close the socket when nothing listens there.
Status hybrid_handshake(int fd, uint32_t port, const Deadline& deadline) {
  SocketStream stream(fd, deadline);
  stream.read_ahead = false;  // what follows the line belongs to the frame
  QV_TRY_CONTEXT(write_all(stream, as_bytes(str_cat("CONNECT ", port, "\n"))), "send handshake");
  std::string line = QV_TRY_CONTEXT(read_line(stream), "read handshake");
  if (!line.ends_with('\n')) {
    if (line.size() == HANDSHAKE_LINE_MAX) {
      return fail(str_cat("handshake refused: no line end within ", HANDSHAKE_LINE_MAX, " bytes"));
    }
    return fail("handshake refused: connection closed without an answer");
  }
  line.pop_back();
  if (!line.starts_with("OK ")) return fail(str_cat("handshake refused: ", show_guest_text(line)));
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

Result<UniqueFd> connect_endpoint(const Endpoint& endpoint, const Deadline& deadline) {
  Result<UniqueFd> connected = endpoint.kind == TransportKind::Vsock
                                   ? vsock_connect({endpoint.cid, endpoint.port}, seconds_left(deadline))
                                   : connect_unix_path(endpoint.path, deadline);
  if (!connected) {
    return fail(std::move(connected).error().context(str_cat("cannot connect to ", describe(endpoint))));
  }
  if (endpoint.kind == TransportKind::Hybrid) QV_TRY(hybrid_handshake(connected->get(), endpoint.port, deadline));
  return connected;
}

}  // namespace quorvel::peer
