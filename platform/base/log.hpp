// The logging facade: levels, one global maximum level and one global sink,
// installed once before any task runs. A statement formats its message only
// when its level is admitted:
//
//   QV_INFO("set_clipboard mime=", mime, " bytes=", data.size(), " seq=", seq);
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/str_cat.hpp"

namespace quorvel {

// From the most to the least severe.
enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };
// Off admits nothing; a level admits itself and every more severe level.
enum class LevelFilter : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// Where admitted records go. write() and flush() may be called from any
// thread at once.
struct LogSink {
  virtual ~LogSink() = default;
  virtual void write(Level level, std::string_view message) = 0;
  // Returns once the records written so far have left (or been dropped),
  // for a sink that writes them later.
  virtual void flush() {}
  // A record of a thread that holds a LogBatch: queued in its place among
  // every thread's records like any other, but a sink that writes later may
  // wait to start on it until release_held().
  virtual void write_held(Level level, std::string_view message) { write(level, message); }
  // A LogBatch ended: what write_held() queued is written without further
  // delay.
  virtual void release_held() {}
};

namespace detail {
// Written once at start-up, before any other thread exists; relaxed loads
// are enough after that.
inline std::atomic<uint8_t> max_level{0};
void write_record(Level level, std::string_view message);
}  // namespace detail

[[nodiscard]] inline bool log_enabled(Level level) {
  return static_cast<uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}
void set_max_level(LevelFilter filter);
// Installs `sink` (which must outlive every log statement) as the global
// sink. Fails when a sink is already installed.
[[nodiscard]] Status set_logger(LogSink* sink);
// Flushes the global sink, if one is installed: before the process writes
// to standard error itself, or ends.
void flush_log();

// While it lives, the records of the thread that made it are queued as
// usual, in order with every other thread's, but the log's work on them
// (and the wake-ups of the log's readers) waits until it ends. A connection
// holds one until its reply is written, so that this work falls after the
// reply rather than inside it. One per thread at a time.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

}  // namespace quorvel

#define QV_LOG(level, ...)                                                                                      \
  do {                                                                                                          \
    if (::quorvel::log_enabled(level)) ::quorvel::detail::write_record(level, ::quorvel::str_cat(__VA_ARGS__)); \
  } while (0)
#define QV_ERROR(...) QV_LOG(::quorvel::Level::Error, __VA_ARGS__)
#define QV_WARN(...) QV_LOG(::quorvel::Level::Warn, __VA_ARGS__)
#define QV_INFO(...) QV_LOG(::quorvel::Level::Info, __VA_ARGS__)
