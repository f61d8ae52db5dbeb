// A log sink for tests that keeps every record, so that a test can check the
// lines the code under test wrote. It is installed as the global logger once
// per test binary, at maximum level Info, as the service runs:
//
//   CapturedLog& log = CapturedLog::installed();
//   log.clear();
//   ... run the code under test ...
//   EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::Warn, "..."}}));
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/log.hpp"

namespace quorvel::testing {

struct LogLine {
  Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// "WARN message", so that failed comparisons read well.
std::ostream& operator<<(std::ostream& out, const LogLine& line);

class CapturedLog final : public LogSink {
 public:
  // The binary's one capturing sink, installed on first use.
  static CapturedLog& installed();

  void write(Level level, std::string_view message) override;
  [[nodiscard]] std::vector<LogLine> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;  // guards lines_: records may come from any thread
  std::vector<LogLine> lines_;
};

}  // namespace quorvel::testing
