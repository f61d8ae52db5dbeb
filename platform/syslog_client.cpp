#include "platform/syslog_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <utility>

#include "platform/eintr.hpp"
#include "platform/str_cat.hpp"

namespace quorvel {
namespace {

[[nodiscard]] Result<sockaddr_un> unix_address(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return fail(str_cat("socket path too long: ", path.size(), " > ", sizeof address.sun_path - 1));
  }
  path.copy(address.sun_path, path.size());
  return address;
}

// A socket of `type` connected to `address`; the bare OS error of connect
// on failure, so that callers can tell ENOENT and EPROTOTYPE apart.
[[nodiscard]] Result<UniqueFd> connect_unix(const sockaddr_un& address, int type) {
  UniqueFd socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!socket) return fail(Error::last_os_error().context("create socket"));
  const int rc = retry_on_eintr([&] {
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  if (rc < 0) return fail(Error::last_os_error());
  return socket;
}

[[nodiscard]] Result<SyslogConnection> connect_path(std::string_view path) {
  const sockaddr_un address = QV_TRY(unix_address(path));
  Result<UniqueFd> datagram = connect_unix(address, SOCK_DGRAM);
  if (datagram) return SyslogConnection{std::move(*datagram), SyslogTransport::Datagram};
  if (!datagram.error().is_os(EPROTOTYPE)) return fail(std::move(datagram).error());
  UniqueFd stream = QV_TRY(connect_unix(address, SOCK_STREAM));
  return SyslogConnection{std::move(stream), SyslogTransport::Stream};
}

[[nodiscard]] Result<SyslogConnection> connect_path_in_context(std::string_view path) {
  return QV_TRY_CONTEXT(connect_path(path), str_cat("connect to system log at ", path));
}

[[nodiscard]] Status send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = retry_on_eintr(
        [&] { return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (sent < 0) return fail(Error::last_os_error());
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

}  // namespace

Result<SyslogConnection> connect_syslog(std::string_view path, std::string_view fallback_path) {
  Result<SyslogConnection> primary = connect_path_in_context(path);
  // Only a missing first path falls back; any other refusal there is final.
  if (primary || !primary.error().is_os(ENOENT)) return primary;
  return connect_path_in_context(fallback_path);
}

Status send_syslog_record(const SyslogConnection& connection, std::string record) {
  if (connection.transport == SyslogTransport::Datagram) {
    const ssize_t sent = retry_on_eintr([&] {
      return ::send(connection.socket.get(), record.data(), record.size(), MSG_NOSIGNAL);
    });
    if (sent < 0) return fail(Error::last_os_error());
    return {};
  }
  // A stream has no record boundaries; the NUL byte marks the end of each.
  record += '\0';
  return send_all(connection.socket.get(), record);
}

}  // namespace quorvel
