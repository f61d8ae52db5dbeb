#include "server/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/bounded_output.hpp"
#include "platform/bytes.hpp"
#include "platform/deadline.hpp"
#include "platform/journal_stream.hpp"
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

// A lock whose wait ends at a deadline, for std::unique_lock.
// NOTE: a mutex and a condition variable rather than std::timed_mutex,
// whose timed wait ThreadSanitizer does not follow.
class DeadlineLock {
 public:
  [[nodiscard]] bool try_lock_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    if (!released_.wait_until(lock, until, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;  // guards held_
  std::condition_variable released_;
  bool held_ = false;
};

// What each sink keeps to deliver its records: the lock that keeps its
// units whole and in order, the bound on every wait of a record (for the
// lock and for the reader together), and the count of records dropped at
// that bound. The first record that goes out again is preceded by a Warn
// record that says how many were lost and why.
struct BoundedDelivery {
  BoundedDelivery(std::string_view unit_name, std::string_view stall_reason) : unit(unit_name), reason(stall_reason) {}

  // Sends one record with `emit(level, message, deadline)`, which returns
  // its UnitFate. Only a record that the output did not take in time is
  // counted: one that meets an OS error is lost without notice.
  template <typename Emit>
  void deliver(Level level, std::string_view message, Emit emit) {
    // While records are being dropped, one goes only if the output takes it
    // at once: a stalled output costs one wait, not one per record.
    const Clock::time_point until =
        Clock::now() + (dropped.load(std::memory_order_relaxed) == 0 ? LOG_WAIT_BOUND : Clock::duration{});
    std::unique_lock held(turn, until);
    if (!held.owns_lock()) return count(UnitFate::TimedOut);
    const Deadline deadline = Deadline::at(until);
    if (const size_t lost = dropped.load(std::memory_order_relaxed); lost > 0) {
      const UnitFate notice = emit(Level::Warn, drop_notice(lost), deadline);
      if (notice != UnitFate::Written) return count(notice);
      dropped.fetch_sub(lost, std::memory_order_relaxed);
    }
    count(emit(level, message, deadline));
  }

  void count(UnitFate fate) {
    if (fate == UnitFate::TimedOut) dropped.fetch_add(1, std::memory_order_relaxed);
  }

  // "12 log records dropped: the system log was not reading".
  std::string drop_notice(size_t lost) const {
    return str_cat(lost, " ", unit, lost == 1 ? "" : "s", " dropped: ", reason);
  }

  const std::string_view unit;    // "log record", what the output takes one of
  const std::string_view reason;  // why it did not take them
  // Held while a unit is written, so that no other lands inside it; the
  // wait for it is bounded like the write.
  DeadlineLock turn;
  // Records dropped and not yet told of. Relaxed is enough: it is only a
  // count, and the output it is about is guarded by `turn`.
  std::atomic<size_t> dropped{0};
};

struct StderrSink final : LogSink {
  explicit StderrSink(bool colour_on) : colour(colour_on), output(BoundedOutput::standard_error()) {}

  void write(Level level, std::string_view message) override {
    delivery.deliver(level, message, [&](Level line_level, std::string_view text, Deadline deadline) {
      return output.write_unit(as_bytes(stderr_line(line_level, text, colour)), deadline);
    });
  }

  const bool colour;
  BoundedOutput output;  // guarded by delivery.turn
  BoundedDelivery delivery{"log line", "standard error was not reading"};
};

struct SyslogSink final : LogSink {
  SyslogSink(std::string_view tag, pid_t process_id, SyslogConnection syslog)
      : ident(tag), pid(process_id), connection(std::move(syslog)) {}

  void write(Level level, std::string_view message) override {
    delivery.deliver(level, message, [&](Level record_level, std::string_view text, Deadline deadline) {
      // NOTE: the time is read under the lock, so records leave in time order.
      return send_syslog_record(connection, syslog_record(record_level, ident, pid, std::time(nullptr), text),
                                deadline);
    });
  }

  const std::string ident;
  const pid_t pid;
  SyslogConnection connection;  // guarded by delivery.turn
  BoundedDelivery delivery{"log record", "the system log was not reading"};
};

struct FanOutSink final : LogSink {
  FanOutSink(bool colour, std::unique_ptr<SyslogSink> syslog) : stderr_sink(colour), syslog_sink(std::move(syslog)) {}

  void write(Level level, std::string_view message) override {
    stderr_sink.write(level, message);
    syslog_sink->write(level, message);
  }

  StderrSink stderr_sink;
  std::unique_ptr<SyslogSink> syslog_sink;
};

LoggingStatus install(std::unique_ptr<LogSink> sink) {
  if (Status installed = set_logger(sink.get()); !installed) {
    return std::unexpected(LoggingError{LoggingError::Kind::SetLoggerError, std::move(installed).error()});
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

LoggingStatus init_logging_with_level(std::string_view ident, bool log_to_stderr, LevelFilter level,
                                      SyslogPaths paths) {
  const pid_t pid = ::getpid();
  Result<SyslogConnection> connection = connect_syslog(paths.path, paths.fallback_path);
  if (!connection) {
    return std::unexpected(LoggingError{LoggingError::Kind::SyslogUnix, std::move(connection).error()});
  }
  auto syslog_sink = std::make_unique<SyslogSink>(ident, pid, std::move(*connection));

  if (log_to_stderr) {
    const bool colour = stderr_colour_wanted(std::getenv("TERM"), std::getenv("NO_COLOR"));
    if (level == LevelFilter::Off) return {};
    set_max_level(level);
    // NOTE: standard error that is the journal's stream would put every
    // record in the journal a second time, at the stream's priority; the
    // system-log copy alone carries the tag and the level's priority.
    if (is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))) return install(std::move(syslog_sink));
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

std::string syslog_record(Level level, std::string_view ident, pid_t pid, std::time_t now, std::string_view message) {
  std::tm utc{};
  // gmtime_r fails only for years beyond the range of int.
  if (::gmtime_r(&now, &utc) == nullptr) fault("time out of range");
  // NOTE: %b is the English abbreviation in the "C" locale, which the
  // service never changes.
  char timestamp[sizeof "Mmm dd hh:mm:ss"];
  if (std::strftime(timestamp, sizeof timestamp, "%b %d %H:%M:%S", &utc) == 0) fault("timestamp too long");
  return str_cat("<", SYSLOG_FACILITY_USER + level_style(level).severity, ">", timestamp, " ", ident, "[", pid,
                 "]: ", message);
}

}  // namespace quorvel
