// A point in time to give up at, or never. Every bounded wait of quorvel
// (poll on a socket or a child's pipes) takes one, so "how long is left" is
// worked out in one place:
//
//   const Deadline deadline = Deadline::after(5s);
//   poll(fds, n, deadline.poll_timeout());   // -1 when never
//   if (deadline.passed()) ...
#pragma once

#include <chrono>
#include <optional>

namespace quorvel {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  [[nodiscard]] static Deadline after(std::chrono::milliseconds duration) { return Deadline(Clock::now() + duration); }
  [[nodiscard]] static Deadline at(Clock::time_point when) { return Deadline(when); }
  [[nodiscard]] static Deadline never() { return Deadline(std::nullopt); }

  [[nodiscard]] bool is_never() const { return !when_; }
  // Always false for never.
  [[nodiscard]] bool passed() const;
  // Milliseconds left for poll(2): rounded up, so a wait never ends before
  // the deadline; 0 once it has passed; -1 (wait without limit) for never.
  [[nodiscard]] int poll_timeout() const;

 private:
  explicit Deadline(std::optional<Clock::time_point> when) : when_(when) {}
  std::optional<Clock::time_point> when_;
};

}  // namespace quorvel
