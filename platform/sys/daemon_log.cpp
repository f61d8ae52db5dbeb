#include "platform/sys/daemon_log.hpp"

#include <cstdlib>

#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/journal_stream.hpp"

namespace quorvel {

int journal_priority(Level level) {
  switch (level) {
    case Level::Error: return 3;
    case Level::Warn: return 4;
    case Level::Info: return 6;
    case Level::Debug:
    case Level::Trace: return 7;
  }
  return 6;
}

DaemonLog::DaemonLog(std::string_view program, int fd)
    : program_(program), fd_(fd), journal_(is_journal_stream(fd, std::getenv("JOURNAL_STREAM"))) {}

void DaemonLog::write(Level level, std::string_view message) {
  const std::string line =
      journal_ ? str_cat("<", journal_priority(level), ">", message, "\n") : str_cat(program_, ": ", message, "\n");
  // One write per line, so that lines of several threads do not mix. A
  // standard error that cannot be written has no one to tell.
  static_cast<void>(write_all(fd_, as_bytes(line)));
}

Status install_daemon_log(std::string_view program) {
  static DaemonLog log(program, STANDARD_ERROR);
  QV_TRY(set_logger(&log));
  set_max_level(LevelFilter::Info);
  return {};
}

}  // namespace quorvel
