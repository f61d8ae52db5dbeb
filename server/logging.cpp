#include "server/logging.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/eintr.hpp"
#include "platform/str_cat.hpp"

namespace quorvel {
namespace {

// RFC 3164 facility "user-level messages" (1), shifted into the priority.
constexpr int SYSLOG_FACILITY_USER = 1 << 3;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "quorvel: fault in logging: %s\n", what);
  std::abort();
}

struct LevelStyle {
  std::string_view name;
  int colour;    // ANSI foreground colour
  int severity;  // RFC 3164 severity
};

LevelStyle level_style(Level level) {
  switch (level) {
    case Level::Error: return {"ERROR", 31, 3};
    case Level::Warn: return {"WARN", 35, 4};
    case Level::Info: return {"INFO", 33, 6};
    case Level::Debug: return {"DEBUG", 36, 7};
    case Level::Trace: return {"TRACE", 34, 7};
  }
  fault("log level out of range");
}

std::string two_digits(int value) {
  return str_cat(static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10));
}

struct StderrSink final : LogSink {
  explicit StderrSink(bool colour_on) : colour(colour_on) {}

  void write(Level level, std::string_view message) override {
    // One write per line, so that lines of different threads do not mix.
    const std::string line = stderr_line(level, message, colour);
    // A failed write is dropped: standard error is the last place to report it.
    (void)retry_on_eintr([&] { return ::write(STDERR_FILENO, line.data(), line.size()); });
  }

  const bool colour;
};

struct SyslogSink final : LogSink {
  SyslogSink(std::string_view tag, pid_t process_id, SyslogConnection syslog)
      : ident(tag), pid(process_id), connection(std::move(syslog)) {}

  void write(Level level, std::string_view message) override {
    const std::lock_guard lock(mutex);
    // NOTE: the time is read under the lock, so records leave in time order.
    std::string record = syslog_record(level, ident, pid, std::time(nullptr), message);
    // A lost system log must not stop the service; standard error still has the line.
    (void)send_syslog_record(connection, std::move(record));
  }

  const std::string ident;
  const pid_t pid;
  std::mutex mutex;  // sends one whole record at a time over `connection`
  SyslogConnection connection;
};

struct FanOutSink final : LogSink {
  FanOutSink(bool colour, std::unique_ptr<SyslogSink> syslog)
      : stderr_sink(colour), syslog_sink(std::move(syslog)) {}

  void write(Level level, std::string_view message) override {
    stderr_sink.write(level, message);
    syslog_sink->write(level, message);
  }

  StderrSink stderr_sink;
  std::unique_ptr<SyslogSink> syslog_sink;
};

LoggingStatus install(std::unique_ptr<LogSink> sink) {
  if (Status installed = set_logger(sink.get()); !installed) {
    return std::unexpected(
        LoggingError{LoggingError::Kind::SetLoggerError, std::move(installed).error()});
  }
  // The global logger lives as long as the process.
  (void)sink.release();
  return {};
}

}  // namespace

std::string LoggingError::debug_form() const {
  const std::string_view name = kind == Kind::SyslogUnix ? "SyslogUnix" : "SetLoggerError";
  return str_cat(name, "(", cause.debug_form(), ")");
}

LoggingStatus init_logging(std::string_view ident, bool log_to_stderr, SyslogPaths paths) {
  return init_logging_with_level(ident, log_to_stderr, LevelFilter::Info, paths);
}

LoggingStatus init_logging_with_level(std::string_view ident, bool log_to_stderr,
                                      LevelFilter level, SyslogPaths paths) {
  const pid_t pid = ::getpid();
  Result<SyslogConnection> connection = connect_syslog(paths.path, paths.fallback_path);
  if (!connection) {
    return std::unexpected(
        LoggingError{LoggingError::Kind::SyslogUnix, std::move(connection).error()});
  }
  auto syslog_sink = std::make_unique<SyslogSink>(ident, pid, std::move(*connection));

  if (log_to_stderr) {
    const bool colour = stderr_colour_wanted(std::getenv("TERM"), std::getenv("NO_COLOR"));
    if (level == LevelFilter::Off) return {};
    set_max_level(level);
    return install(std::make_unique<FanOutSink>(colour, std::move(syslog_sink)));
  }
  QV_TRY(install(std::move(syslog_sink)));
  set_max_level(level);
  return {};
}

bool stderr_colour_wanted(const char* term, const char* no_color) {
  return term != nullptr && std::string_view(term) != "dumb" && no_color == nullptr;
}

std::string stderr_line(Level level, std::string_view message, bool colour) {
  const LevelStyle style = level_style(level);
  std::string line;
  line.reserve(message.size() + 24);
  if (colour) line += str_cat("\x1b[0m\x1b[", style.colour, "m");
  line += style.name;
  line += " - ";
  line += message;
  line += '\n';
  if (colour) line += "\x1b[0m";
  return line;
}

std::string syslog_record(Level level, std::string_view ident, pid_t pid, std::time_t now,
                          std::string_view message) {
  static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  // gmtime_r fails only for years beyond the range of int.
  if (::gmtime_r(&now, &utc) == nullptr) fault("time out of range");
  return str_cat("<", SYSLOG_FACILITY_USER + level_style(level).severity, ">",
                 MONTHS[utc.tm_mon], " ", two_digits(utc.tm_mday), " ", two_digits(utc.tm_hour),
                 ":", two_digits(utc.tm_min), ":", two_digits(utc.tm_sec), " ", ident, "[", pid,
                 "]: ", message);
}

}  // namespace quorvel
