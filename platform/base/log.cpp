/*
 * Routes records to the one installed sink and drops them while there is none. A per-thread state
 * picks the path: without a LogBatch a record goes to write(), with one to write_held(), and the
 * batch's end calls release_held() only if something was held.
 */
#include "platform/base/log.hpp"

#include <cstdlib>

namespace quorvel {
namespace {

// Set once by set_logger; read by every record after that.
std::atomic<LogSink*> global_sink{nullptr};

// What the calling thread's LogBatch holds back, if it has one.
enum class Batch : uint8_t { None, Empty, Holding };
thread_local Batch batch = Batch::None;

}  // namespace

void detail::write_record(Level level, std::string_view message) {
  LogSink* sink = global_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  if (batch == Batch::None) {
    sink->write(level, message);
    return;
  }
  sink->write_held(level, message);
  batch = Batch::Holding;
}

LogBatch::LogBatch() {
  // Batches cannot nest: the inner one's end would reset the state while the outer still lives.
  if (batch != Batch::None) std::abort();
  batch = Batch::Empty;
}

LogBatch::~LogBatch() {
  const bool holding = batch == Batch::Holding;
  batch = Batch::None;
  if (LogSink* sink = global_sink.load(std::memory_order_acquire); sink != nullptr && holding) sink->release_held();
}

void flush_log() {
  if (LogSink* sink = global_sink.load(std::memory_order_acquire)) sink->flush();
}

void set_max_level(LevelFilter filter) {
  detail::max_level.store(static_cast<uint8_t>(filter), std::memory_order_relaxed);
}

Status set_logger(LogSink* sink) {
  LogSink* expected = nullptr;
  // The swap succeeds only while no sink is set, so a sink once installed is never replaced.
  if (!global_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) {
    return fail("attempted to set a logger after the logging system was already initialized");
  }
  return {};
}

}  // namespace quorvel
