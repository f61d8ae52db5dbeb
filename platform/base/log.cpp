#include "platform/base/log.hpp"

namespace quorvel {
namespace {

// Set once by set_logger; read by every record after that.
std::atomic<LogSink*> global_sink{nullptr};

}  // namespace

void detail::write_record(Level level, std::string_view message) {
  if (LogSink* sink = global_sink.load(std::memory_order_acquire)) sink->write(level, message);
}

void flush_log() {
  if (LogSink* sink = global_sink.load(std::memory_order_acquire)) sink->flush();
}

void set_max_level(LevelFilter filter) {
  detail::max_level.store(static_cast<uint8_t>(filter), std::memory_order_relaxed);
}

Status set_logger(LogSink* sink) {
  LogSink* expected = nullptr;
  if (!global_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) {
    return fail("attempted to set a logger after the logging system was already initialized");
  }
  return {};
}

}  // namespace quorvel
