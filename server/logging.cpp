#include "server/logging.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/bounded_output.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/journal_stream.hpp"
#include "platform/sys/process_id.hpp"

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

// What each output keeps to deliver its records: the count of records
// dropped at their bound and not yet told of. The first record that goes out
// again is preceded by a Warn record that says how many were lost and why.
// Used by the log thread alone.
struct BoundedDelivery {
  BoundedDelivery(std::string_view unit_name, std::string_view stall_reason) : unit(unit_name), reason(stall_reason) {}

  // Sends one record with `emit(level, message, deadline)`, which returns
  // its UnitFate, waiting for the reader until `until` at most. Only a
  // record that the output did not take in time is counted: one that meets
  // an OS error is lost without notice.
  template <typename Emit>
  void deliver(Level level, std::string_view message, Clock::time_point until, Emit emit) {
    // While records are being dropped, one goes only if the output takes it
    // at once: a stalled output costs one wait, not one per record.
    const Deadline deadline = Deadline::at(dropped == 0 ? until : Clock::now());
    if (dropped > 0) {
      const UnitFate notice = emit(Level::Warn, drop_notice(dropped), deadline);
      if (notice != UnitFate::Written) return count(notice);
      dropped = 0;
    }
    count(emit(level, message, deadline));
  }

  void count(UnitFate fate) {
    if (fate == UnitFate::TimedOut) ++dropped;
  }

  // "12 log records dropped: the system log was not reading".
  std::string drop_notice(size_t lost) const {
    return str_cat(lost, " ", unit, lost == 1 ? "" : "s", " dropped: ", reason);
  }

  const std::string_view unit;    // "log record", what the output takes one of
  const std::string_view reason;  // why it did not take them
  size_t dropped = 0;             // records dropped and not yet told of
};

// The outputs as the log thread writes them, one record at a time, so that
// each unit goes out whole and in the order logged.
struct Output {
  explicit Output(BoundedDelivery kind) : delivery(kind) {}
  virtual ~Output() = default;
  // Writes one record, waiting for the reader until `until` at most.
  virtual void write(Level level, std::string_view message, Clock::time_point until) = 0;

  BoundedDelivery delivery;
};

struct StderrOutput final : Output {
  explicit StderrOutput(bool colour_on)
      : Output({"log line", "standard error was not reading"}),
        colour(colour_on),
        output(BoundedOutput::standard_error()) {}

  void write(Level level, std::string_view message, Clock::time_point until) override {
    delivery.deliver(level, message, until, [&](Level line_level, std::string_view text, Deadline deadline) {
      return output.write_unit(as_bytes(stderr_line(line_level, text, colour)), deadline);
    });
  }

  const bool colour;
  BoundedOutput output;
};

struct SyslogOutput final : Output {
  SyslogOutput(std::string_view tag, pid_t process_id, SyslogConnection syslog)
      : Output({"log record", "the system log was not reading"}),
        ident(tag),
        pid(process_id),
        connection(std::move(syslog)) {}

  void write(Level level, std::string_view message, Clock::time_point until) override {
    delivery.deliver(level, message, until, [&](Level record_level, std::string_view text, Deadline deadline) {
      // NOTE: the time is read as the record leaves, so records leave in
      // time order.
      return send_syslog_record(connection, syslog_record(record_level, ident, pid, std::time(nullptr), text),
                                deadline);
    });
  }

  const std::string ident;
  const pid_t pid;
  SyslogConnection connection;
};

// The global logger: records go from the threads that log, through a
// bounded queue, to the one log thread, which writes each to every output
// in turn (standard error first).
//
// Threads: write() and flush() from any thread; the log thread, started by
// start(), runs run() for the life of the process. The outputs are the log
// thread's alone.
//
// A record waits at most LOG_WAIT_BOUND from the moment it is logged: for
// room in the queue, then for each output's reader. A record that finds no
// room in time is counted as dropped on every output. A record whose bound
// has passed while it waited in the queue still goes where the output takes
// it at once. While an output is dropping records, a thread that logs waits
// until the log thread has tried its record (at once on that output), so
// that a stall ends the same way for every record logged during it.
//
// A record written while its thread holds a LogBatch takes its place in the
// queue at once, but wakes the log thread only when the batch ends (or
// when something else wakes it first), so a connection's lines leave after
// its reply.
class QueuedLogger final : public LogSink {
 public:
  explicit QueuedLogger(std::vector<std::unique_ptr<Output>> outputs) : outputs_(std::move(outputs)) {}

  void start() {
    std::thread([this] { run(); }).detach();
  }

  void write(Level level, std::string_view message) override { queue(level, message, Wake::Now); }
  void write_held(Level level, std::string_view message) override { queue(level, message, Wake::Later); }

  void release_held() override {
    std::unique_lock lock(mutex_);
    const bool wake = consumer_idle_ && !records_.empty();
    if (wake) bound_held_from_now();
    lock.unlock();
    if (wake) arrived_.notify_one();
  }

  // Waits until every record logged so far has been written or dropped.
  void flush() override {
    std::unique_lock lock(mutex_);
    const uint64_t last = pushed_;
    // Every queued record is done by its own bound and the last one's
    // second output at most one bound later.
    const Clock::time_point until = (records_.empty() ? Clock::now() : records_.back().until) + LOG_WAIT_BOUND;
    if (consumer_idle_ && !records_.empty()) {  // held ones
      bound_held_from_now();
      arrived_.notify_one();
    }
    (void)changed_.wait_until(lock, until, [&] { return handled_ >= last; });
  }

 private:
  struct Record {
    Level level;
    std::string message;
    Clock::time_point until;  // the end of its bound
    bool held = false;        // queued by a LogBatch, and the log thread not woken since
  };

