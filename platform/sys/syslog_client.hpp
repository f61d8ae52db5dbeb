// The connection to the local system log: a Unix socket at "/dev/log" (or
// "/var/run/syslog" where "/dev/log" does not exist), datagram or stream, and
// the sending of one finished record over it within a deadline, so that a
// log that stops reading never stops its writer.
//
//   SyslogConnection log = QV_TRY(connect_syslog());
//   if (send_syslog_record(log, "<14>Mar 07 09:05:01 quorvel[412]: hello", Deadline::after(100ms))
//       == UnitFate::TimedOut) ++dropped;
#pragma once

#include <string>
#include <string_view>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/bounded_output.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

inline constexpr std::string_view SYSLOG_PATH = "/dev/log";
inline constexpr std::string_view SYSLOG_FALLBACK_PATH = "/var/run/syslog";

enum class SyslogTransport { Datagram, Stream };

struct SyslogConnection {
  UniqueFd socket;  // close-on-exec, blocking, connected
  SyslogTransport transport = SyslogTransport::Datagram;
  // The records that go over a stream, through `socket`.
  BoundedOutput stream;
};

// Connects to `path`, or to `fallback_path` when `path` does not exist
// (ENOENT). A datagram connection is tried first; a socket that refuses it
// as the wrong type (EPROTOTYPE) gets a stream connection instead. Fails with
// the OS error of the last attempt, which names its call, under "connect to
// system log at <path>".
[[nodiscard]] Result<SyslogConnection> connect_syslog(std::string_view path = SYSLOG_PATH,
                                                      std::string_view fallback_path = SYSLOG_FALLBACK_PATH);

// Sends one record before `deadline`: one datagram as it is, or on a stream
// the record and one NUL byte that ends it, whole or not at all (the rest of
// a record that the deadline cut short goes first with the next one). A
// datagram that the socket refuses as too large goes cut, ending in
// "... [cut: N bytes in all]". TimedOut when the log took nothing in time.
[[nodiscard]] UnitFate send_syslog_record(SyslogConnection& connection, std::string record, Deadline deadline);

}  // namespace quorvel
