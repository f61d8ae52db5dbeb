// The log of quorvel's programs that run beside the service as daemons (the
// session bridge, quorvel-notify, `quorvel-peer sync`): one line on standard
// error per record. Where standard error is the journal's stream, a line
// starts with the syslog priority that journald reads ("<4>" for a
// warning), and the journal names the program; elsewhere (a terminal, a
// test) it starts with the program's name, as a command's messages do.
//
//   QV_TRY(install_daemon_log("quorvel-notify"));
//   QV_WARN("host unreachable");  // "<4>host unreachable" or "quorvel-notify: host unreachable"
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/log.hpp"

namespace quorvel {

// The syslog priority of `level`: 3 for Error, 4 for Warn, 6 for Info, 7
// for Debug and Trace.
[[nodiscard]] int journal_priority(Level level);

class DaemonLog final : public LogSink {
 public:
  // Lines go to `fd`; whether it is the journal's stream is decided here,
  // from JOURNAL_STREAM.
  DaemonLog(std::string_view program, int fd);
  void write(Level level, std::string_view message) override;

 private:
  std::string program_;
  int fd_;
  bool journal_;
};

// Installs a DaemonLog of `program` on standard error as the global sink,
// admitting Info and more severe records. Fails when a sink is installed.
[[nodiscard]] Status install_daemon_log(std::string_view program);

}  // namespace quorvel