  // The log thread is about to be woken: a held record's bound runs from
  // now, so that one held through a long request still gets its wait for a
  // slow reader.
  void bound_held_from_now() {
    const Clock::time_point until = Clock::now() + LOG_WAIT_BOUND;
    for (Record& record : records_) {
      if (!record.held) continue;
      record.until = std::max(record.until, until);
      record.held = false;
    }
  }

  // Whether the log thread is woken for a record at once or at the end of
  // the LogBatch that holds it.
  enum class Wake : uint8_t { Now, Later };

  void queue(Level level, std::string_view message, Wake wake) {
    const Clock::time_point until = Clock::now() + LOG_WAIT_BOUND;
    std::unique_lock lock(mutex_);
    const auto has_room = [&] { return records_.empty() || queued_bytes_ + message.size() <= LOG_QUEUE_BYTES; };
    // Held records may fill the queue while the log thread sleeps.
    if (!has_room() && consumer_idle_) {
      bound_held_from_now();
      arrived_.notify_one();
    }
    const bool room = changed_.wait_until(lock, until, has_room);
    if (!room) {
      ++overflowed_;
      return;
    }
    records_.push_back({level, std::string(message), until, wake == Wake::Later});
    queued_bytes_ += message.size();
    const uint64_t seq = ++pushed_;
    if (stalled_) {
      // NOTE: held or not, the record is tried at once, so that a stall
      // ends the same way for every record logged during it.
      if (consumer_idle_) {
        bound_held_from_now();
        arrived_.notify_one();
      }
      (void)changed_.wait_until(lock, until, [&] { return handled_ >= seq; });
      return;
    }
    const bool notify = wake == Wake::Now && consumer_idle_;
    if (notify) bound_held_from_now();
    // NOTE: woken after the unlock, the log thread finds the mutex free.
    lock.unlock();
    if (notify) arrived_.notify_one();
  }

  [[noreturn]] void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      consumer_idle_ = true;
      arrived_.wait(lock, [&] { return !records_.empty(); });
      consumer_idle_ = false;
      Record record = std::move(records_.front());
      records_.pop_front();
      queued_bytes_ -= record.message.size();
      const size_t overflowed = std::exchange(overflowed_, 0);
      lock.unlock();

      bool stalled = false;
      for (const std::unique_ptr<Output>& output : outputs_) {
        output->delivery.dropped += overflowed;
        output->write(record.level, record.message, record.until);
        stalled = stalled || output->delivery.dropped > 0;
      }

      lock.lock();
      ++handled_;
      stalled_ = stalled;
      changed_.notify_all();
    }
  }

  const std::vector<std::unique_ptr<Output>> outputs_;  // the log thread's alone

  std::mutex mutex_;                 // guards everything below
  std::condition_variable arrived_;  // a record was queued while the log thread waited
  std::condition_variable changed_;  // a record was handled: room, or a record's fate
  std::deque<Record> records_;       // oldest first
  size_t queued_bytes_ = 0;          // message bytes in records_
  uint64_t pushed_ = 0;              // records queued so far
  uint64_t handled_ = 0;             // records written or dropped so far, oldest first
  size_t overflowed_ = 0;            // records that found no room, not yet counted on the outputs
  bool stalled_ = false;             // an output was dropping records after the last one handled
  bool consumer_idle_ = false;       // the log thread waits on arrived_
};

LoggingStatus install(std::unique_ptr<QueuedLogger> logger) {
  if (Status installed = set_logger(logger.get()); !installed) {
    return std::unexpected(LoggingError{LoggingError::Kind::SetLoggerError, std::move(installed).error()});
  }
  // The global logger and its thread live as long as the process.
  logger.release()->start();
  // NOTE: a record logged just before exit() is written before it ends.
  std::atexit(flush_log);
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
  const pid_t pid = process_id();
  Result<SyslogConnection> connection = connect_syslog(paths.path, paths.fallback_path);
  if (!connection) {
    return std::unexpected(LoggingError{LoggingError::Kind::SyslogUnix, std::move(connection).error()});
  }
  auto syslog_output = std::make_unique<SyslogOutput>(ident, pid, std::move(*connection));
  std::vector<std::unique_ptr<Output>> outputs;

  if (log_to_stderr) {
    const bool colour = stderr_colour_wanted(std::getenv("TERM"), std::getenv("NO_COLOR"));
    if (level == LevelFilter::Off) return {};
    set_max_level(level);
    // NOTE: standard error that is the journal's stream would put every
    // record in the journal a second time, at the stream's priority; the
    // system-log copy alone carries the tag and the level's priority.
    if (!is_journal_stream(STANDARD_ERROR, std::getenv("JOURNAL_STREAM"))) {
      outputs.push_back(std::make_unique<StderrOutput>(colour));
    }
    outputs.push_back(std::move(syslog_output));
    return install(std::make_unique<QueuedLogger>(std::move(outputs)));
  }
  outputs.push_back(std::move(syslog_output));
  QV_TRY(install(std::make_unique<QueuedLogger>(std::move(outputs))));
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
  using namespace std::chrono;
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds at{seconds{now}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char timestamp[sizeof "Mmm dd hh:mm:ss"];
  std::snprintf(timestamp, sizeof timestamp, "%s %02u %02d:%02d:%02d", MONTHS[unsigned{date.month()} - 1],
                unsigned{date.day()}, static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return str_cat("<", SYSLOG_FACILITY_USER + level_style(level).severity, ">", timestamp, " ", ident, "[", pid,
                 "]: ", message);
}

}  // namespace quorvel
