#include "platform/sys/syslog_client.hpp"

#include <cerrno>
#include <utility>

#include "platform/base/bytes.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"
#include "platform/sys/unix_socket.hpp"

namespace quorvel {
namespace {

// A datagram cut shorter than this is not worth sending.
constexpr size_t MIN_CUT_RECORD = 1024;

// A socket of `type` connected to `address`; the bare OS error of connect
// on failure, so that callers can tell ENOENT and EPROTOTYPE apart.
[[nodiscard]] Result<UniqueFd> connect_unix_socket(const sockaddr_un& address, int type) {
  UniqueFd socket = QV_TRY(open_socket(AF_UNIX, type));
  QV_TRY(connect_unix(socket.get(), address));
  return socket;
}

[[nodiscard]] Result<SyslogConnection> connect_path(std::string_view path) {
  const sockaddr_un address = QV_TRY(unix_address(path));
  Result<UniqueFd> datagram = connect_unix_socket(address, SOCK_DGRAM);
  if (datagram) {
    const int fd = datagram->get();
    return SyslogConnection{std::move(*datagram), SyslogTransport::Datagram, BoundedOutput(fd, OutputMode::Send)};
  }
  if (!datagram.error().is_os(EPROTOTYPE)) return fail(std::move(datagram).error());
  UniqueFd stream = QV_TRY(connect_unix_socket(address, SOCK_STREAM));
  const int fd = stream.get();
  return SyslogConnection{std::move(stream), SyslogTransport::Stream, BoundedOutput(fd, OutputMode::Send)};
}

[[nodiscard]] Result<SyslogConnection> connect_path_in_context(std::string_view path) {
  return QV_TRY_CONTEXT(connect_path(path), str_cat("connect to system log at ", path));
}

// The start of `record` and a mark with its full size, `size` bytes in all.
std::string cut_record(std::string_view record, size_t size) {
  const std::string mark = str_cat("... [cut: ", record.size(), " bytes in all]");
  return str_cat(utf8_head(record, size - mark.size()), mark);
}

[[nodiscard]] UnitFate send_datagram(int socket, const std::string& record, Deadline deadline) {
  std::string cut;
  for (std::string_view datagram = record;;) {
    const Result<size_t> sent = write_some_within(socket, OutputMode::Send, as_bytes(datagram), deadline);
    if (sent) return UnitFate::Written;
    if (sent.error().is_os(ETIMEDOUT)) return UnitFate::TimedOut;
    // The largest datagram a socket takes is not told; halving finds one.
    if (!sent.error().is_os(EMSGSIZE) || datagram.size() / 2 < MIN_CUT_RECORD) return UnitFate::Failed;
    cut = cut_record(record, datagram.size() / 2);
    datagram = cut;
  }
}

}  // namespace

Result<SyslogConnection> connect_syslog(std::string_view path, std::string_view fallback_path) {
  Result<SyslogConnection> primary = connect_path_in_context(path);
  // Only a missing first path falls back; any other refusal there is final.
  if (primary || !primary.error().is_os(ENOENT)) return primary;
  return connect_path_in_context(fallback_path);
}

UnitFate send_syslog_record(SyslogConnection& connection, std::string record, Deadline deadline) {
  if (connection.transport == SyslogTransport::Datagram) {
    return send_datagram(connection.socket.get(), record, deadline);
  }
  // A stream has no record boundaries; the NUL byte marks the end of each.
  record += '\0';
  return connection.stream.write_unit(as_bytes(record), deadline);
}

}  // namespace quorvel
