// The connection to the local system log: a Unix socket at "/dev/log" (or
// "/var/run/syslog" where "/dev/log" does not exist), datagram or stream, and
// the sending of one finished record over it.
//
//   SyslogConnection log = QV_TRY(connect_syslog());
//   (void)send_syslog_record(log, "<14>Mar 07 09:05:01 quorvel[412]: hello");
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quorvel {

inline constexpr std::string_view SYSLOG_PATH = "/dev/log";
inline constexpr std::string_view SYSLOG_FALLBACK_PATH = "/var/run/syslog";

enum class SyslogTransport { Datagram, Stream };

struct SyslogConnection {
  UniqueFd socket;  // close-on-exec, blocking, connected
  SyslogTransport transport = SyslogTransport::Datagram;
};

// Connects to `path`, or to `fallback_path` when `path` does not exist
// (ENOENT). A datagram connection is tried first; a socket that refuses it
// as the wrong type (EPROTOTYPE) gets a stream connection instead. Fails with
// the OS error of the last attempt, under "connect to system log at <path>".
[[nodiscard]] Result<SyslogConnection> connect_syslog(
    std::string_view path = SYSLOG_PATH, std::string_view fallback_path = SYSLOG_FALLBACK_PATH);

// Sends one record: one datagram as it is, or on a stream the record and
// one NUL byte that ends it. Fails with the OS error of the send.
[[nodiscard]] Status send_syslog_record(const SyslogConnection& connection, std::string record);

}  // namespace quorvel
