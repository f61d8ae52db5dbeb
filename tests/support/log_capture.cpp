/*
 * Stores log records in memory behind a mutex, so that tests can compare them while other threads
 * still log. One sink serves the whole binary and is installed on the first call of installed(),
 * which aborts if that fails.
 */
#include "tests/support/log_capture.hpp"

#include <cstdlib>
#include <iostream>

namespace quorvel::testing {

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  // Indexed by the level's number, so the order must match the enum: a level of value 2 prints
  // WARN.
  static constexpr const char* NAMES[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return out << NAMES[static_cast<int>(line.level)] << ' ' << line.message;
}

CapturedLog& CapturedLog::installed() {
  static CapturedLog* const log = [] {
    auto* sink = new CapturedLog;  // lives as long as the binary: the logger is never uninstalled
    if (Status set = set_logger(sink); !set) {
      std::cerr << "cannot install the capturing logger: " << set.error().log_form() << '\n';
      std::abort();
    }
    set_max_level(LevelFilter::Info);
    return sink;
  }();
  return *log;
}

void CapturedLog::write(Level level, std::string_view message) {
  const std::lock_guard lock(mutex_);
  lines_.push_back({level, std::string(message)});
}

// Returns a copy, which stays valid while new records arrive.
std::vector<LogLine> CapturedLog::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

void CapturedLog::clear() {
  const std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace quorvel::testing
