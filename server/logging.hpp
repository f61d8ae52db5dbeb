// Logging set-up: the standard-error and system-log outputs, and the global
// logger of platform/base/log.hpp that hands each record through a bounded queue
// to one log thread, which writes it to both (standard error first). It is
// installed once, before any task runs.
//
//   if (LoggingStatus logging = init_logging("quorvel", true); !logging) {
//     std::fprintf(stderr, "Failed to initialize logger: %s\n",
//                  logging.error().debug_form().c_str());
//     std::abort();
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/log.hpp"
#include "platform/sys/os_ids.hpp"
#include "platform/sys/syslog_client.hpp"

namespace quorvel {

// The longest that a record waits, counted from when it is logged: for its
// turn with the log thread and for each output's reader (standard error, the
// system log). A record
// that cannot go in that time is dropped whole and counted; the first one
// that goes again is preceded by a Warn record such as "12 log records
// dropped: the system log was not reading". While records are being
// dropped, a record goes only if the output takes it at once.
inline constexpr std::chrono::milliseconds LOG_WAIT_BOUND{100};
// The message bytes that may wait for the log thread at once; a record
// longer than this waits alone.
inline constexpr size_t LOG_QUEUE_BYTES = 16 * 1024;

struct LoggingError {
  enum class Kind {
    SyslogUnix,      // no connection to the system-log socket; `cause` is the client's error
    SetLoggerError,  // a global logger was already installed; `cause` is the facade's error
  };
  Kind kind;
  Error cause;

  // The variant's name and the cause's debug form in parentheses, as in
  // "SyslogUnix(connect to system log at /dev/log: Os { code: 111, ... })".
  [[nodiscard]] std::string debug_form() const;
};

using LoggingStatus = std::expected<void, LoggingError>;

// Where the system-log client looks; tests point these into a folder of
// their own.
struct SyslogPaths {
  std::string_view path = SYSLOG_PATH;
  std::string_view fallback_path = SYSLOG_FALLBACK_PATH;
};

// init_logging_with_level(ident, log_to_stderr, LevelFilter::Info, paths).
[[nodiscard]] LoggingStatus init_logging(std::string_view ident, bool log_to_stderr, SyslogPaths paths = {});

// Connects to the system log (records tagged `ident` and this process's id)
// and installs it, behind standard error when `log_to_stderr`, as the global
// logger with maximum level `level`. Standard error that is the journal's
// stream (named by JOURNAL_STREAM) gets no lines: the journal is the system
// log too, and would hold each record twice. With standard error and `level` Off,
// nothing is installed. Fails with SyslogUnix when no system-log connection
// can be made (nothing is installed then), and with SetLoggerError when a
// global logger is already installed.
[[nodiscard]] LoggingStatus init_logging_with_level(std::string_view ident, bool log_to_stderr, LevelFilter level,
                                                    SyslogPaths paths = {});

// Whether standard-error lines are coloured, given the values of TERM and
// NO_COLOR (nullptr when unset): TERM set and not "dumb", NO_COLOR unset.
[[nodiscard]] bool stderr_colour_wanted(const char* term, const char* no_color);

// "LEVEL - message\n"; with `colour`, preceded by a reset and the level's
// colour and followed by a reset.
[[nodiscard]] std::string stderr_line(Level level, std::string_view message, bool colour);

// "<PRI>Mmm dd hh:mm:ss ident[pid]: message", facility user, `now` in UTC.
[[nodiscard]] std::string syslog_record(Level level, std::string_view ident, pid_t pid, std::time_t now,
                                        std::string_view message);

}  // namespace quorvel
